// libFuzzer entry: compile each input against the policy's own environment and evaluate what
// compiles against one request, as a value and as a test.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/http.hpp"
#include "pkg/exprext/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  static const http::Request req = [] {
    http::Request r;
    r.url = *http::ParseRequestTarget("/a/b?q=1", "GET");
    r.host = "example.test";
    r.remote_addr = "192.0.2.1:4000";
    r.content_length = -1;
    r.header.Add("User-Agent", "fuzz/1.0");
    r.header.Add("X-Many", "a");
    r.header.Add("X-Many", "b");
    r.header.Add("X-Request-Id", "id-1");
    return r;
  }();
  static const exprext::Env env = exprext::EnvFromRequest(req);
  auto program = exprext::CompileExpression(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!program) return 0;
  auto v = program->Eval(env.Vars());
  if (v) (void)v->DebugString();
  // The unboxed boolean path must agree with the value (draws and the clock differ between runs).
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find("Rand") == std::string_view::npos && text.find("TimeNow") == std::string_view::npos) {
    auto t = program->Test(env.Vars());
    if (t.has_value() != v.has_value()) __builtin_trap();
    if (v && *t != (v->IsBool() && v->AsBool())) __builtin_trap();
    if (!v && t.error().text() != v.error().text()) __builtin_trap();
  }
  return 0;
}

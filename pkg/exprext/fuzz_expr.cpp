// libFuzzer entry: compile each input against the policy's own environment and evaluate what
// compiles against one request.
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
  return 0;
}

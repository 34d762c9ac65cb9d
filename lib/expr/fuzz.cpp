// libFuzzer entry: compile each input against a policy-shaped environment and evaluate what compiles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/expr/testenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::expr;
  // These are built on the first input and reused, so later inputs pay only for compiling and
  // evaluating.
  static const testing::PolicyEnv pe;
  static const testing::Req req = [] {
    testing::Req r;
    r.method = "GET";
    r.user_agent = "fuzz/1.0";
    r.remote_addr = "192.0.2.1";
    r.content_length = -1;
    r.url.path = "/a/b";
    r.url.raw_query = "q=1";
    // One value, several values and none, so an index into a header list can meet each length.
    r.headers = {{"User-Agent", {"fuzz/1.0"}}, {"X-Many", {"a", "b", "c"}}, {"Empty", {}}};
    return r;
  }();
  static const testing::Meta meta{Time{1767323045LL * 1000000000LL, -18000}, "id-1"};
  auto program = Compile(std::string_view(reinterpret_cast<const char*>(data), size), pe.env);
  if (!program) return 0;
  auto vars = pe.Vars(req, meta);
  auto v = program->Eval(vars);
  // Printing walks nested results and reads borrowed text while req and meta are still alive.
  if (v) (void)v->DebugString();
  return 0;
}

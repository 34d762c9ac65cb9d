#include "lib/text/json.hpp"

#include <gtest/gtest.h>

namespace kivo::json {
namespace {

TEST(Marshal, KeepsDeclaredKeyOrder) {
  Json v;
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr, "x"});
  v["mid"] = Json::object();
  EXPECT_EQ(Marshal(v), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{}})");
  EXPECT_EQ(Marshal(v, 2), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"mid\": {}\n}");
}

TEST(Marshal, EscapesStringsLikeTheWireExpects) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"caf\xC3\xA9 \xE2\x97\x86", "\"caf\xC3\xA9 \xE2\x97\x86\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace kivo::json

/*
 * Loads small YAML documents and decodes their "tags" node, checking both the resulting list and
 * the failure message.
 */
#include "pkg/core/string_slice.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace kivo::core {
namespace {

TEST(StringSlice, DecodeYAML) {
  struct Case {
    const char* doc;
    StringSlice want;
    bool ok;
  };
  // "tags: 5" gives the text "5", since a scalar's text is taken without number typing, and
  // "tags:" is a null node, hence an empty list.
  const Case cases[] = {
      {"tags: web", {"web"}, true},
      {"tags: [web]", {"web"}, true},
      {"tags:\n  - a\n  - b\n", {"a", "b"}, true},
      {"tags: 5", {"5"}, true},
      {"tags: []", {}, true},
      {"tags:", {}, true},
      {"tags: {a: b}", {}, false},
      {"tags: [[a]]", {}, false},
  };
  for (const auto& c : cases) {
    auto got = DecodeStringSlice(YAML::Load(c.doc)["tags"]);
    EXPECT_EQ(bool(got), c.ok) << c.doc;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.doc;
    }
    if (!got && !c.ok) {
      EXPECT_NE(got.error().text().find("line"), std::string::npos) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace kivo::core

/*
 * Compares HTMLEscape with expected text for markup, quotes, a NUL byte and UTF-8.
 */
#include "lib/text/html.hpp"

#include <gtest/gtest.h>

namespace kivo::text {
namespace {

// The NUL row gives its length, 8, because a string built from the bare literal would end at the
// NUL.
TEST(HTMLEscape, NeutralisesMarkupAndQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a=\"b\" & c", "a=&#34;b&#34; &amp; c"},
      {std::string("nul\0byte", 8), "nul\xEF\xBF\xBD" "byte"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo::text

// The one YAML writer: block style, keys in declared order, every value reading back as it was.
#pragma once

#include <string>
#include <string_view>

#include "lib/text/json.hpp"

namespace kivo::yaml {

// Writes `v` as a YAML document ending in a line feed. Mappings keep their key order; nested
// mappings and sequences are indented by `indent` spaces (2 to 9); empty ones are written {} and [].
// Strings are plain when they read back as the same string, double-quoted when they would read
// as another type ("true", "1.5", "null", "", "0x1f") or hold characters plain text cannot carry;
// multi-line strings are literal blocks (|, |-, |+) that read back byte for byte. Invalid UTF-8
// in strings becomes U+FFFD. Integral floats are written like integers (2.0 -> 2); infinities and
// NaN as .inf, -.inf, .nan.
std::string Marshal(const json::Json& v, int indent = 2);

// How a string scalar is written on its own (no literal blocks): plain when safe, else double-quoted.
std::string Scalar(std::string_view s);

// True when `s` cannot be written plain because a reader would take it as another type or
// syntax (null, boolean, number, time stamp, indicator characters, ": ", " #", edge blanks).
bool NeedsQuotes(std::string_view s);

}  // namespace kivo::yaml

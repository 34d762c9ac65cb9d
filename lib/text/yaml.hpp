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
// in strings becomes U+FFFD. Floats take the shortest 'g' form of FormatFloat (2.0 -> 2,
// 1234567.0 -> 1.234567e+06); infinities and NaN are .inf, -.inf, .nan.
std::string Marshal(const json::Json& v, int indent = 2);

// How a string scalar is written on its own (no literal blocks): plain when safe, else double-quoted.
std::string Scalar(std::string_view s);

// True when `s` cannot be written plain because a reader would take it as another type or
// syntax (null, boolean, number, time stamp, indicator characters, ": ", " #", edge blanks).
bool NeedsQuotes(std::string_view s);

// The order in which mapping keys are sorted when a writer sorts them: code point by code point,
// except that runs of digits compare by numeric value ("a2" < "a10") and letters sort after digits
// where one key has a letter and the other a digit.
bool NaturalLess(std::string_view a, std::string_view b);

// Sorts the keys of every mapping in `v` (recursively) by NaturalLess.
void SortKeysNaturally(json::Json& v);

}  // namespace kivo::yaml

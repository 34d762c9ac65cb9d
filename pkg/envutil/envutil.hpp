// Environment readers with defaults. A variable that is set, even to the empty text, gives its
// value; only an unset variable gives the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::envutil {

// The value when set (possibly empty), else `def`.
std::string StringOrDef(const std::string& name, std::string_view def);

// `def` when unset; when set, "1", "t", "T", "TRUE", "true" and "True" are true and every other
// value (the empty text included) is false.
bool BoolOrDef(const std::string& name, bool def);

// The value as a decimal integer (optional sign) when set and parsable, else `def`.
int64_t IntOrDef(const std::string& name, int64_t def);

// The value as a duration ("300ms", "1h30m", a bare "0") when set and parsable, else `def`.
std::chrono::nanoseconds DurationOrDef(const std::string& name, std::chrono::nanoseconds def);

// `def` when unset; when set, the value split at every ',' with blanks trimmed from each part.
// Empty parts are kept: "" gives {""}, "a,,b" gives {"a", "", "b"}.
std::vector<std::string> StringSliceOrDef(const std::string& name, const std::vector<std::string>& def);

// A text as an environment variable name: A-Z and 0-9 stay, a-z become upper case, every other
// character (one code point, or one byte of invalid UTF-8) becomes '_'. "x-custom.id" -> "X_CUSTOM_ID".
std::string VarName(std::string_view s);

// The strict parsers behind the readers, for callers that read the text elsewhere.
bool ParseBool(std::string_view s, bool& out);
bool ParseInt(std::string_view s, int64_t& out);

}  // namespace kivo::envutil

// Long texts written into JSON a piece at a time, so that a writer never holds the whole escaped
// text (captured bodies run to tens of MiB, six bytes escaped for some of theirs).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::json {

// AppendQuoted without the quotes: a text escaped a piece at a time (pieces cut by EscapeCut)
// gives the text AppendQuoted gives for the whole.
void AppendEscaped(std::string& out, std::string_view s);
// A length at which `s` can be cut into pieces for AppendEscaped without splitting a character:
// at most `max`, but at least 1 and, when `max` is below four, the whole first character.
size_t EscapeCut(std::string_view s, size_t max);

}  // namespace kivo::json

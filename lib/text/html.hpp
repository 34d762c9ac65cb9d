// Escaping of text placed into HTML element content or attribute values.
#pragma once

#include <string>
#include <string_view>

namespace kivo::text {

// Replaces < > & " ' by entities and NUL by U+FFFD, so the text can sit in element content or in a
// quoted attribute value.
void AppendHTMLEscaped(std::string& out, std::string_view s);
std::string HTMLEscape(std::string_view s);

}  // namespace kivo::text

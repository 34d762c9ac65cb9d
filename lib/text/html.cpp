/*
 * Escapes text for HTML byte by byte; HTMLEscape wraps the appending form, and bytes of multi-byte
 * UTF-8 characters pass through the default case unchanged.
 */
#include "lib/text/html.hpp"

namespace kivo::text {

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  // Escapes only lengthen the text, so this is a minimum.
  out.reserve(s.size());
  AppendHTMLEscaped(out, s);
  return out;
}

}  // namespace kivo::text

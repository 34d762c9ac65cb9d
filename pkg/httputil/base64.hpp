// Standard base64 (RFC 4648 alphabet, with padding), as data URIs carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::httputil {

std::string Base64Encode(std::string_view data);
// Writes the encoding of `data` at `dst`: (data.size() + 2) / 3 * 4 bytes.
void EncodeBase64(char* dst, std::string_view data);
// Appends the encoding to any string type (captured bodies have their own).
template <class String>
void AppendBase64(String& out, std::string_view data) {
  const std::size_t at = out.size();
  out.resize(at + (data.size() + 2) / 3 * 4);
  EncodeBase64(out.data() + at, data);
}
// Strict: padding required, no characters outside the alphabet; nothing on bad input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kivo::httputil

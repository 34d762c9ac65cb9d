// Standard base64 (RFC 4648 alphabet, with padding), as data URIs carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::httputil {

std::string Base64Encode(std::string_view data);
void AppendBase64(std::string& out, std::string_view data);
// Strict: padding required, no characters outside the alphabet; nothing on bad input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kivo::httputil

// Masking of secrets for display.
#pragma once

#include <string>
#include <string_view>

namespace kivo::stringext {

// By length in bytes: under 5 -> "<hidden>"; 5 to 8 -> first and last byte around "..."; 9 to 14
// -> first 2 and last 2; 15 and more -> first 3 and last 3.
std::string MaskToken(std::string_view token);

}  // namespace kivo::stringext

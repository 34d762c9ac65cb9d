/*
 * Shortens a secret to its outer bytes, dropping at least three from the middle: a 5-byte token
 * keeps 1 + 1.
 */
#include "pkg/stringext/stringext.hpp"

namespace kivo::stringext {

std::string MaskToken(std::string_view token) {
  size_t n = token.size();
  if (n < 5) return "<hidden>";
  size_t keep = n <= 8 ? 1 : (n <= 14 ? 2 : 3);
  std::string out(token.substr(0, keep));
  out += "...";
  out += token.substr(n - keep);
  return out;
}

}  // namespace kivo::stringext

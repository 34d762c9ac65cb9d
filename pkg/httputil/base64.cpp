/*
 * Converts bytes to base64 text and back, three bytes to four characters, through a 24-bit
 * integer. Both ways of encoding end in EncodeBase64, which writes into room sized beforehand.
 * Decoding uses a reverse table computed from the same alphabet at compile time, so the two
 * directions agree.
 */
#include "pkg/httputil/base64.hpp"

#include <array>

namespace kivo::httputil {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so unmapped bytes need a mark of their own.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

void EncodeBase64(char* dst, std::string_view data) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *dst++ = kAlphabet[v >> 18 & 63];
    *dst++ = kAlphabet[v >> 12 & 63];
    *dst++ = kAlphabet[v >> 6 & 63];
    *dst++ = kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // One byte left, "a" (0x61): v is 0x610000, its top two groups are 24 and 16, giving "YQ==".
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  *dst++ = kAlphabet[v >> 18 & 63];
  *dst++ = kAlphabet[v >> 12 & 63];
  *dst++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  *dst = '=';
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Elsewhere '=' is looked up like other characters, has no value and fails the decode, as in
      // "a===".
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = kDecode[c];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(n >> 16 & 0xff);
    // Each '=' drops one byte: "bG8=" gives two.
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace kivo::httputil

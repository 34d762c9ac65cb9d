// DNS wire helpers shared by the resolver fall-back and the diagnose CNAME steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::netutil::detail {

// Wire form of a name appended to `out`; false for a name DNS cannot carry.
inline bool EncodeDnsName(std::string_view name, std::string& out) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    out.push_back(static_cast<char>(len));
    out.append(name.substr(start, len));
    if (dot == name.size()) break;
    start = dot + 1;
  }
  out.push_back('\0');
  return true;
}

// Bounds-checked reader over one DNS message; `ok` turns false on the first overrun.
struct DnsReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool ok = true;

  uint16_t u16() {
    if (pos + 2 > size) {
      ok = false;
      return 0;
    }
    auto v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    return v;
  }
  void skip(size_t n) {
    if (pos + n > size) ok = false;
    else pos += n;
  }
  // A possibly compressed name as dotted text, letter case kept; a pointer loop ends as an error.
  std::string name() {
    std::string out;
    size_t p = pos;
    bool jumped = false;
    for (int hops = 0; hops < 128; ++hops) {
      if (p >= size) break;
      uint8_t len = data[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= size) break;
        if (!jumped) pos = p + 2;
        jumped = true;
        p = static_cast<size_t>((len & 0x3F) << 8 | data[p + 1]);
        continue;
      }
      if (len == 0) {
        if (!jumped) pos = p + 1;
        return out;
      }
      if ((len & 0xC0) != 0 || p + 1 + len > size) break;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(data + p + 1), len);
      p += 1 + len;
    }
    ok = false;
    return "";
  }
};

}  // namespace kivo::netutil::detail

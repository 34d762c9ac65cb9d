/*
 * Decodes and encodes the SSH wire types over one flat buffer. Fixed-size reads and raw check
 * their length through need, and the composite reads build on them: string is u32 plus raw, and
 * mpint and name_list start from string. Writer mirrors this by appending and returning itself for
 * chaining.
 */
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {

bool Reader::need(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return static_cast<uint8_t>(data_[pos_++]);
}

uint32_t Reader::u32() {
  if (!need(4)) return 0;
  uint32_t v = get_u32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

uint64_t Reader::u64() {
  uint64_t hi = u32();
  uint64_t lo = u32();
  // If only the first half could be read, it is dropped and the result is 0.
  return ok_ ? (hi << 32 | lo) : 0;
}

std::string_view Reader::raw(size_t n) {
  if (!need(n)) return {};
  auto v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::string_view Reader::string() {
  uint32_t n = u32();
  return raw(n);
}

std::string_view Reader::mpint() {
  auto v = string();
  if (!ok_) return {};
  if (!v.empty() && (static_cast<unsigned char>(v[0]) & 0x80)) {
    ok_ = false;  // negative values never appear in SSH key exchange or keys
    return {};
  }
  // A leading zero is only allowed to keep the sign bit clear (zero itself is the empty string).
  if (!v.empty() && v[0] == 0 && (v.size() == 1 || !(static_cast<unsigned char>(v[1]) & 0x80))) {
    ok_ = false;
    return {};
  }
  // The sign byte goes: 00 80 yields 80.
  if (!v.empty() && v[0] == 0) v.remove_prefix(1);
  return v;
}

std::vector<std::string> Reader::name_list() {
  auto s = string();
  if (!ok_) return {};
  return split_names(s);
}

std::string_view Reader::rest() {
  if (!ok_) return {};
  auto v = data_.substr(pos_);
  pos_ = data_.size();
  return v;
}

Writer& Writer::u32(uint32_t v) {
  char b[4];
  put_u32(b, v);
  buf_.append(b, 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

Writer& Writer::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

Writer& Writer::mpint(std::string_view m) {
  while (!m.empty() && m[0] == 0) m.remove_prefix(1);
  // A set top bit would read as negative, so 80 01 is written with length 3 as 00 80 01.
  bool pad = !m.empty() && (static_cast<unsigned char>(m[0]) & 0x80);
  u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back(0);
  buf_.append(m);
  return *this;
}

Writer& Writer::name_list(const std::vector<std::string>& names) { return string(join_names(names)); }

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    out += names[i];
  }
  return out;
}

std::vector<std::string> split_names(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // Empty names are kept: "a,,b" gives "a", "" and "b".
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kivo::ssh

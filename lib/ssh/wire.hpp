// The one bounds-checked wire buffer: every SSH decoder reads through Reader, every encoder writes
// through Writer. A Reader that runs past its end stays failed and yields zero/empty values, so a
// decoder checks ok() once after reading its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::ssh {

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  uint8_t u8();
  bool boolean() { return u8() != 0; }
  uint32_t u32();
  uint64_t u64();
  // A length-prefixed string; the view points into the reader's data.
  std::string_view string();
  // An mpint as its two's-complement magnitude bytes (leading zero removed); negative is malformed.
  std::string_view mpint();
  // A comma-separated name-list.
  std::vector<std::string> name_list();
  // `n` raw bytes.
  std::string_view raw(size_t n);
  std::string_view rest();

  bool ok() const { return ok_; }
  // ok() and nothing left over.
  bool done() const { return ok_ && pos_ == data_.size(); }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  void fail() { ok_ = false; }

 private:
  bool need(size_t n);
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : buf_(std::move(initial)) {}

  Writer& u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); return *this; }
  Writer& boolean(bool v) { return u8(v ? 1 : 0); }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& string(std::string_view s);
  // An mpint from unsigned big-endian magnitude bytes.
  Writer& mpint(std::string_view magnitude);
  Writer& name_list(const std::vector<std::string>& names);
  Writer& raw(std::string_view s) { buf_.append(s); return *this; }

  const std::string& data() const { return buf_; }
  std::string take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
};

inline void put_u32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24); p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8); p[3] = static_cast<char>(v);
}
inline uint32_t get_u32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

std::string join_names(const std::vector<std::string>& names);
std::vector<std::string> split_names(std::string_view s);

}  // namespace kivo::ssh

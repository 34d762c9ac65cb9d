// Internal: the binary packet protocol (RFC 4253 section 6) for one direction each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/ssh/crypto.hpp"

namespace kivo::ssh {

inline constexpr size_t kMaxPacket = 256 * 1024 + 64;  // largest packet_length accepted

// Outgoing bytes. Unlike std::string it grows without zeroing what is about to be overwritten.
class OutBuffer {
 public:
  char* data() { return p_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Appends n bytes left for the caller to fill.
  char* grow(size_t n);
  void swap(OutBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<char[]> p_;
  size_t size_ = 0, cap_ = 0;
};

class PacketWriter {
 public:
  PacketWriter() : cipher_(crypto::make_null_cipher()) {}
  // Appends one sealed packet whose payload is head followed by body.
  bool write(std::string_view head, std::string_view body, OutBuffer& out);
  bool write(std::string_view head, std::string_view body, std::string& out);
  void set_cipher(std::unique_ptr<crypto::PacketCipher> c) { cipher_ = std::move(c); }
  void reset_seq() { seq_ = 0; }
  uint32_t seq() const { return seq_; }
  uint64_t bytes = 0;    // since the last key change
  uint64_t packets = 0;

 private:
  std::unique_ptr<crypto::PacketCipher> cipher_;
  uint32_t seq_ = 0;
};

class PacketReader {
 public:
  PacketReader() : cipher_(crypto::make_null_cipher()) {}
  enum class Step { more, packet, error };
  // Looks at the unread input; on `packet`, `consumed` bytes of it are used up and `payload` views
  // the decrypted payload (valid until the next call). On `more` nothing is consumed.
  Step next(std::string_view in, size_t& consumed, std::string_view& payload, Error& err);
  void set_cipher(std::unique_ptr<crypto::PacketCipher> c) { cipher_ = std::move(c); }
  void reset_seq() { seq_ = 0; }
  // Sequence number of the last packet returned.
  uint32_t last_seq() const { return seq_ - 1; }
  uint64_t bytes = 0;
  uint64_t packets = 0;

 private:
  std::unique_ptr<crypto::PacketCipher> cipher_;
  uint32_t seq_ = 0;
  bool have_first_ = false;
  uint32_t len_ = 0;
  std::string plain_;
};

}  // namespace kivo::ssh

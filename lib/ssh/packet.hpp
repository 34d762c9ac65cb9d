// Internal: the binary packet protocol (RFC 4253 section 6) for one direction each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/ssh/bytes.hpp"
#include "lib/ssh/crypto.hpp"

namespace kivo::ssh {

inline constexpr size_t kMaxPacket = 256 * 1024 + 64;  // largest packet_length accepted

using OutBuffer = Bytes;  // outgoing packets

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

// Where the data of a CHANNEL_DATA packet can be decrypted to straight away, saving its copy out of
// the packet buffer.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // Room for the n data bytes of a CHANNEL_DATA message to this recipient, or nullptr to have the
  // packet returned whole as usual.
  virtual char* place(uint32_t recipient, size_t n) = 0;
  // The packet placed last failed its check: its n bytes are dropped again.
  virtual void unplace(size_t n) = 0;
};

class PacketReader {
 public:
  PacketReader() : cipher_(crypto::make_null_cipher()) {}
  // placed: the data went to the sink and `payload` views the message up to the data (message
  // number, recipient, data length).
  enum class Step { more, packet, placed, error };
  // Looks at the unread input; on `packet`, `consumed` bytes of it are used up and `payload` views
  // the decrypted payload (valid until the next call). On `more` nothing is consumed.
  Step next(std::string_view in, size_t& consumed, std::string_view& payload, Error& err, DataSink* sink = nullptr);
  // Gives back the memory of a large packet once nothing is pending.
  void trim();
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

#include "lib/ssh/packet.hpp"

#include <cstring>

#include "lib/ssh/error.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {

bool PacketWriter::write(std::string_view head, std::string_view body, std::string& out) {
  size_t block = cipher_->block();
  size_t payload = head.size() + body.size();
  size_t unpadded = 1 + payload + (cipher_->length_excluded() ? 0 : 4);
  size_t pad = block - unpadded % block;
  if (pad < 4) pad += block;
  size_t len = 1 + payload + pad;
  size_t start = out.size();
  out.resize(start + 4 + len + cipher_->tag());
  char* p = out.data() + start;
  put_u32(p, static_cast<uint32_t>(len));
  p[4] = static_cast<char>(pad);
  std::memcpy(p + 5, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + 5 + head.size(), body.data(), body.size());
  std::memset(p + 5 + payload, 0, pad);
  if (!cipher_->seal(seq_, p, 4 + len)) return false;
  ++seq_;
  ++packets;
  bytes += 4 + len + cipher_->tag();
  return true;
}

PacketReader::Step PacketReader::next(std::string_view in, size_t& consumed, std::string_view& payload,
                                      Error& err) {
  size_t first = cipher_->first();
  if (!have_first_) {
    if (in.size() < first) return Step::more;
    if (plain_.size() < first) plain_.resize(first);
    if (!cipher_->open_first(seq_, in.data(), plain_.data())) {
      err = make_error(Errc::crypto, "packet decryption failed");
      return Step::error;
    }
    len_ = get_u32(plain_.data());
    size_t block = cipher_->block();
    size_t aligned = cipher_->length_excluded() ? len_ : len_ + 4;
    if (len_ < 5 || len_ > kMaxPacket || aligned % block != 0) {
      err = make_error(Errc::protocol, "invalid packet length " + std::to_string(len_));
      return Step::error;
    }
    have_first_ = true;
  }
  size_t total = 4 + size_t(len_) + cipher_->tag();
  if (in.size() < total) return Step::more;
  if (plain_.size() < 4 + size_t(len_)) plain_.resize(4 + size_t(len_));
  if (!cipher_->open_rest(seq_, in.data(), 4 + len_, plain_.data())) {
    err = make_error(Errc::mac_failed, "message authentication code incorrect");
    return Step::error;
  }
  have_first_ = false;
  uint8_t pad = static_cast<uint8_t>(plain_[4]);
  if (pad < 4 || size_t(pad) + 1 >= len_) {
    err = make_error(Errc::protocol, "invalid padding length");
    return Step::error;
  }
  payload = std::string_view(plain_.data() + 5, len_ - 1 - pad);
  consumed = total;
  ++seq_;
  ++packets;
  bytes += total;
  return Step::packet;
}

}  // namespace kivo::ssh

#include "lib/ssh/packet.hpp"

#include <algorithm>
#include <cstring>

#include "lib/ssh/error.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {

char* OutBuffer::grow(size_t n) {
  if (cap_ - size_ < n) {
    size_t cap = std::max(size_ + n, cap_ * 2);
    std::unique_ptr<char[]> p(new char[cap]);  // not value-initialised: no zeroing
    if (size_) std::memcpy(p.get(), p_.get(), size_);
    p_ = std::move(p);
    cap_ = cap;
  }
  char* at = p_.get() + size_;
  size_ += n;
  return at;
}

bool PacketWriter::write(std::string_view head, std::string_view body, OutBuffer& out) {
  size_t block = cipher_->block();
  size_t payload = head.size() + body.size();
  size_t unpadded = 1 + payload + (cipher_->length_excluded() ? 0 : 4);
  size_t pad = block - unpadded % block;
  if (pad < 4) pad += block;
  size_t len = 1 + payload + pad;
  char* p = out.grow(4 + len + cipher_->tag());
  put_u32(p, static_cast<uint32_t>(len));
  p[4] = static_cast<char>(pad);
  std::memcpy(p + 5, head.data(), head.size());
  std::memset(p + 5 + payload, 0, pad);
  // The body is encrypted straight from the caller's bytes (one copy fewer for bulk data).
  if (!cipher_->seal_from(seq_, p, 4 + len, 5 + head.size(), body.data(), body.size())) return false;
  ++seq_;
  ++packets;
  bytes += 4 + len + cipher_->tag();
  return true;
}

bool PacketWriter::write(std::string_view head, std::string_view body, std::string& out) {
  OutBuffer b;
  if (!write(head, body, b)) return false;
  out.append(b.data(), b.size());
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

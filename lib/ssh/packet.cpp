/*
 * Frames outgoing payloads as sealed SSH packets and turns received bytes back into payloads, with
 * one object per direction. The writer lays out length, padding and head in the output buffer and
 * has the cipher seal the packet there. The reader works in two stages: it opens just enough to
 * learn the length, then the rest once the whole packet has arrived. Both advance their sequence
 * number only after a packet succeeds, because the cipher is given that number for each one.
 * Channel data can skip the reader's own buffer and be decrypted straight into a sink.
 */
#include "lib/ssh/packet.hpp"

#include <algorithm>
#include <cstring>

#include "lib/ssh/error.hpp"
#include "lib/ssh/messages.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {

bool PacketWriter::write(std::string_view head, std::string_view body, OutBuffer& out) {
  size_t block = cipher_->block();
  size_t payload = head.size() + body.size();
  size_t unpadded = 1 + payload + (cipher_->length_excluded() ? 0 : 4);
  // Padding fills the last block and must be at least 4 bytes. With block 16, a payload of 10 and
  // the length field counted, unpadded is 15, so pad 1 grows to 17 and 4 + len is 32.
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
  // Built in a separate buffer, so a failed seal leaves the caller's string as it was.
  OutBuffer b;
  if (!write(head, body, b)) return false;
  out.append(b.data(), b.size());
  return true;
}

PacketReader::Step PacketReader::next(std::string_view in, size_t& consumed, std::string_view& payload,
                                      Error& err, DataSink* sink) {
  size_t first = cipher_->first();
  // After `more` the first block must not be opened again: plain_ and len_ still hold its result.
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
  // The message number, recipient and data length of CHANNEL_DATA, after the padding length.
  constexpr size_t kHead = 1 + 1 + 4 + 4;
  if (sink && cipher_->split() && len_ > kHead) {
    if (!cipher_->open_begin(seq_, in.data(), 4 + len_)) {
      err = make_error(Errc::mac_failed, "message authentication code incorrect");
      return Step::error;
    }
    // The 256 spare bytes take the padding, at most 255, when the data itself goes to the sink.
    if (plain_.size() < 4 + kHead + 256) plain_.resize(4 + kHead + 256);
    char* head = plain_.data() + 4;
    bool ok = cipher_->open_part(in.data() + 4, head, kHead);
    uint8_t pad = static_cast<uint8_t>(head[0]);
    char* dst = nullptr;
    size_t n = 0;
    // The data length must agree with the packet length: len_ 44 and pad 6 leave 44 - 10 - 6 = 28.
    // On a mismatch the packet is opened whole instead.
    if (ok && static_cast<uint8_t>(head[1]) == msg::CHANNEL_DATA && pad >= 4 && size_t(pad) + kHead < len_ &&
        get_u32(head + 6) == len_ - kHead - pad) {
      n = len_ - kHead - pad;
      dst = sink->place(get_u32(head + 2), n);
    }
    if (dst) {
      ok = ok && cipher_->open_part(in.data() + 4 + kHead, dst, n) &&
           cipher_->open_part(in.data() + 4 + kHead + n, head + kHead, pad) && cipher_->open_end(in.data(), 4 + len_);
      // The bytes are already in the sink before open_end has checked the packet, so a failure has
      // to take them back.
      if (!ok) {
        sink->unplace(n);
        err = make_error(Errc::mac_failed, "message authentication code incorrect");
        return Step::error;
      }
      have_first_ = false;
      payload = std::string_view(head + 1, kHead - 1);
      consumed = total;
      ++seq_;
      ++packets;
      bytes += total;
      return Step::placed;
    }
    if (plain_.size() < 4 + size_t(len_)) plain_.resize(4 + size_t(len_));
    // resize may have moved the buffer. The kHead bytes opened above are kept, and only what
    // follows them is decrypted.
    head = plain_.data() + 4;
    if (!ok || !cipher_->open_part(in.data() + 4 + kHead, head + kHead, len_ - kHead) ||
        !cipher_->open_end(in.data(), 4 + len_)) {
      err = make_error(Errc::mac_failed, "message authentication code incorrect");
      return Step::error;
    }
  } else {
    if (plain_.size() < 4 + size_t(len_)) plain_.resize(4 + size_t(len_));
    if (!cipher_->open_rest(seq_, in.data(), 4 + len_, plain_.data())) {
      err = make_error(Errc::mac_failed, "message authentication code incorrect");
      return Step::error;
    }
  }
  have_first_ = false;
  uint8_t pad = static_cast<uint8_t>(plain_[4]);
  // At least one payload byte, the message number, must remain: len_ 12 with pad 11 is refused.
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

void PacketReader::trim() {
  // While have_first_ is set, plain_ holds the opened start of a pending packet. Swapping releases
  // the memory, which clear() would keep.
  if (!have_first_ && plain_.capacity() > 64 * 1024) std::string().swap(plain_);
}

}  // namespace kivo::ssh

/*
 * Turns SSH message structs into wire bytes and back, with an encode()/decode() pair for each
 * struct. Nothing on the wire names the fields, so a decoder has to read them in exactly the order
 * its encoder wrote them. Numbered messages pass start() first. After that, reads are mostly not
 * tested one by one: the final done() gives the verdict and is false after a short read or when
 * bytes are left over. A failed decode may already have overwritten part of the struct, so its
 * contents count only when the result is true.
 */
#include "lib/ssh/messages.hpp"

#include "lib/ssh/wire.hpp"

namespace kivo::ssh::msg {
namespace {
// Reads the message number and checks it.
bool start(Reader& r, uint8_t id) { return r.u8() == id && r.ok(); }
// Copies the bytes a Reader view points at, so the decoded struct stays valid after the payload
// buffer is reused or freed.
std::string str(std::string_view v) { return std::string(v); }
}  // namespace

std::string encode(const Disconnect& m) {
  return Writer().u8(DISCONNECT).u32(m.reason).string(m.description).string(m.language).take();
}
bool decode(std::string_view p, Disconnect& m) {
  Reader r(p);
  if (!start(r, DISCONNECT)) return false;
  // Fields are stored before the message is known to be whole. With a cut-off description, reason
  // is already changed by the time done() returns false.
  m.reason = r.u32();
  m.description = str(r.string());
  m.language = str(r.string());
  return r.done();
}

std::string encode(const Ignore& m) { return Writer().u8(IGNORE).string(m.data).take(); }
bool decode(std::string_view p, Ignore& m) {
  Reader r(p);
  if (!start(r, IGNORE)) return false;
  m.data = str(r.string());
  return r.done();
}

std::string encode(const Unimplemented& m) { return Writer().u8(UNIMPLEMENTED).u32(m.seq).take(); }
bool decode(std::string_view p, Unimplemented& m) {
  Reader r(p);
  if (!start(r, UNIMPLEMENTED)) return false;
  m.seq = r.u32();
  return r.done();
}

std::string encode(const Debug& m) {
  return Writer().u8(DEBUG).boolean(m.always_display).string(m.message).string(m.language).take();
}
bool decode(std::string_view p, Debug& m) {
  Reader r(p);
  if (!start(r, DEBUG)) return false;
  m.always_display = r.boolean();
  m.message = str(r.string());
  m.language = str(r.string());
  return r.done();
}

std::string encode(const ServiceRequest& m) { return Writer().u8(SERVICE_REQUEST).string(m.name).take(); }
bool decode(std::string_view p, ServiceRequest& m) {
  Reader r(p);
  if (!start(r, SERVICE_REQUEST)) return false;
  m.name = str(r.string());
  return r.done();
}

std::string encode(const ServiceAccept& m) { return Writer().u8(SERVICE_ACCEPT).string(m.name).take(); }
bool decode(std::string_view p, ServiceAccept& m) {
  Reader r(p);
  if (!start(r, SERVICE_ACCEPT)) return false;
  m.name = str(r.string());
  return r.done();
}

// Writes the number of pairs, then name and value alternately. Two extensions give a count of 2
// followed by four strings.
std::string encode(const ExtInfo& m) {
  Writer w;
  w.u8(EXT_INFO).u32(static_cast<uint32_t>(m.extensions.size()));
  for (auto& [k, v] : m.extensions) w.string(k).string(v);
  return w.take();
}
bool decode(std::string_view p, ExtInfo& m) {
  Reader r(p);
  if (!start(r, EXT_INFO)) return false;
  // The count comes from the peer and is not used to reserve memory. The loop also tests r.ok(),
  // so a count of 4294967295 in a short payload ends at the first read that fails.
  uint32_t n = r.u32();
  // The loop below appends, so without this a reused struct would keep the pairs of an earlier
  // message.
  m.extensions.clear();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    // Name and value are read in separate statements because C++ does not fix the order in which
    // function arguments are evaluated. Two reads inside the emplace_back() call could swap them.
    auto k = r.string();
    auto v = r.string();
    // A pair is stored only when both halves were read, so a value that is cut off leaves no
    // half-filled entry.
    if (r.ok()) m.extensions.emplace_back(k, v);
  }
  return r.done();
}

std::string encode(const KexInit& m) {
  Writer w;
  w.u8(KEXINIT).raw(std::string_view(m.cookie.data(), 16));
  // Walks the ten name-lists in wire order. The decoder repeats this table, and the two have to
  // stay identical: swapping two entries in one of them would still compile but assign algorithms
  // to the wrong direction or purpose. An empty list is still written, as it holds a position.
  for (auto* l : {&m.kex, &m.host_key, &m.cipher_c2s, &m.cipher_s2c, &m.mac_c2s, &m.mac_s2c, &m.comp_c2s, &m.comp_s2c,
                  &m.lang_c2s, &m.lang_s2c})
    w.name_list(*l);
  return w.boolean(m.first_kex_follows).u32(m.reserved).take();
}
bool decode(std::string_view p, KexInit& m) {
  Reader r(p);
  if (!start(r, KEXINIT)) return false;
  // The cookie is 16 raw bytes with no length prefix, which matches the size of the array it is
  // copied into. On a short read the copy is skipped and the old cookie stays.
  auto c = r.raw(16);
  if (r.ok()) std::copy(c.begin(), c.end(), m.cookie.begin());
  for (auto* l : {&m.kex, &m.host_key, &m.cipher_c2s, &m.cipher_s2c, &m.mac_c2s, &m.mac_s2c, &m.comp_c2s, &m.comp_s2c,
                  &m.lang_c2s, &m.lang_s2c})
    *l = r.name_list();
  m.first_kex_follows = r.boolean();
  // Stored as received, with no demand that it be zero.
  m.reserved = r.u32();
  return r.done();
}

// The message is its number byte alone, so no Writer is needed.
std::string encode(const NewKeys&) { return std::string(1, static_cast<char>(NEWKEYS)); }
bool decode(std::string_view p, NewKeys&) {
  Reader r(p);
  // True for a payload of exactly one byte with the right number. A second byte makes done()
  // false.
  return start(r, NEWKEYS) && r.done();
}

// The mpint flag picks the encoding of q and is not itself sent. For q = 80 01 02, string() writes
// length 3 and those bytes, while mpint() writes length 4 and 00 80 01 02, so that the number does
// not read as negative.
std::string encode(const KexEcdhInit& m) {
  Writer w;
  w.u8(KEX_ECDH_INIT);
  m.mpint ? w.mpint(m.q) : w.string(m.q);
  return w.take();
}
// m.mpint is an input here: the caller sets it from the key exchange in use before calling,
// because the payload does not tell which form it has.
bool decode(std::string_view p, KexEcdhInit& m) {
  Reader r(p);
  if (!start(r, KEX_ECDH_INIT)) return false;
  // The mpint read drops the sign byte, so 00 80 on the wire becomes the single byte 80 in q. It
  // also refuses negative and non-minimal numbers, which a plain string read would let through.
  m.q = str(m.mpint ? r.mpint() : r.string());
  return r.done();
}

std::string encode(const KexEcdhReply& m) {
  Writer w;
  w.u8(KEX_ECDH_REPLY).string(m.host_key);
  m.mpint ? w.mpint(m.q) : w.string(m.q);
  return w.string(m.signature).take();
}
// As with KexEcdhInit, the caller sets m.mpint first. It affects q alone; the host key and
// signature are plain strings in both forms.
bool decode(std::string_view p, KexEcdhReply& m) {
  Reader r(p);
  if (!start(r, KEX_ECDH_REPLY)) return false;
  m.host_key = str(r.string());
  m.q = str(m.mpint ? r.mpint() : r.string());
  m.signature = str(r.string());
  return r.done();
}

// The method name decides what follows the three common strings. For a method other than
// "password" and "publickey" nothing more is written.
std::string encode(const UserauthRequest& m) {
  Writer w;
  w.u8(USERAUTH_REQUEST).string(m.user).string(m.service).string(m.method);
  if (m.method == "password") {
    // The false says that this is an ordinary login and not a password change, which would carry a
    // second password.
    w.boolean(false).string(m.password);
  } else if (m.method == "publickey") {
    // With has_signature false the message ends after the key and merely asks whether that key
    // would be accepted.
    w.boolean(m.has_signature).string(m.algorithm).string(m.key);
    if (m.has_signature) w.string(m.signature);
  }
  return w.take();
}
// Fills only the fields that belong to the method received. The others keep their earlier values,
// so start from a fresh struct.
bool decode(std::string_view p, UserauthRequest& m) {
  Reader r(p);
  if (!start(r, USERAUTH_REQUEST)) return false;
  m.user = str(r.string());
  m.service = str(r.string());
  m.method = str(r.string());
  if (m.method == "password") {
    if (r.boolean()) return false;  // password change requests are not supported
    m.password = str(r.string());
  } else if (m.method == "publickey") {
    m.has_signature = r.boolean();
    m.algorithm = str(r.string());
    m.key = str(r.string());
    // The flag decides whether a signature is expected. If it is false and bytes still follow the
    // key, done() rejects the message.
    if (m.has_signature) m.signature = str(r.string());
  } else {
    // Consuming the remainder lets done() succeed, so a request with an unknown method still
    // decodes and the caller can answer it by name. For "none" the remainder is empty.
    r.rest();  // method-specific data we do not read
  }
  return r.done();
}

std::string encode(const UserauthFailure& m) {
  return Writer().u8(USERAUTH_FAILURE).name_list(m.methods).boolean(m.partial).take();
}
bool decode(std::string_view p, UserauthFailure& m) {
  Reader r(p);
  if (!start(r, USERAUTH_FAILURE)) return false;
  // A name-list is one string with commas between the names, such as "publickey,password", split
  // here into its entries.
  m.methods = r.name_list();
  m.partial = r.boolean();
  return r.done();
}

std::string encode(const UserauthSuccess&) { return std::string(1, static_cast<char>(USERAUTH_SUCCESS)); }
bool decode(std::string_view p, UserauthSuccess&) {
  Reader r(p);
  return start(r, USERAUTH_SUCCESS) && r.done();
}

std::string encode(const UserauthBanner& m) {
  return Writer().u8(USERAUTH_BANNER).string(m.message).string(m.language).take();
}
bool decode(std::string_view p, UserauthBanner& m) {
  Reader r(p);
  if (!start(r, USERAUTH_BANNER)) return false;
  m.message = str(r.string());
  m.language = str(r.string());
  return r.done();
}

std::string encode(const UserauthPkOk& m) {
  return Writer().u8(USERAUTH_PK_OK).string(m.algorithm).string(m.key).take();
}
bool decode(std::string_view p, UserauthPkOk& m) {
  Reader r(p);
  if (!start(r, USERAUTH_PK_OK)) return false;
  m.algorithm = str(r.string());
  m.key = str(r.string());
  return r.done();
}

std::string encode(const GlobalRequest& m) {
  // The payload goes out raw, without a length, so it has to stay the last field: a reader could
  // not tell where it ends.
  return Writer().u8(GLOBAL_REQUEST).string(m.name).boolean(m.want_reply).raw(m.payload).take();
}
bool decode(std::string_view p, GlobalRequest& m) {
  Reader r(p);
  if (!start(r, GLOBAL_REQUEST)) return false;
  m.name = str(r.string());
  m.want_reply = r.boolean();
  // Takes everything that is left, possibly nothing. Extra bytes therefore become part of the
  // payload and cannot be detected here.
  m.payload = str(r.rest());
  return r.done();
}

std::string encode(const RequestSuccess& m) { return Writer().u8(REQUEST_SUCCESS).raw(m.payload).take(); }
bool decode(std::string_view p, RequestSuccess& m) {
  Reader r(p);
  if (!start(r, REQUEST_SUCCESS)) return false;
  m.payload = str(r.rest());
  return r.done();
}

std::string encode(const RequestFailure&) { return std::string(1, static_cast<char>(REQUEST_FAILURE)); }
bool decode(std::string_view p, RequestFailure&) {
  Reader r(p);
  return start(r, REQUEST_FAILURE) && r.done();
}

std::string encode(const ChannelOpen& m) {
  return Writer().u8(CHANNEL_OPEN).string(m.type).u32(m.sender).u32(m.window).u32(m.max_packet).raw(m.extra).take();
}
bool decode(std::string_view p, ChannelOpen& m) {
  Reader r(p);
  if (!start(r, CHANNEL_OPEN)) return false;
  m.type = str(r.string());
  m.sender = r.u32();
  m.window = r.u32();
  m.max_packet = r.u32();
  // The layout depends on the channel type, so these bytes are kept unparsed for whoever handles
  // that type.
  m.extra = str(r.rest());
  return r.done();
}

std::string encode(const ChannelOpenConfirmation& m) {
  return Writer().u8(CHANNEL_OPEN_CONFIRMATION).u32(m.recipient).u32(m.sender).u32(m.window).u32(m.max_packet)
      .raw(m.extra).take();
}
bool decode(std::string_view p, ChannelOpenConfirmation& m) {
  Reader r(p);
  if (!start(r, CHANNEL_OPEN_CONFIRMATION)) return false;
  m.recipient = r.u32();
  m.sender = r.u32();
  m.window = r.u32();
  m.max_packet = r.u32();
  m.extra = str(r.rest());
  return r.done();
}

std::string encode(const ChannelOpenFailure& m) {
  return Writer().u8(CHANNEL_OPEN_FAILURE).u32(m.recipient).u32(m.reason).string(m.description).string(m.language)
      .take();
}
bool decode(std::string_view p, ChannelOpenFailure& m) {
  Reader r(p);
  if (!start(r, CHANNEL_OPEN_FAILURE)) return false;
  m.recipient = r.u32();
  m.reason = r.u32();
  m.description = str(r.string());
  m.language = str(r.string());
  return r.done();
}

std::string encode(const ChannelWindowAdjust& m) {
  return Writer().u8(CHANNEL_WINDOW_ADJUST).u32(m.recipient).u32(m.bytes).take();
}
bool decode(std::string_view p, ChannelWindowAdjust& m) {
  Reader r(p);
  if (!start(r, CHANNEL_WINDOW_ADJUST)) return false;
  m.recipient = r.u32();
  m.bytes = r.u32();
  return r.done();
}

std::string encode(const ChannelData& m) { return Writer().u8(CHANNEL_DATA).u32(m.recipient).string(m.data).take(); }
bool decode(std::string_view p, ChannelData& m) {
  Reader r(p);
  if (!start(r, CHANNEL_DATA)) return false;
  m.recipient = r.u32();
  // Not copied, unlike most string fields: the view points into p and is valid only as long as the
  // caller keeps that buffer unchanged.
  m.data = r.string();
  return r.done();
}

std::string encode(const ChannelExtendedData& m) {
  return Writer().u8(CHANNEL_EXTENDED_DATA).u32(m.recipient).u32(m.type).string(m.data).take();
}
bool decode(std::string_view p, ChannelExtendedData& m) {
  Reader r(p);
  if (!start(r, CHANNEL_EXTENDED_DATA)) return false;
  m.recipient = r.u32();
  m.type = r.u32();
  // A view into p, with the same lifetime limit as ChannelData::data.
  m.data = r.string();
  return r.done();
}

std::string encode(const ChannelEof& m) { return Writer().u8(CHANNEL_EOF).u32(m.recipient).take(); }
bool decode(std::string_view p, ChannelEof& m) {
  Reader r(p);
  if (!start(r, CHANNEL_EOF)) return false;
  m.recipient = r.u32();
  return r.done();
}

std::string encode(const ChannelClose& m) { return Writer().u8(CHANNEL_CLOSE).u32(m.recipient).take(); }
bool decode(std::string_view p, ChannelClose& m) {
  Reader r(p);
  if (!start(r, CHANNEL_CLOSE)) return false;
  m.recipient = r.u32();
  return r.done();
}

std::string encode(const ChannelRequest& m) {
  return Writer().u8(CHANNEL_REQUEST).u32(m.recipient).string(m.type).boolean(m.want_reply).raw(m.payload).take();
}
bool decode(std::string_view p, ChannelRequest& m) {
  Reader r(p);
  if (!start(r, CHANNEL_REQUEST)) return false;
  m.recipient = r.u32();
  m.type = str(r.string());
  m.want_reply = r.boolean();
  // The remainder is specific to the request type and is kept raw. It may be empty.
  m.payload = str(r.rest());
  return r.done();
}

std::string encode(const ChannelSuccess& m) { return Writer().u8(CHANNEL_SUCCESS).u32(m.recipient).take(); }
bool decode(std::string_view p, ChannelSuccess& m) {
  Reader r(p);
  if (!start(r, CHANNEL_SUCCESS)) return false;
  m.recipient = r.u32();
  return r.done();
}

std::string encode(const ChannelFailure& m) { return Writer().u8(CHANNEL_FAILURE).u32(m.recipient).take(); }
bool decode(std::string_view p, ChannelFailure& m) {
  Reader r(p);
  if (!start(r, CHANNEL_FAILURE)) return false;
  m.recipient = r.u32();
  return r.done();
}

// Bodies without a message number.
std::string encode(const TcpipForward& m) { return Writer().string(m.address).u32(m.port).take(); }
// There is no start() call because p begins directly with the address. Pass the raw tail of the
// enclosing message, not a whole payload with its number byte.
bool decode(std::string_view p, TcpipForward& m) {
  Reader r(p);
  m.address = str(r.string());
  m.port = r.u32();
  return r.done();
}

std::string encode(const ForwardedTcpip& m) {
  return Writer().string(m.address).u32(m.port).string(m.origin).u32(m.origin_port).take();
}
// Also starts without a message number. Both address and port pairs have to be present, and
// nothing may follow the last port.
bool decode(std::string_view p, ForwardedTcpip& m) {
  Reader r(p);
  m.address = str(r.string());
  m.port = r.u32();
  m.origin = str(r.string());
  m.origin_port = r.u32();
  return r.done();
}

// Builds the 9 bytes that come before the data: number, recipient and length. The u32(n) stands
// where string() would put its length prefix, so the caller has to send exactly n bytes next. For
// recipient 1 and n = 7 the result is 5e 00 00 00 01 00 00 00 07.
std::string channel_data_header(uint32_t recipient, uint32_t n) {
  return Writer().u8(CHANNEL_DATA).u32(recipient).u32(n).take();
}

}  // namespace kivo::ssh::msg

/*
 * Tests the message encoders and decoders with two tables of sample messages. One table compares
 * exact wire bytes and decoded fields, so it catches fields that are swapped or dropped. The other
 * feeds whole, shortened and lengthened payloads to the decoders and looks only at whether they
 * accept them. Both tables hide the message type behind std::function, which lets a single loop
 * run over unrelated structs. Separate tests cover raw tails, a wrong message number and the
 * strict rules for mpints.
 */
#include "lib/ssh/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "lib/ssh/wire.hpp"

namespace kivo::ssh::msg {
namespace {

// One encoded sample together with a decoder for its type. The struct type is hidden in the
// closure, so samples of all messages fit in one vector.
struct Case {
  const char* name;
  std::string encoded;
  std::function<bool(std::string_view)> decode;
  bool open_ended;  // ends in a raw remainder, so extra bytes are part of it
};

// Encodes m at once and keeps only the bytes, so m may be a temporary. T is deduced from it, which
// ties the decoder to the same message type.
template <class T>
Case make(const char* name, const T& m, bool open_ended = false) {
  // The lambda decodes into a new T on each call, so one prefix cannot influence the next. A
  // default T has mpint false, so the "dh reply" sample is read back as a plain string; that works
  // because an mpint has the same length-prefixed framing.
  return Case{name, encode(m), [](std::string_view p) {
                T out;
                return decode(p, out);
              },
              open_ended};
}

// Samples for the accept/reject test. Decoded values are not compared here, so the contents only
// need to be valid.
std::vector<Case> cases() {
  // The MAC and language lists stay empty on purpose of no setting, which puts empty name-lists
  // into the sample too.
  KexInit ki;
  ki.kex = {"curve25519-sha256", "ext-info-c"};
  ki.host_key = {"ssh-ed25519"};
  ki.cipher_c2s = ki.cipher_s2c = {"aes128-gcm@openssh.com"};
  ki.comp_c2s = ki.comp_s2c = {"none"};
  // Aggregate initialization fills user, service and method, the first three members. The fields
  // for a particular method are set by name afterwards.
  UserauthRequest pw{"u", "ssh-connection", "password"};
  pw.password = "pw";
  UserauthRequest pk{"u", "ssh-connection", "publickey"};
  // With the flag set the sample contains the signature as well, so the truncation loop also cuts
  // inside that optional field.
  pk.has_signature = true;
  pk.algorithm = "ssh-ed25519";
  pk.key = "key";
  pk.signature = "sig";
  ExtInfo ei;
  ei.extensions = {{"server-sig-algs", "ssh-ed25519"}};
  // The trailing true marks messages that end in a raw remainder. Without it the trailing-byte
  // check would fail for them, since their decoder takes the extra byte as payload.
  return {
      make("disconnect", Disconnect{11, "bye", ""}),
      make("ignore", Ignore{"x"}),
      make("unimplemented", Unimplemented{7}),
      make("debug", Debug{true, "m", "en"}),
      make("service request", ServiceRequest{"ssh-userauth"}),
      make("service accept", ServiceAccept{"ssh-userauth"}),
      make("ext info", ei),
      make("kexinit", ki),
      make("newkeys", NewKeys{}),
      make("ecdh init", KexEcdhInit{std::string(32, 'q'), false}),
      make("ecdh reply", KexEcdhReply{"hostkey", std::string(32, 'q'), "sig", false}),
      make("dh reply", KexEcdhReply{"hostkey", std::string("\x7f\x01", 2), "sig", true}),
      make("userauth password", pw),
      make("userauth publickey", pk),
      make("userauth failure", UserauthFailure{{"password", "publickey"}, false}),
      make("userauth success", UserauthSuccess{}),
      make("userauth banner", UserauthBanner{"hi", ""}),
      make("userauth pk ok", UserauthPkOk{"ssh-ed25519", "key"}),
      make("global request", GlobalRequest{"keepalive@kivo", true, ""}, true),
      make("request success", RequestSuccess{"\x00\x00\x01\x00"}, true),
      make("request failure", RequestFailure{}),
      make("channel open", ChannelOpen{"audit", 1, 2, 3, ""}, true),
      make("open confirmation", ChannelOpenConfirmation{1, 2, 3, 4, ""}, true),
      make("open failure", ChannelOpenFailure{1, 3, "unknown channel type", ""}),
      make("window adjust", ChannelWindowAdjust{1, 1000}),
      make("data", ChannelData{1, "payload"}),
      make("extended data", ChannelExtendedData{1, 1, "err"}),
      make("eof", ChannelEof{1}),
      make("close", ChannelClose{1}),
      make("channel request", ChannelRequest{1, "on-query", false, "{}"}, true),
      make("channel success", ChannelSuccess{1}),
      make("channel failure", ChannelFailure{1}),
      make("tcpip-forward", TcpipForward{"127.0.0.1", 0}),
      make("forwarded-tcpip", ForwardedTcpip{"127.0.0.1", 80, "10.0.0.1", 5555}),
  };
}

// Every field of every message, for comparing a decoded message with the one that was encoded.
auto fields(const Disconnect& m) { return std::tie(m.reason, m.description, m.language); }
// std::tie makes a tuple of references, so a comparison looks at the members themselves. The
// message has to outlive the tuple.
auto fields(const Ignore& m) { return std::tie(m.data); }
auto fields(const Unimplemented& m) { return std::tie(m.seq); }
auto fields(const Debug& m) { return std::tie(m.always_display, m.message, m.language); }
auto fields(const ServiceRequest& m) { return std::tie(m.name); }
auto fields(const ServiceAccept& m) { return std::tie(m.name); }
auto fields(const ExtInfo& m) { return std::tie(m.extensions); }
// Covers all 13 members. A member added to KexInit has to be added here too, or its loss would go
// unnoticed.
auto fields(const KexInit& m) {
  return std::tie(m.cookie, m.kex, m.host_key, m.cipher_c2s, m.cipher_s2c, m.mac_c2s, m.mac_s2c, m.comp_c2s, m.comp_s2c,
                  m.lang_c2s, m.lang_s2c, m.first_kex_follows, m.reserved);
}
// Two empty tuples always compare equal, so for a message without fields the real checks are the
// encoded byte and the success of decode().
auto fields(const NewKeys&) { return std::tuple<>(); }
// mpint is left out because it is a setting given to the decoder and not something read from the
// wire.
auto fields(const KexEcdhInit& m) { return std::tie(m.q); }
auto fields(const KexEcdhReply& m) { return std::tie(m.host_key, m.q, m.signature); }
// Includes the fields that the chosen method does not use. A decoder that wrote into password
// during a publickey request would therefore fail the comparison.
auto fields(const UserauthRequest& m) {
  return std::tie(m.user, m.service, m.method, m.password, m.has_signature, m.algorithm, m.key, m.signature);
}
auto fields(const UserauthFailure& m) { return std::tie(m.methods, m.partial); }
auto fields(const UserauthSuccess&) { return std::tuple<>(); }
auto fields(const UserauthBanner& m) { return std::tie(m.message, m.language); }
auto fields(const UserauthPkOk& m) { return std::tie(m.algorithm, m.key); }
auto fields(const GlobalRequest& m) { return std::tie(m.name, m.want_reply, m.payload); }
auto fields(const RequestSuccess& m) { return std::tie(m.payload); }
auto fields(const RequestFailure&) { return std::tuple<>(); }
auto fields(const ChannelOpen& m) { return std::tie(m.type, m.sender, m.window, m.max_packet, m.extra); }
auto fields(const ChannelOpenConfirmation& m) { return std::tie(m.recipient, m.sender, m.window, m.max_packet, m.extra); }
auto fields(const ChannelOpenFailure& m) { return std::tie(m.recipient, m.reason, m.description, m.language); }
auto fields(const ChannelWindowAdjust& m) { return std::tie(m.recipient, m.bytes); }
// data is a string_view, and comparing views compares the bytes they refer to, not their
// addresses.
auto fields(const ChannelData& m) { return std::tie(m.recipient, m.data); }
auto fields(const ChannelExtendedData& m) { return std::tie(m.recipient, m.type, m.data); }
auto fields(const ChannelEof& m) { return std::tie(m.recipient); }
auto fields(const ChannelClose& m) { return std::tie(m.recipient); }
auto fields(const ChannelRequest& m) { return std::tie(m.recipient, m.type, m.want_reply, m.payload); }
auto fields(const ChannelSuccess& m) { return std::tie(m.recipient); }
auto fields(const ChannelFailure& m) { return std::tie(m.recipient); }
auto fields(const TcpipForward& m) { return std::tie(m.address, m.port); }
auto fields(const ForwardedTcpip& m) { return std::tie(m.address, m.port, m.origin, m.origin_port); }

// The closure takes no arguments and does the whole check, so cases for different message types
// can share one vector.
struct ValueCase {
  std::string name;
  std::function<void()> check;
};

// `value` must encode to exactly `wire` (laid out field by field in protocol order, independent of
// the encoder), and `wire` must decode to exactly `value`. Fields hold distinct values, so a
// decoder or encoder that swaps, skips or drops one fails.
template <class T>
ValueCase value_case(std::string name, T value, std::string wire, T blank = T{}) {
  // The captures are copies, so a case stays usable after value_cases() returns. A decoded view
  // such as ChannelData::data points into the captured wire string, which is still alive during
  // the comparison. ASSERT_TRUE is allowed here because the lambda returns void; it leaves only
  // this lambda, and later cases still run.
  return {std::move(name), [value, wire, blank] {
            EXPECT_EQ(encode(value), wire);
            T out = blank;  // blank carries the decoder's parameters (mpint), nothing else
            ASSERT_TRUE(decode(wire, out));
            EXPECT_EQ(fields(out), fields(value));
          }};
}

std::vector<ValueCase> value_cases() {
  KexInit ki;
  // Gives each position its own value, a0 to af, so a cookie that is shifted or partly copied does
  // not match.
  for (size_t i = 0; i < 16; ++i) ki.cookie[i] = static_cast<char>(0xa0 + i);
  // All ten lists differ from one another, so exchanging any two of them, such as the two cipher
  // directions, breaks the comparison.
  ki.kex = {"curve25519-sha256", "ext-info-c"};
  ki.host_key = {"ssh-ed25519", "rsa-sha2-512"};
  ki.cipher_c2s = {"aes128-gcm@openssh.com"};
  ki.cipher_s2c = {"aes256-ctr"};
  ki.mac_c2s = {"hmac-sha2-256"};
  ki.mac_s2c = {"hmac-sha2-512"};
  ki.comp_c2s = {"none"};
  ki.comp_s2c = {"zlib"};
  ki.lang_c2s = {"en"};
  ki.lang_s2c = {"de", "fr"};
  ki.first_kex_follows = true;
  // Not zero, because a field that was dropped would otherwise look the same as its default.
  ki.reserved = 0x01020304;
  Writer kiw;
  // The lists are written as ready-made comma-joined strings and the flag as a plain byte. This
  // checks the output of name_list() and boolean() rather than using them on both sides.
  kiw.u8(KEXINIT).raw(std::string_view(ki.cookie.data(), 16)).string("curve25519-sha256,ext-info-c")
      .string("ssh-ed25519,rsa-sha2-512").string("aes128-gcm@openssh.com").string("aes256-ctr")
      .string("hmac-sha2-256").string("hmac-sha2-512").string("none").string("zlib").string("en").string("de,fr")
      .u8(1).u32(0x01020304);

  UserauthRequest pw{"alice", "ssh-connection", "password"};
  pw.password = "hunter2";
  UserauthRequest pk{"bob", "ssh-connection", "publickey"};
  pk.has_signature = true;
  pk.algorithm = "ssh-ed25519";
  pk.key = "key-blob";
  pk.signature = "sig-blob";
  // has_signature keeps its default of false, so the expected bytes stop after the key.
  UserauthRequest query{"carol", "ssh-connection", "publickey"};
  query.algorithm = "rsa-sha2-256";
  query.key = "other-key";
  // "none" matches neither method branch, so the request consists of the three common strings
  // alone.
  UserauthRequest none{"dave", "ssh-userauth", "none"};

  ExtInfo ei;
  // Two pairs show that the count is written correctly and that pairs keep their order.
  ei.extensions = {{"server-sig-algs", "ssh-ed25519,rsa-sha2-256"}, {"no-flow-control", "p"}};

  // The first byte has its top bit set, so the mpint form needs a zero in front: three bytes of
  // value become four on the wire.
  KexEcdhInit dh_init{std::string("\x80\x01\x02", 3), true};
  // 7f has its top bit clear, so no zero is added and the value stays two bytes long.
  KexEcdhReply dh_reply{"host-key", std::string("\x7f\xfe", 2), "signature", true};
  // Passed as the starting value for decoding, since decode() reads mpint from the struct. With
  // the default of false, q would come back as 00 80 01 02 and differ from the original three
  // bytes.
  KexEcdhInit blank_dh_init;
  blank_dh_init.mpint = true;
  KexEcdhReply blank_dh_reply;
  blank_dh_reply.mpint = true;

  // The length 11 is given explicitly because the literal begins with a zero byte, where
  // conversion from a C string would stop. The zeros also show that raw tails are not treated as C
  // strings.
  const std::string extra("\x00\x00\x00\x03xyz\x00\x00\x00\x07", 11);
  return {
      value_case("disconnect", Disconnect{11, "bye", "en"}, Writer().u8(DISCONNECT).u32(11).string("bye").string("en").take()),
      value_case("ignore", Ignore{std::string("x\0y", 3)}, Writer().u8(IGNORE).string(std::string("x\0y", 3)).take()),
      value_case("unimplemented", Unimplemented{0x0a0b0c0d}, Writer().u8(UNIMPLEMENTED).u32(0x0a0b0c0d).take()),
      value_case("debug", Debug{true, "message", "lang"}, Writer().u8(DEBUG).u8(1).string("message").string("lang").take()),
      value_case("service request", ServiceRequest{"ssh-userauth"}, Writer().u8(SERVICE_REQUEST).string("ssh-userauth").take()),
      value_case("service accept", ServiceAccept{"ssh-connection"}, Writer().u8(SERVICE_ACCEPT).string("ssh-connection").take()),
      value_case("ext info", ei,
                 Writer().u8(EXT_INFO).u32(2).string("server-sig-algs").string("ssh-ed25519,rsa-sha2-256")
                     .string("no-flow-control").string("p").take()),
      value_case("kexinit", ki, kiw.take()),
      value_case("newkeys", NewKeys{}, Writer().u8(NEWKEYS).take()),
      value_case("ecdh init", KexEcdhInit{"client-point", false}, Writer().u8(KEX_ECDH_INIT).string("client-point").take()),
      value_case("ecdh reply", KexEcdhReply{"host-key", "server-point", "signature", false},
                 Writer().u8(KEX_ECDH_REPLY).string("host-key").string("server-point").string("signature").take()),
      // DH values are mpints: a leading zero keeps the sign bit of e clear.
      value_case("dh init", dh_init, Writer().u8(KEX_ECDH_INIT).string(std::string("\x00\x80\x01\x02", 4)).take(), blank_dh_init),
      value_case("dh reply", dh_reply,
                 Writer().u8(KEX_ECDH_REPLY).string("host-key").string(std::string("\x7f\xfe", 2)).string("signature").take(),
                 blank_dh_reply),
      value_case("userauth password", pw,
                 Writer().u8(USERAUTH_REQUEST).string("alice").string("ssh-connection").string("password").u8(0)
                     .string("hunter2").take()),
      value_case("userauth publickey", pk,
                 Writer().u8(USERAUTH_REQUEST).string("bob").string("ssh-connection").string("publickey").u8(1)
                     .string("ssh-ed25519").string("key-blob").string("sig-blob").take()),
      value_case("userauth publickey query", query,
                 Writer().u8(USERAUTH_REQUEST).string("carol").string("ssh-connection").string("publickey").u8(0)
                     .string("rsa-sha2-256").string("other-key").take()),
      value_case("userauth none", none,
                 Writer().u8(USERAUTH_REQUEST).string("dave").string("ssh-userauth").string("none").take()),
      value_case("userauth failure", UserauthFailure{{"publickey", "password"}, true},
                 Writer().u8(USERAUTH_FAILURE).string("publickey,password").u8(1).take()),
      value_case("userauth success", UserauthSuccess{}, Writer().u8(USERAUTH_SUCCESS).take()),
      value_case("userauth banner", UserauthBanner{"welcome", "en"},
                 Writer().u8(USERAUTH_BANNER).string("welcome").string("en").take()),
      value_case("userauth pk ok", UserauthPkOk{"ecdsa-sha2-nistp256", "key-blob"},
                 Writer().u8(USERAUTH_PK_OK).string("ecdsa-sha2-nistp256").string("key-blob").take()),
      value_case("global request", GlobalRequest{"tcpip-forward", true, extra},
                 Writer().u8(GLOBAL_REQUEST).string("tcpip-forward").u8(1).raw(extra).take()),
      value_case("request success", RequestSuccess{extra}, Writer().u8(REQUEST_SUCCESS).raw(extra).take()),
      value_case("request failure", RequestFailure{}, Writer().u8(REQUEST_FAILURE).take()),
      value_case("channel open", ChannelOpen{"direct-tcpip", 11, 22, 33, extra},
                 Writer().u8(CHANNEL_OPEN).string("direct-tcpip").u32(11).u32(22).u32(33).raw(extra).take()),
      value_case("open confirmation", ChannelOpenConfirmation{11, 22, 33, 44, extra},
                 Writer().u8(CHANNEL_OPEN_CONFIRMATION).u32(11).u32(22).u32(33).u32(44).raw(extra).take()),
      value_case("open failure", ChannelOpenFailure{11, 22, "refused", "en"},
                 Writer().u8(CHANNEL_OPEN_FAILURE).u32(11).u32(22).string("refused").string("en").take()),
      value_case("window adjust", ChannelWindowAdjust{11, 0x7fff0001},
                 Writer().u8(CHANNEL_WINDOW_ADJUST).u32(11).u32(0x7fff0001).take()),
      value_case("data", ChannelData{11, "payload"}, Writer().u8(CHANNEL_DATA).u32(11).string("payload").take()),
      value_case("extended data", ChannelExtendedData{11, 22, "stderr"},
                 Writer().u8(CHANNEL_EXTENDED_DATA).u32(11).u32(22).string("stderr").take()),
      value_case("eof", ChannelEof{11}, Writer().u8(CHANNEL_EOF).u32(11).take()),
      value_case("close", ChannelClose{12}, Writer().u8(CHANNEL_CLOSE).u32(12).take()),
      value_case("channel request", ChannelRequest{11, "exec", true, extra},
                 Writer().u8(CHANNEL_REQUEST).u32(11).string("exec").u8(1).raw(extra).take()),
      value_case("channel success", ChannelSuccess{13}, Writer().u8(CHANNEL_SUCCESS).u32(13).take()),
      value_case("channel failure", ChannelFailure{14}, Writer().u8(CHANNEL_FAILURE).u32(14).take()),
      value_case("tcpip-forward", TcpipForward{"0.0.0.0", 8080}, Writer().string("0.0.0.0").u32(8080).take()),
      value_case("forwarded-tcpip", ForwardedTcpip{"127.0.0.1", 80, "10.0.0.1", 5555},
                 Writer().string("127.0.0.1").u32(80).string("10.0.0.1").u32(5555).take()),
  };
}

TEST(Messages, EveryFieldSurvivesEncodeAndDecode) {
  for (auto& c : value_cases()) {
    // Adds the case name to any failure reported inside the check, which otherwise would not show
    // which table entry it came from.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(Messages, DecodeAcceptsWholeRejectsEveryTruncation) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The uncut sample has to decode, or the rejections below would prove nothing.
    EXPECT_TRUE(c.decode(c.encoded));
    // Open-ended messages accept any prefix that still holds their fixed fields; for them only the
    // prefixes shorter than the fixed part must fail, which the fixed-field messages cover.
    if (c.open_ended) continue;
    // Starts at n = 0, the empty payload, and stops one byte short of the full message. A decoder
    // that forgot to read its last field would accept one of these prefixes.
    for (size_t n = 0; n < c.encoded.size(); ++n) EXPECT_FALSE(c.decode(c.encoded.substr(0, n))) << "prefix " << n;
    // The final string has its own length prefix, so the added byte belongs to no field and done()
    // has to refuse it.
    EXPECT_FALSE(c.decode(c.encoded + "x")) << "trailing byte";
  }
}

TEST(Messages, OpenEndedMessagesKeepTheirRawTail) {
  GlobalRequest g;
  // The payload is 9 bytes: seven of JSON text, a zero byte and a z. The explicit length keeps the
  // part after the zero.
  ASSERT_TRUE(decode(encode(GlobalRequest{"server-info", true, std::string("{\"a\":1}\0z", 9)}), g));
  EXPECT_EQ(g.payload, std::string("{\"a\":1}\0z", 9));
  // want_reply is the byte just before the raw tail, so this also shows that the tail starts at
  // the right place.
  EXPECT_TRUE(g.want_reply);
  // The fixed part cut short still fails.
  std::string e = encode(GlobalRequest{"server-info", true, ""});
  // The payload is empty, so e is just the fixed part: 1 + 4 + 11 + 1 = 17 bytes. All prefixes
  // from 0 to 16 bytes have to fail. g is reused, as only the return value matters.
  for (size_t n = 0; n < e.size(); ++n) EXPECT_FALSE(decode(e.substr(0, n), g)) << n;
  ChannelOpen o;
  std::string oe = encode(ChannelOpen{"forwarded-tcpip", 1, 2, 3, "extra"});
  // "extra" takes the last 5 of 37 bytes, so n runs from 0 to 31. At 32 the fixed part is complete
  // and the message would be valid with an empty tail. Adding 5 to n avoids subtracting from an
  // unsigned size.
  for (size_t n = 0; n + 5 < oe.size(); ++n) EXPECT_FALSE(decode(oe.substr(0, n), o)) << n;
}

TEST(Messages, WrongMessageNumberIsRejected) {
  ChannelEof eof;
  // Both messages are a number byte followed by a recipient, so the number, 97 against 96, is all
  // that can cause the rejection.
  EXPECT_FALSE(decode(encode(ChannelClose{1}), eof));
}

// Uses hand-written payloads: 1e is message number 30, followed by a four-byte length and the
// number's bytes. The literals contain zeros, so their sizes are passed explicitly.
TEST(Messages, MpintRejectsNegativeAndNonMinimal) {
  KexEcdhInit m;
  // Selects the strict mpint read. decode() does not change the flag, so setting it once serves
  // all the calls below.
  m.mpint = true;
  // 0x80 without a leading zero is negative.
  EXPECT_FALSE(decode(std::string("\x1e\x00\x00\x00\x01\x80", 6), m));
  // A needless leading zero.
  EXPECT_FALSE(decode(std::string("\x1e\x00\x00\x00\x02\x00\x01", 7), m));
  // Zero written as one zero byte instead of no bytes.
  EXPECT_FALSE(decode(std::string("\x1e\x00\x00\x00\x01\x00", 6), m));
  // Zero is written with length 0 and no bytes, and it decodes to an empty q.
  EXPECT_TRUE(decode(std::string("\x1e\x00\x00\x00\x00", 5), m));
  EXPECT_EQ(m.q, "");
  // Here the leading zero is required, because 80 alone would be negative. It is removed on
  // decoding, which leaves one byte in q.
  EXPECT_TRUE(decode(std::string("\x1e\x00\x00\x00\x02\x00\x80", 7), m));
  EXPECT_EQ(m.q, "\x80");
}

}  // namespace
}  // namespace kivo::ssh::msg

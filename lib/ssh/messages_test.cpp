#include "lib/ssh/messages.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::ssh::msg {
namespace {

struct Case {
  const char* name;
  std::string encoded;
  std::function<bool(std::string_view)> decode;
  bool open_ended;  // ends in a raw remainder, so extra bytes are part of it
};

template <class T>
Case make(const char* name, const T& m, bool open_ended = false) {
  return Case{name, encode(m), [](std::string_view p) {
                T out;
                return decode(p, out);
              },
              open_ended};
}

std::vector<Case> cases() {
  KexInit ki;
  ki.kex = {"curve25519-sha256", "ext-info-c"};
  ki.host_key = {"ssh-ed25519"};
  ki.cipher_c2s = ki.cipher_s2c = {"aes128-gcm@openssh.com"};
  ki.comp_c2s = ki.comp_s2c = {"none"};
  UserauthRequest pw{"u", "ssh-connection", "password"};
  pw.password = "pw";
  UserauthRequest pk{"u", "ssh-connection", "publickey"};
  pk.has_signature = true;
  pk.algorithm = "ssh-ed25519";
  pk.key = "key";
  pk.signature = "sig";
  ExtInfo ei;
  ei.extensions = {{"server-sig-algs", "ssh-ed25519"}};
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

TEST(Messages, DecodeAcceptsWholeRejectsEveryTruncation) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.decode(c.encoded));
    // Open-ended messages accept any prefix that still holds their fixed fields; for them only the
    // prefixes shorter than the fixed part must fail, which the fixed-field messages cover.
    if (c.open_ended) continue;
    for (size_t n = 0; n < c.encoded.size(); ++n) EXPECT_FALSE(c.decode(c.encoded.substr(0, n))) << "prefix " << n;
    EXPECT_FALSE(c.decode(c.encoded + "x")) << "trailing byte";
  }
}

TEST(Messages, OpenEndedMessagesKeepTheirRawTail) {
  GlobalRequest g;
  ASSERT_TRUE(decode(encode(GlobalRequest{"server-info", true, std::string("{\"a\":1}\0z", 9)}), g));
  EXPECT_EQ(g.payload, std::string("{\"a\":1}\0z", 9));
  EXPECT_TRUE(g.want_reply);
  // The fixed part cut short still fails.
  std::string e = encode(GlobalRequest{"server-info", true, ""});
  for (size_t n = 0; n < e.size(); ++n) EXPECT_FALSE(decode(e.substr(0, n), g)) << n;
  ChannelOpen o;
  std::string oe = encode(ChannelOpen{"forwarded-tcpip", 1, 2, 3, "extra"});
  for (size_t n = 0; n + 5 < oe.size(); ++n) EXPECT_FALSE(decode(oe.substr(0, n), o)) << n;
}

TEST(Messages, WrongMessageNumberIsRejected) {
  ChannelEof eof;
  EXPECT_FALSE(decode(encode(ChannelClose{1}), eof));
}

TEST(Messages, MpintRejectsNegativeAndNonMinimal) {
  KexEcdhInit m;
  m.mpint = true;
  // 0x80 without a leading zero is negative.
  EXPECT_FALSE(decode(std::string("\x1e\x00\x00\x00\x01\x80", 6), m));
  // A needless leading zero.
  EXPECT_FALSE(decode(std::string("\x1e\x00\x00\x00\x02\x00\x01", 7), m));
  EXPECT_TRUE(decode(std::string("\x1e\x00\x00\x00\x02\x00\x80", 7), m));
  EXPECT_EQ(m.q, "\x80");
}

}  // namespace
}  // namespace kivo::ssh::msg

/*
 * Exercises Parse and Encode on literal wire bytes. A table feeds Parse complete, incomplete and
 * invalid inputs and checks which of the three outcomes comes back, along with the consumed length
 * and printed endpoints. The round-trip tests then pass parsed headers to Encode and compare the
 * output byte for byte with the input, so a change in either direction shows up. The last test
 * builds a Header by hand to reach the encoder's own refusals.
 */
#include "lib/proxyproto/proxyproto.hpp"

#include <gtest/gtest.h>

using namespace kivo::proxyproto;
using namespace std::string_literals;

namespace {

// The length field is taken from body, so it always agrees with it; rows for incomplete input cut
// the finished string with substr instead.
std::string v2(uint8_t verCmd, uint8_t famProto, const std::string& body) {
  std::string s(kV2Signature);
  s.push_back(static_cast<char>(verCmd));
  s.push_back(static_cast<char>(famProto));
  s.push_back(static_cast<char>(body.size() >> 8));
  s.push_back(static_cast<char>(body.size() & 0xff));
  return s + body;
}

const std::string kInet4Body = "\xc0\x00\x02\x01"s + "\x7f\x00\x00\x01"s + "\x30\x39"s + "\x01\xbb"s;

struct Case {
  const char* name;
  std::string input;
  // More means that Parse succeeds with an empty optional, Bad that it returns an error. Rows of
  // these two kinds leave the remaining fields at their defaults, as the loop never reads them.
  enum { Ok, More, Bad } want;
  std::string src, dst;
  size_t consumed = 0;
  int version = 0;
};

TEST(ProxyProto, ParseTable) {
  std::string v6body(36, '\0');
  v6body[15] = 1;  // ::1
  v6body[16] = 0x20;
  v6body[17] = 0x01;
  v6body[18] = 0x0d;
  v6body[19] = (char)0xb8;  // 2001:db8::
  v6body[32] = 0;
  // Ports in network order: 0x0050 = 80 for the source, then 0x1f90 = 8080 for the destination.
  v6body[33] = 80;
  v6body[34] = 0x1f;
  v6body[35] = (char)0x90;
  std::vector<Case> cases = {
      {"v1 tcp4", "PROXY TCP4 192.0.2.1 127.0.0.1 12345 443\r\nGET /", Case::Ok, "192.0.2.1:12345", "127.0.0.1:443",
       42, 1},
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 1 2\r\n", Case::Ok, "[2001:db8::1]:1", "[::1]:2", 32, 1},
      {"v1 unknown", "PROXY UNKNOWN whatever\r\nx", Case::Ok, "", "", 24, 1},
      {"v1 partial line", "PROXY TCP4 192.0.2.1 127.0", Case::More},
      {"v1 partial prefix", "PRO", Case::More},
      {"empty", "", Case::More},
      {"v1 bad prefix", "PROXZ TCP4", Case::Bad},
      {"not proxy", "GET / HTTP/1.1\r\n", Case::Bad},
      {"v1 bad ip", "PROXY TCP4 192.0.2.999 127.0.0.1 1 2\r\n", Case::Bad},
      {"v1 family mismatch", "PROXY TCP4 ::1 127.0.0.1 1 2\r\n", Case::Bad},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Case::Bad},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Case::Bad},
      {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", Case::Bad},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), Case::Bad},
      {"v2 inet", v2(0x21, 0x11, kInet4Body) + "data", Case::Ok, "192.0.2.1:12345", "127.0.0.1:443", 28, 2},
      {"v2 inet6", v2(0x21, 0x21, v6body), Case::Ok, "[::1]:80", "[2001:db8::]:8080", 52, 2},
      {"v2 local", v2(0x20, 0x00, ""), Case::Ok, "", "", 16, 2},
      {"v2 partial fixed part", v2(0x21, 0x11, kInet4Body).substr(0, 14), Case::More},
      {"v2 partial body", v2(0x21, 0x11, kInet4Body).substr(0, 20), Case::More},
      {"v2 partial signature", std::string(kV2Signature.substr(0, 5)), Case::More},
      {"v2 wrong version", v2(0x11, 0x11, kInet4Body), Case::Bad},
      {"v2 unknown command", v2(0x22, 0x11, kInet4Body), Case::Bad},
      {"v2 short addresses", v2(0x21, 0x11, kInet4Body.substr(0, 8)), Case::Bad},
      {"v2 truncated tlv", v2(0x21, 0x11, kInet4Body + "\x01\x00\x05"s + "ab"), Case::Bad},
      {"v2 unknown family", v2(0x21, 0x41, kInet4Body), Case::Bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.input);
    if (c.want == Case::Bad) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (c.want == Case::More) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    const Parsed& p = **r;
    EXPECT_EQ(p.consumed, c.consumed);
    EXPECT_EQ(p.header.version, c.version);
    // Rows without addresses skip this, because a header with family Unspec prints ":0" and not an
    // empty string.
    if (!c.src.empty()) {
      EXPECT_EQ(p.header.Source(), c.src);
      EXPECT_EQ(p.header.Destination(), c.dst);
    }
  }
}

TEST(ProxyProto, V2TlvsKeptAndReencodedByteExact) {
  // Three TLVs, the last with an empty value. "example.com" is a separate literal because its
  // leading "e" is a hex digit and would be read as part of the \x0b escape.
  std::string tlvs = "\x01\x00\x02h2"s + "\x02\x00\x0b"s + "example.com" + "\xe0\x00\x00"s;
  std::string wire = v2(0x21, 0x11, kInet4Body + tlvs);
  // The trailing payload must stay out of the header: the comparison at the end is with wire
  // alone.
  auto r = Parse(wire + "payload");
  ASSERT_TRUE(r && *r);
  const Header& h = (*r)->header;
  ASSERT_EQ(h.tlvs.size(), 3u);
  EXPECT_EQ(h.tlvs[0], (TLV{0x01, "h2"}));
  EXPECT_EQ(h.tlvs[1], (TLV{0x02, "example.com"}));
  EXPECT_EQ(h.tlvs[2], (TLV{0xe0, ""}));
  auto enc = Encode(h);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, wire);
}

TEST(ProxyProto, ReencodesInTheVersionItArrivedIn) {
  // Each input must already be in the form Encode writes. UNKNOWN has no trailing text, which
  // would be lost, and each 11-character socket path is padded with 97 zeros to 108 bytes.
  std::vector<std::string> inputs = {
      "PROXY TCP4 192.0.2.1 127.0.0.1 12345 443\r\n",
      "PROXY TCP6 2001:db8::1 ::1 1 2\r\n",
      "PROXY UNKNOWN\r\n",
      v2(0x21, 0x11, kInet4Body),
      v2(0x20, 0x00, ""),
      v2(0x21, 0x31, std::string("/tmp/a.sock") + std::string(97, '\0') + "/tmp/b.sock" + std::string(97, '\0')),
  };
  for (const auto& in : inputs) {
    auto r = Parse(in);
    ASSERT_TRUE(r && *r) << in;
    auto enc = Encode((*r)->header);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, in);
  }
}

TEST(ProxyProto, EncodeRefusesWhatItCannotCarry) {
  Header h;
  h.version = 1;
  h.family = Family::Inet;
  h.src_ip = "not-an-ip";
  h.dst_ip = "127.0.0.1";
  EXPECT_FALSE(Encode(h));
  // The address is still invalid here, but the version is rejected before any address is looked
  // at.
  h.version = 3;
  EXPECT_FALSE(Encode(h));
}

}  // namespace

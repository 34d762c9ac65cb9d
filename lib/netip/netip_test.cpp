/*
 * Checks address parsing, prefix parsing and host:port splitting through tables of text inputs,
 * with a null expected string marking input that must be refused. Accepted addresses and prefixes
 * are printed back and compared as text, so those cases exercise parser and printer together.
 * Containment cases feed both parsers' results into one membership check. Cases that a table of C
 * strings cannot express stand on their own after the loops.
 */
#include "lib/netip/netip.hpp"

#include <gtest/gtest.h>

namespace kivo::netip {
namespace {

TEST(ParseAddr, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: does not parse
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // mapped form is the IPv4 address
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not compressed
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},  // equal runs: the first is compressed
      {"fe80:0:0:1:0:0:0:0", "fe80:0:0:1::"},  // the longer run wins
      {"64:ff9b::a00:1", "64:ff9b::a00:1"},
      {"::102:304", "::102:304"},
      {"", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4:80", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"junk", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // The null test comes first because the other branch compares against `c.out` as text.
    if (c.out == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.in;
    } else {
      ASSERT_TRUE(a.has_value()) << c.in;
      EXPECT_EQ(a->ToString(), c.out) << c.in;
    }
  }
  EXPECT_FALSE(ParseAddr(std::string_view("1.2.3.4\0x", 9)).has_value());
}

TEST(ParseAddr, MappedEqualsPlainIPv4) {
  EXPECT_EQ(*ParseAddr("::ffff:10.1.2.3"), *ParseAddr("10.1.2.3"));
  EXPECT_TRUE(ParseAddr("::ffff:10.1.2.3")->Is4());
  // ::a01:203 ends in the bytes 10, 1, 2, 3 but lacks the ffff group before them, so equal low
  // bytes alone do not make an address IPv4.
  EXPECT_FALSE(ParseAddr("::a01:203")->Is4());
  EXPECT_NE(*ParseAddr("::a01:203"), *ParseAddr("10.1.2.3"));
  EXPECT_FALSE(Addr().IsValid());
  // Both hold sixteen zero bytes; only the validity flag tells them apart.
  EXPECT_NE(Addr(), *ParseAddr("::"));
}

TEST(ParsePrefix, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
  };
  // IPv4 lengths are bounded by 32 even though storage is 128 bits wide, hence the refusal of /33.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"fe80::/10", "fe80::/10"},
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {"bad/8", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.out == nullptr) {
      // Must be an assertion that stops the test, since the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(p.has_value()) << c.in;
      EXPECT_EQ(p.error().text(), std::string("invalid CIDR address: ") + c.in);
    } else {
      ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().text();
      EXPECT_EQ(p->ToString(), c.out);
    }
  }
}

TEST(Prefix, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  };
  // The /12 cases sit on a boundary inside a byte: 16 to 31 share the top four bits 0001, while 32
  // starts with 0010. Likewise fe80::/10 runs up to febf.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"10.0.0.0/8", "::a09:909", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/32", "2001:db8:ffff::", true},
      {"::/0", "2001:db8::1", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(p->Contains(*ParseAddr(c.addr)), c.in) << c.prefix << " " << c.addr;
  }
  // Even a zero-length prefix must refuse the invalid address.
  EXPECT_FALSE(ParsePrefix("0.0.0.0/0")->Contains(Addr()));
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* port;
  };
  // Splitting does not validate the host: the zone in fe80::1%eth0 is kept here, though ParseAddr
  // refuses it.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:443", "::1", "443"},
      {"example.com:", "example.com", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"127.0.0.1", nullptr, nullptr},
      {"::1", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp.has_value()) << c.in;
    } else {
      ASSERT_TRUE(hp.has_value()) << c.in;
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

}  // namespace
}  // namespace kivo::netip

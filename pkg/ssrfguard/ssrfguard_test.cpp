/*
 * Runs Allowed and Control over tables of literal addresses and compares the verdict or the exact
 * error text. The Allowed table sits largely on the edges of the blocked ranges, so a wrong mask
 * or prefix length shows up as a flipped row. The Control table covers one row for each way the
 * address text can fail, besides allowed and blocked hosts.
 */
#include "pkg/ssrfguard/ssrfguard.hpp"

#include <gtest/gtest.h>

namespace kivo::ssrfguard {
namespace {

TEST(Allowed, Table) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.4", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"::ffff:1.2.3.4", true},
      {"::ffff:127.0.0.1", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"224.0.0.1", false},
      {"239.1.2.3", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.1", false},
      {"198.20.0.1", true},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b:1::1", false},
      {"100::1", false},
      {"2001::1", false},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"2003::1", true},
  };
  for (const auto& c : cases) {
    auto ip = netip::ParseAddr(c.ip);
    // Stops the test on an unparsable row, because the next line dereferences the result.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(Allowed(*ip), c.want) << c.ip;
  }
  // A default-constructed address takes the IsValid exit, before its bytes are looked at.
  EXPECT_FALSE(Allowed(netip::Addr())) << "the zero address";
}

TEST(Control, Table) {
  struct Case {
    const char* address;
    const char* error;  // nullptr: allowed
  };
  const Case cases[] = {
      {"1.2.3.4:443", nullptr},
      {"[2606:4700::1111]:80", nullptr},
      {"127.0.0.1:80", "access to non-public network address is blocked"},
      {"[::1]:80", "access to non-public network address is blocked"},
      {"[::ffff:10.0.0.1]:80", "access to non-public network address is blocked"},
      {"1.2.3.4", "invalid ip:port \"1.2.3.4\": missing or malformed port"},
      {"example.com:80", "invalid ip:port \"example.com:80\": bad IP address \"example.com\""},
      {"1.2.3.4:http", "invalid ip:port \"1.2.3.4:http\": bad port \"http\""},
      {"1.2.3.4:65536", "invalid ip:port \"1.2.3.4:65536\": bad port \"65536\""},
      {"1.2.3.4:", "invalid ip:port \"1.2.3.4:\": bad port \"\""},
  };
  for (const auto& c : cases) {
    auto st = Control("tcp", c.address);
    if (c.error == nullptr) {
      // The message operands are evaluated only when the check fails, so error() is not called on
      // a success.
      EXPECT_TRUE(st.has_value()) << c.address << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.address;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kivo::ssrfguard

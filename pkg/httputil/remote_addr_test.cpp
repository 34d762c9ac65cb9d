/*
 * Checks the three address functions against the same requests, so the vector, the optional and
 * the string form cannot drift apart. Each table row becomes one request, and its wanted list sets
 * the expectation for all three calls. A separate test covers the spelling of header names.
 */
#include "pkg/httputil/remote_addr.hpp"

#include <gtest/gtest.h>

namespace kivo::httputil {
namespace {

// An empty want means that no address is found: the string must then be empty and the optional
// unset.
struct Case {
  const char* name;
  std::vector<std::string> xff;  // one entry per header line
  const char* real_ip;           // nullptr: absent
  const char* remote;
  std::vector<std::string> want;
};

TEST(SourceIPs, Table) {
  const Case cases[] = {
      {"junk then an address", {"junk, 203.0.113.9"}, nullptr, "127.0.0.1:5000", {"203.0.113.9"}},
      {"junk alone falls through to X-Real-Ip", {"junk"}, "198.51.100.4", "127.0.0.1:5000", {"198.51.100.4"}},
      {"every parseable entry in order",
       {" 203.0.113.9 ,bad,\t2001:db8::1 , 10.0.0.1"},
       nullptr,
       "127.0.0.1:1",
       {"203.0.113.9", "2001:db8::1", "10.0.0.1"}},
      {"only the first line counts", {"junk", "203.0.113.9"}, nullptr, "127.0.0.1:1", {"127.0.0.1"}},
      {"empty XFF falls through", {""}, nullptr, "[::1]:8080", {"::1"}},
      {"entry with a port does not parse", {"203.0.113.9:80"}, nullptr, "127.0.0.1:1", {"127.0.0.1"}},
      {"X-Real-Ip with a leading blank falls through", {}, " 198.51.100.4", "127.0.0.1:5000", {"127.0.0.1"}},
      {"X-Real-Ip takes a single address", {}, "2001:db8::7", "127.0.0.1:5000", {"2001:db8::7"}},
      {"X-Real-Ip list does not parse", {}, "1.2.3.4, 5.6.7.8", "127.0.0.1:5000", {"127.0.0.1"}},
      {"neither header: peer host", {}, nullptr, "127.0.0.1:43210", {"127.0.0.1"}},
      {"peer without a port", {}, nullptr, "192.0.2.44", {"192.0.2.44"}},
      {"bare IPv6 peer", {}, nullptr, "2001:db8::2", {"2001:db8::2"}},
      {"mapped peer prints as IPv4", {}, nullptr, "[::ffff:192.0.2.5]:1", {"192.0.2.5"}},
      {"peer with a zone does not parse", {}, nullptr, "[fe80::1%eth0]:80", {}},
      {"nothing parses", {"x"}, "y", "@unix", {}},
      {"empty peer", {}, nullptr, "", {}},
      {"peer 0.0.0.0", {}, nullptr, "0.0.0.0:9", {"0.0.0.0"}},
      {"peer with an empty port", {}, nullptr, "203.0.113.250:", {"203.0.113.250"}},
      {"peer octet above 255", {}, nullptr, "203.0.113.256:1", {}},
      {"peer with a leading zero", {}, nullptr, "203.0.113.07:1", {}},
      {"peer with three parts", {}, nullptr, "203.0.113:1", {}},
      {"peer with five parts", {}, nullptr, "1.2.3.4.5:1", {}},
      {"peer with a bracket in the port", {}, nullptr, "1.2.3.4:8]0", {}},
      {"peer with a long octet", {}, nullptr, "1.2.3.1234:1", {}},
  };
  for (const auto& c : cases) {
    http::Request r;
    // One Add per entry keeps the values on separate header lines, which the row with "junk" on
    // the first line and an address on the second depends on.
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    // The lookup compares with the exact spelling "X-Real-Ip", so rows that expect this value also
    // rely on Set normalising the name.
    if (c.real_ip) r.header.Set("X-Real-IP", c.real_ip);
    r.remote_addr = c.remote;
    std::vector<std::string> got;
    for (const auto& a : SourceIPs(r)) got.push_back(a.ToString());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(ParseRemoteAddrString(r), c.want.empty() ? "" : c.want.front()) << c.name;
    EXPECT_EQ(ParseRemoteAddr(r).has_value(), !c.want.empty()) << c.name;
  }
}

TEST(SourceIPs, HeaderNamesAnyCase) {
  http::Request r;
  r.header.Add("x-forwarded-for", "203.0.113.1");
  r.remote_addr = "127.0.0.1:1";
  EXPECT_EQ(ParseRemoteAddrString(r), "203.0.113.1");
}

}  // namespace
}  // namespace kivo::httputil

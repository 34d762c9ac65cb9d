/*
 * Runs tables of addresses through ParseHttpAddr and compares the resulting URL text and parts, or
 * the error text.
 */
#include "pkg/urlext/urlext.hpp"

#include <gtest/gtest.h>

namespace kivo::urlext {
namespace {

// The path is checked separately from the URL text, and just the unix rows expect one. Port 443
// stays although it is the default for https.
TEST(ParseHttpAddr, Accepts) {
  struct Case {
    std::string in, want, path;
  } cases[] = {
      {"8080", "http://127.0.0.1:8080", ""},
      {"+3000", "http://127.0.0.1:3000", ""},
      {"10.0.0.1:8080", "http://10.0.0.1:8080", ""},
      {"localhost", "http://localhost", ""},
      {"https://localhost:443/path?q=1#frag", "https://localhost:443", ""},
      {"http://user:pw@example.com:8080/x", "http://user:pw@example.com:8080", ""},
      {"tcp://example.com:5432/db", "http://example.com:5432", ""},
      {"ftp://files.example.com", "http://files.example.com", ""},
      {"[::1]:8080", "http://[::1]:8080", ""},
      {"unix:///var/run/docker.sock", "unix:///var/run/docker.sock", "/var/run/docker.sock"},
      {"unix:///var/run/app.sock?x=1#y", "unix:///var/run/app.sock", "/var/run/app.sock"},
  };
  for (const auto& c : cases) {
    auto u = ParseHttpAddr(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->String(), c.want) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, "") << c.in;
    EXPECT_EQ(u->fragment, "") << c.in;
  }
}

TEST(ParseHttpAddr, Rejects) {
  // The three inputs cover a host without a path, a host with a path, and neither of them.
  const std::string unix_error = "unix socket path must be absolute, e.g. unix:///var/run/app.sock";
  struct Case {
    std::string in, error;
  } cases[] = {
      {"unix://host", unix_error},
      {"unix://host/sock", unix_error},
      {"unix://", unix_error},
  };
  for (const auto& c : cases) {
    auto u = ParseHttpAddr(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " gave " << u->String();
    EXPECT_EQ(u.error().text(), c.error) << c.in;
  }
  // Addresses the URL parser refuses come back with its error unchanged.
  struct Bad {
    std::string in, parsed_as;
  } bad[] = {{"host:port", "http://host:port"}, {"http://h/%zz", "http://h/%zz"}, {"a b:80", "http://a b:80"}};
  for (const auto& b : bad) {
    auto u = ParseHttpAddr(b.in);
    ASSERT_FALSE(u.has_value()) << b.in;
    // Comparing with the parser's own error keeps the test independent of its wording.
    EXPECT_EQ(u.error().text(), http::ParseURL(b.parsed_as).error().text()) << b.in;
  }
}

}  // namespace
}  // namespace kivo::urlext

/*
 * Checks URL parsing, printing, escaping and joining against literal expected strings. The join
 * and request-target tests run tables of cases and print the failing input. Several cases follow
 * an escaped slash or a leading "//" through parsing and back out, since a change there would
 * alter which path a forwarded request names.
 */
#include "lib/http/url.hpp"

#include <gtest/gtest.h>

namespace kivo::http {
namespace {

// Covers a URL with all parts set, then one without a host, an IPv6 host and a bare path. The
// decoded path and its escaped form are compared separately because they are stored and derived
// differently.
TEST(URL, Parse) {
  auto u = ParseURL("https://user@example.com:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user");
  EXPECT_EQ(u->host, "example.com:8443");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");

  auto unix = ParseURL("unix:///run/app.sock");
  ASSERT_TRUE(unix);
  EXPECT_EQ(unix->scheme, "unix");
  EXPECT_EQ(unix->host, "");
  EXPECT_EQ(unix->path, "/run/app.sock");
  EXPECT_EQ(unix->String(), "unix:///run/app.sock");

  auto v6 = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");

  auto raw = ParseURL("/a%2Fb");  // an escaped slash survives as raw_path
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->path, "/a/b");
  EXPECT_EQ(raw->EscapedPath(), "/a%2Fb");

  // Three separate failures: a bad escape in the path, a port that is not digits, and a space in
  // the host.
  EXPECT_FALSE(ParseURL("http://host/%zz"));
  EXPECT_FALSE(ParseURL("http://host:port/"));
  EXPECT_FALSE(ParseURL("http://ho st/"));
}

// The rows cover a slash on both sides, on one side and on neither. Two empty strings still give
// "/", and an empty second part adds a trailing slash to "/v2".
TEST(URL, SingleJoiningSlash) {
  struct Case {
    std::string_view a, b, want;
  } cases[] = {
      {"", "", "/"},
      {"", "/x", "/x"},
      {"/", "/x", "/x"},
      {"/v2", "/x", "/v2/x"},
      {"/v2/", "/x", "/v2/x"},
      {"/v2", "x", "/v2/x"},
      {"/v2/", "x", "/v2/x"},
      {"/v2/", "/", "/v2/"},
      {"/v2", "", "/v2/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SingleJoiningSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(URL, JoinTargetAndRequest) {
  struct Case {
    std::string_view target, request, want_uri;
  } cases[] = {
      {"http://up:8080", "/a/b?q=1", "/a/b?q=1"},
      {"http://up:8080/", "/a", "/a"},
      {"http://up:8080/base", "/a?x=1", "/base/a?x=1"},
      {"http://up:8080/base/", "/a", "/base/a"},
      {"http://up:8080/base?t=1", "/a", "/base/a?t=1"},
      {"http://up:8080/base?t=1", "/a?r=2", "/base/a?t=1&r=2"},
      {"http://up:8080/base", "/a%2Fb", "/base/a%2Fb"},  // escaped slash kept
      {"http://up:8080/b%20c", "/x", "/b%20c/x"},
  };
  for (const auto& c : cases) {
    auto t = ParseURL(c.target);
    auto r = ParseURL(c.request);
    ASSERT_TRUE(t && r);
    // The result starts as a copy of the request, then path, raw_path and raw_query are replaced.
    // The query needs its own step because JoinURLPath does not touch it.
    URL out = *r;
    JoinURLPath(*t, *r, out);
    out.raw_query = JoinQuery(t->raw_query, r->raw_query);
    EXPECT_EQ(out.RequestURI(), c.want_uri) << c.target << " + " << c.request;
  }
}

// Rejected rows give only target, method and ok; their remaining fields are left empty and are not
// compared.
TEST(URL, RequestTargetForms) {
  struct Case {
    std::string_view target, method;
    bool ok;
    std::string_view host, path, query;
  } cases[] = {
      // Origin form is a path whatever it starts with: no authority is read out of it.
      {"/a/b?x=1", "GET", true, "", "/a/b", "x=1"},
      {"//etc/x?y=1", "GET", true, "", "//etc/x", "y=1"},
      {"//a/b", "GET", true, "", "//a/b", ""},
      {"//user@evil:80/p", "GET", true, "", "//user@evil:80/p", ""},
      {"///x", "GET", true, "", "///x", ""},
      {"//", "GET", true, "", "//", ""},
      {"/x%2F%2Fy", "GET", true, "", "/x//y", ""},
      {"/%zz", "GET", false},
      // Absolute form needs a scheme and a host.
      {"http://up:8080/a?b=1", "GET", true, "up:8080", "/a", "b=1"},
      {"HTTP://up/", "GET", true, "up", "/", ""},
      {"a/b://c", "GET", false},
      {"http:/x", "GET", false},
      {"http:x://y", "GET", false},
      {"://x/y", "GET", false},
      // Authority form only for CONNECT.
      {"example.com:443", "CONNECT", true, "example.com:443", "", ""},
      {"example.com:443", "GET", false},
      {"example.com", "OPTIONS", false},
      {"*", "OPTIONS", true, "", "*", ""},
      {"", "GET", false},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target, c.method);
    // An assertion rather than an expectation, because the lines below dereference the result and
    // need it to hold a value whenever ok is true.
    ASSERT_EQ(u.has_value(), c.ok) << c.method << " " << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
    EXPECT_EQ(u->raw_query, c.query) << c.target;
  }
  // What a forwarder writes on its request line is the target as received.
  auto u = ParseRequestTarget("//etc/x?y=1", "GET");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->RequestURI(), "//etc/x?y=1");
}

// The "ü" is two UTF-8 bytes, C3 and BC, and each is escaped by itself. '&' and '=' are escaped
// here because they would otherwise split a form field. "%4" fails for want of a second digit.
TEST(URL, Escapes) {
  EXPECT_EQ(PathEscape("/a b/ü"), "/a%20b/%C3%BC");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_FALSE(PathUnescape("%4"));
  EXPECT_EQ(*PathUnescape("%41%42"), "AB");
}

}  // namespace
}  // namespace kivo::http

/*
 * Checks the router together with two other parts of the HTTP library, Redirect and BasicAuth.
 * Requests come from MakeRequest, or are built by hand for BasicAuth, and a Recorder captures the
 * status, header and body, so no server or socket is involved. The router tests register handlers
 * that write their own name, which lets the recorded body tell which route ran.
 */
#include "lib/http/router.hpp"

#include <gtest/gtest.h>

#include "lib/http/testutil.hpp"

namespace kivo::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Wildcard values are appended only when non-empty, so the body also shows what the router
// extracted, as in "session id=abc".
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    if (auto id = r.PathValue("id"); !id.empty()) body += " id=" + std::string(id);
    if (auto rest = r.PathValue("rest"); !rest.empty()) body += " rest=" + std::string(rest);
    (void)w.Write(body);
  };
}

// "/" is registered first and matches every target in the table, so the other rows pass only if
// ranking beats registration order. "/v1/sessions/latest" also fits the {id} route, but wins with
// three literal segments against two.
TEST(Router, PicksMostSpecificPattern) {
  Router rt;
  ASSERT_TRUE(rt.Handle("/", named("root")));
  ASSERT_TRUE(rt.Handle("GET /v1/history", named("history")));
  ASSERT_TRUE(rt.Handle("/v1/sessions/{id}", named("session")));
  ASSERT_TRUE(rt.Handle("/v1/sessions/latest", named("latest")));
  ASSERT_TRUE(rt.Handle("/static/", named("static")));
  ASSERT_TRUE(rt.Handle("/files/{rest...}", named("files")));
  EXPECT_FALSE(rt.Handle("/", named("dup")));
  EXPECT_FALSE(rt.Handle("no-slash", named("bad")));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/history", 200, "history"},
      {"HEAD", "/v1/history", 200, "history"},
      {"GET", "/v1/sessions/abc", 200, "session id=abc"},
      {"GET", "/v1/sessions/latest", 200, "latest"},
      {"GET", "/static/app.js", 200, "static"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
      {"GET", "/unknown/path", 200, "root"},
      {"GET", "/", 200, "root"},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = MakeRequest(c.method, c.target);
    rt.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

// Covers the three outcomes without a matching route. "/" is left unregistered on purpose: it
// would match all of these paths and hide them.
TEST(Router, MethodNotAllowedAndRedirectAndNotFound) {
  Router rt;
  ASSERT_TRUE(rt.Handle("POST /v1/replay", named("replay")));
  ASSERT_TRUE(rt.Handle("/v1/sessions/", named("sessions")));

  Recorder w1;
  auto r1 = MakeRequest("GET", "/v1/replay");
  rt.ServeHTTP(w1, r1);
  EXPECT_EQ(w1.status, 405);
  EXPECT_EQ(w1.header.Get("Allow"), "POST");

  Recorder w2;
  auto r2 = MakeRequest("GET", "/v1/sessions?x=1");
  rt.ServeHTTP(w2, r2);
  EXPECT_EQ(w2.status, 301);
  // The slash goes into the path, ahead of the query, and the query is kept.
  EXPECT_EQ(w2.header.Get("Location"), "/v1/sessions/?x=1");

  Recorder w3;
  auto r3 = MakeRequest("GET", "/nothing");
  rt.ServeHTTP(w3, r3);
  EXPECT_EQ(w3.status, 404);
  EXPECT_EQ(w3.body, "404 page not found\n");
}

// Relative targets resolve against the directory of the request path: "../c/" from "/a/b/" climbs
// to "/a/" and gives "/a/c/". Targets with a leading slash or a scheme come through unchanged.
TEST(Redirect, RelativeTargetsAndBody) {
  struct Case {
    std::string path, to, want;
  } cases[] = {
      {"/a/b", "new", "/a/new"},
      {"/a/b", "/new", "/new"},
      {"/a/b/", "../c/", "/a/c/"},
      {"/a/b", "./x?q=1", "/a/x?q=1"},
      {"/a/b", "https://example.com/x", "https://example.com/x"},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = MakeRequest("GET", c.path);
    Redirect(w, r, c.to, 307);
    EXPECT_EQ(w.status, 307);
    EXPECT_EQ(w.header.Get("Location"), c.want) << c.path << " -> " << c.to;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<a href=\"" + c.want + "\">Temporary Redirect</a>.\n\n");
  }
  // A redirected POST gets neither the HTML link nor a Content-Type, unlike the GET requests
  // above.
  Recorder post;
  auto r = MakeRequest("POST", "/x");
  Redirect(post, r, "/y", 303);
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.header.Has("Content-Type"));
}

TEST(BasicAuth, Table) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},           // user:pass
      {"basic dXNlcjpwYXNz", true, "user", "pass"},           // scheme in any case
      {"Basic dXNlcjpwYTpzcw==", true, "user", "pa:ss"},      // split at the first colon
      {"Basic OnNlY3JldA==", true, "", "secret"},             // empty user
      {"Basic dXNlcg==", false, "", ""},                      // no colon
      {"Basic !!!!", false, "", ""},
      {"Basic dXNlcjpwYXNz=", false, "", ""},                 // bad length
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    // The empty row stands for a request with no Authorization field at all, not one with an empty
    // value.
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    auto got = BasicAuth(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.header;
    // The guard avoids reading an empty result after a mismatch, which the check above has already
    // reported.
    if (got && c.ok) {
      EXPECT_EQ(got->user, c.user) << c.header;
      EXPECT_EQ(got->password, c.password) << c.header;
    }
  }
}

}  // namespace
}  // namespace kivo::http

/*
 * Checks the order, value semantics and error handling of handler chains. Tagging links record
 * their names in a request header, so the trail shows the order in which a request passed them,
 * and failing links count how often they were built.
 */
#include "pkg/quilt/quilt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/http/testutil.hpp"

namespace kivo::quilt {
namespace {

// A link that appends its name to X-Trail on the way in, so the order requests meet links shows.
Constructor tagging(std::string name) {
  return [name](http::Handler next) -> Result<http::Handler> {
    return http::Handler([name, next](http::ResponseWriter& w, http::Request& r) {
      r.header.Set("X-Trail", std::string(r.header.Get("X-Trail")) + name);
      next(w, r);
    });
  };
}

// The counter is held by pointer, so it must outlive the constructor.
Constructor failing(std::string msg, int* calls) {
  return [msg, calls](http::Handler) -> Result<http::Handler> {
    ++*calls;
    return Fail(msg);
  };
}

std::string serve(const http::Handler& h) {
  http::testing::Recorder w;
  auto r = http::testing::MakeRequest("GET", "/x");
  h(w, r);
  // Gives status, trail, then body: "200 abc|abc" means the links ran in the order a, b, c before
  // the final handler wrote its copy of the trail.
  return std::to_string(w.status) + " " + std::string(r.header.Get("X-Trail")) + w.body;
}

http::Handler echoTrail() {
  return [](http::ResponseWriter& w, http::Request& r) { (void)w.Write("|" + std::string(r.header.Get("X-Trail"))); };
}

TEST(Chain, FirstAddedIsOutermost) {
  auto h = Chain().Append({tagging("a"), tagging("b")}).Append(tagging("c")).Then(echoTrail());
  ASSERT_TRUE(h);
  EXPECT_EQ(serve(*h), "200 abc|abc");
}

TEST(Chain, AppendLeavesTheOriginalAsItWas) {
  Chain base = Chain().Append(tagging("a"));
  Chain longer = base.Append(tagging("b"));
  Chain other = base.Append(tagging("z"));
  EXPECT_EQ(base.Size(), 1u);
  EXPECT_EQ(serve(*base.Then(echoTrail())), "200 a|a");
  EXPECT_EQ(serve(*longer.Then(echoTrail())), "200 ab|ab");
  EXPECT_EQ(serve(*other.Then(echoTrail())), "200 az|az");
}

TEST(Chain, EmptyChainGivesTheFinalHandlerItself) {
  int hits = 0;
  http::Handler final = [&hits](http::ResponseWriter&, http::Request&) { ++hits; };
  auto h = Chain().Then(final);
  ASSERT_TRUE(h);
  // Equal target types show that no wrapping lambda was added.
  EXPECT_EQ(h->target_type(), final.target_type());
  serve(*h);
  EXPECT_EQ(hits, 1);
}

TEST(Chain, MissingFinalHandlerIsTheProcessRouter) {
  auto h = Chain().Append(tagging("a")).Then(nullptr);
  ASSERT_TRUE(h);
  // The six characters are the status and a space, the tag "a", and the first character of the
  // body.
  EXPECT_EQ(serve(*h).substr(0, 6), "404 a4");  // the router's plain 404 text
}

TEST(Chain, InnermostErrorIsReportedAndStopsTheWalk) {
  int outer = 0, inner = 0;
  // The walk starts at the last link, so "inner bad" fails first and the outer constructor is not
  // called.
  auto h = Chain().Append({failing("outer bad", &outer), tagging("a"), failing("inner bad", &inner)}).Then(echoTrail());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "inner bad");
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 0);
}

}  // namespace
}  // namespace kivo::quilt

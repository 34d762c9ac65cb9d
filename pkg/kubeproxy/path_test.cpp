/*
 * Pins down how request paths are read, since the access policy rests on that reading. Tables pair
 * a path with the resource or verdict expected, and one test goes through the request-target
 * parser to cover targets that begin with two slashes. Unclean paths appear on both sides:
 * ParseResourcePath cleans them and still finds the resource, while IsCanonicalPath refuses them.
 */
#include <gtest/gtest.h>

#include "lib/http/url.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

// Paths that name no resource compare equal to a default APIResource; that covers incomplete
// prefixes such as /apis/apps, and /API, because the prefixes are matched in their exact case. In
// /api/v1/namespaces/dev/status the word after the namespace is taken as a resource, not as a
// subresource of the namespace.
TEST(ParseResourcePath, Table) {
  struct Case {
    std::string path;
    APIResource want;
  } cases[] = {
      {"/api/v1/namespaces/dev/pods/web-1/log",
       {.Version = "v1", .Namespace = "dev", .Resource = "pods", .Name = "web-1", .Subresource = "log"}},
      {"/apis/apps/v1/namespaces/dev/deployments",
       {.Group = "apps", .Version = "v1", .Namespace = "dev", .Resource = "deployments"}},
      {"/api/v1/watch/namespaces/dev/pods", {.Version = "v1", .Namespace = "dev", .Resource = "pods", .Watch = true}},
      {"/api/v1/namespaces/dev", {.Version = "v1", .Resource = "namespaces", .Name = "dev"}},
      {"/api/v1/namespaces", {.Version = "v1", .Resource = "namespaces"}},
      {"/api/v1/nodes/node-a/proxy/metrics",
       {.Version = "v1", .Resource = "nodes", .Name = "node-a", .Subresource = "proxy/metrics"}},
      {"/api/v1/pods", {.Version = "v1", .Resource = "pods"}},
      {"/api/v1/namespaces/dev/status", {.Version = "v1", .Namespace = "dev", .Resource = "status"}},
      {"/api", {}},
      {"/apis", {}},
      {"/apis/apps", {}},
      {"/version", {}},
      {"/healthz", {}},
      {"/openapi/v2", {}},
      {"", {}},
      {"/api/v1//namespaces/dev/pods/", {.Version = "v1", .Namespace = "dev", .Resource = "pods"}},
      {"/api/v1/namespaces/dev/../other/pods", {.Version = "v1", .Namespace = "other", .Resource = "pods"}},
      {"api/v1/pods", {.Version = "v1", .Resource = "pods"}},
      {"/../../api/v1/./pods", {.Version = "v1", .Resource = "pods"}},
      {"/API/v1/pods", {}},
      {"/api/v1/watch/namespaces/dev/pods/p/exec/x/y",
       {.Version = "v1", .Namespace = "dev", .Resource = "pods", .Name = "p", .Subresource = "exec/x/y", .Watch = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResourcePath(c.path), c.want) << c.path;
}

// The path as the server hands it over: a target starting with "//" stays a path, so the policy
// sees the namespace the cluster would, and the proxy finds it not canonical.
TEST(ParseResourcePath, DoubleSlashTargetsKeepTheirFirstSegment) {
  // The query in the second target leaves Watch false, since that flag comes from a path segment
  // and not from ?watch=1.
  struct Case {
    std::string target;
    APIResource want;
  } cases[] = {
      {"//api/v1/namespaces/shop/pods", {.Version = "v1", .Namespace = "shop", .Resource = "pods"}},
      {"//apis/apps/v1/namespaces/shop/deployments?watch=1",
       {.Group = "apps", .Version = "v1", .Namespace = "shop", .Resource = "deployments"}},
      {"//evil/api/v1/namespaces/shop/pods", {}},
  };
  for (const auto& c : cases) {
    auto u = http::ParseRequestTarget(c.target, "GET");
    // Must be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(u) << c.target;
    // Were the target read as having an authority, "api" or "evil" would become the host and
    // vanish from the path.
    EXPECT_EQ(u->host, "") << c.target;
    EXPECT_EQ(ParseResourcePath(u->path), c.want) << c.target;
    EXPECT_FALSE(IsCanonicalPath(u->EscapedPath())) << c.target;
  }
}

// Covers a nested subresource, a plain one and none at all, where the result is empty.
TEST(ParseResourcePath, RootSubresource) {
  EXPECT_EQ(ParseResourcePath("/api/v1/nodes/node-a/proxy/metrics").RootSubresource(), "proxy");
  EXPECT_EQ(ParseResourcePath("/api/v1/namespaces/d/pods/p/exec").RootSubresource(), "exec");
  EXPECT_EQ(ParseResourcePath("/api/v1/namespaces/d/pods/p").RootSubresource(), "");
}

// Escapes are refused in either letter case, while harmless ones such as %20 pass. In a%252Fb the
// match is on %25: decoded once it would read a%2Fb, and a second decoding would turn that into a
// slash. Dots count only when they fill a segment, so x.y and ..x are fine.
TEST(IsCanonicalPath, Table) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/api/v1/namespaces/dev/pods", true},
      {"/api/v1/namespaces/dev/pods/", true},
      {"/", true},
      {"/api/v1/namespaces/dev/pods/a%20b", true},
      {"/api//v1/pods", false},
      {"//api/v1/pods", false},
      {"/api/v1/./pods", false},
      {"/api/v1/namespaces/dev/../other/pods", false},
      {"/api/v1/namespaces/dev/..", false},
      {"/api/v1/namespaces/dev%2Fpods", false},
      {"/api/v1/namespaces/dev%2fpods", false},
      {"/api/v1/namespaces/%2e%2e/pods", false},
      {"/api/v1/namespaces/%2E/pods", false},
      {"/api/v1/namespaces/a%252Fb/pods", false},
      {"/api/v1/namespaces/dev/pods/x.y", true},
      {"/api/v1/namespaces/dev/pods/..x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCanonicalPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kivo::kubeproxy

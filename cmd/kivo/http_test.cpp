/*
 * Table tests for two functions that derive display values from the options record: tuiSettings,
 * which builds the summary lines of the terminal UI, and httpProtocolHandler, which names what the
 * root handler serves. Each case starts from a default record, changes a few fields and compares
 * the whole result, so an extra or misplaced part fails as well.
 */
#include "cmd/kivo/http.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::cmd {
namespace {


// Parts of one line are joined by a middle dot, and a line without parts is left out. Keys, users,
// user agents and headers appear only as counts, which keeps their contents off the screen; CIDR
// ranges and folders are spelled out.
TEST(HttpTuiSettings, LinesInOrderAndOnlyWhatIsSet) {
  struct Case {
    std::string name;
    std::function<void(httpCommandOptions&)> set;
    // Passed beside the record, because the number of policy rules is no field of it.
    std::size_t rules;
    std::vector<tui::Setting> want;
  } cases[] = {
      {"nothing set", [](httpCommandOptions&) {}, 0, {}},
      {"two keys, cors and a rate limit",
       [](httpCommandOptions& o) {
         o.keyAuthList = {"a", "b"};
         o.cors = true;
         o.rateLimitValue = 20;
       },
       0,
       {{"Access", "key auth (2)", false}, {"Options", "rate limit 20/s · cors", false}}},
      {"every access part in order",
       [](httpCommandOptions& o) {
         o.keyAuthList = {"k"};
         o.basicAuthList = {"u:p", "v:q"};
         o.cidrAllowList = {"10.0.0.0/8", "192.168.0.0/16"};
         o.cidrDenyList = {"10.1.0.0/16"};
         o.uaAllowList = {"curl"};
         o.uaDenyList = {"bot", "spider"};
         o.verifyWebhookProvider = "github";
       },
       3,
       {{"Access",
         "key auth (1) · basic auth (2) · cidr allow 10.0.0.0/8, 192.168.0.0/16 · cidr deny 10.1.0.0/16 · "
         "ua allow (1) · ua deny (2) · webhook github · policy rules (3)",
         false}}},
      {"every option part in order; a rate limit of 0 or less shows nothing",
       [](httpCommandOptions& o) {
         o.rateLimitValue = -1;
         o.httpsRedirect = true;
         o.requestHeader = {"a:b"};
         o.responseHeader = {"c:d", "e:f"};
         o.fileServerDir = "./pub";
         o.fileServerSpaDir = "./app";
         o.webdavDir = "./dav";
         o.captureKey = "key";
       },
       0,
       {{"Options",
         "https redirect · request headers (1) · response headers (2) · file server ./pub · spa ./app · "
         "webdav ./dav · capture reports",
         false}}},
      {"extra lines come first",
       [](httpCommandOptions& o) {
         o.tuiExtraSettings = {{"Mode", "demo", true}};
         o.cors = true;
       },
       0,
       {{"Mode", "demo", true}, {"Options", "cors", false}}},
  };
  for (const auto& c : cases) {
    httpCommandOptions o;
    c.set(o);
    EXPECT_EQ(tuiSettings(o, c.rules), c.want) << c.name;
  }
}

// The record's own protocolHandler wins over everything else, then WebDAV, then either of the two
// file server options. With none of them set the result is empty.
TEST(HttpProtocolHandler, FollowsWhatTheRootHandlerServes) {
  struct Case {
    std::string own, files, spa, webdav, want;
  } cases[] = {
      {"", "", "", "", ""},
      {"", "./a", "", "", "file-server"},
      {"", "", "./a", "", "file-server"},
      {"", "", "", "./d", "webdav"},
      {"", "./a", "", "./d", "webdav"},  // the root handler serves WebDAV then
      {"custom", "./a", "", "./d", "custom"},
  };
  for (const auto& c : cases) {
    httpCommandOptions o;
    o.protocolHandler = c.own;
    o.fileServerDir = c.files;
    o.fileServerSpaDir = c.spa;
    o.webdavDir = c.webdav;
    EXPECT_EQ(httpProtocolHandler(o), c.want) << c.own << "|" << c.files << "|" << c.spa << "|" << c.webdav;
  }
}

}  // namespace
}  // namespace kivo::cmd

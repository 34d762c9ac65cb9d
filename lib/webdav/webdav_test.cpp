#include "lib/webdav/webdav.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "lib/http/testutil.hpp"
#include "lib/webdav/testfs.hpp"

namespace kivo::webdav {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

struct Dav : ::testing::Test {
  void SetUp() override {
    testing::TempTree::Write(t.root + "/a.txt", "A");
    ASSERT_EQ(symlink("../outside", (t.root + "/out").c_str()), 0);
    auto r = RootDir::Open(t.root);
    ASSERT_TRUE(r);
    h = std::make_unique<Handler>(*r, [this](const http::Request& req, const Error& e) {
      logged.push_back(req.method + " " + e.text());
    });
  }
  Recorder Do(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = "") {
    auto req = MakeRequest(method, target);
    req.host = "dav.test";
    for (auto& [k, v] : headers) req.header.Set(k, v);
    req.content_length = static_cast<int64_t>(body.size());
    req.body = http::StringBody(body);
    Recorder w;
    h->ServeHTTP(w, req);
    return w;
  }
  testing::TempTree t;
  std::unique_ptr<Handler> h;
  std::vector<std::string> logged;
};

TEST_F(Dav, DestinationStaysInside) {
  struct {
    const char* dest;
    int status;
    const char* lands;  // relative to the root, or null
  } cases[] = {
      {"http://dav.test/../../b.txt", 201, "b.txt"},
      {"/../../../c.txt", 201, "c.txt"},
      {"http://other.test/d.txt", 502, nullptr},
      {"http://dav.test/out/e.txt", 409, nullptr},  // through a link to outside
      {"http://dav.test/a.txt", 403, nullptr},
      {"http://dav.test/a.txt/x", 403, nullptr},
  };
  for (const auto& c : cases) {
    auto w = Do("COPY", "/a.txt", {{"Destination", c.dest}});
    EXPECT_EQ(w.status, c.status) << c.dest;
    if (c.lands) {
      EXPECT_EQ(testing::TempTree::Read(t.root + "/" + c.lands), "A") << c.dest;
    }
  }
  for (const char* n : {"b.txt", "c.txt", "d.txt", "e.txt"}) EXPECT_FALSE(std::filesystem::exists(t.outside + "/" + n)) << n;
  EXPECT_EQ(Do("MOVE", "/a.txt", {{"Destination", "/out/moved.txt"}}).status, 409);
  EXPECT_TRUE(std::filesystem::exists(t.root + "/a.txt"));
}

TEST_F(Dav, OverwritingAnAncestorOfTheSourceIsRefused) {
  testing::TempTree::Write(t.root + "/p/c/f.txt", "keep");
  for (const char* m : {"COPY", "MOVE"}) {
    EXPECT_EQ(Do(m, "/p/c", {{"Destination", "/p"}, {"Overwrite", "T"}}).status, 403) << m;
    EXPECT_EQ(testing::TempTree::Read(t.root + "/p/c/f.txt"), "keep") << m;
  }
}

TEST_F(Dav, NoWritesThroughLinks) {
  EXPECT_EQ(Do("PUT", "/out/new.txt", {}, "x").status, 409);
  EXPECT_EQ(Do("MKCOL", "/out/newdir").status, 409);
  EXPECT_EQ(Do("GET", "/out/secret.txt").status, 404);
  EXPECT_EQ(Do("PROPFIND", "/out/secret.txt", {{"Depth", "0"}}).status, 404);
  EXPECT_FALSE(std::filesystem::exists(t.outside + "/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.outside + "/newdir"));
  // A link to outside is not there at all: not deletable, not listed.
  EXPECT_EQ(Do("DELETE", "/out").status, 404);
  EXPECT_EQ(Do("DELETE", "/out/secret.txt").status, 404);
  EXPECT_EQ(testing::TempTree::Read(t.outside + "/secret.txt"), "secret");
  auto list = Do("PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<D:href>/a.txt</D:href>"), std::string::npos);
  EXPECT_EQ(list.body.find("/out"), std::string::npos);
}

TEST_F(Dav, FailuresAreLoggedAndAnsweredGenerically) {
  auto w = Do("PUT", "/missing/dir/f.txt", {}, "x");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "Conflict");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("PUT open /missing/dir/f.txt"), std::string::npos) << logged[0];
}

TEST_F(Dav, LockedResourceNeedsItsToken) {
  auto lock = Do("LOCK", "/a.txt", {{"Timeout", "Second-60"}},
                 R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
                 R"(<D:locktype><D:write/></D:locktype><D:owner>me &amp; you</D:owner></D:lockinfo>)");
  ASSERT_EQ(lock.status, 200);
  std::string token(lock.header.Get("Lock-Token"));
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:")) << token;
  EXPECT_NE(lock.body.find("<D:owner>me &amp; you</D:owner>"), std::string::npos) << lock.body;
  EXPECT_NE(lock.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos);
  EXPECT_EQ(Do("PUT", "/a.txt", {}, "B").status, 423);
  EXPECT_EQ(Do("DELETE", "/a.txt").status, 423);
  EXPECT_EQ(Do("PUT", "/a.txt", {{"If", "(<opaquelocktoken:nope>)"}}, "B").status, 412);
  EXPECT_EQ(Do("PUT", "/a.txt", {{"If", "(" + token}}, "B").status, 400);
  EXPECT_EQ(Do("PUT", "/a.txt", {{"If", "(" + token + ")"}}, "B").status, 201);
  EXPECT_EQ(Do("UNLOCK", "/a.txt", {{"Lock-Token", "<opaquelocktoken:nope>"}}).status, 409);
  EXPECT_EQ(Do("UNLOCK", "/a.txt", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(Do("PUT", "/a.txt", {}, "C").status, 201);
  EXPECT_EQ(testing::TempTree::Read(t.root + "/a.txt"), "C");
}

TEST_F(Dav, PropfindDepthAndDeadProperties) {
  testing::TempTree::Write(t.root + "/d/x.txt", "x");
  auto patch = Do("PROPPATCH", "/d/x.txt", {},
                  R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop><Z:color>)"
                  R"(<Z:v>red &lt;</Z:v></Z:color></D:prop></D:set></D:propertyupdate>)");
  ASSERT_EQ(patch.status, 207);
  EXPECT_NE(patch.body.find("HTTP/1.1 200 OK"), std::string::npos);
  auto protected_patch = Do("PROPPATCH", "/d/x.txt", {},
                            R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag>)"
                            R"(<D:other>y</D:other></D:prop></D:set></D:propertyupdate>)");
  EXPECT_NE(protected_patch.body.find("HTTP/1.1 403 Forbidden"), std::string::npos);
  EXPECT_NE(protected_patch.body.find("HTTP/1.1 424 Failed Dependency"), std::string::npos);

  auto d1 = Do("PROPFIND", "/d", {{"Depth", "1"}},
               R"(<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><Q:color xmlns:Q="urn:z"/></D:prop></D:propfind>)");
  ASSERT_EQ(d1.status, 207);
  EXPECT_NE(d1.body.find("<D:href>/d/</D:href>"), std::string::npos) << d1.body;
  EXPECT_NE(d1.body.find("<D:href>/d/x.txt</D:href>"), std::string::npos);
  EXPECT_NE(d1.body.find(R"(<R:color xmlns:R="urn:z"><v xmlns="urn:z">red &lt;</v></R:color>)"), std::string::npos)
      << d1.body;
  auto d0 = Do("PROPFIND", "/d", {{"Depth", "0"}});
  EXPECT_EQ(d0.body.find("x.txt"), std::string::npos);
  EXPECT_EQ(Do("PROPFIND", "/d", {{"Depth", "2"}}).status, 400);
  EXPECT_EQ(Do("PROPFIND", "/d", {}, "<D:propfind xmlns:D=\"DAV:\"><D:prop>").status, 400);
  EXPECT_EQ(Do("PROPFIND", "/d", {}, R"(<D:propfind xmlns:D="DAV:"><D:prop><x:y xmlns:x=""/></D:prop></D:propfind>)").status,
            400);
  // Properties follow a move.
  EXPECT_EQ(Do("MOVE", "/d", {{"Destination", "/e"}}).status, 201);
  auto moved = Do("PROPFIND", "/e/x.txt", {{"Depth", "0"}});
  EXPECT_NE(moved.body.find("urn:z"), std::string::npos);
}

std::string setProp(std::string_view name, std::string_view value) {
  return std::string(R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop><Z:)") + std::string(name) +
         ">" + std::string(value) + "</Z:" + std::string(name) + "></D:prop></D:set></D:propertyupdate>";
}

std::string lockInfo(std::string_view owner, bool shared = true) {
  return std::string(R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope>)") + (shared ? "<D:shared/>" : "<D:exclusive/>") +
         "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" + std::string(owner) + "</D:owner></D:lockinfo>";
}

constexpr std::string_view kStorageRefusal = R"(<D:error xmlns:D="DAV:"><D:quota-not-exceeded/></D:error>)";

// Dead properties and lock owners are kept in memory: each value and each resource's total are
// bounded, and what passes a bound is refused with a DAV: precondition and not kept.
TEST_F(Dav, DeadPropertiesAndLockOwnersAreBounded) {
  const std::string big(64 * 1024 + 1, 'v');
  const std::string fits(64 * 1024 - 64, 'v');
  // A value past the bound, also when only the namespaces written out on each element make it so.
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += "<Z:e/>";
  struct Case {
    std::string name, body;
    int status;
  } cases[] = {
      {"value past the bound", setProp("big", big), 403},
      {"namespaces blow a small value up", setProp("ns", R"(<Z:w xmlns:Z="urn:)" + std::string(100, 'n') + R"(">)" + nested + "</Z:w>"), 403},
      {"value within the bound", setProp("fits", fits), 207},
      // Writing a value out recurses once per level, on a request's small stack.
      {"nesting past the bound", setProp("deep", [] {
         std::string v;
         for (int i = 0; i < 300; ++i) v += "<Z:n>";
         for (int i = 0; i < 300; ++i) v += "</Z:n>";
         return v;
       }()), 400},
  };
  for (const auto& c : cases) {
    auto w = Do("PROPPATCH", "/a.txt", {}, c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_NE(w.body.find(kStorageRefusal), std::string::npos) << c.name << ": " << w.body;
    }
  }
  // The resource's total: new names are refused once the properties would pass 1 MiB, and
  // nothing of the refused update is kept.
  int stored = 1;  // "fits"
  for (int i = 0; i < 40; ++i) {
    auto w = Do("PROPPATCH", "/a.txt", {}, setProp("p" + std::to_string(i), fits));
    if (w.status == 403) {
      EXPECT_NE(w.body.find(kStorageRefusal), std::string::npos) << w.body;
      break;
    }
    ASSERT_EQ(w.status, 207) << i;
    ++stored;
  }
  EXPECT_EQ(stored, 16);  // 16 values of 64 KiB less a little fit in 1 MiB, the 17th does not
  auto all = Do("PROPFIND", "/a.txt", {{"Depth", "0"}},
                R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)");
  EXPECT_EQ(all.body.find("p15"), std::string::npos) << "the refused property was kept";
  EXPECT_NE(all.body.find("p14"), std::string::npos);
  // Replacing a value does not count it twice, and removing makes room again.
  EXPECT_EQ(Do("PROPPATCH", "/a.txt", {}, setProp("p0", fits)).status, 207);
  EXPECT_EQ(Do("PROPPATCH", "/a.txt", {},
               R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:remove><D:prop><Z:p0/></D:prop></D:remove></D:propertyupdate>)")
                .status,
            207);
  EXPECT_EQ(Do("PROPPATCH", "/a.txt", {}, setProp("p15", fits)).status, 207);

  // Lock owners: one past the bound is refused; shared locks rooted at one resource stop once
  // their owners would pass the resource's total.
  auto refused = Do("LOCK", "/b.txt", {{"Timeout", "Second-60"}}, lockInfo(big));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find(kStorageRefusal), std::string::npos) << refused.body;
  EXPECT_FALSE(std::filesystem::exists(t.root + "/b.txt")) << "a refused lock still created the resource";
  int locks = 0;
  for (int i = 0; i < 40; ++i) {
    auto w = Do("LOCK", "/a.txt", {{"Timeout", "Second-60"}}, lockInfo(fits));
    if (w.status == 403) break;
    ASSERT_EQ(w.status, 200) << i;
    ++locks;
  }
  EXPECT_EQ(locks, 16);
}

constexpr std::string_view kServerFull = R"(<D:error xmlns:D="DAV:"><D:sufficient-disk-space/></D:error>)";

// All resources together: many each within their own bound (15 values of 65,000 bytes) are
// refused with 507 once the server holds 64 MiB of properties and locks, and what is refused is
// not kept. Deleting, moving and unlocking give room back; copying and moving take it.
TEST_F(Dav, DeadPropertiesAndLocksAreBoundedInTotal) {
  const std::string value(65000, 'v');
  std::string update = R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>)";
  for (int i = 0; i < 15; ++i) update += fmt::format("<Z:p{0}>{1}</Z:p{0}>", i, value);
  update += "</D:prop></D:set></D:propertyupdate>";
  auto refusedFull = [&](const Recorder& w, const char* what) {
    EXPECT_EQ(w.status, 507) << what;
    EXPECT_NE(w.body.find(kServerFull), std::string::npos) << what << ": " << w.body;
  };
  int stored = 0;
  for (; stored < 100; ++stored) {
    const std::string name = "/f" + std::to_string(stored);
    testing::TempTree::Write(t.root + name, "x");
    auto w = Do("PROPPATCH", name, {}, update);
    if (w.status != 207) {
      refusedFull(w, "the resource past the total");
      break;
    }
  }
  EXPECT_EQ(stored, 68);  // each resource takes 15 x (65,000 bytes and its names): 68 fit in 64 MiB
  const std::string refused = "/f" + std::to_string(stored);
  auto propnames = [&](const std::string& name) {
    return Do("PROPFIND", name, {{"Depth", "0"}}, R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)").body;
  };
  EXPECT_EQ(propnames(refused).find("urn:z"), std::string::npos) << "the refused update was kept";

  // Locks fill the rest: large owners first, then small ones, until nothing fits.
  std::vector<std::string> tokens;
  for (std::string owner : {std::string(60000, 'o'), std::string("o")}) {
    for (int i = 0; i < 1000; ++i) {
      auto w = Do("LOCK", "/f1", {{"Timeout", "Second-600"}}, lockInfo(owner));
      if (w.status != 200) {
        refusedFull(w, "a lock past the total");
        break;
      }
      tokens.emplace_back(w.header.Get("Lock-Token"));
    }
  }
  ASSERT_GE(tokens.size(), 2u);
  refusedFull(Do("COPY", "/f2", {{"Destination", "/copy"}}), "a copy of properties");
  // A move whose new names would pass the total is refused before anything moved.
  const std::string longName = "/" + std::string(250, 'm');
  refusedFull(Do("MOVE", "/f3", {{"Destination", longName}}), "a move to a longer name");
  EXPECT_TRUE(std::filesystem::exists(t.root + "/f3"));
  EXPECT_FALSE(std::filesystem::exists(t.root + longName));

  // Unlocking gives room back: the move goes through now, its properties with it.
  EXPECT_EQ(Do("UNLOCK", "/f1", {{"Lock-Token", tokens.front()}}).status, 204);
  EXPECT_EQ(Do("MOVE", "/f3", {{"Destination", longName}}).status, 201);
  EXPECT_NE(propnames(longName).find("urn:z"), std::string::npos);
  // Deleting gives room back: the refused resource's update fits now.
  EXPECT_EQ(Do("DELETE", "/f0").status, 204);
  EXPECT_EQ(Do("PROPPATCH", refused, {}, update).status, 207);
  refusedFull(Do("PROPPATCH", "/a.txt", {}, update), "after the room was taken again");
}

// Each name below `root` with its kind and content (a link's target; a directory's modification
// time, which any name made or removed in it changes): the whole disk state.
std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  auto mtime = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  std::map<std::string, std::string> out{{".", "dir " + mtime(root)}};
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      out[name] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "dir " + mtime(e.path().string());
    } else if (e.is_regular_file()) {
      out[name] = "file " + testing::TempTree::Read(e.path().string());
    } else {
      out[name] = "other";
    }
  }
  return out;
}

// What differs between two snapshots, one name a line.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, was] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out += name + ": gone\n";
    } else if (it->second != was) {
      out += name + ": " + was.substr(0, 40) + " -> " + it->second.substr(0, 40) + "\n";
    }
  }
  for (const auto& [name, now] : after)
    if (!before.count(name)) out += name + ": new " + now.substr(0, 40) + "\n";
  return out;
}

// Near the total, a MOVE or COPY that is refused (507 for the properties it would carry, 403 for a
// file it cannot copy) is refused before it touches the disk, and leaves source and destination as
// they were, on the disk and in their properties, whatever it would have replaced.
TEST_F(Dav, RefusedCopyAndMoveLeaveEverythingAsItWas) {
  const std::string longName(240, 'n');
  const std::string oldFile = "/old-file-" + longName, oldDir = "/old-dir-" + longName;
  testing::TempTree::Write(t.root + "/tree/a/b/deep.txt", "deep");
  testing::TempTree::Write(t.root + "/odd/x.txt", "x");
  ASSERT_EQ(mkfifo((t.root + "/odd/pipe").c_str(), 0600), 0);
  testing::TempTree::Write(t.root + oldFile, "old file");
  testing::TempTree::Write(t.root + oldDir + "/kept.txt", "kept");
  testing::TempTree::Write(t.root + "/target.txt", "target");
  // More than the destination's own properties free, and more than the room left below.
  ASSERT_EQ(Do("PROPPATCH", "/tree/a/b/deep.txt", {}, setProp("mark", std::string(400, 'd'))).status, 207);
  ASSERT_EQ(Do("PROPPATCH", "/target.txt", {}, setProp("own", "target")).status, 207);

  // The total filled: properties first, then locks, until nothing more fits.
  const std::string value(65000, 'v');
  std::string update = R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>)";
  for (int i = 0; i < 15; ++i) update += fmt::format("<Z:p{0}>{1}</Z:p{0}>", i, value);
  update += "</D:prop></D:set></D:propertyupdate>";
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 100) << "the total was never reached";
    testing::TempTree::Write(t.root + "/f" + std::to_string(i), "f" + std::to_string(i));
    if (Do("PROPPATCH", "/f" + std::to_string(i), {}, update).status == 507) break;
  }
  for (std::string owner : {std::string(60000, 'o'), std::string("o")}) {
    for (int i = 0; i < 1000 && Do("LOCK", "/f1", {{"Timeout", "Second-600"}}, lockInfo(owner)).status == 200; ++i) {
    }
  }
  auto names = [&] {
    return Do("PROPFIND", "/", {{"Depth", "infinity"}}, R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)").body;
  };
  const auto disk = snapshot(t.root);
  const std::string props = names();
  ASSERT_NE(props.find("<R:mark"), std::string::npos) << props;

  struct {
    const char* method;
    std::string src, dst;
    int status;
  } cases[] = {
      {"MOVE", "/f3", oldFile, 507},  // onto an existing file: the longer name costs more
      {"MOVE", "/f3", oldDir, 507},
      {"COPY", "/f2", "/target.txt", 507},
      {"COPY", "/f2", "/new-name", 507},
      {"COPY", "/tree", "/new-tree", 507},  // Depth: infinity, the properties deep inside
      {"COPY", "/tree", "/target.txt", 507},
      {"COPY", "/odd", "/new-odd", 403},  // a pipe cannot be copied
      {"COPY", "/odd", "/target.txt", 403},
      {"COPY", "/odd", oldDir, 403},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.src + " " + c.dst.substr(0, 20);
    auto w = Do(c.method, c.src, {{"Destination", c.dst}, {"Overwrite", "T"}, {"Depth", "infinity"}});
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(changes(disk, snapshot(t.root)), "") << what;
    const std::string now = names();
    auto diff = std::mismatch(now.begin(), now.end(), props.begin(), props.end());
    EXPECT_TRUE(now == props) << what << ": properties differ from "
                              << now.substr(std::max<std::ptrdiff_t>(0, diff.first - now.begin() - 100), 300);
  }

  // With room again the same requests go through, replacing what was there.
  EXPECT_EQ(Do("DELETE", "/f0").status, 204);
  EXPECT_EQ(Do("COPY", "/tree", {{"Destination", "/target.txt"}}).status, 204);
  EXPECT_EQ(testing::TempTree::Read(t.root + "/target.txt/a/b/deep.txt"), "deep");
  auto copied = Do("PROPFIND", "/target.txt/a/b/deep.txt", {{"Depth", "0"}},
                   R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)");
  EXPECT_NE(copied.body.find("<R:mark"), std::string::npos) << copied.body;
  EXPECT_EQ(Do("MOVE", "/f3", {{"Destination", oldDir}}).status, 204);
  EXPECT_EQ(testing::TempTree::Read(t.root + oldDir), "f3");
  EXPECT_FALSE(std::filesystem::exists(t.root + "/f3"));
  for (const auto& [name, kind] : snapshot(t.root)) EXPECT_EQ(name.find(".kivo-staging-"), std::string::npos) << name;
}

TEST_F(Dav, LinkCyclesEndListingAndCopying) {
  testing::TempTree::Write(t.root + "/c/f.txt", "f");
  ASSERT_EQ(symlink(".", (t.root + "/c/self").c_str()), 0);
  ASSERT_EQ(symlink("..", (t.root + "/c/up").c_str()), 0);
  ASSERT_EQ(symlink("f.txt", (t.root + "/c/g.txt").c_str()), 0);
  auto list = Do("PROPFIND", "/c", {{"Depth", "infinity"}});
  ASSERT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<D:href>/c/self/</D:href>"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("/c/self/f.txt"), std::string::npos) << list.body;
  EXPECT_EQ(Do("COPY", "/c", {{"Destination", "/d"}}).status, 201);
  EXPECT_EQ(testing::TempTree::Read(t.root + "/d/g.txt"), "f");
  EXPECT_FALSE(std::filesystem::exists(t.root + "/d/self"));
}

}  // namespace
}  // namespace kivo::webdav

/*
 * Drives the static file server in process, without a socket: a test builds a request, runs the
 * handler on a Recorder and checks the status, headers and body it caught. The fixture lays out a
 * fresh tree for each of its tests, with two links that lead out of the root. Get passes a request
 * through a new FileServer, while the entity tag test calls ServeContent directly, because a tag
 * takes part in the conditions only when the caller has set it on the response. The media type
 * lookup needs no tree and stands apart.
 */
#include "lib/webdav/serve.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "lib/http/testutil.hpp"
#include "lib/webdav/testfs.hpp"

namespace kivo::webdav {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

struct Fixture : ::testing::Test {
  void SetUp() override {
    // Each digit equals its own offset, so a body shows which bytes were served: "789" can only be
    // offsets 7 to 9.
    testing::TempTree::Write(t.root + "/digits.txt", "0123456789");
    testing::TempTree::Write(t.root + "/site/index.html", "<html>home</html>");
    testing::TempTree::Write(t.root + "/list/<b>&.txt", "x");
    testing::TempTree::Write(t.root + "/list/a:b", "x");
    std::filesystem::create_directories(t.root + "/list/sub");
    // A link that failed to appear would also answer 404 and hide a leak, so a failed symlink
    // stops the test here.
    ASSERT_EQ(symlink((t.outside + "/secret.txt").c_str(), (t.root + "/leak").c_str()), 0);
    // A relative link is resolved from the directory that holds it, here the root, so this names
    // the `outside` directory beside it.
    ASSERT_EQ(symlink("../outside", (t.root + "/leakdir").c_str()), 0);
    auto r = RootDir::Open(t.root);
    ASSERT_TRUE(r);
    root = *r;
  }
  Recorder Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = MakeRequest("GET", target);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    Recorder w;
    FileServer(root)(w, req);
    return w;
  }
  // Members are destroyed in reverse order: `root` goes first, then the tree is deleted from disk.
  testing::TempTree t;
  RootDir root;
};

// Both ends of a range count, so bytes=0-4 is five bytes. An end past the file is cut to the last
// byte (8-100 becomes 8-9). A start at the size gives 416 with the size in Content-Range, and a
// range that cannot be parsed gives 416 without that header.
TEST_F(Fixture, Ranges) {
  struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=5-2", 416, nullptr, ""},
      {"lines=1-2", 416, nullptr, ""},
      {"bytes=0-5,0-5", 200, "0123456789", ""},  // more bytes than the file: served whole
  };
  for (const auto& c : cases) {
    auto w = Get("/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status) << c.range;
    // Rows with a null body leave the text of the error answer unchecked.
    if (c.body) {
      EXPECT_EQ(w.body, c.body) << c.range;
    }
    EXPECT_EQ(w.header.Get("Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(Fixture, MultipleRangesAreMultipart) {
  auto w = Get("/digits.txt", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(w.status, 206);
  auto ct = std::string(w.header.Get("Content-Type"));
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The server picks the boundary, so the test has to read it from the header before it can look
  // for the closing delimiter.
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_NE(w.body.find("Content-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n"),
            std::string::npos);
  EXPECT_NE(w.body.find("Content-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" +
                        boundary + "--"),
            std::string::npos);
  // The length must count the delimiters and part headers too, not just the four bytes of file
  // data.
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
}

TEST_F(Fixture, Conditionals) {
  auto first = Get("/digits.txt");
  ASSERT_EQ(first.status, 200);
  // The file was written a moment ago, so its date is taken from a first answer instead of being
  // fixed in the test.
  std::string lm(first.header.Get("Last-Modified"));
  ASSERT_FALSE(lm.empty());
  // An equal date counts as not modified; only a later change gives 200.
  EXPECT_EQ(Get("/digits.txt", {{"If-Modified-Since", lm}}).status, 304);
  EXPECT_EQ(Get("/digits.txt", {{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}).status, 200);
  EXPECT_EQ(Get("/digits.txt", {{"If-Unmodified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}).status, 412);
  // If-Range with an old date: the whole file.
  auto w = Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 1990 00:00:00 GMT"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "0123456789");
  EXPECT_EQ(Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", lm}}).status, 206);
}

TEST_F(Fixture, EntityTagConditions) {
  auto fd = root.OpenFile("/digits.txt", O_RDONLY);
  ASSERT_TRUE(fd);
  auto fi = StatFd(fd->get(), "/digits.txt");
  ASSERT_TRUE(fi);
  std::string etag = ETagFor(*fi);
  // A weak tag satisfies If-None-Match as well as a strong one, a list matches when one of its
  // members does, and "*" matches whatever exists.
  struct {
    const char* name;
    std::string value;
    int status;
  } cases[] = {
      {"If-None-Match", etag, 304},
      {"If-None-Match", "W/" + etag, 304},
      {"If-None-Match", "\"other\", " + etag, 304},
      {"If-None-Match", "\"other\"", 200},
      {"If-None-Match", "*", 304},
      {"If-Match", etag, 200},
      {"If-Match", "\"other\"", 412},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest("GET", "/digits.txt");
    req.header.Set(c.name, c.value);
    Recorder w;
    // Has to be set before the call, since ServeContent compares against the tag it finds on the
    // response.
    w.header.Set("ETag", etag);
    ServeContent(w, req, "/digits.txt", *fi, fd->get());
    EXPECT_EQ(w.status, c.status) << c.name << ": " << c.value;
  }
}

// Locations are relative to the request path: "site/" against /site gives /site/, and
// "../digits.txt" against /digits.txt/ gives /digits.txt. The query survives the redirect.
TEST_F(Fixture, RedirectsToTheCanonicalForm) {
  struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/site", "site/"},
      {"/site?x=1", "site/?x=1"},
      {"/site/index.html", "./"},
      {"/digits.txt/", "../digits.txt"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.header.Get("Location"), c.location) << c.target;
  }
  auto w = Get("/site/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<html>home</html>");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
}

// A name is percent-encoded for the URL and then escaped for HTML, so "&" shows up as "&amp;" in
// the link. The "./" keeps a browser from reading "a:" as a URL scheme.
TEST_F(Fixture, ListingEscapesNames) {
  auto w = Get("/list/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<a href=\"%3Cb%3E&amp;.txt\">&lt;b&gt;&amp;.txt</a>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("<a href=\"./a:b\">a:b</a>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << w.body;
}

// Links out of the root, climbing paths and missing names share one status and body, so an answer
// does not tell whether the outside file exists.
TEST_F(Fixture, NothingOutsideTheRoot) {
  for (std::string target : {std::string("/../outside/secret.txt"), std::string("/leak"),
                             std::string("/leakdir/secret.txt"), std::string("/leakdir/"), std::string("/missing"),
                             std::string("//etc/passwd"), "/" + t.outside + "/secret.txt",
                             std::string("//../outside/secret.txt")}) {
    auto w = Get(target);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
  }
  // A raw target that climbs is cleaned before it reaches the file system.
  auto req = MakeRequest("GET", "/x");
  // Set on the parsed URL directly. Climbing from the top stays at the top, so the cleaned path is
  // /digits.txt and the file is served.
  req.url.path = "/../../../../digits.txt";
  Recorder w;
  FileServer(root)(w, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "0123456789");
}

// Upper case in the extension makes no difference, and a dot in a directory name does not count as
// one.
TEST(TypeByExtension, KnownAndUnknown) {
  EXPECT_EQ(TypeByExtension("/a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.png"), "image/png");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "");
}

}  // namespace
}  // namespace kivo::webdav

/*
 * Starts a real server on a loopback port for each fixture test and reads its raw replies through
 * the curl command line, so status line, header fields and body are checked as sent. The fixture
 * builds a scratch tree with a secret file beside the served root and links that lead both out of
 * it and back into it. The tests of media types and path cleaning need no server and call the
 * functions directly; StatBeneath is also called directly, on the fixture's tree.
 */
#include "lib/http/fileserver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"

namespace kivo::http {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends. A later
// utime() is therefore not undone by a delayed write.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_dir = fs::path(testing::ScratchPath("fs"));
    // Leftovers of an aborted run would make create_symlink throw, because the link names would
    // already exist.
    fs::remove_all(base_dir);
    root = base_dir / "root";
    writeFile(root / "a.txt", "hello world, this is a.txt\n");
    writeFile(root / "sub" / "index.html", "<html>sub index</html>");
    writeFile(root / "list" / "b.css", "body{}");
    writeFile(root / "list" / "x<y>.txt", "odd");
    fs::create_directories(root / "list" / "inner");
    writeFile(base_dir / "secret.txt", "TOP SECRET");
    fs::create_symlink(base_dir / "secret.txt", root / "leak");  // points outside
    // A relative link target resolves from the directory holding the link, so this one climbs from
    // root to base_dir. Together with the absolute link above it covers both ways out.
    fs::create_symlink("../secret.txt", root / "leak2");
    fs::create_symlink("a.txt", root / "alias.txt");             // stays inside
    // A fixed modification time makes the conditional requests predictable.
    struct utimbuf t{1700000000, 1700000000};
    // Has to follow the write, which sets the time itself. 1700000000 is Tue, 14 Nov 2023 22:13:20
    // GMT, the date that the tests below compare with.
    utime((root / "a.txt").c_str(), &t);

    server = std::make_unique<Server>(FileServer(root.string()));
    // Port 0 lets the kernel choose a free port; the URL can only be built from Addr() once
    // listening has succeeded.
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
    url = "http://" + server->Addr();
  }
  void TearDown() override {
    // The server goes first, so that it is not still serving the tree while the files are removed.
    server.reset();
    fs::remove_all(base_dir);
  }
  // -i puts the status line and header in front of the body, -sS hides the progress meter but
  // keeps errors, and 2>&1 shows those in the failure output. A shell parses the arguments, so
  // callers quote header lines and URLs containing a question mark.
  std::string curl(const std::string& args) { return testing::Run("curl -sS -i " + args + " 2>&1"); }

  fs::path base_dir, root;
  std::unique_ptr<Server> server;
  std::string url;
};

TEST_F(FileServerTest, ServesFilesWithTypeLengthAndLastModified) {
  std::string out = curl(url + "/a.txt");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: 27"), std::string::npos) << out;
  EXPECT_NE(out.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"), std::string::npos) << out;
  EXPECT_NE(out.find("Accept-Ranges: bytes"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("hello world, this is a.txt\n"));
  EXPECT_NE(curl(url + "/list/b.css").find("Content-Type: text/css; charset=utf-8"), std::string::npos);
  EXPECT_NE(curl(url + "/alias.txt").find("hello world"), std::string::npos);  // a link inside the root is fine
}

// The file has 27 bytes, so its last offset is 26. A suffix of 6 starts at 27 - 6 = 21, and an end
// of 1000 is cut to 26. A start past the end gives 416 with the size alone, while an unknown unit
// gives 416 with another text.
TEST_F(FileServerTest, RangeRequests) {
  struct Case {
    std::string range;
    std::string status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-4", "206", "bytes 0-4/27", "hello"},
      {"bytes=6-", "206", "bytes 6-26/27", "world, this is a.txt\n"},
      {"bytes=-6", "206", "bytes 21-26/27", "a.txt\n"},
      {"bytes=20-1000", "206", "bytes 20-26/27", " a.txt\n"},
      {"bytes=100-200", "416", "bytes */27", "invalid range: failed to overlap\n"},
      {"pages=1-2", "416", "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    std::string out = curl("-H 'Range: " + c.range + "' " + url + "/a.txt");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status)) << c.range << "\n" << out;
    if (!c.content_range.empty()) {
      EXPECT_NE(out.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << c.range << "\n" << out;
    }
    // Including the blank line that ends the header pins the whole body; matching the text alone
    // would let extra leading bytes pass.
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.body)) << c.range << "\n" << out;
  }
  // Offsets 0-1 hold "he" and 6-7 hold "wo". Each part repeats the file's media type next to its
  // own range.
  std::string multi = curl("-H 'Range: bytes=0-1,6-7' " + url + "/a.txt");
  EXPECT_TRUE(multi.starts_with("HTTP/1.1 206")) << multi;
  EXPECT_NE(multi.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << multi;
  EXPECT_NE(multi.find("Content-Range: bytes 0-1/27\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe\r\n"),
            std::string::npos)
      << multi;
  EXPECT_NE(multi.find("Content-Range: bytes 6-7/27\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nwo\r\n"),
            std::string::npos)
      << multi;
}

// A date equal to the modification time counts as unmodified, and a date that can't be parsed is
// ignored. The star in If-None-Match matches since the file exists.
TEST_F(FileServerTest, ConditionalRequests) {
  struct Case {
    std::string header;
    std::string status;
  } cases[] = {
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT", "304"},
      {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT", "304"},
      {"If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT", "200"},
      {"If-Modified-Since: garbage", "200"},
      {"If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT", "412"},
      {"If-Unmodified-Since: Wed, 15 Nov 2023 00:00:00 GMT", "200"},
      {"If-None-Match: *", "304"},
      {"If-Match: \"nope\"", "412"},
  };
  for (const auto& c : cases) {
    std::string out = curl("-H '" + c.header + "' " + url + "/a.txt");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status)) << c.header << "\n" << out;
  }
  // If-Range with an old date sends the whole file instead of the range.
  std::string stale = curl("-H 'Range: bytes=0-4' -H 'If-Range: Mon, 13 Nov 2023 00:00:00 GMT' " + url + "/a.txt");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 200")) << stale;
  std::string fresh = curl("-H 'Range: bytes=0-4' -H 'If-Range: Tue, 14 Nov 2023 22:13:20 GMT' " + url + "/a.txt");
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 206")) << fresh;
}

// The redirects are relative: "sub/" seen from /sub leads to /sub/, "../a.txt" from /a.txt/ leads
// to /a.txt, and "./" from /sub/index.html leads to /sub/. The query string survives the added
// slash.
TEST_F(FileServerTest, DirectoriesIndexesListingsAndRedirects) {
  std::string idx = curl(url + "/sub/");
  EXPECT_TRUE(idx.starts_with("HTTP/1.1 200")) << idx;
  EXPECT_TRUE(idx.ends_with("<html>sub index</html>")) << idx;

  std::string to_slash = curl("'" + url + "/sub?x=1'");
  EXPECT_TRUE(to_slash.starts_with("HTTP/1.1 301")) << to_slash;
  EXPECT_NE(to_slash.find("Location: sub/?x=1\r\n"), std::string::npos) << to_slash;

  std::string no_slash = curl(url + "/a.txt/");
  EXPECT_TRUE(no_slash.starts_with("HTTP/1.1 301")) << no_slash;
  EXPECT_NE(no_slash.find("Location: ../a.txt\r\n"), std::string::npos) << no_slash;

  std::string index_name = curl(url + "/sub/index.html");
  EXPECT_TRUE(index_name.starts_with("HTTP/1.1 301")) << index_name;
  EXPECT_NE(index_name.find("Location: ./\r\n"), std::string::npos) << index_name;

  // Without an index.html the directory is listed by name. Links are percent-encoded and the
  // visible text is HTML-escaped, so x<y>.txt appears in two different forms.
  std::string listing = curl(url + "/list/");
  EXPECT_TRUE(listing.starts_with("HTTP/1.1 200")) << listing;
  EXPECT_NE(listing.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<pre>\n<a href=\"b.css\">b.css</a>\n<a href=\"inner/\">inner/</a>\n"
                         "<a href=\"x%3Cy%3E.txt\">x&lt;y&gt;.txt</a>\n</pre>\n"),
            std::string::npos)
      << listing;

  EXPECT_TRUE(curl(url + "/missing").starts_with("HTTP/1.1 404")) ;
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  for (std::string path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/leak", "/leak2",
                           "/sub/%2e%2e/%2e%2e/secret.txt"}) {
    // Without --path-as-is curl would resolve the dot segments itself and the server would never
    // see them.
    std::string out = curl("--path-as-is '" + url + path + "'");
    EXPECT_EQ(out.find("TOP SECRET"), std::string::npos) << path << "\n" << out;
  }
  EXPECT_TRUE(curl(url + "/leak").starts_with("HTTP/1.1 404"));
  // Climbing paths are cleaned to the root first: /../a.txt is /a.txt.
  EXPECT_NE(curl("--path-as-is " + url + "/../a.txt").find("hello world"), std::string::npos);

  auto st = StatBeneath(root.string(), "/leak");
  ASSERT_FALSE(st);
  auto ok = StatBeneath(root.string(), "/../../a.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 27);
  EXPECT_FALSE(ok->dir);
}

TEST_F(FileServerTest, ServeFileIgnoresTheRequestPath) {
  // The request path doesn't end in "/index.html", so no redirect applies even though the served
  // name does.
  Server single([this](ResponseWriter& w, Request& r) { ServeFile(w, r, root.string(), "/sub/index.html"); });
  ASSERT_TRUE(single.Listen("127.0.0.1:0"));
  single.Start();
  std::string out = curl("http://" + single.Addr() + "/some/app/route");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("<html>sub index</html>")) << out;
}

// The extension matches in either case, binary types carry no charset, and unknown or empty
// extensions give an empty string.
TEST(Mime, ByExtension) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".wasm"), "application/wasm");
  EXPECT_EQ(TypeByExtension(".nope-not-a-type"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(CleanURLPath, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/a/b/../c", "/a/c"}, {"/../../x", "/x"}, {"//a//b/", "/a/b"}, {"/./a/.", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kivo::http

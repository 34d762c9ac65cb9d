// The file server and WebDAV behind the real HTTP server: names holding an encoded NUL never
// reach the tree.
#include <gtest/gtest.h>

#include "lib/http/server.hpp"
#include "lib/webdav/serve.hpp"
#include "lib/webdav/testfs.hpp"
#include "lib/webdav/webdav.hpp"

namespace kivo::webdav {
namespace {

using namespace std::chrono_literals;

// Sends one raw request and returns the whole answer (the server closes after it).
std::string exchange(const std::string& addr, const std::string& request) {
  // The request must ask for Connection: close, because the loop below reads until the server ends
  // the connection.
  auto c = http::DialTCP(addr, 2s);
  EXPECT_TRUE(c);
  // EXPECT_TRUE records a failure but carries on, so a failed dial has to return before it is
  // dereferenced.
  if (!c) return {};
  EXPECT_TRUE((*c)->Write(request));
  (*c)->SetDeadline(http::Clock::now() + 3s);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    // An error, a passed deadline included, ends the loop like a normal close; the caller gets
    // whatever arrived until then.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Without a line end `find` gives npos and the whole answer comes back, so an empty answer fails
// the comparison instead of throwing.
std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct Served : ::testing::Test {
  void SetUp() override {
    testing::TempTree::Write(t.root + "/sub/a.txt", "secret-a");
    auto r = RootDir::Open(t.root);
    ASSERT_TRUE(r);
    root = *r;
  }
  void Serve(http::Handler h) {
    server = std::make_unique<http::Server>(std::move(h));
    // Port 0 lets the system pick a free port, which the tests then ask for with Addr().
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  testing::TempTree t;
  RootDir root;
  // Declared last and so destroyed first, before the root and the tree it serves from.
  std::unique_ptr<http::Server> server;
};

// A NUL ends a C string, so "/sub/a.txt%00.png" passed on to a system call would open a.txt under
// a .png name. Decoding happens once: "%2500" becomes the literal text "%00", an ordinary name
// that is missing here.
TEST_F(Served, FileServerRefusesEncodedNul) {
  Serve(FileServer(root));
  struct {
    const char* target;
    const char* status;
  } cases[] = {
      {"/sub/a.txt", "HTTP/1.1 200 OK"},
      {"/sub/a.txt%00.png", "HTTP/1.1 400 Bad Request"},
      {"/sub/a.txt%00", "HTTP/1.1 400 Bad Request"},
      {"/sub%00/a.txt", "HTTP/1.1 400 Bad Request"},
      {"/sub/a.txt%2500.png", "HTTP/1.1 404 Not Found"},  // an escaped percent is no NUL
  };
  for (const auto& c : cases) {
    std::string out = exchange(server->Addr(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", c.target));
    EXPECT_EQ(status(out), c.status) << c.target;
    if (std::string_view(c.status).ends_with("200 OK")) {
      EXPECT_TRUE(out.ends_with("secret-a")) << out;
    } else {
      // A refusal must not carry the file's content either.
      EXPECT_EQ(out.find("secret-a"), std::string::npos) << c.target;
    }
  }
}

// The MOVE row comes before the COPY that must succeed, so that last row also needs the source to
// be still in place.
TEST_F(Served, WebdavRefusesEncodedNulInPathAndDestination) {
  Handler dav(root);
  Serve(dav.AsHandler());
  struct {
    std::string request;
    const char* status;
    const char* created;  // a name that must (status 201) or must not (otherwise) exist afterwards
  } cases[] = {
      {"PUT /x.txt%00.png HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "x.txt"},
      {"COPY /sub/a.txt HTTP/1.1\r\nHost: x\r\nDestination: http://x/b.txt%00.png\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "b.txt"},
      {"MOVE /sub/a.txt HTTP/1.1\r\nHost: x\r\nDestination: /c.txt%00\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "c.txt"},
      {"MKCOL /d%00e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request", "d"},
      {"COPY /sub/a.txt HTTP/1.1\r\nHost: x\r\nDestination: /f.txt\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created", "f.txt"},
  };
  for (const auto& c : cases) {
    std::string out = exchange(server->Addr(), c.request);
    EXPECT_EQ(status(out), c.status) << c.request;
    // `created` is the name as a NUL would cut it: "/x.txt%00.png" would leave x.txt behind. The
    // 201 row shows that the check does find a file when one is made.
    bool exists = std::filesystem::exists(t.root + "/" + c.created);
    EXPECT_EQ(exists, std::string_view(c.status).ends_with("201 Created")) << c.request;
  }
  EXPECT_EQ(testing::TempTree::Read(t.root + "/sub/a.txt"), "secret-a");  // the MOVE did not happen
}

}  // namespace
}  // namespace kivo::webdav

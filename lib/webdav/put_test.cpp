// Uploads behind the real HTTP server: a body that never completes leaves the file it would have
// replaced as it was, and nothing of the upload behind.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/server.hpp"
#include "lib/webdav/testfs.hpp"
#include "lib/webdav/webdav.hpp"

namespace kivo::webdav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kOriginal = "the original content\n";

// Reads until the server closes or `limit` passes (a hang), returning what came.
std::string readAll(http::Conn& c, std::chrono::seconds limit) {
  // Set once before the loop, so the limit covers the whole answer and not each read.
  c.SetDeadline(http::Clock::now() + limit);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    // An error, the deadline and a normal close all end here alike; callers judge by the text they
    // got.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Sorted because directory iteration has no defined order and the tests compare whole lists.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh tree holding only doc.txt, a server on it and a log of the handler's
// errors. A test calls Serve first, since Dial needs the server's address.
struct Upload : ::testing::Test {
  void SetUp() override {
    testing::TempTree::Write(t.root + "/doc.txt", std::string(kOriginal));
    // Set by chmod so that the umask has no say; 0640 is the mode later looked for on the upload
    // and on the replaced file.
    ASSERT_EQ(::chmod((t.root + "/doc.txt").c_str(), 0640), 0);
  }
  void Serve(http::ServerOptions opts = {}) {
    auto r = RootDir::Open(t.root);
    ASSERT_TRUE(r);
    Handler dav(*r, [this](const http::Request& req, const Error& e) {
      // The lock pairs with the one in WaitUploadFailed, which reads the list while the server is
      // running.
      std::lock_guard lk(mu);
      logged.push_back(req.method + " " + req.url.path + " " + e.text());
      cv.notify_all();
    });
    server = std::make_unique<http::Server>(dav.AsHandler(), opts);
    // Port 0 lets the system pick a free port; Dial asks the server which one it got.
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  std::unique_ptr<http::Conn> Dial() {
    auto c = http::DialTCP(server->Addr(), 10s);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // One whole request on its own connection: the answer's status line and body.
  std::string Exchange(const std::string& request) {
    // The answer counts as complete when the server closes. Requests therefore carry "Connection:
    // close", except those whose failure is expected to end the connection.
    auto c = Dial();
    if (!c || !c->Write(request)) return {};
    return readAll(*c, 60s);
  }
  // Waits until the handler has logged the upload's failure (60 s only against a hang).
  void WaitUploadFailed() {
    std::unique_lock lk(mu);
    // The predicate looks through the whole log, so a failure logged before the wait began is
    // found as well.
    auto failed = [&] {
      return std::any_of(logged.begin(), logged.end(), [](const std::string& l) { return l.starts_with("PUT /doc.txt "); });
    };
    EXPECT_TRUE(cv.wait_for(lk, 60s, failed)) << "the upload never ended";
  }
  // The file and the directory exactly as they were before the upload.
  void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(testing::TempTree::Read(t.root + "/doc.txt"), kOriginal) << what;
    // A leftover of the upload would show as a second name.
    EXPECT_EQ(namesIn(t.root), std::vector<std::string>{"doc.txt"}) << what;
  }

  testing::TempTree t;
  std::unique_ptr<http::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logged;
};

// Promises 100000 bytes. The tests that use it send 5000, so 95000 stay outstanding and the body
// cannot complete.
constexpr std::string_view kHead =
    "PUT /doc.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";

TEST_F(Upload, VisitorGoneMidBody) {
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::string(kHead) + std::string(5000, 'n')));
  // While the body comes, the target is the old file and the upload is nowhere to be seen.
  std::string staged;
  // The server writes at its own pace, so the directory is polled until a name other than doc.txt
  // turns up. The 60 s bound only ends a hang.
  for (auto until = http::Clock::now() + 60s; staged.empty() && http::Clock::now() < until;) {
    for (const auto& n : namesIn(t.root))
      if (n != "doc.txt") staged = n;
    if (staged.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(staged.empty()) << "no upload in progress beside the target";
  // Owner read and write plus group read is 0640, the mode given to doc.txt in SetUp.
  EXPECT_EQ(fs::status(t.root + "/" + staged).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "the upload does not get the target's mode";
  // The first connection is still open with its body unfinished, so this reads the target in the
  // middle of the upload.
  std::string got = Exchange("GET /doc.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with(kOriginal)) << got;
  std::string listing = Exchange("PROPFIND / HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(listing.starts_with("HTTP/1.1 207 ")) << listing;
  EXPECT_NE(listing.find("/doc.txt"), std::string::npos) << listing;
  // The name exists on disk at this point, so its absence shows that the listing filters it.
  EXPECT_EQ(listing.find(staged), std::string::npos) << listing;
  // Asking for the upload by its exact name must look the same as asking for a file that does not
  // exist, for reading and changing methods alike.
  for (const char* method : {"GET", "DELETE", "PUT", "PROPFIND"}) {
    std::string r = Exchange(fmt::format("{} /{} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                         method, staged));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 ")) << method << ": " << r;
  }
  // As a destination the name is refused with 403, since a copy there would write over the upload
  // in progress.
  std::string copy = Exchange(fmt::format(
      "COPY /doc.txt HTTP/1.1\r\nHost: x\r\nDestination: /{}\r\nConnection: close\r\n\r\n", staged));
  EXPECT_TRUE(copy.starts_with("HTTP/1.1 403 ")) << copy;
  // Still there, so neither DELETE, PUT nor COPY touched it.
  EXPECT_TRUE(fs::exists(t.root + "/" + staged));

  c->Close();
  // The server notices the close on its own time; looking at the disk before the failure is logged
  // would race with the cleanup.
  WaitUploadFailed();
  ExpectUntouched("visitor gone");
}

TEST_F(Upload, BodyIdleTimeout) {
  http::ServerOptions o;
  // Exchange sends its 5000 bytes and then waits with the connection open, so only this timeout
  // can end the upload.
  o.body_idle_timeout = 1s;
  Serve(o);
  std::string r = Exchange(std::string(kHead) + std::string(5000, 'n'));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 408 ")) << r;
  WaitUploadFailed();
  ExpectUntouched("408");
}

TEST_F(Upload, OversizeTrailer) {
  Serve();
  // The data is whole here: one chunk of 5 bytes, then the closing chunk of size 0. Only the
  // 70000-byte trailer fails, so the file must not be replaced as soon as the last chunk is in.
  std::string r = Exchange(
      "PUT /doc.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nnew!!\r\n0\r\nX-Long: " + std::string(70000, 't') + "\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r;
  WaitUploadFailed();
  ExpectUntouched("400");
}

// A whole body replaces the file in place: its mode and the links to it are kept.
TEST_F(Upload, CompleteBodyReplacesTheFile) {
  ASSERT_EQ(::symlink("doc.txt", (t.root + "/link.txt").c_str()), 0);
  Serve();
  // The second case runs on the result of the first and writes through the link, yet doc.txt is
  // what must change.
  struct {
    const char* target;
    const char* body;
  } cases[] = {{"/doc.txt", "first"}, {"/link.txt", "second, through the link"}};
  for (const auto& c : cases) {
    std::string r = Exchange(fmt::format("PUT {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                         c.target, std::strlen(c.body), c.body));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 201 ")) << r;
    EXPECT_EQ(testing::TempTree::Read(t.root + "/doc.txt"), c.body) << c.target;
    EXPECT_EQ(fs::status(t.root + "/doc.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.target;
  }
  // Had the upload been renamed over the name in the request, the link would now be a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(t.root + "/link.txt"));
  EXPECT_EQ(namesIn(t.root), (std::vector<std::string>{"doc.txt", "link.txt"}));
}

}  // namespace
}  // namespace kivo::webdav

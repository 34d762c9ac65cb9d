/*
 * Drives the WebDAV, file, single-page-app and proxy handlers in process and checks statuses,
 * bodies, announced addresses, log lines and analytics flags. Most tests build a handler, pass it
 * a made-up request through serve() and read the answer from a Recorder; the capture tests mostly
 * call the response hook directly on a hand-built response. Directories and sockets are real, so
 * symlinks, refused connections and path joining go through the operating system. The log output
 * and the analytics events are shared by the whole process, so the tests that touch them restore
 * the old output or compare only what was added.
 */
#include "pkg/client/handler/handler.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"
#include "lib/log/log.hpp"
#include "pkg/analytics/analytics.hpp"

namespace kivo::handler {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// Owns a fresh directory and deletes the whole tree when it goes out of scope. A handler built
// over `path` must not be used after that, so tests declare the directory first.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/handler_test_XXXXXX";
    // mkdtemp fills in the X's of the array itself and returns a pointer to it, so the name is
    // copied into the string before the array goes away.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void Write(const std::string& rel, const std::string& data) const {
    auto p = std::filesystem::path(path) / rel;
    // Lets a test write "assets/app.js" without creating "assets" first.
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the data is on disk before a
    // handler reads it.
    std::ofstream(p) << data;
  }
  std::string path;
};

// Collects log records for the duration of a test.
struct LogCapture : log::Writer {
  Status Write(std::string_view record) override {
    lines.emplace_back(record);
    return Ok();
  }
  std::vector<std::string> lines;
};

// Swaps the process-wide log output for a LogCapture and puts the old one back on destruction,
// even when an ASSERT leaves the test early. `prev` is set in the initializer list, so it is read
// before SetOutput replaces it.
struct CaptureLogs {
  CaptureLogs() : writer(std::make_shared<LogCapture>()), prev(log::GetOutput()) { log::SetOutput(writer); }
  ~CaptureLogs() { log::SetOutput(prev); }
  std::shared_ptr<LogCapture> writer;
  std::shared_ptr<log::Writer> prev;
};

// Finds a loopback port that refuses connections. The zeroed address asks for port 0, the kernel
// picks a free one at bind, and getsockname reads back which. Another process could take the port
// after the close, so callers use it at once.
int refusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

// Runs the handler synchronously, with no listener or client connection. The fixed host lets a
// test check which Host an upstream receives.
Recorder serve(const http::Handler& h, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = MakeRequest(method, target);
  req.host = "example.test";
  for (auto& [k, v] : headers) req.header.Set(k, v);
  Recorder w;
  h(w, req);
  return w;
}

// Directories `a` and `b` hold different files and only `b` has an index.html. In the second case
// both a file server and an app directory are given: the 404 for an unknown route shows that the
// app's index fallback is not in play.
TEST(Root, FirstMatchWins) {
  TempDir a, b;
  a.Write("f.txt", "A");
  b.Write("f.txt", "B");
  b.Write("index.html", "<html>spa</html>");
  http::URL none;
  struct {
    std::string webdav, fs, spa;
    std::string address;
    int route_status;  // of GET /no/such/route
  } cases[] = {
      {a.path, b.path, "", "webdav://" + a.path, 404},
      {"", a.path, b.path, "fs://" + a.path, 404},
      {"", "", b.path, "fs://" + b.path, 200},
  };
  for (const auto& c : cases) {
    // The target differs from every address in the table, so falling through to the proxy would
    // show up as a wrong address.
    auto s = Root(c.webdav, c.fs, c.spa, none, nullptr, false, "", "", "http://localhost:1");
    EXPECT_EQ(s.address, c.address);
    EXPECT_EQ(serve(s.handler, "GET", "/no/such/route").status, c.route_status) << c.address;
  }
  auto proxy = Root("", "", "", none, nullptr, false, "", "", "http://localhost:3000");
  EXPECT_EQ(proxy.address, "http://localhost:3000");
  EXPECT_TRUE(proxy.handler);
  EXPECT_FALSE(NewFileServer("", "").handler);
}

// Four handlers are built but three flags are expected: the proxy records none, and a file server
// given both directories records only "file-server".
TEST(Root, ConstructionRecordsItsFlag) {
  analytics::SetupAnalytics("http://127.0.0.1:9");
  TempDir d;
  auto flags = [] {
    std::vector<std::string> out;
    for (const auto& e : analytics::Payload().Events) out.push_back(e.Type + " " + e.Key + "=" + e.Value.dump());
    return out;
  };
  // Events pile up across the process and other tests build handlers too, so only the tail past
  // this count is compared.
  auto before = flags().size();
  (void)NewWebdav(d.path);
  (void)NewFileServer(d.path, d.path);
  (void)NewFileServer("", d.path);
  (void)NewReverseProxy(http::URL{}, nullptr, false, "", "");
  auto all = flags();
  std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(added, (std::vector<std::string>{"flag webdav=true", "flag file-server=true", "flag file-server-spa=true"}));
}

// The directories need not exist. The path is also normalized: "some/./dir/" loses its dot segment
// and its trailing slash.
TEST(Root, RelativeDirectoriesAreAnnouncedAbsolute) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(NewWebdav("some/./dir/").address, "webdav://" + cwd + "/some/dir");
  EXPECT_EQ(NewFileServer("x", "").address, "fs://" + cwd + "/x");
}

// Covers the choice between a real file, a directory and the index page. A directory without its
// slash redirects, while a path that climbs out or follows a link outside gets the index page with
// status 200, just as an unknown route does.
TEST(SinglePageApp, RoutesAssetsDirectoriesAndClimbing) {
  TempDir outside;
  outside.Write("secret.txt", "secret");
  TempDir d;
  d.Write("index.html", "<html>app</html>");
  d.Write("assets/app.js", "js()");
  ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), (d.path + "/leak.txt").c_str()), 0);
  auto h = NewFileServer("", d.path).handler;
  struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/dashboard/settings", 200, "<html>app</html>"},
      {"/assets/app.js", 200, "js()"},
      {"/assets/", 200, nullptr},  // the file server's listing
      {"/assets", 301, nullptr},
      {"/../../../../etc/passwd", 200, "<html>app</html>"},
      {"/leak.txt", 200, "<html>app</html>"},
  };
  for (const auto& c : cases) {
    auto w = serve(h, "GET", c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    // A null body marks the cases where only the status is fixed; the listing's content is checked
    // after the loop.
    if (c.body) {
      EXPECT_EQ(w.body, c.body) << c.target;
    }
  }
  EXPECT_NE(serve(h, "GET", "/assets/").body.find("app.js"), std::string::npos);
}

// Uses the same kind of outside link as the single-page-app test, but here the answer is 404, as
// this server has no index page to fall back on.
TEST(FileServer, ClimbingAndLinksStayInside) {
  TempDir outside;
  outside.Write("secret.txt", "secret");
  TempDir d;
  d.Write("pub.txt", "pub");
  ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), (d.path + "/leak.txt").c_str()), 0);
  auto h = NewFileServer(d.path, "").handler;
  EXPECT_EQ(serve(h, "GET", "/pub.txt").body, "pub");
  for (const char* t : {"/leak.txt", "/../secret.txt"}) {
    auto w = serve(h, "GET", t);
    EXPECT_EQ(w.status, 404) << t;
    EXPECT_EQ(w.body.find("secret"), std::string::npos) << t;
  }
}

// A client's PROPFIND on a missing path must leave no log line, while a PUT whose parent directory
// is missing answers 409 and logs exactly one error. The order matters: the empty check has to
// come before the PUT.
TEST(Webdav, ErrorsAreLoggedExceptForPropfind) {
  TempDir d;
  CaptureLogs logs;
  auto h = NewWebdav(d.path).handler;
  EXPECT_EQ(serve(h, "PROPFIND", "/missing", {{"Depth", "0"}}).status, 404);
  EXPECT_TRUE(logs.writer->lines.empty());
  EXPECT_EQ(serve(h, "PUT", "/no/parent.txt").status, 409);
  ASSERT_EQ(logs.writer->lines.size(), 1u);
  EXPECT_NE(logs.writer->lines[0].find("PUT /no/parent.txt error: open /no/parent.txt"), std::string::npos)
      << logs.writer->lines[0];
  EXPECT_NE(logs.writer->lines[0].find("level=error"), std::string::npos) << logs.writer->lines[0];
}

// Sets the length both in the header and in content_length, because the hook has to keep the two
// in step when it grows the body.
http::Response htmlResponse(std::string content_type, std::string body) {
  http::Response r;
  r.status = 200;
  r.header.Set("Content-Type", content_type);
  r.header.Set("Content-Length", std::to_string(body.size()));
  r.content_length = static_cast<int64_t>(body.size());
  r.body = http::StringBody(std::move(body));
  return r;
}

// Builds the exact text the hook inserts; the doubled braces are format escapes and come out
// single. The key comes before the address, and neither is escaped here, so this suits only plain
// values.
std::string scripts(std::string_view key, std::string_view url) {
  return fmt::format(
      "<script>\n    window.reportOptions = {{\n        captureKey: \"{}\"\n    }};\n</script>\n"
      "<script src=\"{}\" async></script>\n",
      key, url);
}

// The second case holds two head end tags: the scripts go before the first, which is matched
// whatever its letter case and kept as written. Bodies without such a tag, or of another type,
// come back byte for byte.
TEST(Capture, ScriptsGoBeforeTheHeadEndTag) {
  ReverseProxyConfig cfg;
  cfg.CaptureKey = "k1";
  cfg.CaptureScriptURL = "https://reports.test/index.js";
  struct {
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"text/html; charset=utf-8", "<html><head></head></html>",
       "<html><head>" + scripts("k1", "https://reports.test/index.js") + "</head></html>"},
      {"text/html", "<HTML><HEAD><title>x</title></HEAD><body></head></body>",
       "<HTML><HEAD><title>x</title>" + scripts("k1", "https://reports.test/index.js") + "</HEAD><body></head></body>"},
      {"text/html", "<p>no head</p>", "<p>no head</p>"},
      {"application/json", "{\"a\":\"</head>\"}", "{\"a\":\"</head>\"}"},
      {"TEXT/HTML", "<head></head>", "<head></head>"},  // the type match is case-sensitive
  };
  for (const auto& c : cases) {
    auto resp = htmlResponse(c.type, c.body);
    ASSERT_TRUE(cfg.modifyResponseForCapture(resp));
    auto got = http::ReadAll(*resp.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.body;
    EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(c.want.size())) << c.body;
    if (c.type.find("text/html") != std::string::npos) {
      EXPECT_EQ(resp.content_length, static_cast<int64_t>(c.want.size()));
    }
  }
}

TEST(Capture, KeyAndAddressAreEscaped) {
  ReverseProxyConfig cfg;
  cfg.CaptureKey = "a\"</script><script>alert(1)//";
  cfg.CaptureScriptURL = "https://x.test/\" onload=\"alert(1)";
  auto resp = htmlResponse("text/html", "<head></head>");
  ASSERT_TRUE(cfg.modifyResponseForCapture(resp));
  std::string body = *http::ReadAll(*resp.body);
  EXPECT_NE(body.find("captureKey: \"a\\\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)//\""), std::string::npos)
      << body;
  EXPECT_NE(body.find("src=\"https://x.test/&#34; onload=&#34;alert(1)\""), std::string::npos) << body;
  EXPECT_EQ(body.find("</script><script>alert"), std::string::npos);
}

// The empty body has no head end tag to insert at. Recomputing the length from it would replace
// 1234 with 0 and misstate the size of the resource.
TEST(Capture, BodilessAnswersKeepTheirLength) {
  ReverseProxyConfig cfg;
  cfg.CaptureKey = "k";
  cfg.CaptureScriptURL = "u";
  for (int status : {200, 304}) {
    auto resp = htmlResponse("text/html", "");
    resp.status = status;
    resp.header.Set("Content-Length", "1234");  // as a HEAD or 304 answer carries it
    ASSERT_TRUE(cfg.modifyResponseForCapture(resp));
    EXPECT_EQ(resp.header.Get("Content-Length"), "1234") << status;
  }
}

TEST(Capture, LargeBodiesStreamUnchanged) {
  ReverseProxyConfig cfg;
  cfg.CaptureKey = "k";
  cfg.CaptureScriptURL = "u";
  // The 13 bytes of tags plus the filler make the body 23 bytes longer than kCaptureLimit. The tag
  // sits at the very start, so only the size can keep the scripts out.
  std::string big = "<head></head>" + std::string(kCaptureLimit + 10, 'x');
  auto resp = htmlResponse("text/html", big);
  ASSERT_TRUE(cfg.modifyResponseForCapture(resp));
  EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(big.size()));
  auto got = http::ReadAll(*resp.body);
  ASSERT_TRUE(got);
  // Compared as a bool so that a failure does not print both 25 MB strings.
  EXPECT_TRUE(*got == big);
}

TEST(ReverseProxy, RefusingUpstreamGetsThePage) {
  int port = refusingPort();
  auto tmpl = kivoproxy::loadTemplate("502.html");
  auto url = http::ParseURL(fmt::format("http://127.0.0.1:{}", port));
  ASSERT_TRUE(url);
  auto h = NewReverseProxy(*url, tmpl, false, "", "");
  auto w = serve(h, "GET", "/x", {{"X-Request-ID", "<img src=x onerror=alert(1)>"}});
  EXPECT_EQ(w.status, 502);
  EXPECT_TRUE(w.body.starts_with("<html>"));
  EXPECT_NE(w.body.find(fmt::format("<b>localhost:{}</b>", port)), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("#&lt;img src=x onerror=alert(1)&gt;</p>"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("<img"), std::string::npos);
}

// The page's target drops the scheme and base path of a TCP address but keeps a socket URL whole,
// with 80 as its port. The path is the visitor's own, so "/base" does not appear in it.
TEST(ReverseProxy, PageTargets) {
  auto tmpl = kivo::kivoproxy::Template::Parse("t", "{{ .Target }}|{{ .Port }}|{{ .Method }}|{{ .Path }}");
  ASSERT_TRUE(tmpl);
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://127.0.0.1:1", "localhost:1|1|POST|/p"},
      {"http://127.0.0.1:1/base", "localhost:1|1|POST|/p"},
      {"unix:///nonexistent/app.sock", "unix:///nonexistent/app.sock|80|POST|/p"},
  };
  for (const auto& c : cases) {
    auto url = http::ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    auto w = serve(NewReverseProxy(*url, *tmpl, true, "", ""), "POST", "/p");
    EXPECT_EQ(w.status, 502) << c.url;
    EXPECT_EQ(w.body, c.want) << c.url;
  }
}

// An upstream on a real socket: capture runs only with both key and address set, and the
// request reaches the upstream with the target's path prefix.
TEST(ReverseProxy, CaptureThroughTheProxy) {
  http::Server up([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<html><head></head>" + r.url.path + "?" + r.url.raw_query + "</html>");
  });
  // Port 0 lets the kernel choose, so Addr() is read only after Listen has bound.
  ASSERT_TRUE(up.Listen("127.0.0.1:0"));
  up.Start();
  auto url = http::ParseURL("http://" + up.Addr() + "/base?t=1");
  ASSERT_TRUE(url);
  auto with = serve(NewReverseProxy(*url, nullptr, false, "https://s.test/x.js", "key"), "GET", "/p?q=2");
  EXPECT_EQ(with.status, 200);
  // The target's query goes before the request's: "/base?t=1" with "/p?q=2" arrives as
  // "/base/p?t=1&q=2".
  EXPECT_EQ(with.body, "<html><head>" + scripts("key", "https://s.test/x.js") + "</head>/base/p?t=1&q=2</html>");
  auto without = serve(NewReverseProxy(*url, nullptr, false, "https://s.test/x.js", ""), "GET", "/p");
  EXPECT_EQ(without.body, "<html><head></head>/base/p?t=1</html>");
  up.Close();
}

// The socket path only says where to connect: the upstream sees the request's own path.
TEST(ReverseProxy, UnixSocketUpstream) {
  TempDir d;
  std::string sock = d.path + "/app.sock";
  http::Server up([](http::ResponseWriter& w, http::Request& r) { (void)w.Write(r.host + " " + r.url.RequestURI()); });
  ASSERT_TRUE(up.Listen("unix:" + sock));
  up.Start();
  // `sock` is absolute, so the URL has three slashes and an empty host, whereas Listen takes the
  // path after a plain "unix:".
  auto url = http::ParseURL("unix://" + sock);
  ASSERT_TRUE(url);
  auto w = serve(NewReverseProxy(*url, nullptr, false, "", ""), "GET", "/p/q?x=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "example.test /p/q?x=1");
  up.Close();
}

}  // namespace
}  // namespace kivo::handler

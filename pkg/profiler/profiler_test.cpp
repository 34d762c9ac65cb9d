/*
 * Tests the profiler pages through a real HTTP server on the loopback interface, and the
 * redaction, settings and library loading by direct calls. The page tests share a fixture that
 * starts a server for each test on a port the kernel picks, and fetch sends the requests. The
 * Start tests go through environment variables instead, and the server started there stays up
 * until the process exits. CPU profile tests load the profiler library into this process, so their
 * order matters.
 */
#include "pkg/profiler/profiler.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"

namespace kivo::profiler {
namespace {

using namespace std::chrono_literals;

// A status of 0 means no response was received.
struct Got {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A failed request is recorded as a test failure and gives a default Got, so the caller's checks
// can still run without touching a missing response.
Got fetch(const std::string& url, std::string_view method = "GET", std::string body = "") {
  http::Client client(http::ClientOptions{nullptr, 30s, 0});
  auto req = http::NewRequest(method, url, body.empty() ? nullptr : http::StringBody(body));
  EXPECT_TRUE(req);
  if (!req) return {};
  auto resp = client.Do(**req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().text());
  if (!resp) return {};
  auto data = http::ReadAll(*(*resp)->body);
  return {(*resp)->status, std::string((*resp)->header.Get("Content-Type")), data ? *data : ""};
}

// /proc/self/maps gives the path of each mapped file, so a loaded shared library can be found by
// part of its name.
bool mapped(const std::string& name) {
  std::ifstream in("/proc/self/maps");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(name) != std::string::npos;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_ = NewServeMux();
    server_ = std::make_unique<http::Server>(mux_->AsHandler());
    // Port 0 lets the kernel choose a free port; Addr then supplies the real one for base_.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start();
    base_ = "http://" + server_->Addr();
  }
  std::unique_ptr<http::Router> mux_;
  // Declared after the router, so it is destroyed first, while the router its handler came from
  // still exists.
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(Pages, IndexListsTheProfiles) {
  Got g = fetch(base_ + "/debug/pprof/");
  EXPECT_EQ(g.status, 200);
  EXPECT_NE(g.content_type.find("text/html"), std::string::npos);
  for (const char* name : {"cmdline", "profile", "symbol", "trace"}) {
    EXPECT_NE(g.body.find(name), std::string::npos) << name;
  }
}

TEST_F(Pages, NamedProfilesThatCannotBeServedSaySo) {
  // The heap name is answered by the index handler's list, while trace has a handler of its own;
  // both must give the same kind of answer.
  Got heap = fetch(base_ + "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 501);
  EXPECT_NE(heap.body.find("not supported"), std::string::npos);
  Got trace = fetch(base_ + "/debug/pprof/trace?seconds=1");
  EXPECT_EQ(trace.status, 501);
  EXPECT_NE(trace.body.find("not supported"), std::string::npos);
  EXPECT_EQ(fetch(base_ + "/debug/pprof/nosuch").status, 404);
}

TEST_F(Pages, CmdlineIsThisProcess) {
  Got g = fetch(base_ + "/debug/pprof/cmdline");
  EXPECT_EQ(g.status, 200);
  // The first argument is this test binary.
  EXPECT_NE(g.body.substr(0, g.body.find('\0')).find("profiler_test"), std::string::npos) << g.body;
}

TEST(RedactedCommandLine, SecretValuesAreReplaced) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The last two rows are the edge cases: a secret flag with no value after it adds nothing, and
  // "--" does not stop redaction.
  const Case cases[] = {
      {{"kivo", "http", "8080", "--token", "s3cret"}, {"kivo", "http", "8080", "--token", "[REDACTED]"}},
      {{"kivo", "http", "--token=s3cret", "--pprof"}, {"kivo", "http", "--token=[REDACTED]", "--pprof"}},
      {{"kivo", "http", "--basic-auth", "u:p", "--key-auth=k1"}, {"kivo", "http", "--basic-auth", "[REDACTED]", "--key-auth=[REDACTED]"}},
      {{"kivo", "-api-key=abc", "--password", "pw", "--secret=x"}, {"kivo", "-api-key=[REDACTED]", "--password", "[REDACTED]", "--secret=[REDACTED]"}},
      {{"kivo", "--verify-webhook-secret", "whsec", "--domain", "a.example"}, {"kivo", "--verify-webhook-secret", "[REDACTED]", "--domain", "a.example"}},
      {{"kivo", "--log-level", "debug", "--token"}, {"kivo", "--log-level", "debug", "--token"}},
      {{"kivo", "--", "--token", "x"}, {"kivo", "--", "--token", "[REDACTED]"}},
  };
  for (const auto& c : cases) {
    std::string want;
    // Built with a count and a character, because the literal "\0" would convert to an empty
    // string and the separators would vanish.
    for (size_t i = 0; i < c.want.size(); ++i) want += (i ? std::string(1, '\0') : "") + c.want[i];
    EXPECT_EQ(redactedCommandLine(c.args), want) << c.args.back();
  }
}

TEST_F(Pages, SymbolProtocol) {
  Got info = fetch(base_ + "/debug/pprof/symbol");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "num_symbols: 1\n");
  // An exported function of a shared library this process has loaded, and an address that is
  // nothing; only the first is answered.
  auto addr = reinterpret_cast<uintptr_t>(&::getpid);
  Got g = fetch(base_ + "/debug/pprof/symbol", "POST", fmt::format("{:#x}+0x1", addr));
  EXPECT_EQ(g.status, 200);
  EXPECT_NE(g.body.find(fmt::format("{:#x} ", addr)), std::string::npos) << g.body;
  EXPECT_NE(g.body.find("getpid"), std::string::npos) << g.body;
  // The trailing space keeps this from matching the start of a longer address such as 0x1f.
  EXPECT_EQ(g.body.find("0x1 "), std::string::npos) << g.body;
}

TEST_F(Pages, CpuProfileOfABusyProcess) {
  // The profiler samples by CPU time used, and the request threads mostly sleep, so a spinning
  // thread supplies the samples. The volatile variable keeps the loop's arithmetic from being
  // optimized away.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop.load()) x = x * 31 + 7;
  });
  // Holds only while no earlier test in this process has taken a profile, since the library stays
  // loaded. The other test that takes one, OneCpuProfileAtATime, is defined later.
  EXPECT_FALSE(mapped("/libprofiler")) << "loaded before a profile was asked for";
  Got g = fetch(base_ + "/debug/pprof/profile?seconds=1");
  stop = true;
  busy.join();
  EXPECT_TRUE(mapped("/libprofiler"));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.content_type, "application/octet-stream");
  // The legacy CPU profile starts with a header of machine words: 0, 3, 0, the sampling period,
  // 0.
  ASSERT_GE(g.body.size(), 5 * sizeof(uintptr_t));
  // The size check above makes these reads stay inside the body.
  const auto* words = reinterpret_cast<const uintptr_t*>(g.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

// Covers both ways opening can fail: a library that cannot be found, and one that loads but lacks
// the two functions. The zlib library serves as the second.
TEST(CpuProfilerLibrary, MissingLibraryOrEntryPointIsAnError) {
  struct Case {
    const char* soname;
    const char* says;
  } cases[] = {
      {"libkivo-no-such-profiler.so.0", "libkivo-no-such-profiler.so.0: cannot open shared object file"},
      {"libz.so.1", "libz.so.1 has no ProfilerStart/ProfilerStop"},
  };
  for (const auto& c : cases) {
    auto p = detail::OpenCpuProfiler(c.soname);
    ASSERT_FALSE(p) << c.soname;
    EXPECT_NE(p.error().message().find(c.says), std::string::npos) << p.error().message();
  }
}

TEST_F(Pages, ProfileLongerThanTheWriteLimitIsRefused) {
  // 60 is the smallest value refused, as the duration must stay below the 60-second limit. The
  // refusal comes before any sampling, so the test does not wait.
  Got g = fetch(base_ + "/debug/pprof/profile?seconds=60");
  EXPECT_EQ(g.status, 400);
  EXPECT_NE(g.body.find("WriteTimeout"), std::string::npos);
}

TEST_F(Pages, OneCpuProfileAtATime) {
  std::thread first([&] { fetch(base_ + "/debug/pprof/profile?seconds=2"); });
  // Gives the first request time to take the lock. The second then arrives with about 1.5 of the
  // first one's 2 seconds left and must be refused, not queued.
  std::this_thread::sleep_for(500ms);
  Got second = fetch(base_ + "/debug/pprof/profile?seconds=1");
  first.join();
  EXPECT_EQ(second.status, 500);
  EXPECT_NE(second.body.find("already in use"), std::string::npos);
}

TEST(Settings, PortAndAddress) {
  ::unsetenv("PROFILER_PORT");
  ::unsetenv("PROFILER_ADDR");
  EXPECT_EQ(getProfilerPort(), "6060");
  EXPECT_EQ(getProfilerAddr(), "127.0.0.1:6060");
  ::setenv("PROFILER_PORT", "", 1);
  ::setenv("PROFILER_ADDR", "", 1);
  EXPECT_EQ(getProfilerAddr(), "127.0.0.1:6060");
  ::setenv("PROFILER_PORT", "7070", 1);
  ::setenv("PROFILER_ADDR", "0.0.0.0", 1);
  EXPECT_EQ(getProfilerAddr(), "0.0.0.0:7070");
  ::unsetenv("PROFILER_PORT");
  ::unsetenv("PROFILER_ADDR");
}

// A free loopback port (bound, then released).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back in network byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST(Start, ServesOnTheConfiguredPortAndLogsEachRequest) {
  int port = freePort();
  ::setenv("PROFILER_PORT", std::to_string(port).c_str(), 1);
  ::unsetenv("PROFILER_ADDR");
  // Collects log output in memory. Records come from the server's threads while the test thread
  // reads the text, hence the mutex.
  struct Capture : log::Writer {
    std::mutex mu;
    std::string text;
    Status Write(std::string_view r) override {
      std::lock_guard lock(mu);
      text += r;
      return Ok();
    }
  };
  auto cap = std::make_shared<Capture>();
  log::SetOutput(cap);
  log::SetLevel(log::Level::Debug);
  // Must start nothing: a server started here would compete with the next call for the same port,
  // and the loser would end the process.
  CheckAndStart(false);
  CheckAndStart(true);
  Got g;
  // Start returns before the server listens, so early requests may be refused. Up to 100 tries
  // with 20 ms pauses allow at least 2 seconds; fetch is not used because it would count each
  // refusal as a failure.
  for (int i = 0; i < 100 && g.status == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    http::Client client(http::ClientOptions{nullptr, 5s, 0});
    auto resp = client.Get(fmt::format("http://127.0.0.1:{}/debug/pprof/cmdline?x=1", port));
    if (resp) g.status = (*resp)->status;
  }
  EXPECT_EQ(g.status, 200);
  log::ResetForTesting();
  // The detached server is still running, so the text is read under the lock.
  std::lock_guard lock(cap->mu);
  EXPECT_NE(cap->text.find(fmt::format("Starting pprof webserver on port: {}", port)), std::string::npos) << cap->text;
  EXPECT_NE(cap->text.find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(cap->text.find("GET /debug/pprof/cmdline?x=1"), std::string::npos) << cap->text;
  ::unsetenv("PROFILER_PORT");
}

TEST(StartDeathTest, PortInUseIsFatal) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // matters because other tests leave threads running. The child repeats the steps up to
  // EXPECT_EXIT, so it occupies a port of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A listening socket holds the port, so the server's own Listen on it must fail.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::setenv("PROFILER_PORT", std::to_string(ntohs(sa.sin_port)).c_str(), 1);
  // Start returns at once, so the sleep keeps the child alive until the server thread ends it with
  // code 1. If that never happens, the block finishes after 10 seconds and the test fails.
  EXPECT_EXIT(
      {
        Start();
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(1), "Can not start pprof webserver, err: ");
  ::unsetenv("PROFILER_PORT");
  ::close(fd);
}

}  // namespace
}  // namespace kivo::profiler

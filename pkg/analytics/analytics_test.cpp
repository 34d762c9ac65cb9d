#include "pkg/analytics/analytics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "pkg/build/build.hpp"

namespace kivo::analytics {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::map<std::string, std::string> env;
  std::string want;
};

TEST(DetectCodingAgent, FirstMatchWins) {
  const Case cases[] = {
      {{}, ""},
      {{{"AI_AGENT", "my-agent_1.0"}}, "my-agent_1.0"},
      {{{"AI_AGENT", "my-agent"}, {"CLAUDECODE", "1"}}, "my-agent"},
      {{{"AI_AGENT", "has blank"}, {"CLAUDECODE", "1"}}, "claude-code"},
      {{{"AI_AGENT", std::string(65, 'a')}, {"OPENCODE", "1"}}, "opencode"},
      {{{"AI_AGENT", std::string(64, 'a')}}, std::string(64, 'a')},
      {{{"AI_AGENT", ""}, {"GEMINI_CLI", "1"}}, "gemini"},
      {{{"CLAUDECODE", "true"}}, ""},
      {{{"CLAUDECODE", "true"}, {"CODEX_THREAD_ID", "x"}}, "codex"},
      {{{"CODEX_THREAD_ID", "thread-9"}, {"CURSOR_AGENT", "1"}}, "codex"},
      {{{"CURSOR_AGENT", "1"}, {"GEMINI_CLI", "1"}}, "cursor"},
      {{{"ROO_CLI_RUNTIME", "1"}}, "roo-code"},
      {{{"ROO_CLI_RUNTIME", "yes"}}, ""},
      {{{"TERM_PROGRAM", "Cursor"}}, "cursor-terminal"},
      {{{"TERM_PROGRAM", "WindSurf"}}, "windsurf-terminal"},
      {{{"TERM_PROGRAM", "ZED"}}, "zed-terminal"},
      {{{"TERM_PROGRAM", "zed"}, {"OPENCODE", "1"}}, "opencode"},
      {{{"TERM_PROGRAM", "vscode"}}, ""},
  };
  for (const auto& c : cases) {
    auto got = detectCodingAgent([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << "case want=" << c.want;
  }
}

// A loopback endpoint that records what it receives and may hold its answer back (`delay`, cut
// short when the endpoint goes away).
struct Endpoint {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool answered = false, closing = false;
  std::string method, target, body, user_agent, content_type;
  std::chrono::milliseconds delay{0};
  http::Server server{[this](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    {
      std::lock_guard lock(mu);
      method = r.method;
      target = r.request_uri;
      this->body = body ? *body : "";
      user_agent = std::string(r.header.Get("User-Agent"));
      content_type = std::string(r.header.Get("Content-Type"));
      ++count;
    }
    cv.notify_all();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, delay, [&] { return closing; });
      answered = true;
    }
    w.WriteHeader(204);
  }};

  Endpoint() {
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  ~Endpoint() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
  }
  std::string base() { return "http://" + server.Addr(); }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
};

TEST(Analytics, EndpointKeepsTheBaseAsGiven) {
  SetupAnalytics("http://example.test/");
  EXPECT_EQ(EndpointURL(), "http://example.test//v1/analytics");
  SetupAnalytics("http://example.test");
  EXPECT_EQ(EndpointURL(), "http://example.test/v1/analytics");
}

TEST(Analytics, SendPostsThePayload) {
  ::unsetenv("AI_AGENT");
  ::setenv("AI_AGENT", "test<agent>", 1);  // not a valid name: ignored
  ::setenv("CODEX_THREAD_ID", "t-1", 1);
  Endpoint ep;
  SetupAnalytics(ep.base());
  ::unsetenv("CODEX_THREAD_ID");
  ::unsetenv("AI_AGENT");
  AddFlag("install-method", "manual");
  AddFlag("pprof", true);
  AddFlag("port", 8080);
  SetCommand("kivo http");
  Send();
  ASSERT_EQ(ep.count, 1);
  EXPECT_EQ(ep.method, "POST");
  EXPECT_EQ(ep.target, "/v1/analytics");
  EXPECT_EQ(ep.user_agent, build::UserAgent());
  EXPECT_EQ(ep.content_type, "application/json");
  std::string want = std::string(R"({"os":"linux","arch":")") + std::string(BuildArch()) + R"(","version":")" +
                     std::string(build::Version()) +
                     R"(","command":"kivo http","coding_agent":"codex","events":[)"
                     R"({"type":"flag","key":"install-method","value":"manual"},)"
                     R"({"type":"flag","key":"pprof","value":true},)"
                     R"({"type":"flag","key":"port","value":8080}]})"
                     "\n";
  EXPECT_EQ(ep.body, want);
}

TEST(Analytics, EmptyPayloadHasNullEventsAndNoAgentKey) {
  for (const char* v : {"AI_AGENT", "CLAUDECODE", "CODEX_THREAD_ID", "CURSOR_AGENT", "GEMINI_CLI", "OPENCODE",
                        "ROO_CLI_RUNTIME", "TERM_PROGRAM"}) {
    ::unsetenv(v);
  }
  Endpoint ep;
  SetupAnalytics(ep.base());
  Send();
  ASSERT_EQ(ep.count, 1);
  EXPECT_EQ(ep.body.find("coding_agent"), std::string::npos) << ep.body;
  EXPECT_NE(ep.body.find(R"("command":"","events":null})"), std::string::npos) << ep.body;
}

TEST(Analytics, EscapesHtmlCharactersInTheBody) {
  Endpoint ep;
  SetupAnalytics(ep.base());
  AddFlag("header", "<a&b>");
  Send();
  ASSERT_EQ(ep.count, 1);
  EXPECT_NE(ep.body.find(R"("value":"\u003ca\u0026b\u003e")"), std::string::npos) << ep.body;
}

TEST(Analytics, SlowEndpointIsCutOff) {
  Endpoint ep;
  ep.delay = 120s;  // longer than any run of the test
  SetupAnalytics(ep.base());
  Send();
  std::lock_guard lock(ep.mu);
  EXPECT_EQ(ep.count, 1);
  EXPECT_FALSE(ep.answered) << "the send waited for the answer";
}

// Keeps every formatted log record.
struct Records : log::Writer {
  std::mutex mu;
  std::vector<std::string> lines;
  Status Write(std::string_view record) override {
    std::lock_guard lock(mu);
    lines.emplace_back(record);
    return Ok();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// A loopback listening socket; connections it is offered stay queued, never accepted.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit Listener(bool listening = true) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
  }
  ~Listener() { ::close(fd); }
  bool offered() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// A send that fails writes nothing to the log and comes back within the send's limit; a scheme
// other than http(s) is never spoken, not even to open a connection.
TEST(Analytics, FailedSendsAreSilentAndSpeakOnlyHttp) {
  auto records = std::make_shared<Records>();
  auto oldOut = log::GetOutput();
  auto oldLevel = log::GetLevel();
  log::SetOutput(records);
  log::SetLevel(log::Level::Trace);
  struct Restore {
    std::shared_ptr<log::Writer> out;
    log::Level level;
    ~Restore() {
      log::SetOutput(out);
      log::SetLevel(level);
    }
  } restore{oldOut, oldLevel};

  {  // The records are seen: a send that went through leaves its trace line.
    Endpoint ep;
    SetupAnalytics(ep.base());
    Send();
    ASSERT_EQ(ep.count, 1);
    auto seen = records->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Send event"), std::string::npos) << seen[0];
  }

  Listener refused(false);  // bound, not listening: the connection is refused
  Listener ftp;
  Listener mute;  // takes the connection into its queue and never answers
  struct Case {
    std::string base, what;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused.port), "refused"},
      {"ftp://127.0.0.1:" + std::to_string(ftp.port), "another scheme"},
      {"http://127.0.0.1:" + std::to_string(mute.port), "no answer"},
  };
  for (const auto& c : cases) {
    SetupAnalytics(c.base);
    auto start = std::chrono::steady_clock::now();
    Send();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.what;  // cut by the send's limit, not hung
    auto seen = records->take();
    EXPECT_TRUE(seen.empty()) << c.what << ": " << (seen.empty() ? "" : seen[0]);
  }
  EXPECT_FALSE(ftp.offered());
  EXPECT_TRUE(mute.offered());
}

TEST(Analytics, SendAsyncReturnsAtOnceAndFinishes) {
  Endpoint ep;
  ep.delay = 120s;  // the send ends by its own limit
  SetupAnalytics(ep.base());
  SetCommand("kivo version");
  SendAsync();
  // Returned with the send still to be made: it cannot have ended before its request came.
  EXPECT_FALSE(SendsFinished());
  ASSERT_TRUE(ep.waitFor(1));
  EXPECT_NE(ep.body.find(R"("command":"kivo version")"), std::string::npos);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!SendsFinished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(SendsFinished());
}

// The end of the process gives a started send time to write its request, then ends at once
// (status of its argument) while the answer is still outstanding; with no send, it returns.
TEST(AnalyticsDeathTest, ExitHandsTheRequestOffWithoutWaitingForTheAnswer) {
  // Forked without exec, so the child sends to this process's endpoints.
  GTEST_FLAG_SET(death_test_style, "fast");
  Endpoint slow;
  slow.delay = 120s;
  // The exit status tells which way it ended: 3 from ExitNowIfSending with the send in flight, 4
  // had it waited for the send to end (by the answer or by the send's own limit).
  EXPECT_EXIT(
      {
        SetupAnalytics(slow.base());
        SetCommand("kivo config check");
        SendAsync();
        ExitNowIfSending(3);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(3), "");
  ASSERT_TRUE(slow.waitFor(1));
  EXPECT_NE(slow.body.find(R"("command":"kivo config check")"), std::string::npos);

  // Without a send in flight the normal return path is taken.
  EXPECT_EXIT(
      {
        ExitNowIfSending(3);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace kivo::analytics

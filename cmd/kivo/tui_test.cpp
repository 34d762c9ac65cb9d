/*
 * Checks the launch decision, the settings text, the stop queue, the watch command and request
 * replay. The decision runs against a map in place of the real environment, so the machine's own
 * variables cannot change the outcome. Replay runs over real loopback connections: a recording
 * server keeps what arrived for later comparison, and a bare listening socket plays the peer that
 * never answers.
 */
#include "cmd/kivo/tui.hpp"

#include <signal.h>

#include <filesystem>
#include <map>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "lib/http/server.hpp"

namespace kivo::cmd {
namespace {

using namespace std::chrono_literals;

TEST(TuiAllowed, LaunchDecision) {
  using Env = std::map<std::string, std::string>;
  // The rows mostly vary one input from the plain terminal case, so a failure points at a single
  // rule. Rows with two variables pin down which one takes precedence.
  struct Case {
    std::string name;
    Env env;
    std::string service;
    bool terminal;
    std::string format;
    std::string dest;
    bool want;
  } cases[] = {
      {"plain terminal", {}, "", true, "text", "", true},
      {"piped stdout", {}, "", false, "text", "", false},
      {"system service", {}, "kivo-http", true, "text", "", false},
      {"dumb terminal", {{"TERM", "dumb"}}, "", true, "text", "", false},
      {"xterm", {{"TERM", "xterm-256color"}}, "", true, "text", "", true},
      {"CI", {{"CI", "true"}}, "", true, "text", "", false},
      {"CI empty counts as unset", {{"CI", ""}}, "", true, "text", "", true},
      {"non-interactive", {{"NONINTERACTIVE", "1"}}, "", true, "text", "", false},
      {"json log", {}, "", true, "json", "", false},
      {"format not exactly text", {}, "", true, "TEXT", "", false},
      {"log on stdout", {}, "", true, "text", "stdout", false},
      {"log on stderr", {}, "", true, "text", "stderr", false},
      {"log file keeps the UI", {}, "", true, "text", "/tmp/kivo.log", true},
      {"KIVO_TUI=0", {{"KIVO_TUI", "0"}}, "", true, "text", "", false},
      {"KIVO_TUI=1 beats a coding agent", {{"KIVO_TUI", "1"}, {"CLAUDECODE", "1"}}, "", true, "text", "", true},
      {"KIVO_TUI=1 does not beat CI", {{"KIVO_TUI", "1"}, {"CI", "1"}}, "", true, "text", "", false},
      {"KIVO_TUI=1 does not beat a pipe", {{"KIVO_TUI", "1"}}, "", false, "text", "", false},
      {"KIVO_TUI=yes counts as not given", {{"KIVO_TUI", "yes"}}, "", true, "text", "", true},
      {"KIVO_TUI=00 with an agent", {{"KIVO_TUI", "00"}, {"AI_AGENT", "x"}}, "", true, "text", "", false},
      {"CLAUDECODE", {{"CLAUDECODE", "1"}}, "", true, "text", "", false},
      {"CURSOR_AGENT", {{"CURSOR_AGENT", "1"}}, "", true, "text", "", false},
      {"CURSOR_AGENT empty", {{"CURSOR_AGENT", ""}}, "", true, "text", "", true},
  };
  for (const auto& c : cases) {
    // A missing key yields an empty string, matching the EnvLookup contract, so {"CI", ""} and no
    // CI at all look the same to tuiAllowed.
    EnvLookup env = [&c](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    // The row's name is streamed so that a failure in the loop can be traced to its case.
    EXPECT_EQ(tuiAllowed(env, c.service, c.terminal, c.format, c.dest), c.want) << c.name;
  }
}

TEST(SettingsLines, Parts) {
  auto one = addSetting({}, "Features", {"", "cors", ""});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (tui::Setting{"Features", "cors", false}));
  // With only empty parts the list comes back unchanged, without a line that has a label and no
  // value.
  EXPECT_EQ(addSetting(one, "Empty", {"", ""}), one);
  // The three builders yield "key auth (2)", "https redirect" and "webhook github", which are
  // joined into one value. The prefix brings its own trailing space, as textPart adds none.
  auto two = addSetting(one, "Auth", {countPart("key auth", 2), flagPart("https redirect", true), textPart("webhook ", "github")});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Value, "key auth (2) · https redirect · webhook github");

  struct CidrCase {
    std::vector<std::string> allow, deny, want;
  } cidr[] = {
      {{"10.0.0.0/8", "192.168.0.0/16"}, {}, {"cidr allow 10.0.0.0/8, 192.168.0.0/16"}},
      {{}, {"1.2.3.4/32"}, {"cidr deny 1.2.3.4/32"}},
      {{"a"}, {"b", "c"}, {"cidr allow a", "cidr deny b, c"}},
      {{}, {}, {}},
  };
  // Allow comes before deny, and an empty list adds no part, so two empty lists give no parts
  // rather than two bare labels.
  for (const auto& c : cidr) EXPECT_EQ(cidrParts(c.allow, c.deny), c.want);

  EXPECT_EQ(countPart("policy rules", 0), "");
  EXPECT_EQ(countPart("key auth", 2), "key auth (2)");
  EXPECT_EQ(flagPart("cors", false), "");
  EXPECT_EQ(textPart("PROXY protocol v", ""), "");
  EXPECT_EQ(textPart("PROXY protocol v", "2"), "PROXY protocol v2");
}

TEST(StopQueue, HoldsOneValueAndOffersNeverWait) {
  StopQueue q;
  EXPECT_TRUE(q.Offer(SIGINT));
  EXPECT_FALSE(q.Offer(SIGTERM));  // dropped: one is waiting
  EXPECT_EQ(q.Wait(), SIGINT);
  // Wait emptied the slot and the SIGTERM was dropped rather than queued, so this wait runs its
  // full 20 ms and returns nothing.
  EXPECT_EQ(q.WaitFor(20ms), std::nullopt);
  EXPECT_TRUE(q.Offer(SIGTERM));
  // One second is only an upper bound; the value is already there.
  EXPECT_EQ(q.WaitFor(1s), SIGTERM);
}

TEST(SshWatch, RunsThisProgram) {
  auto p = sshWatchCommand("s-1");
  ASSERT_EQ(p->argv().size(), 4u);
  // The link is readable here, so the path comes from it and not from the stored program name.
  EXPECT_EQ(p->argv()[0], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::vector<std::string>(p->argv().begin() + 1, p->argv().end()),
            (std::vector<std::string>{"ssh-session", "watch", "s-1"}));
}


// A server that records what it was sent; "/go" sends the client on to `next`.
struct Recording {
  // Guards seen, which the handler fills while serving and the test reads afterwards.
  std::mutex mu;
  std::vector<std::pair<std::string, http::Header>> seen;  // request target, headers
  // Read by the handler without the lock, so it must be set before the first request is sent.
  std::string next;
  // Declared last so that it is destroyed first, while the mutex and list its handler uses still
  // exist.
  http::Server server;
  Recording()
      : server([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lk(mu);
            seen.emplace_back(r.method + " " + r.request_uri, r.header);
          }
          if (r.url.path == "/go") {
            // The target path is not "/go", so the following request gets the plain answer and the
            // redirect chain ends after one hop.
            w.Header().Set("Location", next + "/landed");
            w.WriteHeader(302);
            return;
          }
          w.WriteHeader(500);  // the answer's status is not examined
          (void)w.Write(std::string(1 << 20, 'x'));  // nor its body read
        }) {
    // Port 0 lets the system choose a free one, so several servers can run side by side; url()
    // reports the chosen address.
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  std::string url() const { return "http://" + server.Addr(); }
};

httputil::Entry Captured(std::string method, std::string path, std::string uri) {
  httputil::Entry e;
  e.Request.Method = std::move(method);
  e.Request.Path = std::move(path);
  e.Request.RequestURI = std::move(uri);
  // Covers credentials, a header with two values and one with none, so a single entry serves both
  // the copying and the redirect checks.
  e.Request.Headers = httputil::HeaderMap{{"Authorization", {"Bearer t"}},
                                          {"Cookie", {"a=1"}},
                                          {"Proxy-Authorization", {"Basic eA=="}},
                                          {"X-Keep", {"k1", "k2"}},
                                          {"X-Empty", {}}};
  return e;
}

TEST(TuiReplay, GoesToThePublicAddressWithTheRequestURI) {
  Recording site;
  auto e = Captured("DELETE", "/items/7", "/items/7?force=1");
  ASSERT_TRUE(tuiReplay(site.url(), e));
  // With an empty RequestURI the replay falls back to Path.
  auto plain = Captured("PUT", "/only/path", "");
  ASSERT_TRUE(tuiReplay(site.url(), plain));
  std::lock_guard lk(site.mu);
  ASSERT_EQ(site.seen.size(), 2u);
  EXPECT_EQ(site.seen[0].first, "DELETE /items/7?force=1");
  EXPECT_EQ(site.seen[1].first, "PUT /only/path");
  const auto& h = site.seen[0].second;
  EXPECT_EQ(h.Get("Authorization"), "Bearer t");
  EXPECT_EQ(h.Values("X-Keep"), std::vector<std::string>{"k1"});  // first value only
  EXPECT_FALSE(h.Has("X-Empty"));
  // The shared entry is left as it was.
  EXPECT_EQ(e.Request.Headers->at("X-Keep"), (std::vector<std::string>{"k1", "k2"}));
}

TEST(TuiReplay, ARedirectToAnotherHostCarriesNoCredentials) {
  Recording other;
  Recording site;
  site.next = other.url();
  ASSERT_TRUE(tuiReplay(site.url(), Captured("GET", "/go", "/go")));
  std::lock_guard lk(other.mu);
  ASSERT_EQ(other.seen.size(), 1u);
  EXPECT_EQ(other.seen[0].first, "GET /landed");
  const auto& h = other.seen[0].second;
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) EXPECT_FALSE(h.Has(name)) << name;
  // An ordinary header survives the redirect, which shows that the credentials were removed
  // selectively and not because all headers were lost.
  EXPECT_EQ(h.Get("X-Keep"), "k1");
}

TEST(TuiReplay, FailsWithoutAnAddressAndGivesUpOnASilentPeer) {
  auto e = Captured("GET", "/", "/");
  auto none = tuiReplay("", e);
  // The empty address is refused before a request is built, so this part needs no server.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "tunnel is not connected");

  // Accepts connections (backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the address
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without an accept call, so the client
  // connects and then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto start = std::chrono::steady_clock::now();
  auto r = tuiReplay("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), e, 300ms);
  EXPECT_FALSE(r);
  // Far above the 300 ms limit to allow for a slow machine, yet below the default of 30 s, so
  // passing shows that the given limit was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ::close(fd);
}

}  // namespace
}  // namespace kivo::cmd

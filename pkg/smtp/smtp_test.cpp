/*
 * Checks the SMTP trigger at three levels: sessions and parsing helpers called directly, a server
 * on a loopback socket, and the commands that accepted messages start. Direct cases turn a Status
 * into reply text with replyOf and compare it with the expected line. Socket cases start a Running
 * server, connect a Client to its Addr, read the greeting and then compare replies in the order
 * the commands were sent. Recorder supplies a shell command that leaves its environment and input
 * on disk, and the tests poll for those files because the command runs apart from the reply.
 */
#include "pkg/smtp/smtp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/smtp/protocol.hpp"

namespace kivo::smtp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Flattens a Status into one string, so a table can hold success and failure in the same column. A
// failure that carries a Reply becomes "535 5.7.8 Authentication failed" or the like; one without
// it yields its own error text, which then shows in the mismatch.
std::string replyOf(const Status& st) {
  if (st) return "ok";
  const Reply* r = st.error().find<Reply>();
  return r ? fmt::format("{} {} {}", r->code, r->enhanced, r->text) : st.error().text();
}

TEST(Config, AuthRequiredOnlyWithUserName) {
  EXPECT_FALSE(Config{}.IsAuthRequired());
  EXPECT_FALSE(Config{.Password = "p"}.IsAuthRequired());
  EXPECT_TRUE(Config{.Username = "u"}.IsAuthRequired());
}

// The near misses differ from the right pair in one respect. "secre" and "secret1" would pass a
// comparison that stopped at the shorter string, and an empty configured password must match an
// empty one alone.
TEST(Session, Authentication) {
  struct Case {
    std::string name, cfg_user, cfg_pass, user, pass, want;
  } cases[] = {
      {"no user configured takes anything", "", "secret", "x", "y", "ok"},
      {"right pair", "bob", "secret", "bob", "secret", "ok"},
      {"wrong password", "bob", "secret", "bob", "secreu", "535 5.7.8 Authentication failed"},
      {"shorter password", "bob", "secret", "bob", "secre", "535 5.7.8 Authentication failed"},
      {"longer password", "bob", "secret", "bob", "secret1", "535 5.7.8 Authentication failed"},
      {"wrong user", "bob", "secret", "bop", "secret", "535 5.7.8 Authentication failed"},
      {"user case matters", "bob", "secret", "Bob", "secret", "535 5.7.8 Authentication failed"},
      {"empty password configured", "bob", "", "bob", "", "ok"},
      {"empty password configured, one sent", "bob", "", "bob", "x", "535 5.7.8 Authentication failed"},
  };
  for (const auto& c : cases) {
    Config cfg{.Password = c.cfg_pass, .Username = c.cfg_user};
    Session s(cfg);
    EXPECT_EQ(replyOf(s.AuthPlain(c.user, c.pass)), c.want) << c.name;
    EXPECT_EQ(s.Authenticated(), c.want == "ok") << c.name;
  }
}

TEST(Session, EnvelopeNeedsAuthAndResetKeepsIt) {
  Config cfg{.Username = "bob"};
  Session s(cfg);
  const std::string first = "502 5.7.0 Please authenticate first";
  EXPECT_EQ(replyOf(s.Mail("a@x.test")), first);
  EXPECT_EQ(replyOf(s.Rcpt("b@x.test")), first);
  EXPECT_EQ(replyOf(s.Data("Subject: x\r\n\r\n")), first);
  // Refused commands must leave no trace, or an address given before login would end up in the
  // envelope built after it.
  EXPECT_TRUE(s.From().empty());
  EXPECT_TRUE(s.To().empty());
  ASSERT_TRUE(s.AuthPlain("bob", ""));
  ASSERT_TRUE(s.Mail("a@x.test"));
  ASSERT_TRUE(s.Rcpt("b@x.test"));
  ASSERT_TRUE(s.Rcpt("c@x.test"));
  EXPECT_EQ(s.From(), "a@x.test");
  EXPECT_THAT(s.To(), ElementsAre("b@x.test", "c@x.test"));
  s.Reset();
  EXPECT_TRUE(s.From().empty());
  EXPECT_TRUE(s.To().empty());
  EXPECT_TRUE(s.Authenticated());
  EXPECT_TRUE(s.Mail("again@x.test"));
}

// Field names are upper-cased with "-" turned into "_", so Content-Type becomes
// KIVO_MAIL_HEADER_CONTENT_TYPE. Repeated fields share one entry, and a folded line is joined with
// a space. One malformed header line drops the whole header, even the good Subject before it, but
// keeps the envelope. The comparison is ordered: envelope first, then fields as they first appear.
TEST(MessageEnv, Table) {
  struct Case {
    std::string name, message;
    std::vector<std::string> want;
  } cases[] = {
      {"utf-8 subject decoded, names mapped",
       "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\nContent-Type: text/plain\r\nMessage-ID: <1@x>\r\n\r\nbody",
       {"KIVO_MAIL_FROM=f@x.test", "KIVO_MAIL_TO=a@x.test, b@x.test",
        "KIVO_MAIL_HEADER_SUBJECT=\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
        "KIVO_MAIL_HEADER_CONTENT_TYPE=text/plain", "KIVO_MAIL_HEADER_MESSAGE_ID=<1@x>"}},
      {"koi8-r left whole, q decoded",
       "Subject: =?KOI8-R?B?8NLJ18XU?=\r\nX-Q: =?utf-8?Q?a_b?=\r\n\r\n",
       {"KIVO_MAIL_FROM=f@x.test", "KIVO_MAIL_TO=a@x.test, b@x.test",
        "KIVO_MAIL_HEADER_SUBJECT==?KOI8-R?B?8NLJ18XU?=", "KIVO_MAIL_HEADER_X_Q=a b"}},
      {"repeated field joined in order, any case",
       "Received: from a\r\n by b\r\nreceived: from c\r\n\r\n",
       {"KIVO_MAIL_FROM=f@x.test", "KIVO_MAIL_TO=a@x.test, b@x.test",
        "KIVO_MAIL_HEADER_RECEIVED=from a by b, from c"}},
      {"unparsable header: envelope only",
       "Subject: fine\r\nnot a header line\r\n\r\n",
       {"KIVO_MAIL_FROM=f@x.test", "KIVO_MAIL_TO=a@x.test, b@x.test"}},
      {"shell text stays text",
       "Subject: $(touch M); `id`\r\n\r\n",
       {"KIVO_MAIL_FROM=f@x.test", "KIVO_MAIL_TO=a@x.test, b@x.test", "KIVO_MAIL_HEADER_SUBJECT=$(touch M); `id`"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageEnv("f@x.test", {"a@x.test", "b@x.test"}, c.message), c.want) << c.name;
  }
}

// Expected output is the body with dot stuffing undone: a line holding just a dot ends the
// message, and another line that starts with a dot loses it. ".\rx" becomes "\rx" because a CR
// without LF does not end the line.
TEST(DotReader, Table) {
  struct Case {
    std::string name;
    // Each chunk is one Feed call, so splitting CR, LF and dots over chunks forces the reader to
    // keep its place between calls.
    std::vector<std::string> chunks;
    std::string want;
    // Counts body bytes with their line ends, not the final dot line: "abc\r\n" is 5 bytes and
    // fits a limit of 5. With a limit of 3, "abc" is kept and the rest is discarded up to the
    // final dot.
    std::size_t limit = 1000;
    bool too_large = false;
    std::string rest;  // bytes after the final dot
  } cases[] = {
      {"plain", {"a\r\nb\r\n.\r\n"}, "a\r\nb\r\n"},
      {"unstuffed", {"..dot\r\n.\r\n"}, ".dot\r\n"},
      {"lf only", {"a\n.\n"}, "a\n"},
      {"dot inside a line stays", {"a.b\r\n .\r\n.\r\n"}, "a.b\r\n .\r\n"},
      {"split everywhere", {"a\r", "\n", ".", ".", "x\r\n", ".", "\r", "\n"}, "a\r\n.x\r\n"},
      {"dot cr without lf", {".\rx\r\n.\r\n"}, "\rx\r\n"},
      {"empty message", {".\r\n"}, ""},
      {"pipelined rest", {"a\r\n.\r\nQUIT\r\n"}, "a\r\n", 1000, false, "QUIT\r\n"},
      {"over the limit read to the dot", {"abcdef\r\nMAIL FROM:<x>\r\n.\r\nNOOP\r\n"}, "abc", 3, true, "NOOP\r\n"},
      {"exactly the limit", {"abc\r\n.\r\n"}, "abc\r\n", 5},
  };
  for (const auto& c : cases) {
    DotReader r;
    bool done = false;
    std::string rest;
    for (const auto& ch : c.chunks) {
      ASSERT_FALSE(done) << c.name;
      std::size_t pos = 0;
      done = r.Feed(ch, pos, c.limit);
      // Feed leaves pos just past the final dot line, so the tail is pipelined input that belongs
      // to the next command.
      if (done) rest = ch.substr(pos);
    }
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(r.TooLarge(), c.too_large) << c.name;
    EXPECT_EQ(r.Take(), c.want) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

// --- the server over real sockets ---

class Client {
 public:
  explicit Client(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each recv to 15 seconds, so a missing reply becomes "" and a failed comparison
    // instead of a hung test.
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // send may take part of the data, so large bodies need the loop. MSG_NOSIGNAL keeps a connection
  // closed by the server from killing the test process with SIGPIPE; the loss shows in the next
  // Reply.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One whole reply (all its lines), without line ends between "|"; "" at the end of the stream.
  std::string Reply() {
    std::string out;
    for (;;) {
      std::string line = Line();
      if (line.empty()) return out;
      if (!out.empty()) out += "|";
      out += line;
      // SMTP marks a continued reply with a dash after the code: "250-PIPELINING" goes on, "250
      // SIZE 10485760" is the last line.
      if (line.size() < 4 || line[3] != '-') return out;
    }
  }
  // Adds the CRLF itself, so a body passed here ends in a bare "." that becomes the final dot
  // line. It returns the oldest unread reply, so earlier ones must be consumed first or the
  // comparisons shift by one.
  std::string Cmd(std::string_view s) {
    Send(std::string(s) + "\r\n");
    return Reply();
  }

 private:
  // Reads from the socket only when buf_ holds no full line. One recv can bring several pipelined
  // replies, and what follows the first CRLF stays in buf_ for later calls.
  std::string Line() {
    for (;;) {
      auto lf = buf_.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 2);
        return l;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // A signal to this process interrupts the wait; it is not the end of the reply.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class Running {
 public:
  explicit Running(Config c) : server_(NewServer(std::move(c))) {
    thread_ = std::thread([this] { result_ = server_->Start(); });
    // Polls up to 500 times 10 ms, about 5 seconds, for Addr to be filled in. With port 0 the
    // system picks the port, so clients cannot know where to connect before then.
    for (int i = 0; i < 500 && server_->Addr().empty() && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Running() { Stop(); }
  // May be called by the test and again by the destructor: the second call finds the thread joined
  // and returns the stored result. The server thread writes result_, so it is read after join.
  Status Stop() {
    if (thread_.joinable()) {
      EXPECT_TRUE(server_->Stop());
      thread_.join();
    }
    return result_;
  }
  std::string Addr() const { return server_->Addr(); }
  bool done() const { return !thread_.joinable(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status result_;
};

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "bob" is 0x626f62, giving
// 24, 38, 61, 34 and so "Ym9i". A leftover byte gives two characters and two pads, as "b" gives
// "Yg==".
std::string b64(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // Without the uint8_t casts, bytes of 0x80 and above could be sign-extended and the shifted
    // value would index outside t.
    unsigned n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  if (s.size() - i == 1) {
    unsigned n = uint8_t(s[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    unsigned n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

// Builds the SASL PLAIN response: authz, NUL, user, NUL, password. The NUL is appended as a char
// because the literal "\0" would count as an empty C string and the separators would vanish.
std::string plain(std::string_view authz, std::string_view user, std::string_view pass) {
  std::string raw(authz);
  raw += '\0';
  raw += user;
  raw += '\0';
  raw += pass;
  return b64(raw);
}

// A command that saves its environment and input into `dir`, one pair of files per run.
struct Recorder {
  fs::path dir;
  Recorder() {
    char tmpl[] = "/tmp/kivo_smtp_testXXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Recorder() { fs::remove_all(dir); }
  // The directory is passed as $0, which keeps its path out of the script text, and the shell's
  // process id names the files. The rename comes last, so a .done file means that the input is
  // complete and the .env file was written before it.
  std::vector<std::string> Command() const {
    return {"sh", "-c", "n=$$; env > \"$0/$n.env\"; cat > \"$0/$n.in\"; mv \"$0/$n.in\" \"$0/$n.done\"",
            dir.string()};
  }
  // Waits for `n` runs and returns their inputs.
  std::vector<std::string> Inputs(std::size_t n) const {
    // Up to 1000 rounds of 10 ms, about 10 seconds; a timeout gives an empty result, not a partial
    // one. Directory order is unspecified, so callers expecting several inputs compare them
    // without order.
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".done") {
          std::ifstream f(e.path(), std::ios::binary);
          std::stringstream ss;
          ss << f.rdbuf();
          out.push_back(ss.str());
        }
      }
      if (out.size() >= n) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  std::size_t Count() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".done" ? 1 : 0;
    return n;
  }
};

TEST(Server, GreetingAndEhloAdvertisement) {
  Running s(Config{.ListenAddress = "127.0.0.1:0"});
  Client c(s.Addr());
  ASSERT_TRUE(c.connected());
  EXPECT_THAT(c.Reply(), HasSubstr("220 "));
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@x.test>"), "502 5.5.1 Please introduce yourself first.");
  EXPECT_EQ(c.Cmd("EHLO client.test"),
            "250-localhost Hello client.test|250-PIPELINING|250-8BITMIME|250-ENHANCEDSTATUSCODES|"
            "250-AUTH PLAIN|250 SIZE 10485760");
  EXPECT_EQ(c.Cmd("EHLO"), "501 5.5.2 Domain/address argument required for EHLO");
  EXPECT_EQ(c.Cmd("STARTTLS"), "502 5.5.1 Unknown command");
  EXPECT_EQ(c.Cmd("NOOP"), "250 2.0.0 OK");
  EXPECT_EQ(c.Cmd("QUIT"), "221 2.0.0 Bye");
  EXPECT_EQ(c.Reply(), "");  // closed
}

// Credentials may come with AUTH or after a "334 " challenge. "alice" as authorization identity
// with bob's valid pair fails and leaves the session logged out, as the refused MAIL shows. A
// failed attempt keeps the connection open, so a second can succeed.
TEST(Server, AuthExchanges) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> dialogue;  // line sent, reply expected
  } cases[] = {
      {"initial response",
       {{"AUTH PLAIN " + plain("", "bob", "pw"), "235 2.7.0 Authentication succeeded"},
        {"AUTH PLAIN " + plain("", "bob", "pw"), "503 5.5.1 Already authenticated"}}},
      {"challenge",
       {{"AUTH PLAIN", "334 "}, {plain("", "bob", "pw"), "235 2.7.0 Authentication succeeded"}}},
      {"authzid equal to user",
       {{"AUTH PLAIN " + plain("bob", "bob", "pw"), "235 2.7.0 Authentication succeeded"}}},
      {"authzid other than user",
       {{"AUTH PLAIN " + plain("alice", "bob", "pw"), "535 5.7.8 Authentication failed"},
        {"MAIL FROM:<a@x.test>", "502 5.7.0 Please authenticate first"}}},
      {"wrong password then right",
       {{"AUTH PLAIN " + plain("", "bob", "px"), "535 5.7.8 Authentication failed"},
        {"AUTH PLAIN " + plain("", "bob", "pw"), "235 2.7.0 Authentication succeeded"}}},
      {"other mechanism", {{"AUTH LOGIN", "504 5.7.4 Unsupported authentication mechanism"}}},
      {"bad base64", {{"AUTH PLAIN !!!!", "501 5.5.2 Invalid base64 data"}}},
      {"no separators", {{"AUTH PLAIN " + b64("bobpw"), "501 5.5.2 Invalid PLAIN response"}}},
      {"cancelled", {{"AUTH PLAIN", "334 "}, {"*", "501 5.0.0 Negotiation cancelled"}}},
  };
  Running s(Config{.ListenAddress = "127.0.0.1:0", .Password = "pw", .Username = "bob"});
  for (const auto& c : cases) {
    // A login lasts as long as its connection, so each case needs a new one.
    Client cl(s.Addr());
    cl.Reply();
    cl.Cmd("EHLO t");
    for (const auto& [send, want] : c.dialogue) EXPECT_EQ(cl.Cmd(send), want) << c.name << ": " << send;
  }
}

TEST(Server, MessagesRunTheCommandWithEnvelopeAndInput) {
  // Declared before the server so that it is destroyed after it, and the directory outlasts the
  // server.
  Recorder rec;
  Running s(Config{.Command = rec.Command(), .ListenAddress = "127.0.0.1:0", .Password = "pw", .Username = "bob"});
  Client c(s.Addr());
  c.Reply();
  c.Cmd("EHLO t");
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@x.test>"), "502 5.7.0 Please authenticate first");
  EXPECT_EQ(c.Cmd("AUTH PLAIN " + plain("", "bob", "pw")), "235 2.7.0 Authentication succeeded");
  // Pipelined: every reply comes back in order.
  c.Send("MAIL FROM:<f@x.test> SIZE=20 BODY=8BITMIME\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA\r\n");
  EXPECT_EQ(c.Reply(), "250 2.1.0 Sender OK");
  EXPECT_EQ(c.Reply(), "250 2.1.5 Recipient OK");
  EXPECT_EQ(c.Reply(), "250 2.1.5 Recipient OK");
  EXPECT_THAT(c.Reply(), HasSubstr("354 "));
  EXPECT_EQ(c.Cmd("Subject: one\r\n\r\n..stuffed\r\n."), "250 2.0.0 OK: queued");
  // A second message on the same connection needs no new AUTH.
  c.Cmd("MAIL FROM:<g@x.test>");
  c.Cmd("RCPT TO:<c@x.test>");
  c.Cmd("DATA");
  EXPECT_EQ(c.Cmd("Subject: two\n\nbody\n."), "250 2.0.0 OK: queued");
  auto inputs = rec.Inputs(2);
  EXPECT_THAT(inputs, UnorderedElementsAre("Subject: one\r\n\r\n.stuffed\r\n", "Subject: two\n\nbody\n"));
  EXPECT_EQ(c.Cmd("QUIT"), "221 2.0.0 Bye");
}

TEST(Session, MessageWhoseCommandCannotStartIsRefused) {
  Recorder rec;
  std::string many = "Subject: many\r\n";
  // The 70 fields come to about 7 MB. Each fits the 131072 bytes Linux allows for one environment
  // string, so the sum alone is too large; the 130 KiB field in the table, 133120 bytes, breaks
  // the single-string limit.
  for (int i = 0; i < 70; ++i) many += fmt::format("X-H{}: {}\r\n", i, std::string(100000, 'm'));
  many += "\r\nbody";
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string message, want;
  } cases[] = {
      {"a header field over the per-string bound", rec.Command(),
       "Subject: big\r\nX-Big: " + std::string(130 * 1024, 'h') + "\r\n\r\nbody",
       "552 5.3.4 Message header too large for the command to start"},
      {"fields each under it, together over the total bound", rec.Command(), many,
       "552 5.3.4 Message header too large for the command to start"},
      {"no such program", {"/nonexistent/kivo-trigger"}, "Subject: x\r\n\r\n", "554 5.3.0 Failed to start the command"},
      {"not executable", {"/dev/null"}, "Subject: x\r\n\r\n", "554 5.3.0 Failed to start the command"},
      {"one that starts", rec.Command(), "Subject: " + std::string(100 * 1024, 's') + "\r\n\r\nok", "ok"},
  };
  for (const auto& c : cases) {
    Config cfg{.Command = c.command};
    Session s(cfg);
    ASSERT_TRUE(s.Mail("f@x.test"));
    ASSERT_TRUE(s.Rcpt("a@x.test"));
    // Data returns once it is known whether the command started, which is how a start failure can
    // still become a reply.
    EXPECT_EQ(replyOf(s.Data(c.message)), c.want) << c.name;
  }
  // The refused ones started nothing: the only run is the last case's.
  auto inputs = rec.Inputs(1);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_THAT(inputs[0], ::testing::EndsWith("\r\n\r\nok"));
}

TEST(Session, CommandEnvironmentLacksTheTriggerSecrets) {
  Recorder rec;
  ::setenv("KIVO_TRIGGER_SMTP_PASSWORD", "smtp-pw", 1);
  ::setenv("KIVO_TRIGGER_WEBHOOK_SECRET", "hook-secret", 1);
  ::setenv("KIVO_SMTP_TEST_KEPT", "kept", 1);
  // The command's environment derives from this process. The kept variable proves that ordinary
  // ones get through, so an empty environment cannot explain the missing secrets.
  Config cfg{.Command = rec.Command()};
  Session s(cfg);
  ASSERT_TRUE(s.Mail("f@x.test"));
  ASSERT_TRUE(s.Rcpt("a@x.test"));
  EXPECT_TRUE(s.Data("Subject: env\r\n\r\n"));
  ::unsetenv("KIVO_TRIGGER_SMTP_PASSWORD");
  ::unsetenv("KIVO_TRIGGER_WEBHOOK_SECRET");
  ::unsetenv("KIVO_SMTP_TEST_KEPT");
  ASSERT_EQ(rec.Inputs(1).size(), 1u);
  std::string env;
  for (const auto& e : fs::directory_iterator(rec.dir)) {
    if (e.path().extension() != ".env") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    env = ss.str();
  }
  EXPECT_THAT(env, HasSubstr("KIVO_SMTP_TEST_KEPT=kept\n"));
  EXPECT_THAT(env, HasSubstr("KIVO_MAIL_HEADER_SUBJECT=env\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("KIVO_TRIGGER_SMTP_PASSWORD")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("KIVO_TRIGGER_WEBHOOK_SECRET")));
  // Looks for the value too, which catches the password passed on under another name.
  EXPECT_THAT(env, ::testing::Not(HasSubstr("smtp-pw")));
}

TEST(Server, OversizedMessagesAreReadToTheEndAndRefused) {
  Recorder rec;
  Running s(Config{.Command = rec.Command(), .ListenAddress = "127.0.0.1:0"});
  Client c(s.Addr());
  c.Reply();
  c.Cmd("EHLO t");
  // One byte more than the advertised SIZE is refused before a body is sent. The next value does
  // not fit in 64 bits and must count as too large, not as unparsable or wrapped to a small
  // number.
  EXPECT_EQ(c.Cmd("MAIL FROM:<f@x.test> SIZE=10485761"), "552 5.3.4 Maximum message size exceeded");
  EXPECT_EQ(c.Cmd("MAIL FROM:<f@x.test> SIZE=99999999999999999999999"), "552 5.3.4 Maximum message size exceeded");
  EXPECT_EQ(c.Cmd("MAIL FROM:<f@x.test> SIZE=1x"), "501 5.5.4 Unable to parse SIZE as an integer");
  EXPECT_EQ(c.Cmd("MAIL FROM:<f@x.test>"), "250 2.1.0 Sender OK");
  EXPECT_EQ(c.Cmd("RCPT TO:<a@x.test>"), "250 2.1.5 Recipient OK");
  EXPECT_THAT(c.Cmd("DATA"), HasSubstr("354 "));
  // One byte over the limit, then lines that would be commands if the body were cut short.
  std::string body(kMaxMessageBytes - 2, 'x');
  // This CRLF brings the body to exactly kMaxMessageBytes; the "y" after it is the first byte too
  // many.
  body += "\r\n";
  body += "y\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<evil@x.test>\r\nDATA\r\nrun me\r\n";
  c.Send(body);
  // The refusal must be the first reply to the whole body. Had the server stopped reading early,
  // the embedded MAIL line would have been answered first and the comparison would fail.
  EXPECT_EQ(c.Cmd("."), "552 5.3.4 Maximum message size exceeded");
  // The connection goes on with a fresh transaction.
  EXPECT_EQ(c.Cmd("RCPT TO:<a@x.test>"), "503 5.5.1 Missing MAIL FROM command");
  EXPECT_EQ(c.Cmd("MAIL FROM:<f@x.test>"), "250 2.1.0 Sender OK");
  EXPECT_EQ(c.Cmd("RCPT TO:<a@x.test>"), "250 2.1.5 Recipient OK");
  c.Cmd("DATA");
  std::string exact(kMaxMessageBytes - 2, 'z');
  c.Send(exact + "\r\n");
  EXPECT_EQ(c.Cmd("."), "250 2.0.0 OK: queued");
  auto inputs = rec.Inputs(1);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].size(), kMaxMessageBytes);
  // Gives a command started for the refused message time to leave its file; without the wait the
  // count could be taken too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec.Count(), 1u);
}

TEST(Server, TransactionRules) {
  Running s(Config{.ListenAddress = "127.0.0.1:0"});
  Client c(s.Addr());
  c.Reply();
  c.Cmd("HELO t");
  EXPECT_EQ(c.Cmd("DATA"), "503 5.5.1 Missing RCPT TO command");
  EXPECT_EQ(c.Cmd("MAIL TO:<a@x.test>"), "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>");
  EXPECT_EQ(c.Cmd("MAIL FROM:<>"), "250 2.1.0 Sender OK");  // the null sender of bounces
  // An empty sender still opens a transaction, so that state cannot be judged by whether the
  // stored address is empty.
  EXPECT_EQ(c.Cmd("MAIL FROM:<b@x.test>"), "503 5.5.1 Nested MAIL command");
  EXPECT_EQ(c.Cmd("RCPT TO:<>"), "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>");
  for (std::size_t i = 0; i < kMaxRecipients; ++i) {
    ASSERT_EQ(c.Cmd(fmt::format("RCPT TO:<r{}@x.test>", i)), "250 2.1.5 Recipient OK");
  }
  EXPECT_EQ(c.Cmd("RCPT TO:<one.more@x.test>"), "452 4.5.3 Too many recipients");
  EXPECT_EQ(c.Cmd("RSET"), "250 2.0.0 Session reset");
  EXPECT_EQ(c.Cmd("RCPT TO:<a@x.test>"), "503 5.5.1 Missing MAIL FROM command");
  // With the CRLF from Cmd, the line is kMaxCommandLine + 2 bytes long.
  EXPECT_EQ(c.Cmd(std::string(kMaxCommandLine, 'A')), "500 5.5.2 Line too long");
  EXPECT_EQ(c.Reply(), "");  // closed
}

TEST(Server, IdleConnectionTimesOut) {
  Running s(Config{.ListenAddress = "127.0.0.1:0", .ReadTimeout = std::chrono::milliseconds(200)});
  Client c(s.Addr());
  c.Reply();
  // The server's timer may start before this clock, since the greeting must first arrive and be
  // read; hence the lower bound of 150 ms and not the full 200.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Reply(), "421 4.4.2 Idle timeout, bye bye");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(c.Reply(), "");
}

TEST(Server, StopClosesOpenConnectionsAtOnce) {
  Running s(Config{.ListenAddress = "127.0.0.1:0"});
  Client c(s.Addr());
  c.Reply();
  c.Cmd("EHLO t");
  c.Send("MAIL FROM:<a@x.test>\r\n");  // a connection in the middle of a transaction
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The reply to MAIL may or may not have been sent before the stop, so the first read is
  // discarded and the second must find the stream ended.
  c.Reply();
  EXPECT_EQ(c.Reply(), "");
  Client late(s.Addr());
  EXPECT_FALSE(late.connected());
}

TEST(Server, ListenErrors) {
  Running first(Config{.ListenAddress = "127.0.0.1:0"});
  // The running server holds this port, so bind must fail. Start is called on the test thread
  // because it has to return an error at once, not serve.
  auto taken = NewServer(Config{.ListenAddress = first.Addr()});
  auto st = taken->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + first.Addr() + ": bind: address already in use");
  auto noport = NewServer(Config{.ListenAddress = "127.0.0.1"});
  auto st2 = noport->Start();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "listen tcp 127.0.0.1: missing port in address");
}

TEST(CommandSlot, LimitsRunningCommands) {
  // Taking slots directly reaches the limit without starting processes. The size matches only if
  // no command still holds a slot when the test begins.
  std::vector<CommandSlot> held;
  while (auto s = CommandSlot::TryAcquire()) held.push_back(std::move(*s));
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kMaxRunningCommands));
  EXPECT_EQ(CommandSlot::Running(), kMaxRunningCommands);
  Config cfg{.Command = {"true"}};
  Session s(cfg);
  s.Mail("a@x.test");
  s.Rcpt("b@x.test");
  EXPECT_EQ(replyOf(s.Data("x")), "451 4.3.2 Too many commands running, try again later");
  // Destroying a slot gives its place back. The one taken on the next line is a temporary,
  // released at the end of that statement, so the final count can reach 0.
  held.pop_back();
  EXPECT_TRUE(CommandSlot::TryAcquire().has_value());
  held.clear();
  EXPECT_EQ(CommandSlot::Running(), 0);
}

}  // namespace
}  // namespace kivo::smtp

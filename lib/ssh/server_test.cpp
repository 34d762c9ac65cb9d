// The server role against OpenSSH's ssh client and paramiko on loopback.
#include <gtest/gtest.h>

// GCC 12 reports a false mismatched new/delete on Asio coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/server.hpp"
#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

using asio::use_awaitable;

// Runs the server role inside the test process on a loopback port and judges it by what external
// SSH clients print and how they exit. A test fills a ServerConfig and hands it to Running, which
// listens and serves on two threads of its own, while sh blocks the test thread on a client
// command line. The remote command picks a branch in test_session, so the client's output shows
// what the session saw. Callbacks run on the server's threads, so the counters and lists they
// share with a test are atomic or locked, and they must outlive the Running object.
struct Outcome {
  int status = -1;
  std::string out;
};

// Blocks until the command ends and collects its output. The appended redirection binds to the
// last command of the string only, so a caller with several commands wraps them in parentheses to
// have the errors of the whole group captured.
Outcome sh(const std::string& cmd) {
  Outcome o;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  // A command killed by a signal has no exit code and reports -1, the same as a failed popen. The
  // ssh client passes on the remote exit status and uses 255 for its own failures, which is what
  // the tests tell apart.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Counts sessions that reached the "hang" command. It is shared by the whole process and not
// reset, so the lifecycle test's expectation of exactly 1 holds while it is the one test that runs
// "hang".
std::atomic<int> g_hanging{0};

// What the test sessions do, chosen by the command.
asio::awaitable<void> test_session(std::shared_ptr<ServerSession> s) {
  const std::string& cmd = s->command();
  if (s->kind() == ServerSession::Kind::subsystem) {
    // write takes a string_view, so the text is kept in a local of the coroutine frame that lives
    // until the awaited write is done.
    std::string text = "subsystem " + cmd + "\n";
    co_await s->write(text);
    co_return;
  }
  if (s->kind() == ServerSession::Kind::shell) {
    std::string text = "shell";
    // With a terminal the line reads like "shell xterm-256color 100x40"; without one it is just
    // "shell" and the session ends without waiting for a resize.
    if (s->pty()) text += " " + s->pty()->term + " " + std::to_string(s->pty()->cols) + "x" + std::to_string(s->pty()->rows);
    text += "\n";
    co_await s->write(text);
    if (s->pty()) {
      // Report the first window change, then end.
      auto w = co_await s->next_window();
      std::string line = w ? "resize " + std::to_string(w->cols) + "x" + std::to_string(w->rows) + "\n" : "no resize\n";
      co_await s->write(line);
    }
    co_return;
  }
  if (cmd == "whoami") {
    // Prints three fields: the session's login name, the stored "user" and the stored "who". A key
    // login whose grant ran gives "dev dev ops"; a password login leaves "who" unset, giving "dev
    // dev " with a trailing blank.
    std::string text = s->user() + " " + s->values()->get("user") + " " + s->values()->get("who") + "\n";
    co_await s->write(text);
  } else if (cmd.starts_with("exit ")) {
    co_await s->write("to stdout\n");
    co_await s->write_stderr("to stderr\n");
    // The prefix "exit " is five characters, so "exit 3" parses "3". Text that is not a number
    // makes stoul throw.
    auto ex = s->exit(static_cast<uint32_t>(std::stoul(cmd.substr(5))));
    co_await std::move(ex);
  } else if (cmd == "env") {
    std::string text;
    for (auto& e : s->env()) text += e + "\n";
    co_await s->write(text);
  } else if (cmd == "cat") {
    std::string buf(4096, '\0');
    while (true) {
      // The next read starts only after the previous chunk was written, so a client that stops
      // reading its output also stops having its input consumed. End of input and a read error
      // both leave the loop.
      auto r = co_await s->read_some(buf);
      if (!r || *r == 0) break;
      auto w = s->write(std::string_view(buf.data(), *r));
      if (!co_await std::move(w)) break;
    }
  } else if (cmd == "agent") {
    if (!s->agent_requested()) {
      co_await s->write_stderr("no agent request\n");
      co_await s->exit(1);
      co_return;
    }
    auto ch = co_await s->open_agent_channel();
    if (!ch) {
      co_await s->write_stderr(ch.error().text());
      co_await s->exit(1);
      co_return;
    }
    auto w = (*ch)->write("ping");
    co_await std::move(w);
    std::string buf(64, '\0');
    auto r = co_await (*ch)->read_some(buf);
    std::string text = "agent said " + (r ? buf.substr(0, *r) : r.error().text()) + "\n";
    co_await s->write(text);
  } else if (cmd == "hang") {
    co_await s->write("hanging\n");
    // Raised after the write has returned, because the lifecycle test closes the server as soon as
    // it sees the count and still expects "hanging" in the client's output.
    ++g_hanging;
    co_await s->wait_closed();
  } else {
    co_await s->write_stderr("unknown\n");
    co_await s->exit(127);
  }
}

// A server on 127.0.0.1 with its own threads.
class Running {
 public:
  // Port 0 lets the system choose a free port. The lambda completes the config before the server
  // takes it: a fresh ed25519 host key when none is given, and test_session when the test brings
  // no handler.
  explicit Running(ServerConfig cfg)
      : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}), server_(io_.get_executor(), [&] {
          if (cfg.host_keys.empty()) cfg.host_keys.push_back(*PrivateKey::generate("ssh-ed25519"));
          if (!cfg.session) cfg.session = test_session;
          return std::move(cfg);
        }()) {
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      auto st = co_await server_.serve(acc_);
      // serve ends on one of the I/O threads while the test polls served(), hence the lock. The
      // text stays empty until serve has returned.
      std::lock_guard lk(mu_);
      served_ = st ? "ok" : st.error().text();
    }, asio::detached);
    // Two threads run the same context, so work of one connection can move between threads and has
    // to rely on its strand.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: closing the server lets serve and the connections finish, dropping the work
  // guard lets run() return once nothing is pending, and only then can the joins complete.
  ~Running() {
    server_.close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }
  Server& server() { return server_; }
  std::string served() {
    std::lock_guard lk(mu_);
    return served_;
  }
  // ssh with no configuration and no known hosts.
  std::string ssh(const std::string& args) const {
    // The log level hides notices such as the one about a newly added host key, which would
    // otherwise end up in output that is compared exactly.
    return "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
           "-o ConnectTimeout=10 -p " + std::to_string(port_) + " " + args;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acc_;
  Server server_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::string served_;
};

std::string write_key(const std::string& dir, const std::string& name, const PrivateKey& k) {
  std::string path = dir + "/" + name;
  // Mode 0600 is needed because ssh ignores a private key file that others can read.
  testing::write_file(path, k.to_openssh("test"), 0600);
  return path;
}

// Public-key logins: one question per offered key, the grant only after the signature, and the
// user value replaced only then.
TEST(ServerLogin, PublicKeyPerAlgorithm) {
  // The key type and the signature algorithm are separate columns because one RSA key can sign
  // with either SHA-2 variant.
  struct Row {
    const char* type;
    const char* algorithms;  // what the client may sign with
  };
  const Row rows[] = {{"ssh-ed25519", "ssh-ed25519"},
                      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
                      {"ssh-rsa", "rsa-sha2-512"},
                      {"ssh-rsa", "rsa-sha2-256"}};
  std::string dir = testing::make_temp_dir();
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.algorithms);
    auto key = PrivateKey::generate(row.type, 2048);
    ASSERT_TRUE(key);
    std::string path = write_key(dir, "id", *key);
    std::atomic<int> asked{0}, granted{0};
    ServerConfig cfg;
    std::string wire = key->public_key().wire();
    cfg.public_key = [&, wire](std::shared_ptr<Values> v, PublicKey k) -> asio::awaitable<KeyVerdict> {
      ++asked;
      KeyVerdict verdict;
      verdict.allow = k.wire() == wire;
      // The verdict holds its own reference to the connection's values, so the grant can store
      // "who" there and the session's whoami reads it back.
      verdict.granted = [&granted, v] {
        ++granted;
        v->set("who", "ops");
      };
      co_return verdict;
    };
    Running srv(cfg);
    // IdentitiesOnly keeps keys from a running agent out of the offer; an extra key would raise
    // the count of questions above 1.
    auto o = sh(srv.ssh("-o BatchMode=yes -o IdentitiesOnly=yes -o PubkeyAcceptedAlgorithms=" + std::string(row.algorithms) + " -i " +
                        path + " dev@127.0.0.1 whoami"));
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "dev dev ops\n");
    // The client may query the key first and then send a signed request for it; the verdict kept
    // per key makes that one question.
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(granted.load(), 1);
  }
}

TEST(ServerLogin, RefusedKeysAreAskedOnceEachAndNeverGranted) {
  std::string dir = testing::make_temp_dir();
  auto k1 = PrivateKey::generate("ssh-ed25519");
  auto k2 = PrivateKey::generate("ecdsa-sha2-nistp256");
  ASSERT_TRUE(k1 && k2);
  std::string p1 = write_key(dir, "a", *k1), p2 = write_key(dir, "b", *k2);
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<int> granted{0};
  ServerConfig cfg;
  cfg.public_key = [&](std::shared_ptr<Values>, PublicKey k) -> asio::awaitable<KeyVerdict> {
    {
      std::lock_guard lk(mu);
      asked.push_back(k.fingerprint());
    }
    KeyVerdict v;
    v.granted = [&granted] { ++granted; };
    co_return v;
  };
  Running srv(cfg);
  auto o = sh(srv.ssh("-o BatchMode=yes -o IdentitiesOnly=yes -i " + p1 + " -i " + p2 + " dev@127.0.0.1 whoami"));
  EXPECT_EQ(o.status, 255);
  // Without a password check only publickey is offered.
  EXPECT_NE(o.out.find("Permission denied (publickey)"), std::string::npos) << o.out;
  std::lock_guard lk(mu);
  // The keys are offered in the order of the -i options, so both the order and the absence of
  // repeats are checked.
  EXPECT_EQ(asked, (std::vector<std::string>{k1->public_key().fingerprint(), k2->public_key().fingerprint()}));
  EXPECT_EQ(granted.load(), 0);
}

// A client that signs with a key it was not queried for gets nothing: the signature must verify.
TEST(ServerLogin, ForgedSignatureIsRefused) {
  auto held = PrivateKey::generate("ssh-ed25519");
  auto other = PrivateKey::generate("ssh-ed25519");
  ASSERT_TRUE(held && other);
  std::atomic<int> granted{0};
  ServerConfig cfg;
  std::string allowed = held->public_key().wire();
  cfg.public_key = [&, allowed](std::shared_ptr<Values>, PublicKey k) -> asio::awaitable<KeyVerdict> {
    KeyVerdict v;
    v.allow = k.wire() == allowed;
    v.granted = [&granted] { ++granted; };
    co_return v;
  };
  Running srv(cfg);
  // paramiko signs with `other` while presenting `held`'s public blob.
  std::string dir = testing::make_temp_dir();
  write_key(dir, "held", *held);
  write_key(dir, "other", *other);
  auto o = sh("/usr/bin/python3 testdata/forge_client.py " + std::to_string(srv.port()) + " " + dir);
  EXPECT_EQ(o.out, "refused\n");
  EXPECT_EQ(granted.load(), 0);
}

TEST(ServerLogin, PasswordOnlyWhenACheckIsSet) {
  ServerConfig cfg;
  cfg.password = [](Values& v, std::string_view user, std::string_view password) {
    // Comparing the stored "user" with the argument shows that the login name is already in the
    // values when the check runs.
    return v.get("user") == user && user == "dev" && password == "secret";
  };
  Running srv(cfg);
  // Forcing the askpass helper lets ssh obtain the password without a terminal. The path is
  // relative to the working directory the tests run in.
  std::string askpass = "SSH_ASKPASS=$PWD/testdata/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ";
  std::string opts = "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 ";
  auto ok = sh(askpass + srv.ssh(opts + "dev@127.0.0.1 whoami") + " </dev/null");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "dev dev \n");
  auto bad = sh(askpass + srv.ssh(opts + "root@127.0.0.1 whoami") + " </dev/null");
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.out.find("Permission denied (password)"), std::string::npos) << bad.out;

  ServerConfig keys_only;
  keys_only.public_key = [](std::shared_ptr<Values>, PublicKey) -> asio::awaitable<KeyVerdict> { co_return KeyVerdict{}; };
  Running srv2(keys_only);
  auto none = sh(askpass + srv2.ssh(opts + "dev@127.0.0.1 whoami") + " </dev/null");
  EXPECT_EQ(none.status, 255);
  EXPECT_NE(none.out.find("Permission denied (publickey)"), std::string::npos) << none.out;
}

ServerConfig open_server() {
  ServerConfig cfg;
  cfg.password = [](Values&, std::string_view, std::string_view p) { return p == "secret"; };
  cfg.subsystems = {"echo-sub"};
  return cfg;
}

// The result starts with environment assignments, so it has to stand at the start of a simple
// command; callers append redirections after it.
std::string askpass_ssh(const Running& srv, const std::string& args) {
  return "SSH_ASKPASS=$PWD/testdata/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 " +
         srv.ssh("-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 " + args);
}

TEST(ServerSessions, ExecStreamsExitStatusEnvAndInput) {
  Running srv(open_server());
  auto ex = sh(askpass_ssh(srv, "dev@127.0.0.1 'exit 3'") + " </dev/null");
  EXPECT_EQ(ex.status, 3);
  EXPECT_NE(ex.out.find("to stdout\n"), std::string::npos) << ex.out;
  EXPECT_NE(ex.out.find("to stderr\n"), std::string::npos) << ex.out;
  // Redirections apply from left to right: errors go to the captured pipe first, then normal
  // output goes to /dev/null. Only the stderr text remains, which shows that the two streams stay
  // separate.
  auto err_only = sh("(" + askpass_ssh(srv, "dev@127.0.0.1 'exit 0'") + " </dev/null 2>&1 >/dev/null)");
  EXPECT_EQ(err_only.out, "to stderr\n");

  auto env = sh(askpass_ssh(srv, "-o SetEnv='A=1 B=two' dev@127.0.0.1 env") + " </dev/null");
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.out, "A=1\nB=two\n");

  // 3 MB through the channel both ways checks flow control.
  std::string dir = testing::make_temp_dir();
  auto cat = sh("(head -c 3000000 /dev/urandom >" + dir + "/in && " + askpass_ssh(srv, "dev@127.0.0.1 cat") + " <" + dir +
                "/in >" + dir + "/out && cmp " + dir + "/in " + dir + "/out && echo same; rm -rf " + dir + ")");
  EXPECT_EQ(cat.out, "same\n");

  // Key re-exchanges every megabyte, started by the client, while data flows both ways.
  std::string dir2 = testing::make_temp_dir();
  // 20,000,000 bytes against a limit of 1M force many exchanges, so queued channel data has to
  // survive repeated key changes in both directions.
  auto rekeyed = sh("(head -c 20000000 /dev/urandom >" + dir2 + "/in && " +
                    askpass_ssh(srv, "-o RekeyLimit=1M dev@127.0.0.1 cat") + " <" + dir2 + "/in >" + dir2 +
                    "/out && cmp " + dir2 + "/in " + dir2 + "/out && echo same; rm -rf " + dir2 + ")");
  EXPECT_EQ(rekeyed.out, "same\n");

  auto sub = sh(askpass_ssh(srv, "-s dev@127.0.0.1 echo-sub") + " </dev/null");
  EXPECT_EQ(sub.out, "subsystem echo-sub\n");
  auto unknown = sh(askpass_ssh(srv, "-s dev@127.0.0.1 sftp") + " </dev/null");
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.out.find("subsystem request failed"), std::string::npos) << unknown.out;
}

// paramiko drives what ssh cannot from a script: pty size and resize, agent channel, forwards.
TEST(ServerSessions, ParamikoPtyAgentAndForwards) {
  Running srv(open_server());
  auto o = sh("/usr/bin/python3 testdata/server_client.py " + std::to_string(srv.port()));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out,
            "shell xterm-256color 100x40\n"
            "resize 120x50\n"
            "agent said pong\n"
            "direct echo hello\n"
            "direct refused\n"
            "forward bound loopback\n"
            "forward data ping\n"
            "cancelled refused\n")
      << o.out;
}

TEST(ServerSessions, OpenSshLocalAndReverseForwards) {
  Running srv(open_server());
  // -L to a loopback echo service, -R 0 back to it; both checked with one python helper.
  auto o = sh("/usr/bin/python3 testdata/openssh_forwards.py " + std::to_string(srv.port()));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "local ok\nremote ok\n") << o.out;
}

TEST(ServerLifecycle, CloseEndsListenerAndConnections) {
  // Held by pointer so that the whole server can be destroyed in the middle of the test, before
  // the final connection attempt.
  auto srv = std::make_unique<Running>(open_server());
  int port = srv->port();
  std::string cmd = askpass_ssh(*srv, "dev@127.0.0.1 hang") + " </dev/null";
  Outcome o;
  // sh blocks until the client exits, so it runs on a thread of its own while this one closes the
  // server.
  std::thread client([&] { o = sh(cmd); });
  // Close once the session runs.
  for (int i = 0; i < 1000 && g_hanging.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  srv->server().close();
  client.join();
  // Also fails when the wait above ran out after about ten seconds without a session.
  EXPECT_EQ(g_hanging.load(), 1);
  EXPECT_EQ(o.status, 255) << o.out;
  EXPECT_NE(o.out.find("hanging"), std::string::npos) << o.out;
  for (int i = 0; i < 100 && srv->served().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(srv->served(), "server closed");
  srv.reset();
  auto again = sh("ssh -F /dev/null -o BatchMode=yes -o ConnectTimeout=5 -o StrictHostKeyChecking=no -p " +
                  std::to_string(port) + " dev@127.0.0.1 true");
  EXPECT_EQ(again.status, 255);
}

}  // namespace
}  // namespace kivo::ssh

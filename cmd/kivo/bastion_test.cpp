/*
 * Exercises the key store's checks, the certificate rotation and the client's exit status with
 * real tools: certificates come from ssh-keygen, and rotation talks over HTTP to a small server on
 * the loopback address. The parsing tests are tables in which an empty error, or for known hosts
 * an empty line, marks the opposite outcome. The rotation tests share a fixture that seeds a store
 * with a valid certificate, scripts the server's answers, and then compares the file on disk with
 * the header the client presents. ssh-keygen and a POSIX shell must be on the PATH.
 */
#include "cmd/kivo/bastion.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/server.hpp"
#include "lib/proc/proc.hpp"
#include "lib/ssh/keys.hpp"
#include "pkg/api/client.hpp"

namespace kivo::cmd::bastion {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the raw status of std::system, which is 0 when the shell ran and the command succeeded;
// other values are not plain exit codes.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A key store with a key pair, a user CA and certificates made by OpenSSH's ssh-keygen.
struct Store {
  std::string root;
  KeyStore keys;
  Store() {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char t[] = "/tmp/bastion-test-XXXXXX";
    root = ::mkdtemp(t);
    keys.dir = root + "/keys";
    // ssh-keygen doesn't create directories, so both must exist before the next lines. Signed
    // copies go to work, which keeps them out of the key store's own directory.
    EXPECT_EQ(sh("mkdir -p " + keys.dir + " " + root + "/work"), 0);
    EXPECT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + keys.privateKey()), 0);  // and id_rsa.pub
    EXPECT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + root + "/ca"), 0);
    // Signed by the same CA as the store's key, so a certificate for it differs in the certified
    // key and not in its issuer.
    EXPECT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + root + "/other"), 0);
  }
  ~Store() { sh("rm -rf " + root); }

  // A certificate for the store's key (or the other key), with ssh-keygen's options.
  std::string certificate(const std::string& options, bool otherKey = false) {
    // Gives each call its own base name, so a later certificate doesn't overwrite an earlier one.
    static std::atomic<int> n{0};
    std::string base = root + "/work/k" + std::to_string(n++);
    std::string source = otherKey ? root + "/other.pub" : keys.publicKey();
    // ssh-keygen writes its result beside the input, k0.pub giving k0-cert.pub, which is why the
    // public key is copied into work first.
    EXPECT_EQ(sh("cp " + source + " " + base + ".pub && ssh-keygen -q -s " + root + "/ca -I test -n ops " + options +
                 " " + base + ".pub"),
              0);
    return slurp(base + "-cert.pub");
  }
  std::string publicKey() const { return slurp(keys.publicKey()); }
};

// Exact error texts are compared, so each refused row must fail at the check it is meant for and
// not at an earlier one.
TEST(CheckCertificate, OnlyALiveUserCertificateOfTheStoreKey) {
  Store s;
  // Read once for the whole table. The live certificates have an hour to spare and the expired one
  // ended years ago, so a slow run changes nothing.
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  struct Case {
    std::string name;
    std::string certificate;
    std::string error;  // empty: accepted
  } cases[] = {
      {"user certificate", s.certificate("-V -1m:+1h"), ""},
      {"no end of validity", s.certificate(""), ""},
      {"host certificate", s.certificate("-h -V -1m:+1h"), "not a user certificate"},
      {"another key", s.certificate("-V -1m:+1h", true), "certificate is not for the key store's key"},
      {"expired", s.certificate("-V 20200101:20200102"), "certificate has expired"},
      {"plain public key", s.publicKey(), "not an OpenSSH certificate"},
      {"garbage", "hello\n", "not an OpenSSH certificate"},
      {"empty", "", "not an OpenSSH certificate"},
  };
  for (const auto& c : cases) {
    auto st = checkCertificate(c.certificate, s.publicKey(), now);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      // ASSERT ends the test here, because the next line reads an error that an accepted
      // certificate doesn't have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
  // A certificate cut short, and one whose type line does not match its blob.
  std::string good = s.certificate("-V -1m:+1h");
  auto sp = good.find(' ');
  // 120 base64 characters decode to 90 bytes. The type string and the nonce take 36 each, leaving
  // 18 where the key needs 36, so the cut falls inside the certified key.
  std::string cut = good.substr(0, sp + 1 + 120) + "\n";
  EXPECT_FALSE(checkCertificate(cut, s.publicKey(), now));
  // The blank and the blob are kept, so the blob still names ed25519 while the text says RSA.
  std::string retyped = "ssh-rsa-cert-v01@openssh.com" + good.substr(sp);
  EXPECT_FALSE(checkCertificate(retyped, s.publicKey(), now));
}

// Covers the bracketed and the plain form, both ends of the port range, and the hosts that must
// not pass, such as one that looks like an ssh option. Messages carry the address raw but the host
// and port quoted, so a newline in the host shows as \n there.
TEST(ParseNodeAddress, HostAndPort) {
  struct Case {
    std::string address, host, port, error;
  } cases[] = {
      {"10.0.0.5:2222", "10.0.0.5", "2222", ""},
      {"node-1.example.test:22", "node-1.example.test", "22", ""},
      {"[fd00::5]:2200", "fd00::5", "2200", ""},
      {"h:65535", "h", "65535", ""},
      {"10.0.0.5", "", "", "address 10.0.0.5: missing port in address"},
      {"[fd00::5]", "", "", "address [fd00::5]: missing port in address"},
      {"fd00::5:22", "", "", "address fd00::5:22: too many colons in address"},
      {"[fd00::5%eth0]:22", "", "", "address [fd00::5%eth0]:22: invalid IPv6 host"},
      {"[not-v6]:22", "", "", "address [not-v6]:22: invalid IPv6 host"},
      {"-oProxyCommand=x:22", "", "", "address -oProxyCommand=x:22: invalid host \"-oProxyCommand=x\""},
      {":22", "", "", "address :22: invalid host \"\""},
      {"a b:22", "", "", "address a b:22: invalid host \"a b\""},
      {"h\n:22", "", "", "address h\n:22: invalid host \"h\\n\""},
      {"h:0", "", "", "address h:0: invalid port \"0\""},
      {"h:", "", "", "address h:: invalid port \"\""},
      {"h:+22", "", "", "address h:+22: invalid port \"+22\""},
      {"h:65536", "", "", "address h:65536: invalid port \"65536\""},
      {"h:022x", "", "", "address h:022x: invalid port \"022x\""},
  };
  for (const auto& c : cases) {
    auto got = parseNodeAddress(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// The lengths 64 and 65 sit on either side of the limit, and "..." passes although "." and ".."
// are refused. "é" fails because its UTF-8 bytes lie outside the ASCII ranges.
TEST(LoginAndHost, NamesThatMayNameAFileOrAnArgument) {
  for (std::string ok : std::vector<std::string>{"", "ops", "a.b_c-d", "x-", std::string(64, 'x'), "...", "root"}) {
    EXPECT_TRUE(checkLoginName(ok)) << ok;
  }
  struct Bad {
    std::string login, error;
  } bad[] = {
      {"-o", "invalid login name \"-o\""}, {".", "invalid login name \".\""}, {"..", "invalid login name \"..\""},
      {"a/b", "invalid login name \"a/b\""}, {"a b", "invalid login name \"a b\""},
      {std::string(65, 'x'), "invalid login name \"" + std::string(65, 'x') + "\""},
      {"é", "invalid login name \"é\""}, {"a\tb", "invalid login name \"a\\tb\""},
  };
  for (const auto& b : bad) {
    auto st = checkLoginName(b.login);
    ASSERT_FALSE(st) << b.login;
    EXPECT_EQ(st.error().text(), b.error);
  }
  EXPECT_TRUE(checkHost("a@b@c"));
  EXPECT_TRUE(checkHost(""));
  for (std::string h : {"a b", "a\tb", "a\x7f", "web\n"}) EXPECT_FALSE(checkHost(h)) << h;

  // The default login depends on who runs the test, so the expected value is looked up here; the
  // running user needs a passwd entry.
  auto me = currentUserName();
  ASSERT_TRUE(me);
  struct Split {
    std::string arg, login, host;
  } splits[] = {
      {"ops@web-1", "ops", "web-1"}, {"web-1", *me, "web-1"}, {"a@b@c", *me, "a@b@c"},
      {"@web-1", "", "web-1"},       {"ops@", "ops", ""},
  };
  for (const auto& s : splits) {
    auto got = splitLoginHost(s.arg);
    ASSERT_TRUE(got) << s.arg;
    EXPECT_EQ(got->login, s.login) << s.arg;
    EXPECT_EQ(got->host, s.host) << s.arg;
  }
  // These calls work on path strings alone, so /k need not exist.
  KeyStore store{"/k"};
  EXPECT_EQ(store.certificate(""), "/k/-cert.pub");
  EXPECT_EQ(store.loginOf("/k/ops-cert.pub"), "ops");
  EXPECT_EQ(store.loginOf("/k/-cert.pub"), "");
}

TEST(KnownHostsLine, OnePublicKeyOnOneLine) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBz4ZsdYDDZTnBsZqRwHgOHwPnsbbdmJi6kDtpoJRaY6";
  // "ssh-ed25519 " is 12 characters, so key.substr(12) is the bare base64. Putting "ssh-rsa " in
  // front of it makes a line whose label and blob disagree.
  struct Case {
    std::string hostCA, line;  // empty line: refused
  } cases[] = {
      {key, "@cert-authority * " + key + " host-ca\n"},
      {"  " + key + "\n", "@cert-authority * " + key + " host-ca\n"},
      {key + " ca@example", "@cert-authority * " + key + " ca@example host-ca\n"},
      {key + "\n" + key, ""},
      {"command=\"x\" " + key, ""},
      {"ssh-ed25519 not-base64", ""},
      {"ssh-rsa " + key.substr(12), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = knownHostsLine(c.hostCA);
    if (c.line.empty()) {
      ASSERT_FALSE(got) << c.hostCA;
      EXPECT_EQ(got.error().text(), "invalid host CA key");
    } else {
      ASSERT_TRUE(got) << c.hostCA;
      EXPECT_EQ(*got, c.line);
    }
  }
}

// The service's certificate endpoints: status with a rotate flag, rotation answering what the
// test scripts; every presented certificate header is recorded.
struct CertService {
  // serve() holds this for the whole request, so a test must not hold it while it makes a call of
  // its own and waits for the answer.
  std::mutex mu;
  // Cleared by a successful rotation and left set by a failed one, which is what makes the next
  // tick ask again.
  bool rotateRequired = true;
  int statusCode = 200;
  std::vector<std::pair<int, std::string>> rotations;  // status and certificate, used in order
  std::vector<std::string> statusHeaders;
  std::vector<std::chrono::steady_clock::time_point> statusTimes;
  int rotateCalls = 0;
  // Declared last so that it is destroyed first, while the fields its handler uses still exist.
  http::Server server;

  CertService()
      : server([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    // Port 0 lets the system pick a free port, so parallel runs don't collide; url() reads the
    // real one back.
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start();
  }
  std::string url() const { return "http://" + server.Addr(); }

  void serve(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    w.Header().Set("Content-Type", "application/json");
    if (r.url.path == "/v1/bastion/internal/client/certificate") {
      // Recorded before the status code is applied, so requests that get an error are counted too.
      statusHeaders.emplace_back(r.header.Get("X-User-Certificate"));
      statusTimes.push_back(std::chrono::steady_clock::now());
      w.WriteHeader(statusCode);
      (void)w.Write(statusCode == 200 ? std::string("{\"rotate_required\":") + (rotateRequired ? "true" : "false") +
                                            ",\"roles\":[],\"valid_after\":\"2025-01-01T00:00:00Z\","
                                            "\"valid_before\":\"2030-01-01T00:00:00Z\"}"
                                      : std::string("{\"error\":\"status down\"}"));
      return;
    }
    if (r.url.path == "/v1/bastion/internal/client/certificate/rotate" && r.method == "POST") {
      // Answers are consumed from the front: {500, 200} fails the first call and serves the
      // second. Once the list is empty the answer is 500.
      auto [code, cert] = rotations.empty() ? std::pair<int, std::string>{500, ""} : rotations.front();
      if (!rotations.empty()) rotations.erase(rotations.begin());
      ++rotateCalls;
      w.WriteHeader(code);
      if (code != 200) {
        (void)w.Write("{\"error\":\"rotation down\"}");
        return;
      }
      rotateRequired = false;  // the new certificate is fresh
      std::string escaped;
      // The certificate text ends in a newline, which a JSON string can't hold raw.
      for (char c : cert) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      (void)w.Write("{\"certificate\":\"" + escaped +
                    "\",\"valid_after\":\"2025-01-01T00:00:00Z\",\"valid_before\":\"2030-01-01T00:00:00Z\"}");
      return;
    }
    w.WriteHeader(404);
    (void)w.Write("{\"error\":\"not found\"}");
  }
};

// Member order matters: rotator keeps a raw pointer to the client, so cli is declared first and
// outlives it, and the service outlives both.
struct RotatorCase : ::testing::Test {
  Store store;
  CertService service;
  std::string old;
  std::unique_ptr<api::Client> cli;
  certificateRotator rotator;

  void SetUp() override {
    old = store.certificate("-V -1m:+1h");
    ASSERT_TRUE(writeStoreFile(store.keys.certificate("ops"), old));
    auto c = api::Client::New(service.url(), {api::WithUserCertificate(old)});
    ASSERT_TRUE(c);
    cli = std::move(*c);
    rotator = certificateRotator{cli.get(), store.keys.certificate("ops"), store.keys};
  }
  // Sends a status request of its own and returns the header that came with it, which shows what
  // the client presents now. The lock is taken after the call because the handler needs it to
  // answer.
  std::string presentedNext() {
    EXPECT_TRUE(cli->Bastion.InternalClient.CertificateStatus());
    std::lock_guard lock(service.mu);
    return service.statusHeaders.back();
  }
};

TEST_F(RotatorCase, RotationReplacesTheFileThenTheHeader) {
  std::string fresh = store.certificate("-V -1m:+2h");
  service.rotations = {{200, fresh}};
  ASSERT_TRUE(rotator.rotate());
  EXPECT_EQ(slurp(store.keys.certificate("ops")), fresh);
  // The header carries the base64 of the whole certificate text, final newline included.
  EXPECT_EQ(presentedNext(), ssh::base64_encode(fresh));
}

TEST_F(RotatorCase, NothingToDoWhenNotAsked) {
  service.rotateRequired = false;
  ASSERT_TRUE(rotator.rotate());
  EXPECT_EQ(service.rotateCalls, 0);
  EXPECT_EQ(slurp(store.keys.certificate("ops")), old);
}

// The steps share one fixture, so a step that did change the file or the client would also break
// the comparisons after it.
TEST_F(RotatorCase, AFailedStepChangesNothing) {
  struct Step {
    std::string name;
    int statusCode;
    std::vector<std::pair<int, std::string>> rotations;
    std::string errorPrefix;
  };
  std::vector<Step> steps = {
      {"status fails", 500, {}, "failed to get certificate status: "},
      {"rotation fails", 200, {{500, ""}}, "failed to rotate certificate: "},
      {"certificate for another key", 200, {{200, store.certificate("-V -1m:+1h", true)}},
       "invalid certificate: certificate is not for the key store's key"},
      {"expired certificate", 200, {{200, store.certificate("-V 20200101:20200102")}},
       "invalid certificate: certificate has expired"},
  };
  for (const auto& s : steps) {
    {
      std::lock_guard lock(service.mu);
      service.statusCode = s.statusCode;
      service.rotations = s.rotations;
      // The last two steps get a 200 from the service, which clears the flag, so it is set anew
      // each time.
      service.rotateRequired = true;
    }
    auto st = rotator.rotate();
    ASSERT_FALSE(st) << s.name;
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(st.error().text().rfind(s.errorPrefix, 0), 0u) << s.name << ": " << st.error().text();
    EXPECT_EQ(slurp(store.keys.certificate("ops")), old) << s.name;
    // The first step leaves the status endpoint failing, and presentedNext() expects it to
    // succeed.
    service.statusCode = 200;
    EXPECT_EQ(presentedNext(), ssh::base64_encode(old)) << s.name;
  }
}

// The first tick, at about 200ms, gets the 500; the second, at about 400ms, gets the new
// certificate. Ticks after that find rotateRequired false, so the count of rotate calls stays at 2
// however long the thread runs on.
TEST_F(RotatorCase, TicksRetryAfterAFailure) {
  std::string fresh = store.certificate("-V -1m:+2h");
  service.rotations = {{500, ""}, {200, fresh}};
  // Set before the thread starts, since BackgroundRotate reads it there without a lock.
  rotator.Period = 200ms;
  auto started = std::chrono::steady_clock::now();
  {
    std::jthread ticking([this](std::stop_token stop) { rotator.BackgroundRotate(stop); });
    // Polls for up to 300 times 20ms, about 6 seconds, so a slow machine has room and a broken
    // rotation still ends the test.
    for (int i = 0; i < 300 && slurp(store.keys.certificate("ops")) != fresh; ++i) std::this_thread::sleep_for(20ms);
  }  // stops and joins
  EXPECT_EQ(slurp(store.keys.certificate("ops")), fresh);
  std::lock_guard lock(service.mu);
  EXPECT_EQ(service.rotateCalls, 2);
  ASSERT_GE(service.statusHeaders.size(), 2u);
  EXPECT_EQ(service.statusHeaders[0], ssh::base64_encode(old));
  EXPECT_EQ(service.statusHeaders[1], ssh::base64_encode(old)) << "the failed tick left the header alone";
  EXPECT_GE(service.statusTimes[0] - started, 200ms) << "the first tick comes one period after the start";
}

// The rotator has no usable client, which is fine because the first tick is an hour away. Leaving
// the block requests the stop and joins, so the 30s bound fails if the wait runs to its deadline.
TEST(Rotator, StopEndsTheWaitAtOnce) {
  certificateRotator idle;
  idle.Period = 1h;
  auto started = std::chrono::steady_clock::now();
  {
    std::jthread ticking([&idle](std::stop_token stop) { idle.BackgroundRotate(stop); });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// How the client ended, and a wait that fails: the client was reaped by someone else (as the system
// does for a process whose parent ignores SIGCHLD), so there is no status to read.
TEST(ClientExit, StatusOrTheWaitsOwnFailure) {
  struct Case {
    std::string script;
    bool reapedElsewhere;
    std::string want;  // empty: success
  } cases[] = {
      {"exit 0", false, ""},
      {"exit 3", false, "exit status 3"},
      {"kill -KILL $$", false, "signal: Killed"},
      {"exit 0", true, "wait: no child processes"},
      {"exit 3", true, "wait: no child processes"},
  };
  for (const auto& c : cases) {
    proc::Options o;
    o.argv = {"sh", "-c", c.script};
    auto p = proc::Process::Start(o);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    if (c.reapedElsewhere) {
      int ws = 0;
      // Reaping the child here first leaves nothing for the process object's own wait, so even
      // "exit 3" must report the wait's failure and not a status.
      ASSERT_EQ(::waitpid(p->Pid(), &ws, 0), p->Pid());
    }
    auto st = clientExit(*p);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.script;
  }
}

}  // namespace
}  // namespace kivo::cmd::bastion

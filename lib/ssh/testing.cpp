/*
 * Runs SSH endpoints on loopback for tests: a real sshd under a temporary directory, in-process
 * client and server connections, and a TCP relay placed between two peers. An Sshd generates its
 * keys and config, starts the daemon and waits until its port answers; client_config then builds
 * settings that match it, and dial turns them into a Connection. For the in-process pairing,
 * serve_one takes one socket from an acceptor and passes it to accept, and password_client holds
 * the credentials it expects. Relay copies bytes each way through two coroutines that share one
 * Impl, where tests can record, corrupt or hold back a direction.
 */
#include "lib/ssh/testing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/scratch.hpp"
#include "lib/ssh/session.hpp"

extern char** environ;

namespace kivo::ssh::testing {

std::string make_temp_dir() {
  // mkdtemp replaces the six X characters in place, so t holds the real path afterwards.
  std::string t = "/tmp/kivo-ssh-XXXXXX";
  if (!mkdtemp(t.data())) std::abort();
  scratch::RemoveAtExit(t);
  return t;
}

// A file that can't be opened gives an empty string, so callers can't tell missing from empty.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data, int mode) {
  {
    // The inner scope flushes and closes the stream before chmod, which then sets the exact mode
    // whatever the umask was.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Binding with port zero makes the kernel choose one, and getsockname reads the choice back.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool can_create_user() { return geteuid() == 0; }

namespace {
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The result is cached for the process: -1 means not tried, 0 failed, 1 ready. State is set to 0
// before any work, so each early return leaves a lasting failure and later calls don't run the
// commands again. An existing account skips useradd but still gets its password set.
bool ensure_user() {
  static int state = -1;
  if (state >= 0) return state == 1;
  state = 0;
  if (!can_create_user()) return false;
  if (sh(std::string("id -u ") + Sshd::kUser + " >/dev/null 2>&1") != 0 &&
      sh(std::string("useradd -M -d /nonexistent -s /bin/sh ") + Sshd::kUser + " >/dev/null 2>&1") != 0)
    return false;
  if (sh(std::string("echo '") + Sshd::kUser + ":" + Sshd::kPassword + "' | chpasswd") != 0) return false;
  state = 1;
  return true;
}
}  // namespace

// Every failure is a plain return that leaves pid_ unassigned; it is set only after a connection
// to the daemon succeeds. Creating the account needs root, so without it the constructor stops
// before making a directory.
Sshd::Sshd(const std::string& extra) {
  if (!ensure_user()) return;
  dir_ = make_temp_dir();
  chmod(dir_.c_str(), 0755);  // sshd reads authorized_keys as the test user
  std::string keys;
  const std::pair<const char*, const char*> types[] = {{"ed25519", "-t ed25519"},
                                                       {"ecdsa256", "-t ecdsa -b 256"},
                                                       {"ecdsa384", "-t ecdsa -b 384"},
                                                       {"ecdsa521", "-t ecdsa -b 521"},
                                                       {"rsa", "-t rsa -b 2048"}};
  for (auto& [name, args] : types) {
    std::string path = dir_ + "/host_" + name;
    if (sh("ssh-keygen -q -N '' " + std::string(args) + " -f " + path + " >/dev/null") != 0) return;
    auto k = PublicKey::parse_authorized_key(read_file(path + ".pub"));
    if (!k) return;
    // Stored by key type, while the matching private key path goes into the config as its own
    // HostKey line.
    host_keys.emplace(k->type(), *k);
    keys += "HostKey " + path + "\n";
  }
  auto ck = PrivateKey::generate("ssh-ed25519");
  if (!ck) return;
  client_key_ = *ck;
  write_file(dir_ + "/authorized_keys", ck->public_key().authorized_key() + " test\n", 0644);
  port_ = free_port();
  // For most keywords sshd keeps the first value it reads, so settings in extra, which comes last,
  // add to those above rather than replace them.
  std::string cfg = keys + "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) +
                    "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication yes\n"
                    "PubkeyAuthentication yes\nKbdInteractiveAuthentication no\nAuthorizedKeysFile " +
                    dir_ + "/authorized_keys\nAllowTcpForwarding yes\nAllowUsers " + kUser +
                    "\nLogLevel VERBOSE\nMaxStartups 100\nMaxSessions 100\n"
                    "KexAlgorithms +diffie-hellman-group14-sha256\n"
                    "HostKeyAlgorithms ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
                    "rsa-sha2-512,rsa-sha2-256\n" +
                    extra;
  write_file(dir_ + "/sshd_config", cfg, 0600);
  mkdir("/run/sshd", 0755);
  std::string logpath = dir_ + "/sshd.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, logpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string cfgpath = dir_ + "/sshd_config";
  // -D keeps sshd in the foreground, so the spawned pid is the daemon itself and can be signalled
  // and reaped. -e sends its log to stderr, which the file actions point at sshd.log.
  const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", cfgpath.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  // Wait until it listens.
  for (int i = 0; i < 200; ++i) {
    // Each round needs a new socket, since one whose connect failed can't be relied on for another
    // try. With 200 rounds and 20 ms sleeps, the wait is roughly four seconds at most.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) {
      pid_ = pid;
      return;
    }
    int status;
    // WNOHANG returns the pid only if sshd has already exited, for example over a bad config line.
    // It is reaped here, so pid_ must stay unset.
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

Sshd::~Sshd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Setting KIVO_SSH_KEEP, even to an empty value, skips this removal so the config and log can be
  // inspected.
  if (!dir_.empty() && std::getenv("KIVO_SSH_KEEP") == nullptr) sh("rm -rf " + dir_);
}

std::string Sshd::log() const { return read_file(dir_ + "/sshd.log"); }

ClientConfig client_config(const Sshd& sshd) {
  ClientConfig c;
  c.user = Sshd::kUser;
  c.password = Sshd::kPassword;
  c.host = "127.0.0.1:" + std::to_string(sshd.port());
  // The callback owns a copy of the keys, so it doesn't depend on the Sshd staying alive. It
  // accepts a match with any of them, whatever its type.
  auto keys = sshd.host_keys;
  c.host_key_check = [keys](std::string_view host, const PublicKey& k) -> Status {
    for (auto& [t, hk] : keys)
      if (hk == k) return Ok();
    return Fail(make_error(Errc::host_key_rejected, "host key verification failed for host " + std::string(host)));
  };
  return c;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> dial(asio::io_context& io, int port, ClientConfig cfg) {
  asio::ip::tcp::socket sock(io);
  // as_tuple delivers the error as a value instead of an exception, so it can be returned as a
  // failed Result.
  auto [ec] = co_await sock.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::from(ec));
  sock.set_option(asio::ip::tcp::no_delay(true));
  co_return co_await Connection::connect(std::move(sock), std::move(cfg));
}

}  // namespace kivo::ssh::testing

namespace kivo::ssh::testing {

// The Connection is created only once the server handshake, run through the session's on_strand,
// has succeeded; otherwise the caller gets the handshake error.
asio::awaitable<Result<std::shared_ptr<Connection>>> accept(asio::ip::tcp::socket sock, std::vector<PrivateKey> host_keys,
                                                            std::function<bool(std::string_view, std::string_view)> password,
                                                            Config cfg) {
  auto s = std::make_shared<Session>(std::move(sock), std::move(cfg), true);
  auto st = co_await s->on_strand(s->server_handshake(std::move(host_keys), std::move(password)));
  if (!st) co_return Fail(st.error());
  co_return std::make_shared<Connection>(s);
}

// The acceptor is held by reference and type is a view, so both must outlive the awaitable. An
// empty type skips the accept_channel_type call.
asio::awaitable<Result<std::shared_ptr<Connection>>> serve_one(asio::ip::tcp::acceptor& acc, PrivateKey host_key,
                                                               std::string_view type, Config cfg) {
  auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::from(ec));
  std::vector<PrivateKey> keys(1, std::move(host_key));
  auto c = co_await accept(std::move(sock), std::move(keys),
                           [](std::string_view u, std::string_view p) { return u == "u" && p == "p"; }, cfg);
  if (c && !type.empty()) (*c)->accept_channel_type(type);
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> serve_one(asio::ip::tcp::acceptor& acc, PrivateKey host_key,
                                                               std::string_view type) {
  Config cfg;  // named: g++ 12 ends temporaries inside a co_await expression too early
  // This overload is not a coroutine: it moves cfg into the other one's by-value parameter, which
  // lives in that coroutine's frame after this function returns.
  return serve_one(acc, std::move(host_key), type, std::move(cfg));
}

// The user and password equal the pair that serve_one checks, and any host key is accepted.
ClientConfig password_client() {
  ClientConfig cc;
  cc.user = "u";
  cc.password = "p";
  cc.host_key_check = [](std::string_view, const PublicKey&) -> Status { return Ok(); };
  return cc;
}

asio::awaitable<Result<std::unique_ptr<Channel>>> take_channel(Connection& c, std::string_view type) {
  auto nc = co_await c.next_channel(type);
  if (!nc) co_return Fail(nc.error());
  co_return co_await nc->accept();
}

// The arrays are indexed by Dir, one slot per direction. Nothing here is locked, so Relay calls
// and the io_context must run on the same thread.
struct Relay::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), port(acceptor.local_endpoint().port()), client(io), server(io),
        gates{asio::steady_timer(io), asio::steady_timer(io)} {}
  asio::ip::tcp::acceptor acceptor;
  // Must stay declared after acceptor, because its initialiser asks the acceptor which port the
  // kernel assigned.
  int port;
  asio::ip::tcp::socket client, server;
  std::string streams[2];
  std::multimap<uint64_t, uint8_t> flips[2];
  std::function<void(Dir)> observe;
  uint64_t limits[2] = {UINT64_MAX, UINT64_MAX};
  asio::steady_timer gates[2];
  bool closed = false;

  void close() {
    // Set before the timers are cancelled, so a pump woken from its gate sees it and leaves the
    // loop.
    closed = true;
    for (auto& g : gates) g.cancel();
    boost::system::error_code ec;
    acceptor.close(ec);
    client.close(ec);
    server.close(ec);
  }

  asio::awaitable<void> run(int server_port) {
    // Keeps Impl alive while this detached coroutine is suspended, even if the Relay has been
    // destroyed.
    auto self = shared_from_this();
    auto [ec] = co_await acceptor.async_accept(client, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignore;
    // One relay carries one connection, so listening stops after the first accept.
    acceptor.close(ignore);
    if (ec || closed) co_return;
    auto [cec] = co_await server.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_port)),
        asio::as_tuple(asio::use_awaitable));
    if (cec || closed) {
      close();
      co_return;
    }
    client.set_option(asio::ip::tcp::no_delay(true), ignore);
    server.set_option(asio::ip::tcp::no_delay(true), ignore);
    asio::co_spawn(acceptor.get_executor(), pump(to_server), asio::detached);
    asio::co_spawn(acceptor.get_executor(), pump(to_client), asio::detached);
  }

  asio::awaitable<void> pump(Dir d) {
    auto self = shared_from_this();
    auto& from = d == to_server ? client : server;
    auto& to = d == to_server ? server : client;
    std::vector<char> buf(64 * 1024);
    while (!closed) {
      if (streams[d].size() >= limits[d]) {
        // A deadline at the maximum never arrives, so only a cancel from hold_at or close ends the
        // wait; the loop then checks closed and the limit again.
        gates[d].expires_at(asio::steady_timer::time_point::max());
        co_await gates[d].async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // The check above ensures the subtraction is positive. With a limit of 100 and 60 bytes
      // recorded, at most 40 are read, so the stream stops exactly at the limit.
      size_t room = std::min<uint64_t>(buf.size(), limits[d] - streams[d].size());
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), room), asio::as_tuple(asio::use_awaitable));
      if (ec || closed) break;
      uint64_t at = streams[d].size();
      streams[d].append(buf.data(), n);
      // Runs before the flips are looked up, so the observer sees the new bytes unaltered and can
      // still register a flip inside this chunk.
      if (observe) observe(d);
      // Offsets count from the start of the direction's stream. With at = 100 and n = 50, a flip
      // at 120 changes buf[20] and the recorded byte 120, then is erased. Several masks at one
      // offset are all applied; an offset already passed has no effect.
      for (auto it = flips[d].lower_bound(at); it != flips[d].end() && it->first < at + n;) {
        buf[it->first - at] ^= static_cast<char>(it->second);
        streams[d][it->first] ^= static_cast<char>(it->second);
        it = flips[d].erase(it);
      }
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    // One side ended: so does the other (the peer that saw a bad packet hangs up).
    close();
  }
};

Relay::Relay(asio::io_context& io, int server_port) : impl_(std::make_shared<Impl>(io)) {
  asio::co_spawn(io, impl_->run(server_port), asio::detached);
}
Relay::~Relay() { impl_->close(); }
int Relay::port() const { return impl_->port; }
const std::string& Relay::stream(Dir d) const { return impl_->streams[d]; }
void Relay::flip_at(Dir d, uint64_t offset, uint8_t mask) { impl_->flips[d].emplace(offset, mask); }
void Relay::on_chunk(std::function<void(Dir)> f) { impl_->observe = std::move(f); }
void Relay::close() { impl_->close(); }
// The cancel wakes a pump waiting at the old limit. A read already in progress keeps the room it
// was given, so a lowered limit counts from the next round.
void Relay::hold_at(Dir d, uint64_t until) {
  impl_->limits[d] = until;
  impl_->gates[d].cancel();
}
// Counts bytes waiting in the kernel on the socket this direction reads from, such as those piling
// up behind hold_at. They are not yet in stream().
size_t Relay::unread(Dir d) const {
  int n = 0;
  ::ioctl((d == to_server ? impl_->client : impl_->server).native_handle(), FIONREAD, &n);
  return static_cast<size_t>(n);
}

}  // namespace kivo::ssh::testing

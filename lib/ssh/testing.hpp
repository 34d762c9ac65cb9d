// Test helpers: run coroutines to completion and start a throw-away OpenSSH sshd on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/ssh/ssh.hpp"

namespace kivo::ssh::testing {

// What the running test body waits on (a peer's answer, a forwarded connection), named in the
// failure when run's deadline passes.
inline std::mutex& waiting_mu() {
  static std::mutex mu;
  return mu;
}
inline std::string& waiting_text() {
  static std::string what;
  return what;
}
inline void waiting_for(std::string what) {
  std::lock_guard lock(waiting_mu());
  waiting_text() = std::move(what);
}

// Catches a hang, not a slow machine: far longer than any run takes on two busy cores.
inline constexpr std::chrono::seconds kRunDeadline{120};

// Runs the coroutine on a fresh io_context with `threads` threads and returns its result. When the
// io_context still has work after `deadline`, it is stopped and the result is a failure naming
// what the body last said it waited for.
template <class T>
T run(std::function<asio::awaitable<T>(asio::io_context&)> f, int threads = 1,
      std::chrono::seconds deadline = kRunDeadline) {
  waiting_for("the test body");
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(io), asio::use_future);
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false, expired = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, deadline, [&] { return ran; })) {
      expired = true;
      io.stop();
    }
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(mu);
    ran = true;
  }
  cv.notify_all();
  guard.join();
  if (expired) {
    std::lock_guard lock(waiting_mu());
    return Failf("no end after {} s, waiting for {}", deadline.count(), waiting_text());
  }
  return fut.get();
}

std::string make_temp_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, int mode = 0600);
int free_port();
// True when we can create system accounts (root).
bool can_create_user();

// An sshd on 127.0.0.1 with its own host keys (ed25519, ecdsa 256/384/521, rsa) and a test account
// that logs in with a password or with `client_key`.
class Sshd {
 public:
  static constexpr const char* kUser = "kivo-ssh-test";
  static constexpr const char* kPassword = "correct horse battery";
  // extra: additional sshd_config lines.
  explicit Sshd(const std::string& extra = "");
  ~Sshd();
  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // Public host keys by type ("ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa").
  std::map<std::string, PublicKey> host_keys;
  PrivateKey client_key() const { return *client_key_; }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<PrivateKey> client_key_;
};

ClientConfig client_config(const Sshd& sshd);
asio::awaitable<Result<std::shared_ptr<Connection>>> dial(asio::io_context& io, int port, ClientConfig cfg);

// The server role on one accepted socket: key exchange with host_keys and password logins checked by
// `password`, then the connection as a Connection (channels, requests, re-keying, wait()).
asio::awaitable<Result<std::shared_ptr<Connection>>> accept(asio::ip::tcp::socket sock, std::vector<PrivateKey> host_keys,
                                                            std::function<bool(std::string_view, std::string_view)> password,
                                                            Config cfg);

// The server role on the next connection of `acc` (login u/p), taking channels of `type` when it is
// not empty.
asio::awaitable<Result<std::shared_ptr<Connection>>> serve_one(asio::ip::tcp::acceptor& acc, PrivateKey host_key,
                                                               std::string_view type, Config cfg);
asio::awaitable<Result<std::shared_ptr<Connection>>> serve_one(asio::ip::tcp::acceptor& acc, PrivateKey host_key,
                                                               std::string_view type);

// A client that logs in to serve_one as u/p and takes any host key.
ClientConfig password_client();

// The next channel of `type` the peer opens, accepted.
asio::awaitable<Result<std::unique_ptr<Channel>>> take_channel(Connection& c, std::string_view type);

// A loopback TCP relay for one connection between a client and a server that can flip bits of the
// stream on their way, each direction counted from its first byte. Lives on one io_context run by a
// single thread (all calls from that thread).
class Relay {
 public:
  enum Dir { to_server = 0, to_client = 1 };
  Relay(asio::io_context& io, int server_port);
  ~Relay();  // closes both sides
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const;
  // Everything read one way so far (with the flips applied).
  const std::string& stream(Dir d) const;
  // XORs mask into the byte at this offset of the stream one way, once it passes.
  void flip_at(Dir d, uint64_t offset, uint8_t mask);
  // f runs for each chunk read, after stream(d) grew by it and before it is forwarded: flips it
  // registers for offsets in the chunk still apply.
  void on_chunk(std::function<void(Dir)> f);
  // Reads one way only until stream(d) holds `until` bytes, then waits for a larger limit; what it
  // read is still forwarded. The peer writing that way finds the connection full.
  void hold_at(Dir d, uint64_t until);
  // Bytes arrived from the writing side of d that the relay has not read yet.
  size_t unread(Dir d) const;
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::ssh::testing

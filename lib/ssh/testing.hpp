// Test helpers: run coroutines to completion and start a throw-away OpenSSH sshd on loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/ssh/ssh.hpp"

namespace kivo::ssh::testing {

// Runs the coroutine on a fresh io_context with `threads` threads and returns its result.
template <class T>
T run(std::function<asio::awaitable<T>(asio::io_context&)> f, int threads = 1) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(io), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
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

// The server role on the next connection of `acc` (login u/p, default config), taking channels of
// `type` when it is not empty.
asio::awaitable<Result<std::shared_ptr<Connection>>> serve_one(asio::ip::tcp::acceptor& acc, PrivateKey host_key,
                                                               std::string_view type);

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
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::ssh::testing

// The server role: accepts connections on a caller's listener, authenticates them (public keys and,
// when a check is set, passwords), serves "session" channels (pty, shell, exec, subsystem, env,
// agent forwarding), local forwards (direct-tcpip) and loopback-bound remote forwards.
//
// The application sees a session once the client asks for a shell, a command or a subsystem; the
// library answers the other requests itself and keeps window changes for the application.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/ssh/ssh.hpp"

namespace kivo::ssh {

// Values kept for one connection; the library sets "user" to the login name of the first
// authentication attempt. Safe to use from any thread.
class Values {
 public:
  std::string get(std::string_view key) const;
  void set(std::string_view key, std::string value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The answer to an offered public key; asked once per key and connection, then kept.
struct KeyVerdict {
  bool allow = false;
  // Runs when the client has proved it holds the key (signature verified), before the login
  // succeeds; never for a key that is only queried.
  std::function<void()> granted;
};

struct Pty {
  std::string term;
  uint32_t cols = 0, rows = 0, width_px = 0, height_px = 0;
  std::string modes;  // encoded terminal modes as sent
};

struct WindowSize {
  uint32_t cols = 0, rows = 0;
};

struct ServerSessionState;

// One "session" channel after its shell, exec or subsystem request.
class ServerSession {
 public:
  enum class Kind { shell, exec, subsystem };
  explicit ServerSession(std::shared_ptr<ServerSessionState> s);
  ~ServerSession();

  Kind kind() const;
  // The exec command or the subsystem name; empty for a shell.
  const std::string& command() const;
  // The login name the client authenticated with.
  const std::string& user() const;
  const std::shared_ptr<Values>& values() const;
  // "NAME=value" from env requests, in arrival order.
  const std::vector<std::string>& env() const;
  const std::optional<Pty>& pty() const;
  bool agent_requested() const;
  asio::any_io_executor executor() const;

  // Window changes after the pty request, in order; none once the session has ended.
  asio::awaitable<std::optional<WindowSize>> next_window();

  // Client input; 0 at its end of input or when the channel closed.
  asio::awaitable<Result<size_t>> read_some(std::span<char> buf);
  asio::awaitable<Status> write(std::string_view data);
  asio::awaitable<Status> write_stderr(std::string_view data);
  // Sends the exit status, EOF and closes the channel (once; later calls do nothing).
  asio::awaitable<Status> exit(uint32_t status);
  // Closes the channel without an exit status (when none was sent yet).
  void close();
  // Completes when the client closed the channel or the connection ended.
  asio::awaitable<void> wait_closed();
  bool closed() const;

  // Opens an agent channel to the client (after an agent forwarding request).
  asio::awaitable<Result<std::unique_ptr<Channel>>> open_agent_channel();

 private:
  std::shared_ptr<ServerSessionState> s_;
};

struct ServerConfig : Config {
  // The host keys offered (at least one).
  std::vector<PrivateKey> host_keys;
  // Password logins are offered only when this is set; it gets the connection's values, the
  // login name and the password.
  std::function<bool(Values&, std::string_view user, std::string_view password)> password;
  // Public-key logins: asked once per distinct key offered on a connection.
  std::function<asio::awaitable<KeyVerdict>(std::shared_ptr<Values>, PublicKey)> public_key;
  // Authentication requests (besides "none") a connection may make before it is dropped.
  int max_auth_attempts = 20;
  // Runs for each shell, exec or subsystem request, on the connection's executor. When it returns
  // without having called exit(), exit status 0 is sent.
  std::function<asio::awaitable<void>(std::shared_ptr<ServerSession>)> session;
  // Subsystem names served; requests for others are refused.
  std::vector<std::string> subsystems;
  // Whether a local forward to host:port / a remote forward on host:port is allowed (unset: yes).
  std::function<bool(std::string_view host, uint32_t port)> allow_direct;
  std::function<bool(std::string_view host, uint32_t port)> allow_forward;
};

struct ServerState;

class Server {
 public:
  Server(asio::any_io_executor ex, ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until close(); then fails with Errc::closed ("server closed").
  asio::awaitable<Status> serve(asio::ip::tcp::acceptor& listener);
  // Serves one connected socket until it ends.
  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
  // Closes the listener and every connection at once. Safe from any thread.
  void close();

 private:
  std::shared_ptr<ServerState> s_;
};

}  // namespace kivo::ssh

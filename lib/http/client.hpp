// The HTTP/1.1 client: a transport with a connection pool (TCP, unix sockets, TLS through OpenSSL)
// and a client that adds a time limit and follows redirects. Calls block the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::http {

using Dialer = std::function<Result<std::unique_ptr<Conn>>(std::string_view host_port, std::stop_token stop)>;

struct TransportOptions {
  std::size_t max_idle_conns = 100;
  // Idle connections kept per upstream. Kept high so a proxy under load reuses its connections
  // instead of opening one per request.
  std::size_t max_idle_conns_per_host = 64;
  std::chrono::milliseconds idle_conn_timeout = std::chrono::seconds(90);
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(30);  // zero: no limit of our own
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds response_header_timeout{0};  // zero: none
  std::chrono::milliseconds expect_continue_timeout = std::chrono::seconds(1);
  TLSConfig tls;
  // When set, every connection is a unix-domain connection to this path; the URL's host is only
  // what the Host header says.
  std::string unix_socket;
  // When set, replaces TCP dialing (TLS still runs on top for https).
  Dialer dial;
  bool disable_keep_alives = false;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and reads the answer's head. The body streams from the connection, which
  // goes back to the pool once the body has been read to its end (and is closed when the body is
  // dropped early). A 101 answer carries the upgraded connection in Response::upgraded.
  Result<std::unique_ptr<Response>> RoundTrip(Request& req);
  void CloseIdleConnections();
  const TransportOptions& Options() const;

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide transport with default options.
std::shared_ptr<Transport> DefaultTransport();

struct ClientOptions {
  std::shared_ptr<Transport> transport;  // null: DefaultTransport()
  std::chrono::milliseconds timeout{0};  // whole exchange including the body; zero: none
  int max_redirects = 10;                // 0: redirects are returned, not followed
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  Result<std::unique_ptr<Response>> Do(Request& req);
  Result<std::unique_ptr<Response>> Get(std::string_view url);

 private:
  ClientOptions opts_;
};

}  // namespace kivo::http

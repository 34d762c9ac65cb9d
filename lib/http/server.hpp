// The HTTP/1.1 server: one thread per connection running the handler model of http.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::http {

struct ServerOptions {
  // Time allowed for a request's header to arrive, counted from the first byte wait (zero: none).
  std::chrono::milliseconds read_header_timeout{0};
  // Time an idle keep-alive connection waits for its next request (zero: read_header_timeout,
  // then no limit).
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_header_bytes = 1 << 20;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // closes at once
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a TCP listener ("127.0.0.1:0" picks a free port) or, with a "unix:" prefix, a unix socket.
  Status Listen(std::string_view addr);
  // The bound address ("127.0.0.1:41234").
  std::string Addr() const;
  // Serves on a background thread; returns at once.
  void Start();
  // Serves on the calling thread until Shutdown or Close.
  Status Serve();
  // Stops accepting, closes idle connections and waits for active requests to end; after
  // `grace` the rest are closed. Returns an error when the grace period ran out.
  Status Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Closes the listener and every connection at once.
  void Close();

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::http

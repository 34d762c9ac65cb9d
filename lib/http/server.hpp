// The HTTP/1.1 server running the handler model of http.hpp.
//
// Shape: a fixed set of I/O threads (one per core unless set), each an epoll loop; every
// connection's handler runs on a stackful fiber of one loop (Boost.Context's fcontext switch, with
// the stack switches announced to AddressSanitizer in instrumented builds). Body reads, writes,
// Flush, hijacked copies and the client's upstream I/O suspend the fiber on the socket instead of
// blocking the thread, so handlers stay straight-line code while a waiting connection costs a
// fiber and an idle keep-alive connection (between requests) costs neither fiber nor thread: it
// is only a registration for readability. Chosen over C++20 coroutines because those would make
// every handler, middleware and writer a coroutine; chosen over a thread per connection because
// thousands of visitors holding connections open would mean thousands of threads.
// Work that must block a thread (name look-ups) runs on a small shared pool. A handler that
// blocks its thread anyway (a lock held long, a sleep) stalls the other connections of its loop;
// new connections then go to the other loops.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::http {

// A request head must be complete this long after the connection opened or the previous answer
// went out; past it the connection closes (with a 408 when part of the head had come). A visitor
// trickling a head, or holding connections open without one, would otherwise keep a descriptor
// each for as long as it likes. Bodies, upgraded connections and answers are not limited by it.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};
// A request body must keep moving: once this long passes without a byte of it, the request ends
// with a 408 (unless an answer has begun) and the connection closes. A visitor sending a head that
// announces a body and then nothing would otherwise hold its descriptors (and the upstream's) for
// as long as it likes. A body that keeps coming, however slowly, is not limited.
inline constexpr std::chrono::seconds kRequestBodyIdleTimeout{60};
// An answer must keep being taken: once this long passes in which the visitor takes no byte of
// what waits to be sent, the connection closes. A visitor that asks for a large answer and never
// reads it would otherwise hold its descriptors (and the upstream's) for as long as it likes. An
// event stream with nothing to send waits as long as it likes; upgraded connections are the
// handler's.
inline constexpr std::chrono::seconds kResponseSendIdleTimeout{60};

struct ServerOptions {
  // Time allowed for a request head, counted from the connection's start or the previous answer
  // (zero: none).
  std::chrono::milliseconds read_header_timeout{kRequestHeadTimeout};
  // Time an idle keep-alive connection waits for the first byte of its next request, the head
  // then being due read_header_timeout after that byte (zero: the head is due read_header_timeout
  // after the previous answer).
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_header_bytes = 1 << 20;
  // Longest wait for the next byte of a request body (zero: none).
  std::chrono::milliseconds body_idle_timeout{kRequestBodyIdleTimeout};
  // Longest a write to the visitor may go without the visitor taking a byte (zero: none).
  std::chrono::milliseconds send_idle_timeout{kResponseSendIdleTimeout};
  // I/O threads serving the connections (zero: one per core).
  std::size_t io_threads = 0;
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
  // `grace` the rest are closed. Upgraded connections are not waited for: they end with it (their
  // handlers see Request::Done fire and are given what is left of the grace to return). Returns an
  // error when the grace period ran out.
  Status Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Closes the listener and every connection at once.
  void Close();

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::http

// The one dial function for connections to the service: falls back to IPv4 through several DNS
// resolvers when the network or the local DNS set-up is broken, or always under KIVO_FORCE_IPV4.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::netutil {

using Clock = std::chrono::steady_clock;

// What a blocking network call may be interrupted by: a stop request and/or a deadline.
struct Context {
  std::stop_token stop;
  std::optional<Clock::time_point> deadline;

  // A child that also ends after `d` (never later than this one).
  Context WithTimeout(Clock::duration d) const;
  bool Done() const;
  // The error of a context that is done: "context canceled" or "context deadline exceeded".
  Error Err() const;
};

// A connected socket, closed when dropped.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // "ip:port" of the peer (brackets around IPv6), empty when unknown.
  std::string RemoteAddr() const;

 private:
  int fd_ = -1;
};

// Dials `address` ("host:port") over `network` ("tcp", "tcp4", "tcp6", "udp", "udp4", "udp6").
// Connect time-out 30 s, TCP keep-alive 30 s. For "tcp": IPv4-only through the fall-back resolvers
// when KIVO_FORCE_IPV4 is set, or after an unreachable-network or DNS failure.
Result<Conn> DialContext(const Context& ctx, std::string_view network, std::string_view address);

// KIVO_FORCE_IPV4, read once on first use.
bool IsForceIPv4();

// Error kinds of the dialer, searchable in an error chain.
bool IsNetworkUnreachable(const Error& err);
bool IsDNSError(const Error& err);

}  // namespace kivo::netutil

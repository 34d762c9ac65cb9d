/*
 * Turns errno values into errors, waits for a descriptor under a context's cancellation and
 * deadline, and formats socket addresses as text. The waiting loop reports its own system failures
 * through the same errno conversion the callers use.
 */
#include "pkg/netutil/sock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kivo::netutil {

// An upper-case second letter marks an acronym, which keeps its spelling; "Connection refused"
// becomes "connection refused".
Error SysError(int err) {
  std::error_code ec(err, std::system_category());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error::from(ec, std::move(text));
}

Status WaitFd(const Context& ctx, int fd, short events) {
  // An eventfd turns a stop request into something poll() can wait on.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(SysError(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{efd};
  // Declared after `closer`, so it is destroyed first: its destructor waits for a running
  // callback, and the eventfd is still open for that write. If stop was already requested, the
  // callback runs right here.
  std::stop_callback wake(ctx.stop, [efd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
  });
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    int timeout = -1;
    if (ctx.deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give timeout 0 and a busy loop until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller meets the error in
    // its next call. Otherwise the loop goes round and the context check decides.
    if (p[0].revents != 0) return Ok();
  }
}

std::string SockaddrIP(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return buf;
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

std::string SockaddrText(const sockaddr_storage& ss) {
  std::string ip = SockaddrIP(ss);
  if (ip.empty()) return "";
  if (ss.ss_family == AF_INET) {
    return ip + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port));
  }
  return "[" + ip + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port));
}

}  // namespace kivo::netutil

/*
 * Reads a descriptor in a way another thread can interrupt: poll waits on the input and on an
 * eventfd that Cancel writes to. Read is ReadFor without a time limit. Cancelling is final, as the
 * flag is never cleared.
 */
#include "lib/term/reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::term {

namespace {
Error Cancelled() { return Error::with("read cancelled", ReadCancelled{}); }
}  // namespace

bool IsReadCancelled(const Error& e) { return e.has<ReadCancelled>(); }

Result<std::unique_ptr<CancelReader>> CancelReader::Open(int fd) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(Error::from(std::error_code(errno, std::system_category())).wrap("create wake-up descriptor"));
  return std::unique_ptr<CancelReader>(new CancelReader(fd, efd));
}

CancelReader::~CancelReader() { Close(); }

void CancelReader::Cancel() {
  cancelled_.store(true);
  int efd = wake_fd_.load();
  if (efd >= 0) {
    // An eventfd takes 8-byte writes. The counter is never read back, so later polls wake at once
    // too.
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(efd, &one, sizeof one);
  }
}

void CancelReader::Close() {
  cancelled_.store(true);
  // The exchange hands the descriptor to one caller, so the destructor does not close it again
  // after Close.
  int efd = wake_fd_.exchange(-1);
  if (efd >= 0) ::close(efd);
}

Result<size_t> CancelReader::Read(std::span<char> buf) {
  for (;;) {
    auto r = ReadFor(buf, std::chrono::milliseconds(-1));
    if (!r) return Fail(r.error());
    // Tests the optional, not the size: 0 bytes is end of input and is returned.
    if (*r) return **r;
  }
}

Result<std::optional<size_t>> CancelReader::ReadFor(std::span<char> buf, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cancelled_.load()) return Fail(Cancelled());
    int efd = wake_fd_.load();
    if (efd < 0) return Fail(Cancelled());
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {efd, POLLIN, 0}};
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      // Recomputed on each pass, so interrupted waits do not extend the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::from(std::error_code(errno, std::system_category())).wrap("wait for input"));
    }
    // Cancelling wins over ready input, which stays unread in the descriptor.
    if (cancelled_.load()) return Fail(Cancelled());
    if (n == 0) return std::optional<size_t>{};
    // Hang-up and error flags also count as ready, so that read reports them.
    if (fds[0].revents == 0) continue;
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO) return std::optional<size_t>{0};  // the terminal went away: end of input
      return Fail(Error::from(std::error_code(errno, std::system_category())).wrap("read input"));
    }
    return std::optional<size_t>{static_cast<size_t>(r)};
  }
}

}  // namespace kivo::term

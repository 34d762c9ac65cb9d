/*
 * Draws 64 bytes at a time from the kernel and maps each accepted byte to one character by its
 * remainder modulo 36, drawing again until `n` are collected.
 */
#include "pkg/generate/generate.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kivo::generate {

Result<std::string> GetRandomString(size_t n) {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    ssize_t got = ::getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      // A call interrupted by a signal is repeated, not reported as a failure.
      if (errno == EINTR) continue;
      return Fail(Error::from(std::error_code(errno, std::generic_category())));
    }
    for (ssize_t i = 0; i < got && out.size() < n; i++) {
      // 252 = 7 × 36: bytes at or above it would favour the first characters.
      if (buf[i] < 252) out += kChars[buf[i] % 36];
    }
  }
  return out;
}

}  // namespace kivo::generate

#include "pkg/retry/retry.hpp"

#include <cmath>

namespace kivo::retry {

std::chrono::nanoseconds SimpleBackOff::Backoff() {
  double d = static_cast<double>(min_.count()) * std::pow(2.0, static_cast<double>(attempt_.load()));
  std::chrono::nanoseconds delay = max_;
  // 2^63 is the first double past the nanosecond range.
  if (d < 9223372036854775808.0 && d > -9223372036854775808.0) {
    auto n = std::chrono::nanoseconds(static_cast<int64_t>(d));
    if (n <= max_) delay = n;
  }
  // Counting wraps like a 32-bit counter rather than overflowing.
  int32_t cur = attempt_.load();
  while (!attempt_.compare_exchange_weak(cur, static_cast<int32_t>(static_cast<uint32_t>(cur) + 1u))) {
  }
  return delay;
}

}  // namespace kivo::retry

// The back-off of the tunnel commands' retry loops: minimum × 2^attempt, capped at the maximum.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kivo::retry {

class SimpleBackOff {
 public:
  SimpleBackOff(std::chrono::nanoseconds minimum, std::chrono::nanoseconds maximum)
      : min_(minimum), max_(maximum) {}

  // The delay before the next attempt (1, 2, 4, 8, 15, 15, ... s for 1 s and 15 s); counts the attempt.
  std::chrono::nanoseconds Backoff();
  // Back to the first delay (once a tunnel has become ready).
  void Reset() { attempt_.store(0); }
  // True once Backoff has been called since construction or the last Reset.
  bool HasAttempts() const { return attempt_.load() > 0; }

 private:
  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::atomic<int32_t> attempt_{0};
};


}  // namespace kivo::retry

/*
 * Checks the returned delays without sleeping: doubling up to the cap, products too large for the
 * nanosecond type, and a count shared by several threads.
 */
#include "pkg/retry/retry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivo::retry {
namespace {

using namespace std::chrono_literals;

TEST(SimpleBackOff, DoublesUpToTheMaximum) {
  SimpleBackOff b(1s, 15s);
  EXPECT_FALSE(b.HasAttempts());
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 7; i++) got.push_back(b.Backoff());
  // The fifth product would be 16 s, above the 15 s cap.
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  EXPECT_TRUE(b.HasAttempts());
  b.Reset();
  EXPECT_FALSE(b.HasAttempts());
  EXPECT_EQ(b.Backoff(), 1s);
  EXPECT_TRUE(b.HasAttempts());
}

TEST(SimpleBackOff, HugeProductsGiveTheMaximum) {
  // One hour is 3.6e12 ns; 22 doublings give about 1.5e19, past the 64-bit limit of about 9.2e18,
  // so the 23rd call is the first to return the maximum.
  SimpleBackOff b(1h, std::chrono::nanoseconds::max());
  std::chrono::nanoseconds last{};
  for (int i = 0; i < 100; i++) {
    auto d = b.Backoff();
    EXPECT_GE(d, last) << i;  // never wraps to a small or negative delay
    last = d;
  }
  EXPECT_EQ(last, std::chrono::nanoseconds::max());
}

TEST(SimpleBackOff, CountsEveryAttemptAcrossThreads) {
  // The cap must lie above the 2^40 ns checked below, which is about 18 minutes.
  SimpleBackOff b(1ns, 1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) b.Backoff();
    });
  }
  for (auto& t : threads) t.join();
  // No attempt was lost: the 41st delay is 2^40 ns.
  EXPECT_EQ(b.Backoff(), std::chrono::nanoseconds(int64_t{1} << 40));
}

}  // namespace
}  // namespace kivo::retry

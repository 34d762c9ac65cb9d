// Fixed-window request limits. Allow() is one atomic add: no lock, no clock read, no allocation;
// the window is reset by a timer on the caller's I/O context, aligned to the limiter's start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace boost::asio {
class io_context;
}

namespace kivo::ratelimit {

class RateLimit {
 public:
  // Not started. The period must be positive. The I/O context must outlive the limiter.
  static Result<std::shared_ptr<RateLimit>> NewRateLimit(boost::asio::io_context& io, int32_t limit,
                                                         std::chrono::nanoseconds period);
  ~RateLimit();

  // Starts the reset timer; a second call does nothing.
  void Start();
  // Counts this call (refused ones too) and answers whether the window's count is at most the limit.
  bool Allow() { return total_in_period_.fetch_add(1, std::memory_order_relaxed) + 1 <= limit_; }
  // Stops the reset timer and waits until it has taken the stop; later windows are never reset.
  void Stop();

  int32_t Limit() const { return limit_; }
  std::chrono::nanoseconds Period() const { return period_; }

  struct Task;  // the reset timer

 private:
  friend class MultiRateLimit;
  RateLimit(boost::asio::io_context& io, int32_t limit, std::chrono::nanoseconds period)
      : io_(io), limit_(limit), period_(period) {}
  // Stops without waiting for the timer to take it; false when it was not running.
  bool StopNoWait(std::shared_ptr<Task>* stopped = nullptr);

  boost::asio::io_context& io_;
  std::weak_ptr<RateLimit> self_;
  const int32_t limit_;
  const std::chrono::nanoseconds period_;
  // 64 bits: a long window with heavy traffic must not wrap back to allowing.
  std::atomic<int64_t> total_in_period_{0};
  std::atomic<int32_t> is_running_{0};
  std::mutex task_mu_;  // Start/Stop only, never on the Allow path
  std::shared_ptr<Task> task_;
};

// "-" for an empty list; otherwise, in order and unseparated, "host[<host>]",
// "client_ip[<client address>]", "header[<name>=<first value>]"; other parts add nothing.
std::string ClientKeyByBucketKey(const http::Request& r, const std::vector<std::string>& bucket_keys);

// One limiter per client key. Bounded: past `max_keys` the least recently used key is dropped
// and its timer stopped, so hostile key spraying cannot grow memory or timers without end.
class MultiRateLimit {
 public:
  static constexpr std::size_t kDefaultMaxKeys = 10000;

  static Result<std::unique_ptr<MultiRateLimit>> NewMultiRateLimit(boost::asio::io_context& io, int32_t limit,
                                                                   std::chrono::nanoseconds period,
                                                                   std::vector<std::string> bucket_keys,
                                                                   std::size_t max_keys = kDefaultMaxKeys);
  ~MultiRateLimit();

  // The started limiter for the request's key; call Allow on it.
  std::shared_ptr<RateLimit> GetOrCreate(const http::Request& r);
  // Same, by key.
  std::shared_ptr<RateLimit> GetOrCreateKey(const std::string& key);
  // Stops every stored limiter.
  void Stop();
  std::size_t Size() const;

 private:
  MultiRateLimit(boost::asio::io_context& io, int32_t limit, std::chrono::nanoseconds period,
                 std::vector<std::string> keys, std::size_t max_keys)
      : io_(io), limit_(limit), period_(period), bucket_keys_(std::move(keys)), max_keys_(max_keys) {}

  using Lru = std::list<std::pair<std::string, std::shared_ptr<RateLimit>>>;
  boost::asio::io_context& io_;
  const int32_t limit_;
  const std::chrono::nanoseconds period_;
  const std::vector<std::string> bucket_keys_;
  const std::size_t max_keys_;
  mutable std::mutex mu_;
  Lru lru_;  // most recently used first
  std::unordered_map<std::string, Lru::iterator> clients_;
};

}  // namespace kivo::ratelimit

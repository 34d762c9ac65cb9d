/*
 * Keeps fixed-window request counters running and holds one counter per client key. Start creates
 * a Task whose timer handler zeroes the count once per period; the Task has only a weak link back
 * to its limiter, while its queued handlers keep the Task itself alive. Both ways of stopping take
 * the Task out under task_mu_ and have End run on its strand, and differ in whether the caller
 * waits. MultiRateLimit turns a request into a text key, finds the limiter through a map of list
 * iterators, and creates or evicts limiters under its own mutex.
 */
#include "pkg/ratelimit/ratelimit.hpp"

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/http/header.hpp"
#include "pkg/httputil/remote_addr.hpp"

namespace asio = boost::asio;

namespace kivo::ratelimit {

// The reset task: a timer re-armed at start + k * period (a ticker), run on a strand so it can be
// stopped from any thread. It reaches the limiter through a weak link: a dropped limiter ends it.
struct RateLimit::Task : std::enable_shared_from_this<RateLimit::Task> {
  using Clock = asio::steady_timer::clock_type;

  Task(asio::io_context& io, std::chrono::nanoseconds p, std::weak_ptr<RateLimit> o)
      : strand(asio::make_strand(io)), timer(strand), period(p), owner(std::move(o)) {}

  // Declared before timer because members are initialised in this order and the timer is built on
  // the strand.
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  const std::chrono::nanoseconds period;
  const std::weak_ptr<RateLimit> owner;
  bool stopped = false;  // strand only
  Clock::time_point next;

  void Begin() {
    // The window starts now, not when the strand first runs.
    auto start = Clock::now();
    asio::post(strand, [self = shared_from_this(), start] {
      if (self->stopped) return;
      self->next = start + self->period;
      self->Arm();
    });
  }
  void Arm() {
    timer.expires_at(next);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled wait arrives with ec set. The stopped flag covers a wait that had already
      // expired and was queued when End ran, which cancel no longer reaches.
      if (ec || self->stopped) return;
      // This may become the last owner while the handler runs; the destructor then posts End
      // instead of waiting, so the strand never waits for itself.
      auto rl = self->owner.lock();
      if (!rl) return;
      rl->total_in_period_.store(0, std::memory_order_relaxed);
      // Ticks missed under load are dropped, as a ticker does; the start alignment is kept.
      auto now = Clock::now();
      // With a period of 100 ms and next at 100, a handler that runs at 350 steps through 200 and
      // 300 and arms the timer for 400.
      do self->next += self->period;
      while (self->next <= now);
      self->Arm();
    });
  }
  // Strand only.
  void End() {
    stopped = true;
    timer.cancel();
  }
};

Result<std::shared_ptr<RateLimit>> RateLimit::NewRateLimit(asio::io_context& io, int32_t limit,
                                                           std::chrono::nanoseconds period) {
  // With a period of zero or less, the catch-up loop in Arm would never get past the current time.
  if (period <= std::chrono::nanoseconds::zero()) return Fail("rate limit period must be positive");
  std::shared_ptr<RateLimit> rl(new RateLimit(io, limit, period));
  // Can be set only once a shared_ptr exists; Start passes it to the Task as the weak link.
  rl->self_ = rl;
  return rl;
}

RateLimit::~RateLimit() { StopNoWait(); }

void RateLimit::Start() {
  std::lock_guard lock(task_mu_);
  int32_t idle = 0;
  // Calls counted before Start stay in the count until the first tick. After a stop, Start builds
  // a new Task with a new start time.
  if (!is_running_.compare_exchange_strong(idle, 1)) return;
  task_ = std::make_shared<Task>(io_, period_, self_);
  task_->Begin();
}

bool RateLimit::StopNoWait(std::shared_ptr<Task>* stopped) {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lock(task_mu_);
    int32_t running = 1;
    if (!is_running_.compare_exchange_strong(running, 0)) return false;
    // Moving the Task out under the lock means one caller gets it; whoever receives it through the
    // argument must see that End runs.
    t = std::move(task_);
  }
  if (stopped != nullptr) {
    *stopped = t;
    return true;
  }
  asio::post(t->strand, [t] { t->End(); });
  return true;
}

void RateLimit::Stop() {
  std::shared_ptr<Task> t;
  if (!StopNoWait(&t)) return;
  // On the strand itself, waiting for a posted End would block the handler that End has to follow.
  if (t->strand.running_in_this_thread()) {
    t->End();
    return;
  }
  std::promise<void> taken;
  auto done = taken.get_future();
  // The handler refers to a promise on this stack, so Stop has to wait for it. That needs a thread
  // running the I/O context.
  asio::post(t->strand, [t, &taken] {
    t->End();
    taken.set_value();
  });
  done.wait();
}

std::string ClientKeyByBucketKey(const http::Request& r, const std::vector<std::string>& bucket_keys) {
  if (bucket_keys.empty()) return "-";
  std::string key;
  for (const auto& part : bucket_keys) {
    if (part == "host") {
      key += fmt::format("host[{}]", r.host);
    } else if (part == "client_ip") {
      key += fmt::format("client_ip[{}]", httputil::ParseRemoteAddrString(r));
    } else if (part.starts_with("header=")) {
      std::string_view name = std::string_view(part).substr(7);
      key += fmt::format("header[{}={}]", name, r.header.Get(name));
    }
  }
  return key;
}

Result<std::unique_ptr<MultiRateLimit>> MultiRateLimit::NewMultiRateLimit(asio::io_context& io, int32_t limit,
                                                                          std::chrono::nanoseconds period,
                                                                          std::vector<std::string> bucket_keys,
                                                                          std::size_t max_keys) {
  if (period <= std::chrono::nanoseconds::zero()) return Fail("rate limit period must be positive");
  // With a maximum of 0, GetOrCreateKey would evict and stop the limiter it had just inserted.
  if (max_keys == 0) max_keys = 1;
  return std::unique_ptr<MultiRateLimit>(new MultiRateLimit(io, limit, period, std::move(bucket_keys), max_keys));
}

MultiRateLimit::~MultiRateLimit() {
  std::lock_guard lock(mu_);
  // Callers may still hold these limiters, so their timers are stopped explicitly, without needing
  // a running I/O context.
  for (auto& [key, rl] : lru_) rl->StopNoWait();
}

std::shared_ptr<RateLimit> MultiRateLimit::GetOrCreate(const http::Request& r) {
  return GetOrCreateKey(ClientKeyByBucketKey(r, bucket_keys_));
}

std::shared_ptr<RateLimit> MultiRateLimit::GetOrCreateKey(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end()) {
    // Relinks the node without moving it, so the iterators in clients_ stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  // The period was checked when this was built.
  auto rl = *RateLimit::NewRateLimit(io_, limit_, period_);
  rl->Start();
  lru_.emplace_front(key, rl);
  clients_.emplace(key, lru_.begin());
  if (clients_.size() > max_keys_) {
    // old_key refers into the list node, so the map entry must go before the node. A caller still
    // holding the evicted limiter keeps its count but gets no more resets unless it starts it
    // again.
    auto& [old_key, old] = lru_.back();
    old->StopNoWait();
    clients_.erase(old_key);
    lru_.pop_back();
  }
  return rl;
}

void MultiRateLimit::Stop() {
  std::lock_guard lock(mu_);
  // Holds mu_ while waiting, so lookups block meanwhile. The limiters stay stored, and a later
  // lookup returns them still stopped.
  for (auto& [key, rl] : lru_) rl->Stop();
}

std::size_t MultiRateLimit::Size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace kivo::ratelimit

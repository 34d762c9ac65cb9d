/*
 * Exercises the limiters with real timers on an I/O context that runs on its own thread. Where a
 * reset would disturb the counts the period is one hour; where a reset is awaited the period is
 * short and AllowedWithin polls up to a long deadline, so a slow machine delays the test rather
 * than failing it. The remaining tests cover refused periods, the text of client keys and the
 * order in which keys are evicted.
 */
#include "pkg/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace kivo::ratelimit {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// An I/O context run on its own thread for the test's life (declared before any limiter).
struct RunningIo {
  // The members are initialised in this order, so the thread starts after the context and the
  // guard, which keeps run() from returning while there is no work.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~RunningIo() {
    guard.reset();
    // Makes run() return even with a timer pending; otherwise join could wait out a one-hour
    // period.
    io.stop();
    thread.join();
  }
};

// Calls Allow until it answers true or the deadline passes.
bool AllowedWithin(RateLimit& rl, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    // Refused calls raise the count as well, but the next tick sets it to zero however far it has
    // grown.
    if (rl.Allow()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(RateLimit, WindowAllowsLimitThenRefuses) {
  RunningIo io;
  auto rl = *RateLimit::NewRateLimit(io.io, 3, 1h);
  rl->Start();
  EXPECT_TRUE(rl->Allow());
  EXPECT_TRUE(rl->Allow());
  EXPECT_TRUE(rl->Allow());
  // The count is now 4, above the limit of 3.
  EXPECT_FALSE(rl->Allow());
  EXPECT_FALSE(rl->Allow());
  rl->Stop();
}

TEST(RateLimit, TickResetsTheWindow) {
  RunningIo io;
  auto rl = *RateLimit::NewRateLimit(io.io, 3, 100ms);
  rl->Start();
  // Exhaust a window, then wait for the reset: three calls are allowed again.
  while (rl->Allow()) {
  }
  ASSERT_TRUE(AllowedWithin(*rl, 10s));
  // Starts at 1 for the call AllowedWithin saw allowed, which used one of the window's three.
  int allowed_after = 1;
  while (rl->Allow()) ++allowed_after;
  EXPECT_LE(allowed_after, 3);
  rl->Stop();
}

TEST(RateLimit, NothingResetsAfterStopOrBeforeStart) {
  RunningIo io;
  auto rl = *RateLimit::NewRateLimit(io.io, 1, 20ms);
  EXPECT_TRUE(rl->Allow());
  // Spans five periods of 20 ms, yet nothing resets the count because no Task exists before Start.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rl->Allow()) << "not started: no reset";
  rl->Start();
  rl->Start();  // second call does nothing
  ASSERT_TRUE(AllowedWithin(*rl, 10s));
  rl->Stop();
  // The second Stop finds is_running_ already 0 and returns at once.
  rl->Stop();
  // A tick may have reset the count just before Stop, so the window is used up again before the
  // wait.
  while (rl->Allow()) {
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(rl->Allow()) << "stopped: the counter is no longer reset";
  // Restartable.
  rl->Start();
  EXPECT_TRUE(AllowedWithin(*rl, 10s));
}

TEST(RateLimit, ConcurrentCallersNeverExceedTheLimit) {
  RunningIo io;
  auto rl = *RateLimit::NewRateLimit(io.io, 1000, 1h);
  rl->Start();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  // Eight threads make 40,000 calls. Each atomic add yields a distinct count, so exactly the calls
  // that got 1 to 1000 are allowed.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i)
        if (rl->Allow()) allowed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1000);
}

TEST(RateLimit, NonPositivePeriodIsRefused) {
  // Never run: the period is refused before any timer is made.
  asio::io_context io;
  for (std::chrono::nanoseconds p : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto rl = RateLimit::NewRateLimit(io, 1, p);
    ASSERT_FALSE(rl.has_value());
    EXPECT_EQ(rl.error().text(), "rate limit period must be positive");
    EXPECT_FALSE(MultiRateLimit::NewMultiRateLimit(io, 1, p, {}).has_value());
  }
}

TEST(RateLimit, DroppingARunningLimiterEndsItsTask) {
  RunningIo io;
  std::weak_ptr<RateLimit> weak;
  {
    auto rl = *RateLimit::NewRateLimit(io.io, 1, 10ms);
    rl->Start();
    weak = rl;
  }
  // Holds only if the running Task keeps no lasting shared_ptr to the limiter.
  EXPECT_TRUE(weak.expired());
  std::this_thread::sleep_for(50ms);  // a tick after the drop must not touch freed memory (ASan)
}

TEST(ClientKeyByBucketKey, Table) {
  http::Request r;
  r.host = "127.0.0.1:8080";
  r.remote_addr = "192.0.2.7:5555";
  r.header.Add("x-api-key", "k1");
  r.header.Add("X-Api-Key", "k2");
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  // Part names match exactly, so "Host" and a bare "header" add nothing and leave an empty key,
  // not "-". The header lookup ignores case and takes the first value, k1, while the key keeps the
  // spelling given in the part.
  const Case cases[] = {
      {{}, "-"},
      {{"host", "client_ip"}, "host[127.0.0.1:8080]client_ip[192.0.2.7]"},
      {{"client_ip", "host"}, "client_ip[192.0.2.7]host[127.0.0.1:8080]"},
      {{"header=X-API-KEY"}, "header[X-API-KEY=k1]"},
      {{"header=x-missing"}, "header[x-missing=]"},
      {{"header="}, "header[=]"},
      {{"Host", "ip", "header", "bogus"}, ""},
      {{"bogus", "host"}, "host[127.0.0.1:8080]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKeyByBucketKey(r, c.parts), c.want);
}

TEST(MultiRateLimit, OneLimiterPerKey) {
  RunningIo io;
  auto m = *MultiRateLimit::NewMultiRateLimit(io.io, 2, 1h, {"client_ip"});
  // a and a2 differ only in the port, which the client_ip part leaves out, so they share one
  // limiter and its two calls.
  http::Request a, b, a2;
  a.remote_addr = "192.0.2.1:1";
  a2.remote_addr = "192.0.2.1:2";
  b.remote_addr = "192.0.2.2:1";
  EXPECT_TRUE(m->GetOrCreate(a)->Allow());
  EXPECT_TRUE(m->GetOrCreate(a2)->Allow());
  EXPECT_FALSE(m->GetOrCreate(a)->Allow()) << "same client address, same limiter";
  EXPECT_TRUE(m->GetOrCreate(b)->Allow());
  EXPECT_EQ(m->GetOrCreate(a), m->GetOrCreate(a2));
  EXPECT_EQ(m->Size(), 2u);
  m->Stop();
}

TEST(MultiRateLimit, LeastRecentlyUsedKeyIsEvicted) {
  RunningIo io;
  auto m = *MultiRateLimit::NewMultiRateLimit(io.io, 1, 1h, {}, 3);
  auto a = m->GetOrCreateKey("a");
  m->GetOrCreateKey("b");
  m->GetOrCreateKey("c");
  EXPECT_EQ(m->GetOrCreateKey("a"), a);  // a is now the most recent
  // Before this call the order is a, c, b, most recent first, with room for three.
  m->GetOrCreateKey("d");                // evicts b
  EXPECT_EQ(m->Size(), 3u);
  EXPECT_EQ(m->GetOrCreateKey("a"), a);
  EXPECT_TRUE(a->Allow());
  // The same limiter as a, whose single call is already spent.
  EXPECT_FALSE(m->GetOrCreateKey("a")->Allow());
  auto c = m->GetOrCreateKey("c");
  for (int i = 0; i < 10; ++i) m->GetOrCreateKey("k" + std::to_string(i));
  EXPECT_EQ(m->Size(), 3u);
  // The local c still owns the old limiter, so the new one cannot have the same address and the
  // comparison is meaningful.
  EXPECT_NE(m->GetOrCreateKey("c"), c) << "evicted key starts a fresh limiter";
}

}  // namespace
}  // namespace kivo::ratelimit

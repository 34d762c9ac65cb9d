/*
 * Drives subscriptions two ways: raise goes through the real handler, pipe and dispatcher thread,
 * so its results are awaited with generous timeouts, while Inject delivers on the calling thread
 * and its count can be checked at once. Dispositions belong to the whole process, so the check for
 * the default one depends on earlier subscriptions having ended with their tests.
 */
#include "lib/sig/sig.hpp"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::sig {
namespace {

using namespace std::chrono_literals;

bool HandlerIsDefault(int signo) {
  struct sigaction cur {};
  ::sigaction(signo, nullptr, &cur);
  return cur.sa_handler == SIG_DFL;
}

TEST(Signals, EverySubscriberGetsTheSignal) {
  auto a = Subscribe({SIGUSR1, SIGUSR2});
  auto b = Subscribe({SIGUSR1});
  ::raise(SIGUSR1);
  EXPECT_EQ(a->WaitFor(5s), SIGUSR1);
  EXPECT_EQ(b->WaitFor(5s), SIGUSR1);
  ::raise(SIGUSR2);
  EXPECT_EQ(a->WaitFor(5s), SIGUSR2);
  EXPECT_EQ(b->WaitFor(100ms), std::nullopt) << "b did not subscribe to SIGUSR2";
}

TEST(Signals, FullSlotDropsWithoutWaiting) {
  auto slow = Subscribe({SIGUSR1});
  auto quick = Subscribe({SIGUSR1});
  EXPECT_EQ(Inject(SIGUSR1), 2);
  EXPECT_EQ(quick->WaitFor(1s), SIGUSR1);
  // slow still holds the first one: the second is dropped for it, taken by quick.
  EXPECT_EQ(Inject(SIGUSR1), 1);
  EXPECT_EQ(slow->WaitFor(1s), SIGUSR1);
  EXPECT_EQ(slow->WaitFor(50ms), std::nullopt);
  EXPECT_EQ(quick->WaitFor(1s), SIGUSR1);
}

TEST(Signals, StopWakesWaiterAndRestoresDisposition) {
  ASSERT_TRUE(HandlerIsDefault(SIGUSR2));
  auto a = Subscribe({SIGUSR2});
  auto b = Subscribe({SIGUSR2});
  EXPECT_FALSE(HandlerIsDefault(SIGUSR2));
  // Starts as a value, so the nullopt checked below can only have come from Wait.
  std::optional<int> got = 0;
  std::thread waiter([&] { got = a->Wait(); });
  // Gives the waiter time to block in Wait; if it is late, Wait finds the stop flag and still
  // returns nullopt.
  std::this_thread::sleep_for(20ms);
  a->Stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(a->Stopped());
  EXPECT_FALSE(HandlerIsDefault(SIGUSR2)) << "b still listens";
  EXPECT_EQ(Inject(SIGUSR2), 1);
  // Dropping the only reference runs the destructor, which stops b and so ends the last SIGUSR2
  // subscription.
  b.reset();
  EXPECT_TRUE(HandlerIsDefault(SIGUSR2));
  EXPECT_EQ(Inject(SIGUSR2), 0);
}


TEST(Signals, FunctionSubscriptionTakesEverySignalUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  auto sub = SubscribeFunc({SIGUSR1, SIGUSR2}, [&](int s) {
    std::lock_guard lk(mu);
    got.push_back(s);
    cv.notify_all();
  });
  auto queued = Subscribe({SIGUSR1});
  EXPECT_EQ(Inject(SIGUSR1), 2);
  EXPECT_EQ(Inject(SIGUSR1), 1) << "the queue's slot is full; the function takes it anyway";
  ::raise(SIGUSR2);  // through the handler and the dispatcher thread
  {
    std::unique_lock lk(mu);
    // Both Inject calls ran the function on this thread before raise, so the order is fixed and
    // only the third entry has to be waited for.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR1, SIGUSR2}));
  }
  sub->Stop();
  EXPECT_EQ(Inject(SIGUSR2), 0);
  EXPECT_EQ(Inject(SIGUSR1), 0) << "queued still holds its first signal";
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace kivo::sig

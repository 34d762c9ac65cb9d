#include "pkg/service/service.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "lib/sig/sig.hpp"

namespace kivo::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends SIGTERM through the signal dispatcher once the runner has subscribed.
void terminateSoon() {
  std::thread([] {
    for (int i = 0; i < 500; ++i) {
      if (sig::Inject(SIGTERM) > 0) return;
      std::this_thread::sleep_for(10ms);
    }
  }).detach();
}

// A body shaped like the commands': waits until the stop request arrives, then shuts down for
// `shutdown` and reports.
struct WaitingBody {
  std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>();
  std::shared_ptr<Stopped> stopped = std::make_shared<Stopped>();
  std::chrono::milliseconds shutdown{0};
  std::atomic<bool> took{false}, reported{false};

  Status operator()() {
    std::stop_source wake;
    stop->OnOffer([&] { wake.request_stop(); });
    while (!stop->Take()) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, wake.get_token(), [] { return false; });
    }
    stop->OnOffer(nullptr);
    took = true;
    std::this_thread::sleep_for(shutdown);
    reported = true;
    stopped->Give();
    return Ok();
  }
};

TEST(Runner, SigtermReachesTheBodyAndRunWaitsForItsReport) {
  WaitingBody b;
  b.shutdown = 300ms;
  auto r = New("kivo", {"trigger", "smtp"}, [&] { return b(); }, b.stop, b.stopped);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Config().Name, "kivo");
  EXPECT_EQ((*r)->Config().DisplayName, "kivo");
  EXPECT_EQ((*r)->Config().Description, "Kivo Client");
  EXPECT_EQ((*r)->Config().Arguments, (std::vector<std::string>{"trigger", "smtp"}));
  EXPECT_TRUE((*r)->Config().UserName.empty());
  EXPECT_FALSE((*r)->Config().EnvVars);
  terminateSoon();
  auto start = Clock::now();
  EXPECT_TRUE((*r)->Run());
  EXPECT_TRUE(b.took);
  EXPECT_TRUE(b.reported);
  EXPECT_GE(Clock::now() - start, 300ms);
}

// The commands report, then still finish (stop a server, leave their scope) while the runner's Run
// has returned and the caller drops the runner: the body's thread must not use the dropped object.
TEST(Runner, BodyFinishingAfterItsReportOutlivesTheRunner) {
  auto b = std::make_shared<WaitingBody>();
  std::atomic<bool> finished{false};
  {
    auto r = New("kivo", {"app"}, [b, &finished] {
      auto st = (*b)();
      std::this_thread::sleep_for(200ms);  // the tail after the report
      finished = true;
      return Status(Fail("tail error"));   // logged from the body's thread after the runner is gone
    }, b->stop, b->stopped);
    ASSERT_TRUE(r);
    terminateSoon();
    EXPECT_TRUE((*r)->Run());
    EXPECT_TRUE(b->reported);
  }  // the runner goes while the body still runs its tail
  for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // let the thread leave bodyEnded
  EXPECT_TRUE(finished);
}

// A body that sits out a back-off delay before its next wait: the stop request given meanwhile is
// taken by that wait, and the process ends only after the delay.
TEST(Runner, StopDuringBackOffIsTakenByTheNextWait) {
  WaitingBody b;
  std::atomic<bool> backing_off{false};
  auto r = New(
      "kivo", {"tcp"},
      [&] {
        backing_off = true;
        std::this_thread::sleep_for(400ms);
        return b();
      },
      b.stop, b.stopped);
  ASSERT_TRUE(r);
  std::thread([&] {
    while (!backing_off) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 500 && sig::Inject(SIGTERM) == 0; ++i) std::this_thread::sleep_for(10ms);
  }).detach();
  auto start = Clock::now();
  EXPECT_TRUE((*r)->Run());
  EXPECT_TRUE(b.took);
  EXPECT_TRUE(b.reported);
  EXPECT_GE(Clock::now() - start, 350ms);
}

// A body that returns without a stop request (by itself or with an error) leaves no tunnel: Run
// ends at once with an error instead of waiting for a signal, so the manager restarts it.
TEST(Runner, BodyEndingWithoutAStopRequestFailsTheRun) {
  struct Case {
    const char* name;
    Status result;
  } cases[] = {{"ended", Ok()}, {"failed", Fail("boom")}};
  for (auto& c : cases) {
    auto stop = std::make_shared<StopRequest>();
    auto stopped = std::make_shared<Stopped>();
    auto r = New("kivo", {"redis"}, [&] { return c.result; }, stop, stopped);
    ASSERT_TRUE(r);
    auto start = Clock::now();
    auto st = (*r)->Run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), "Service ended without a stop request") << c.name;
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
  }
}

TEST(StopRequest, GiveWaitsUntilTakenOrAbandoned) {
  StopRequest s;
  std::atomic<bool> offered{false};
  s.OnOffer([&] { offered = true; });
  EXPECT_FALSE(s.Take());  // nothing offered yet
  std::thread taker([&] {
    while (!offered) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(s.Take());
    EXPECT_FALSE(s.Take());  // one request, taken once
  });
  auto start = Clock::now();
  s.Give();
  EXPECT_GE(Clock::now() - start, 200ms);
  taker.join();

  StopRequest gone;
  gone.Abandon();
  start = Clock::now();
  gone.Give();  // the body has ended: nothing to wait for
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(StopRequest, WatcherSetLaterSeesAPendingOffer) {
  StopRequest s;
  // A first watcher only tells when the offer is pending, so a slow giver thread cannot make
  // the later watcher miss it (and Give wait forever for a take).
  std::atomic<bool> offered{false};
  s.OnOffer([&] { offered = true; });
  std::thread giver([&] { s.Give(); });
  while (!offered) std::this_thread::sleep_for(1ms);
  std::atomic<bool> woke{false};
  s.OnOffer([&] { woke = true; });
  EXPECT_TRUE(woke);
  EXPECT_TRUE(s.Take());
  giver.join();
}

TEST(Service, BodyThatEndedByItselfOrFailedIsNotWaitedFor) {
  struct Case {
    const char* name;
    Status result;
  } cases[] = {{"ended", Ok()}, {"failed", Fail("boom")}};
  for (auto& c : cases) {
    auto stop = std::make_shared<StopRequest>();
    auto stopped = std::make_shared<Stopped>();
    std::atomic<bool> ran{false};
    Service svc([&] { ran = true; return c.result; }, stop, stopped);
    ASSERT_TRUE(svc.Start());
    while (!ran) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    auto start = Clock::now();
    EXPECT_TRUE(svc.Stop()) << c.name;
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
    EXPECT_FALSE(stopped->Given()) << c.name;
  }
}

TEST(Stopped, StaysGiven) {
  Stopped s;
  EXPECT_FALSE(s.Given());
  s.Give();
  s.Give();
  EXPECT_TRUE(s.Given());
  s.Wait();  // returns at once
}

TEST(Runner, NeedsAName) {
  for (const char* name : {"", "a b", "x/y"}) {
    auto r = New(name, {"trigger", "smtp"}, [] { return Ok(); }, std::make_shared<StopRequest>(),
                 std::make_shared<Stopped>());
    EXPECT_FALSE(r) << name;
  }
}

}  // namespace
}  // namespace kivo::service

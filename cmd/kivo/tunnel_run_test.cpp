/*
 * Drives the tunnel retry loop with scripted clients and compares the exact order of its steps.
 * The fixture hands the loop one FakeAttempt per attempt, each playing the next script, and both
 * the fakes and a log hook write into one shared Trace. Back-off waits are either recorded and
 * returned at once or really waited out, depending on whether the test calls RecordWaits. Log
 * hooks and level are process-wide, so the fixture swaps them in before a test and puts them back
 * after it. The remaining tests cover the shut-down order, the stop queue's watcher and WaitEvents
 * directly.
 */
#include "cmd/kivo/tunnel_run.hpp"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/log.hpp"
#include "pkg/core/server_error.hpp"

namespace kivo::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What happened, in order: the loop's calls into the seam and its info/error log lines.
class Trace {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex and a
  // later Add doesn't disturb them.
  std::vector<std::string> Items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  // Keeps the order of the trace, which lets a test compare one kind of entry, such as "log ", and
  // ignore the rest.
  std::vector<std::string> With(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& s : Items()) {
      if (s.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

class TraceHook : public log::Hook {
 public:
  explicit TraceHook(Trace& t) : t_(t) {}
  // Only these two levels reach the trace. A line logged at another level would not show up in the
  // exact comparisons below.
  std::vector<log::Level> Levels() const override { return {log::Level::Error, log::Level::Info}; }
  Status Fire(log::Record& r) override {
    t_.Add("log " + r.message);
    return Ok();
  }

 private:
  Trace& t_;
};

// One scripted hand-over of a fake client.
struct Step {
  // Ready and Fail each become one event returned from Next. OfferStop returns nothing itself: it
  // puts a SIGINT in the stop queue, and Next carries on with the following step.
  enum Kind { Ready, Fail, OfferStop } kind;
  Error err{};
};

// Stands in for a tunnel client. It plays its steps in order across calls to Next and, once they
// run out, blocks until the loop wakes it, as a healthy idle tunnel would.
class FakeAttempt : public TunnelAttempt {
 public:
  FakeAttempt(Trace& t, std::deque<Step> steps, std::shared_ptr<StopQueue> stop, std::function<void()> onDone)
      : t_(t), steps_(std::move(steps)), stop_(std::move(stop)), onDone_(std::move(onDone)) {}
  void Run(std::stop_token ctx) override {
    // Kept so that Stop can tell whether the loop cancelled the context first.
    ctx_ = ctx;
    t_.Add("run");
  }
  std::optional<client::RunSignals::Event> Next(std::stop_token wake) override {
    while (!steps_.empty()) {
      Step s = steps_.front();
      steps_.pop_front();
      if (s.kind == Step::Ready) return client::RunSignals::Event{client::RunSignals::Kind::Ready, {}};
      if (s.kind == Step::Fail) return client::RunSignals::Event{client::RunSignals::Kind::Error, s.err};
      // The offer calls the watcher the loop has registered, which requests a stop on `wake`. With
      // no steps left, the wait below then ends at once.
      stop_->Offer(SIGINT);
    }
    // Nothing more to hand over: block like the client until the loop's wait is woken.
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    // If `wake` has already fired, this constructor runs the callback right here on the same
    // thread. It must therefore come before `lk` takes `m`, or that early wake would deadlock on
    // the mutex.
    std::stop_callback cb(wake, [&] {
      std::lock_guard lk(m);
      woken = true;
      cv.notify_all();
    });
    std::unique_lock lk(m);
    // The predicate covers a wake that came before the wait began. On return `lk` is released
    // before `cb` is destroyed, which matters because the destructor waits for a callback still
    // running on another thread, and that callback needs `m`.
    cv.wait(lk, [&] { return woken; });
    return std::nullopt;
  }
  // The text records the order of the shut-down: "stop (cancelled)" appears only if the context
  // was cancelled before Stop was called.
  void Stop() override { t_.Add(ctx_.stop_requested() ? "stop (cancelled)" : "stop"); }
  void WaitDone() override {
    t_.Add("done");
    // Gives a test a point to act between the end of a client and the back-off that follows it.
    if (onDone_) onDone_();
  }

 private:
  Trace& t_;
  std::deque<Step> steps_;
  std::shared_ptr<StopQueue> stop_;
  std::function<void()> onDone_;
  std::stop_token ctx_;
};

// `run` is ready to use after SetUp. A test fills `scripts`, and `afterDone` if it needs one,
// before calling the loop.
class TunnelRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from no hooks at all, so the trace hook is the only one. The old set is kept for
    // TearDown.
    oldHooks_ = log::ReplaceHooks({});
    log::AddHook(std::make_shared<TraceHook>(trace));
    oldLevel_ = log::GetLevel();
    log::SetLevel(log::Level::Info);
    run.stop = std::make_shared<StopQueue>();
    run.newAttempt = [this]() -> std::unique_ptr<TunnelAttempt> {
      trace.Add("new");
      std::deque<Step> steps;
      std::function<void()> onDone;
      // Each attempt consumes one script. An attempt beyond the last script gets no steps and
      // blocks until a stop arrives, so a test must provide some way to end the run.
      if (!scripts.empty()) {
        steps = std::move(scripts.front());
        scripts.pop_front();
      }
      if (!afterDone.empty()) {
        onDone = std::move(afterDone.front());
        afterDone.pop_front();
      }
      return std::make_unique<FakeAttempt>(trace, std::move(steps), run.stop, std::move(onDone));
    };
    run.firstAttempt = [this] { trace.Add("first"); };
  }
  void TearDown() override {
    // The hook holds a reference to `trace`, so it has to be removed here, before the fixture's
    // members are destroyed.
    log::ReplaceHooks(oldHooks_);
    log::SetLevel(oldLevel_);
  }
  // The back-off waits are recorded and return at once; `stopAfter` waits end the run.
  void RecordWaits(size_t stopAfter) {
    run.backoffWait = [this, stopAfter](std::chrono::nanoseconds d) {
      waits.push_back(d);
      trace.Add("wait");
      // True tells the loop that a stop ended the wait. With stopAfter 6, the first five waits
      // return false and lead to a new attempt, and the sixth ends the run.
      return waits.size() >= stopAfter;
    };
  }

  Trace trace;
  TunnelRun run;
  std::deque<std::deque<Step>> scripts;
  std::deque<std::function<void()>> afterDone;
  std::vector<std::chrono::nanoseconds> waits;

 private:
  log::LevelHooks oldHooks_;
  log::Level oldLevel_{};
};

// The delay starts at 1s and doubles to 2, 4 and 8. The next step would be 16s, which the default
// maxDelay cuts to 15s, where it stays.
TEST_F(TunnelRunTest, TimeoutsBackOffDoublingToTheCapWithANewClientEachTime) {
  for (int i = 0; i < 6; ++i) scripts.push_back({{Step::Fail, client::ErrTimedOut()}});
  RecordWaits(6);

  EXPECT_FALSE(runTunnelAttempts(run).has_value());

  EXPECT_THAT(waits, ElementsAre(1s, 2s, 4s, 8s, 15s, 15s));
  EXPECT_THAT(trace.With("log "),
              ElementsAre("log Timed out, retrying in 1s", "log Timed out, retrying in 2s",
                          "log Timed out, retrying in 4s", "log Timed out, retrying in 8s",
                          "log Timed out, retrying in 15s", "log Timed out, retrying in 15s"));
  EXPECT_EQ(trace.With("new").size(), 6u);
  // The first attempt's lines come once, between building the first client and running it; each
  // failed client is cancelled, stopped and waited for before the delay.
  auto items = trace.Items();
  ASSERT_GE(items.size(), 8u);
  // Eight entries cover one whole cycle plus the "new" of the second attempt, which shows that the
  // client is rebuilt only after the wait.
  EXPECT_THAT(std::vector<std::string>(items.begin(), items.begin() + 8),
              ElementsAre("new", "first", "run", "stop (cancelled)", "done", "log Timed out, retrying in 1s", "wait",
                          "new"));
  EXPECT_EQ(trace.With("first").size(), 1u);
}

// Waits 1s and 2s come from attempts one and two. Attempt three becomes ready, which logs the
// recovery and resets the back-off, so its failure waits 1s again. Attempt four is another
// recovery and ends by a stop.
TEST_F(TunnelRunTest, ReadyResetsTheBackOffAndOnlyARecoveryLogsConnectionEstablished) {
  scripts = {
      {{Step::Ready}, {Step::Fail, client::ErrTimedOut()}},  // ready at once: nothing to announce
      {{Step::Fail, client::ErrTimedOut()}},
      {{Step::Ready}, {Step::Fail, client::ErrTimedOut()}},  // recovery, then a new failure
      {{Step::Ready}, {Step::OfferStop}},
  };
  // Far more waits than the scripts can cause, so only the OfferStop step ends this run.
  RecordWaits(100);

  EXPECT_FALSE(runTunnelAttempts(run).has_value());

  EXPECT_THAT(waits, ElementsAre(1s, 2s, 1s));
  EXPECT_THAT(trace.With("log "),
              ElementsAre("log Timed out, retrying in 1s", "log Timed out, retrying in 2s",
                          "log Connection established", "log Timed out, retrying in 1s",
                          "log Connection established"));
  EXPECT_EQ(trace.With("first").size(), 1u);
  // The stop ended the last client too.
  auto items = trace.Items();
  EXPECT_THAT(std::vector<std::string>(items.end() - 2, items.end()), ElementsAre("stop (cancelled)", "done"));
}

// The wrapped cases check that an error is still recognised as final beneath added context, and
// that the loop returns it with that context in its text.
TEST_F(TunnelRunTest, FinalErrorsEndTheLoopWithoutRetrying) {
  core::ServerError active{.ErrorCode = "Conflict", .ErrorDescription = "Tunnel already active",
                           .RequestID = "req-7"};
  core::ServerError forbidden{.ErrorCode = "Forbidden", .ErrorDescription = "Subscription required"};
  core::ServerError busy{.ErrorCode = "InternalServerError", .ErrorDescription = "busy"};
  struct Case {
    std::string name;
    Error err;
    bool final;
  } cases[] = {
      {"already active", client::NewErrTunnelAlreadyActive(active), true},
      {"already active, wrapped", client::NewErrTunnelAlreadyActive(active).wrap("connect"), true},
      {"permanent service error, wrapped", core::AsError(forbidden).wrap("Failed to connect"), true},
      {"other service error", core::AsError(busy), false},
      {"timed out", client::ErrTimedOut(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `waits` is shared by the cases, and both the checks and the recorder look at its size, so
    // leftovers from an earlier case would spoil them.
    waits.clear();
    scripts = {{{Step::Fail, c.err}}};
    // Ends a retryable case after its first wait. Without it the loop would build a second,
    // unscripted attempt and block.
    RecordWaits(1);
    auto got = runTunnelAttempts(run);
    ASSERT_EQ(got.has_value(), c.final);
    if (c.final) {
      EXPECT_EQ(got->text(), c.err.text());
      EXPECT_TRUE(waits.empty());
    } else {
      EXPECT_EQ(waits.size(), 1u);
    }
  }
}

// Leaves backoffWait unset, so the loop's own default, a timed wait on the stop queue, is what
// gets tested.
TEST_F(TunnelRunTest, AStopDuringTheBackOffEndsItAtOnce) {
  // An hour's delay: only the stop can end this wait.
  run.minDelay = run.maxDelay = 1h;
  scripts = {{{Step::Fail, client::ErrTimedOut()}}};
  std::thread offer;
  afterDone.push_back([&] {
    offer = std::thread([stop = run.stop] {
      // Gives the loop time to enter the wait. An earlier offer would stay in the queue and still
      // end it.
      std::this_thread::sleep_for(50ms);
      stop->Offer(SIGTERM);
    });
  });

  EXPECT_FALSE(runTunnelAttempts(run).has_value());
  offer.join();

  EXPECT_THAT(trace.With("log "), ElementsAre("log Timed out, retrying in 1h0m0s"));
  EXPECT_EQ(trace.With("new").size(), 1u);
  EXPECT_FALSE(run.stop->WaitFor(0ms).has_value()) << "the loop takes the stop value";
}

// The watcher is called as soon as it is registered because a value is already queued. The client
// is still built, run and ended in full, but no back-off takes place.
TEST_F(TunnelRunTest, AStopPendingBeforeTheWaitEndsTheFirstAttempt) {
  run.stop->Offer(SIGINT);
  RecordWaits(1);
  EXPECT_FALSE(runTunnelAttempts(run).has_value());
  EXPECT_THAT(trace.Items(), ElementsAre("new", "first", "run", "stop (cancelled)", "done"));
  EXPECT_TRUE(waits.empty());
}

// The request does not shorten the 200ms back-off. A second client is built and run, then its
// first wait is woken and takes the request. "first" is absent the second time because that
// callback runs once per run.
TEST_F(TunnelRunTest, TheRunnersStopWaitsOutTheBackOffAndIsTakenByTheNextAttempt) {
  run.serviceStop = std::make_shared<service::StopRequest>();
  run.minDelay = 200ms;
  scripts = {{{Step::Fail, client::ErrTimedOut()}}};
  std::thread give;
  // Given while the first client is ending, so it is pending through the whole back-off.
  afterDone.push_back([&] { give = std::thread([stop = run.serviceStop] { stop->Give(); }); });

  EXPECT_FALSE(runTunnelAttempts(run).has_value());
  give.join();

  EXPECT_THAT(trace.Items(),
              ElementsAre("new", "first", "run", "stop (cancelled)", "done", "log Timed out, retrying in 200ms", "new",
                          "run", "log Service stopped", "stop (cancelled)", "done"));
}

TEST_F(TunnelRunTest, ShutDownStopsLocalServersThenSaysByeThenReportsStopped) {
  run.serviceStopped = std::make_shared<service::Stopped>();
  // Looks at the report from inside the local shut-down, which proves that it has not been given
  // yet at that point.
  run.stopLocal = [this] { trace.Add(run.serviceStopped->Given() ? "local after report" : "local"); };
  finishTunnelRun(run, std::nullopt);
  EXPECT_THAT(trace.Items(), ElementsAre("local", "log Bye"));
  EXPECT_TRUE(run.serviceStopped->Given());
}

// The queue holds one value: a second offer is refused and does not call the watcher. Taking the
// SIGINT makes room again, and after the watcher is cleared an offer is accepted without a call.
TEST(StopQueueWatch, OfferWakesTheWatcherAndAPendingValueWakesItAtOnce) {
  StopQueue q;
  int calls = 0;
  q.OnOffer([&] { ++calls; });
  EXPECT_TRUE(q.Offer(SIGINT));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(q.Offer(SIGTERM)) << "a full queue drops the offer";
  EXPECT_EQ(calls, 1);
  int late = 0;
  q.OnOffer([&] { ++late; });
  EXPECT_EQ(late, 1) << "registered while a value waits";
  EXPECT_EQ(q.WaitFor(0ms), SIGINT);
  q.OnOffer(nullptr);
  EXPECT_TRUE(q.Offer(SIGTERM));
  EXPECT_EQ(late, 1);
}

// Two server tasks may fail while the command is shutting down: the first error is the one logged,
// and a wake from a signal leaves no error behind for the loop to report.
TEST(WaitEventsTest, KeepsTheFirstServerErrorAndWakesTheWait) {
  WaitEvents ev;
  auto token = ev.Token();
  EXPECT_FALSE(token.stop_requested());
  std::thread a([&] { ev.ServerError(Error("listener closed")); });
  // Joined before the second error is reported, so which one came first is certain.
  a.join();
  ev.ServerError(Error("second"));
  EXPECT_TRUE(token.stop_requested());
  auto err = ev.TakeServerError();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "listener closed");
  EXPECT_FALSE(ev.TakeServerError().has_value()) << "taken once";

  // Wake fires the same token but stores nothing, so the waiter can tell a signal from a server
  // failure by the empty result.
  WaitEvents signalled;
  signalled.Wake();
  EXPECT_TRUE(signalled.Token().stop_requested());
  EXPECT_FALSE(signalled.TakeServerError().has_value());
}

}  // namespace
}  // namespace kivo::cmd

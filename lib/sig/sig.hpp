// Process-wide signal subscriptions. Several parts of the program may listen for the same signal
// at once (a command's stop request and a screen that ends on ctrl+c); each subscription is a
// one-slot queue: a signal that finds the slot full is dropped, and delivery never waits for a
// slow subscriber.
//
//   auto sub = sig::Subscribe({SIGINT, SIGTERM});
//   if (auto s = sub->Wait()) ...;   // nullopt once Stop was called
//
// While a signal has at least one subscriber, its default action (ending the process) is replaced
// by delivery; when the last subscription of a signal stops, the previous disposition comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::sig {

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Takes the queued signal, waiting for one; nullopt once stopped.
  std::optional<int> Wait();
  // As Wait, but gives up after `timeout` (nullopt).
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // Unsubscribes and wakes every waiter. Idempotent; safe from any thread.
  void Stop();
  bool Stopped() const;

  const std::vector<int>& signals() const { return signals_; }

  // The one-slot offer the dispatcher makes: false when the slot was full (the signal is dropped).
  // A subscription made with a function calls it instead, and always takes the signal.
  bool Offer(int signo);

 private:
  friend std::shared_ptr<Subscription> Subscribe(std::initializer_list<int> signals);

// As Subscribe, but each signal goes to `fn` on the thread that delivers it, so no thread of the
// caller sits waiting for signals. `fn` must be quick and must not subscribe or stop; once Stop
// has returned it is not called again. Wait on such a subscription only returns once stopped.
std::shared_ptr<Subscription> SubscribeFunc(std::initializer_list<int> signals, std::function<void(int)> fn);
  friend std::shared_ptr<Subscription> SubscribeFunc(std::initializer_list<int> signals,
                                                      std::function<void(int)> fn);
  explicit Subscription(std::vector<int> signals, std::function<void(int)> fn = nullptr)
      : signals_(std::move(signals)), fn_(std::move(fn)) {}

  std::vector<int> signals_;
  const std::function<void(int)> fn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  bool stopped_ = false;
};

// Subscribes to the given signals (e.g. SIGINT, SIGTERM); the subscription lasts until Stop or
// destruction.
std::shared_ptr<Subscription> Subscribe(std::initializer_list<int> signals);

// As Subscribe, but each signal goes to `fn` on the thread that delivers it, so no thread of the
// caller sits waiting for signals. `fn` must be quick and must not subscribe or stop; once Stop
// has returned it is not called again. Wait on such a subscription only returns once stopped.
std::shared_ptr<Subscription> SubscribeFunc(std::initializer_list<int> signals, std::function<void(int)> fn);

// Hands `signo` to its subscribers as if it had arrived (for tests and for callers that turn other
// events into the same path). Returns how many subscribers took it.
int Inject(int signo);

}  // namespace kivo::sig

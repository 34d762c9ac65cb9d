/*
 * Turns asynchronous signals into ordinary calls: the handler writes one byte to a pipe, a
 * detached thread reads it, and the registry offers the number to the subscriptions listed for it.
 * Inject enters the same path at the registry, on the caller's thread. The registry holds raw
 * pointers, so a subscription takes itself out in Stop, which its destructor also runs. Delivery
 * takes the registry's lock and then the subscription's, so code holding a subscription's lock
 * must not ask for the registry's.
 */
#include "lib/sig/sig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

namespace kivo::sig {

namespace {

// The handler only writes the signal number into this pipe (async-signal-safe); one dispatcher
// thread reads it and hands the number to the subscribers.
std::atomic<int> g_pipe_write{-1};

void OnSignal(int signo) {
  // The handler can interrupt code between a failed call and its look at errno, so a failing write
  // must not leave its own value there.
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  int fd = g_pipe_write.load();
  if (fd >= 0) [[maybe_unused]] auto r = ::write(fd, &b, 1);
  errno = saved;
}

struct Registry {
  std::mutex mu;
  std::map<int, std::vector<Subscription*>> subs;  // by signal
  std::map<int, struct sigaction> previous;        // dispositions to put back
  bool started = false;
  int pipe_read = -1;

  void StartLocked() {
    if (started) return;
    int fds[2];
    // On failure started stays false, so the next subscription tries again; until then OnSignal
    // finds -1 and writes nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pipe_read = fds[0];
    g_pipe_write.store(fds[1]);
    started = true;
    std::thread([this] { Dispatch(); }).detach();
  }

  void Dispatch() {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(pipe_read, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      DeliverNumber(b);
    }
  }

  int DeliverNumber(int signo);
};

// Never destroyed: the dispatcher thread and handlers may run during static destruction.
Registry& R() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

int Registry::DeliverNumber(int signo) {
  std::lock_guard lk(mu);
  int taken = 0;
  auto it = subs.find(signo);
  if (it == subs.end()) return 0;
  for (Subscription* s : it->second) taken += s->Offer(signo) ? 1 : 0;
  return taken;
}

int Inject(int signo) { return R().DeliverNumber(signo); }

bool Subscription::Offer(int signo) {
  if (fn_) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return false;
    }
    // Stop waits for the registry's lock, which the delivery holds: no call after Stop returns.
    fn_(signo);
    return true;
  }
  std::lock_guard lk(mu_);
  if (stopped_ || slot_) return false;
  slot_ = signo;
  cv_.notify_all();
  return true;
}

std::optional<int> Subscription::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || slot_.has_value(); });
  // Stop wins over a queued signal: one still in the slot is not returned.
  if (stopped_) return std::nullopt;
  auto s = slot_;
  slot_.reset();
  return s;
}

std::optional<int> Subscription::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return stopped_ || slot_.has_value(); });
  if (stopped_ || !slot_) return std::nullopt;
  auto s = slot_;
  slot_.reset();
  return s;
}

bool Subscription::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Subscription::Stop() {
  {
    // This scope ends before the registry's lock is taken; holding both could deadlock with a
    // delivery that has the registry's and waits for mu_.
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
  }
  Registry& r = R();
  std::lock_guard lk(r.mu);
  for (int signo : signals_) {
    auto it = r.subs.find(signo);
    if (it == r.subs.end()) continue;
    std::erase(it->second, this);
    if (it->second.empty()) {
      r.subs.erase(it);
      if (auto prev = r.previous.find(signo); prev != r.previous.end()) {
        ::sigaction(signo, &prev->second, nullptr);
        r.previous.erase(prev);
      }
    }
  }
}

Subscription::~Subscription() { Stop(); }

namespace {

// Drops repeats and keeps the order: {SIGINT, SIGTERM, SIGINT} gives {SIGINT, SIGTERM}. A repeat
// would list the subscription twice, and its function would then run twice for one signal.
std::vector<int> uniqueSignals(std::initializer_list<int> signals) {
  std::vector<int> list;
  for (int s : signals) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  return list;
}

std::shared_ptr<Subscription> subscribe(std::shared_ptr<Subscription> sub) {
  Registry& r = R();
  std::lock_guard lk(r.mu);
  r.StartLocked();
  for (int signo : sub->signals()) {
    auto& v = r.subs[signo];
    // Only the first subscriber installs the handler: a second sigaction would report OnSignal as
    // the old disposition, and Stop would put that back.
    if (v.empty()) {
      struct sigaction sa {}, old{};
      sa.sa_handler = OnSignal;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(signo, &sa, &old) == 0) r.previous[signo] = old;
    }
    v.push_back(sub.get());
  }
  return sub;
}

}  // namespace

std::shared_ptr<Subscription> Subscribe(std::initializer_list<int> signals) {
  return subscribe(std::shared_ptr<Subscription>(new Subscription(uniqueSignals(signals))));
}

std::shared_ptr<Subscription> SubscribeFunc(std::initializer_list<int> signals, std::function<void(int)> fn) {
  return subscribe(std::shared_ptr<Subscription>(new Subscription(uniqueSignals(signals), std::move(fn))));
}

}  // namespace kivo::sig

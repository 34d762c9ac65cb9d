#include "lib/base/workers.hpp"

#include <pthread.h>

#include <thread>
#include <utility>

namespace kivo {

Workers::Workers(std::string name, std::size_t max_threads, std::chrono::milliseconds linger)
    : name_(name.substr(0, 15)), max_(max_threads == 0 ? 1 : max_threads), linger_(linger) {}

Workers::~Workers() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lk, [this] { return threads_ == 0; });
}

void Workers::Submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  // An idle worker takes it; otherwise a new one, up to the limit (the rest wait their turn).
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_) return;
  ++threads_;
  ++idle_;  // counted idle until it takes a job, so a burst does not start one per job twice
  std::thread([this] { work(); }).detach();
}

std::size_t Workers::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

std::size_t Workers::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

void Workers::work() {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) wake_.wait_for(lk, linger_, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) break;  // quiet for the whole linger, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lk.unlock();
    job();
    job = nullptr;  // what the job captured goes before the worker waits again
    lk.lock();
    ++idle_;
  }
  --idle_;
  --threads_;
  // Notified under the lock: the destructor cannot return before this worker let go of it.
  if (threads_ == 0) gone_.notify_all();
}

}  // namespace kivo

// Threads for blocking calls (a REST request, a DNS lookup, a connect), started when work arrives
// and ended after a quiet spell: a process that made a few calls at start-up and then only waits
// on sockets keeps none of them (nor their stacks).
//
//   Workers pool("kivo-blocking", 4, std::chrono::seconds(2));
//   pool.Submit([] { ... });   // runs on an idle worker, or a new one while fewer than 4 run
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace kivo {

class Workers {
 public:
  // `name` is the threads' name as tools show it (at most 15 characters are kept).
  Workers(std::string name, std::size_t max_threads, std::chrono::milliseconds linger);
  // Runs what was submitted, then waits for every worker to leave.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job`; jobs start in submission order. A job must not throw.
  void Submit(std::function<void()> job);
  // Workers alive now (running or lingering), and those of them waiting for work.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  void work();

  const std::string name_;
  const std::size_t max_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kivo

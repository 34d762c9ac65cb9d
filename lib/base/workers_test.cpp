/*
 * Runs real pools with short jobs and checks the thread limit, the exit of idle threads and their
 * reuse. Thread counts come both from the pool's own counters and from /proc, because a worker
 * leaves the counters a little before its thread ends.
 */
#include "lib/base/workers.hpp"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Threads of this process with the given name, as /proc shows them.
int threadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

// Polls every 10 ms for about 5 seconds, then gives the condition one last chance.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Workers, BurstRunsEveryJobOnAtMostTheLimit) {
  std::atomic<int> running{0}, most{0}, done{0};
  {
    Workers pool("test-burst", 3, 1s);
    for (int i = 0; i < 40; ++i) {
      pool.Submit([&] {
        int now = ++running;
        // Raises the maximum without a lock: a failed exchange reloads m, and the loop stops once
        // m is no longer below this job's count.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++done;
      });
    }
    EXPECT_LE(pool.Threads(), 3u);
  }  // the destructor runs what is still queued
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);  // a burst does spread over workers
}

TEST(Workers, QuietWorkersLeaveAndTheirThreadsEnd) {
  Workers pool("test-linger", 2, 50ms);
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  ran.get_future().wait();
  ASSERT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  // The counter reaches zero while the worker still runs its last lines, so the end of the thread
  // needs its own wait.
  EXPECT_TRUE(eventually([] { return threadsNamed("test-linger") == 0; }));
  // Work after the quiet spell starts a worker again.
  std::promise<void> again;
  pool.Submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Workers, WorkWithinTheLingerReusesTheWorker) {
  Workers pool("test-reuse", 4, 10s);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> p;
    pool.Submit([&] { p.set_value(std::this_thread::get_id()); });
    ids.insert(p.get_future().get());
    // The promise is set inside the job, before the worker counts itself idle again. Submitting at
    // once could find no idle worker and start a second thread.
    ASSERT_TRUE(eventually([&] { return pool.Idle() == 1; }));  // back to waiting
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(threadsNamed("test-reuse"), 1);
}

}  // namespace
}  // namespace kivo

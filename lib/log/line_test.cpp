/*
 * Tests line formatting at a fixed instant, then printing through a writer that records each call
 * as a separate entry. Keeping the calls apart is what lets the tests tell one whole write per
 * line from a line sent in pieces. The rest covers replacing a logger's settings and the defaults
 * of the process-wide logger.
 */
#include "lib/log/line.hpp"

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::log {
namespace {

// 2026-12-16T23:19:30.004071Z
const auto kWhen = std::chrono::system_clock::from_time_t(1797463170) + std::chrono::microseconds(4071);

// Has its own lock, so it can be read and written from several threads without relying on the
// logger under test.
class Lines : public Writer {
 public:
  Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(record);
    return Ok();
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Sets the zone so that local time and UTC fall on different days: 23:19:30 on the 16th is
// 02:19:30 on the 17th. A mix-up of the two then shows in the date as well. TZ is removed again at
// the end because it affects the whole process.
TEST(LineLogger, FormatByFlags) {
  ::setenv("TZ", "UTC-3", 1);  // three hours east: local 02:19:30 on the 17th
  ::tzset();
  struct Case {
    std::string prefix;
    int flags;
    std::string text;
    std::string want;
  } cases[] = {
      {"", 0, "hello", "hello\n"},
      {"", 0, "hello\n", "hello\n"},
      {"", 0, "two\n\n", "two\n\n"},
      {"", 0, "", "\n"},
      {"[a] ", 0, "x", "[a] x\n"},
      {"", kLineStdFlags, "x", "2026/12/17 02:19:30 x\n"},
      {"", kLineDate, "x", "2026/12/17 x\n"},
      {"", kLineTime, "x", "02:19:30 x\n"},
      {"", kLineMicroseconds, "x", "02:19:30.004071 x\n"},
      {"", kLineStdFlags | kLineUTC, "x", "2026/12/16 23:19:30 x\n"},
      {"p: ", kLineTime, "x", "p: 02:19:30 x\n"},
      {"p: ", kLineTime | kLineMsgPrefix, "x", "02:19:30 p: x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineLogger::Format(c.prefix, c.flags, kWhen, c.text), c.want) << c.prefix << "|" << c.flags << "|" << c.text;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LineLogger, OneWritePerLineFromManyThreads) {
  auto out = std::make_shared<Lines>();
  LineLogger logger(out, "[t] ", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto writes = out->writes();
  // Four threads with 200 lines each; a line split over two writes would raise the count.
  ASSERT_EQ(writes.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (const auto& w : writes) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(w.c_str(), "[t] thread %d line %d\n", &t, &i), 2) << w;
    // sscanf ignores whatever follows the last number, so the line is rebuilt and compared whole
    // to catch text mixed in from another thread.
    ASSERT_EQ(w, fmt::format("[t] thread {} line {}\n", t, i));
    // Threads may interleave freely, but the lines of one thread must arrive in the order it
    // printed them.
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
  }
}

TEST(LineLogger, WriterFlagsAndPrefixAreReplaceable) {
  auto first = std::make_shared<Lines>();
  auto second = std::make_shared<Lines>();
  LineLogger logger(first, "a ", kLineStdFlags);
  EXPECT_EQ(logger.Output(), first);
  EXPECT_EQ(logger.Flags(), kLineStdFlags);
  logger.SetOutput(second);
  logger.SetFlags(0);
  logger.SetPrefix("b ");
  // Printed after all three setters, so this one line shows the new writer, the missing stamp and
  // the new prefix together.
  logger.Print("one");
  EXPECT_TRUE(first->writes().empty());
  EXPECT_THAT(second->writes(), ::testing::ElementsAre("b one\n"));
  EXPECT_EQ(logger.Output(), second);
  EXPECT_EQ(logger.Prefix(), "b ");
}

TEST(LineLogger, ProcessLoggerDefaultsAndStreamIdentity) {
  EXPECT_EQ(Plain().Flags(), kLineStdFlags);
  // Comparing shared pointers compares addresses, so this asks for the very same writer object.
  EXPECT_EQ(Plain().Output(), Stderr());
  EXPECT_EQ(Plain().Prefix(), "");
  // The process streams are single objects, unlike another writer on the same descriptor.
  EXPECT_EQ(Stderr(), Stderr());
  EXPECT_NE(Stderr(), Stdout());
  EXPECT_NE(NewFdWriter(2), Stderr());
  EXPECT_TRUE(Discard()->Write("x").has_value());
}

}  // namespace
}  // namespace kivo::log

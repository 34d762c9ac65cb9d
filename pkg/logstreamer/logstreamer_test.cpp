/*
 * Checks how chunks become lines by giving streamers a destination that records its writes in
 * memory. A table drives one streamer through sequences of calls, and a second test runs several
 * streamers on one destination from separate threads.
 */
#include "pkg/logstreamer/logstreamer.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::logstreamer {
namespace {

using ::testing::ElementsAre;

// Records each write the destination receives, one element per write.
class Writes : public log::Writer {
 public:
  Status Write(std::string_view record) override {
    std::lock_guard lock(mu);
    // Copies the text, as the view may not outlive the call.
    got.emplace_back(record);
    return Ok();
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(LogStreamer, Table) {
  // Each step is a write ("w:"), or a call: "close", "flush", "lines".
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"partial line waits for its line feed, close prints the rest",
       {"w:ab", "w:\nc", "close"},
       {"[x] ab\n", "[x] c\n"}},
      {"three lines in one write", {"w:one\ntwo\nthree\n"}, {"[x] one\n", "[x] two\n", "[x] three\n"}},
      {"close on empty prints nothing", {"close"}, {}},
      {"close twice prints the rest once", {"w:tail", "close", "close"}, {"[x] tail\n"}},
      {"carriage return kept", {"w:dos\r\n"}, {"[x] dos\r\n"}},
      {"lone line feed prints the prefix alone", {"w:\n"}, {"[x] \n"}},
      {"flush keeps the streamer usable", {"w:a", "flush", "w:b\n"}, {"[x] a\n", "[x] b\n"}},
      {"output lines keeps the unfinished rest", {"w:a", "lines", "w:b\n"}, {"[x] ab\n"}},
      {"streamer usable after close", {"w:a", "close", "w:b\nc\n"}, {"[x] a\n", "[x] b\n", "[x] c\n"}},
  };
  // Each row gets a new destination and streamer, so no held text carries over.
  for (const auto& c : cases) {
    auto w = std::make_shared<Writes>();
    auto s = NewLogStreamer(w, "[x] ");
    for (const auto& step : c.steps) {
      if (step.rfind("w:", 0) == 0) {
        auto n = s.Write(step.substr(2));
        ASSERT_TRUE(n) << c.name;
        // The count covers the whole input even when part of it is still held back.
        EXPECT_EQ(*n, step.size() - 2) << c.name;
      } else if (step == "close") {
        EXPECT_TRUE(s.Close()) << c.name;
      } else if (step == "flush") {
        EXPECT_TRUE(s.Flush()) << c.name;
      } else {
        EXPECT_TRUE(s.OutputLines()) << c.name;
      }
    }
    EXPECT_EQ(w->Got(), c.want) << c.name;
  }
}

TEST(LogStreamer, StreamersOnOneFileNeverCutLinesIntoEachOther) {
  auto w = std::make_shared<Writes>();
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([w, k] {
      auto s = NewLogStreamer(w, "[" + std::to_string(k) + "] ");
      for (int i = 0; i < 200; ++i) (void)s.Write("line " + std::to_string(i) + "\nnext ");
      (void)s.Close();
    });
  }
  for (auto& t : ts) t.join();
  auto got = w->Got();
  EXPECT_EQ(got.size(), 4u * 201u);
  for (const auto& l : got) {
    // A prefix such as "[0] " takes four characters and the line feed one; k stays a single digit,
    // so the bracket is at index 2.
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l.substr(2, 2), "] ");
    EXPECT_EQ(l.back(), '\n');
    // The first line feed must also be the last character, so no record holds two lines.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
}

}  // namespace
}  // namespace kivo::logstreamer

/*
 * Exercises cancellable reads over real pipes and child processes run from argument lists. The
 * reader cases put a CancelReader on a pipe's read end, drive it by writing, closing or cancelling
 * from the test thread, and check the returned count or error. The process cases compare the error
 * text of a finished child and, in one case, the output it left in a pipe.
 */
#include "lib/term/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "lib/term/exec.hpp"

namespace kivo::term {
namespace {

// Owns both pipe ends. CloseWrite marks its end with -1 so the destructor does not close that
// number again, which by then could belong to another descriptor.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void CloseWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(CancelReader, ReadsDataAndEndOfInput) {
  Pipe p;
  auto r = CancelReader::Open(p.fds[0]);
  ASSERT_TRUE(r);
  ASSERT_EQ(::write(p.fds[1], "hi\n", 3), 3);
  char buf[16];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hi\n");
  p.CloseWrite();
  n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(CancelReader, CancelEndsAPendingRead) {
  Pipe p;
  auto r = CancelReader::Open(p.fds[0]);
  ASSERT_TRUE(r);
  auto pending = std::async(std::launch::async, [&] {
    char buf[4];
    return (*r)->Read(buf);
  });
  // Still waiting after 100 ms on an empty pipe: this gives the other thread time to block in Read
  // before Cancel is called.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  (*r)->Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsReadCancelled(res.error()));
  // Data that arrives afterwards is not read: the reader stays cancelled.
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  char buf[4];
  EXPECT_FALSE((*r)->Read(buf));
  // The byte is still in the pipe, so the refused Read did not consume it.
  EXPECT_EQ(::read(p.fds[0], buf, 1), 1);
}

TEST(CancelReader, ReadForGivesUpAfterTheTimeout) {
  Pipe p;
  auto r = CancelReader::Open(p.fds[0]);
  ASSERT_TRUE(r);
  char buf[4];
  auto start = std::chrono::steady_clock::now();
  auto res = (*r)->ReadFor(buf, std::chrono::milliseconds(50));
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: success
  } cases[] = {
      {{"sh", "-c", "exit 0"}, ""},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"/nonexistent/tool"}, "start /nonexistent/tool: no such file or directory"},
  };
  for (const auto& c : cases) {
    Process p(c.argv);
    auto st = p.Run();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.argv.back();
  }
}

TEST(Process, UsesTheGivenStreamsAndDefaultSignals) {
  Pipe in, out;
  // SIGINT ignored here must not be inherited: the child has to react to ctrl+c.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old);
  Process p({"sh", "-c", "read line; echo \"got $line\"; kill -INT $$; echo survived"});
  p.SetStdin(in.fds[0]);
  p.SetStdout(out.fds[1]);
  ASSERT_EQ(::write(in.fds[1], "hello\n", 6), 6);
  auto st = p.Run();
  ::sigaction(SIGINT, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: interrupt");
  // While this end is open the loop below would block once the pipe is drained, as it only stops
  // at end of input.
  out.CloseWrite();
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(out.fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "got hello\n");
}

}  // namespace
}  // namespace kivo::term

#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::proc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Collected {
  std::vector<std::string> out, err;
  Status status;
};

Collected run(std::vector<std::string> argv, std::string_view input = {}, std::vector<std::string> env = {}) {
  Collected c;
  Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  c.status = Run(o, input, [&](std::string_view l) { c.out.emplace_back(l); },
                 [&](std::string_view l) { c.err.emplace_back(l); });
  return c;
}

TEST(MergeEnv, OneEntryPerNameLaterWins) {
  struct Case {
    std::vector<std::string> base, extra, want;
  } cases[] = {
      {{"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {{"A=1", "B=2"}, {"A=9"}, {"A=9", "B=2"}},
      {{"A=1", "A=2"}, {}, {"A=2"}},                // a doubled base entry collapses too
      {{"A=1"}, {"A=", "A=x=y"}, {"A=x=y"}},        // the value may hold "="; the last wins
      {{"A=1"}, {"A="}, {"A="}},                    // empty value still replaces
      {{"NOEQ", "=v", "A=1"}, {"BAD"}, {"A=1"}},    // entries without a name are dropped
      {{"AB=1"}, {"A=2"}, {"AB=1", "A=2"}},         // a prefix is another name
  };
  for (const auto& c : cases) EXPECT_EQ(MergeEnv(c.base, c.extra), c.want);
}

TEST(ExitStatusError, Texts) {
  EXPECT_TRUE(ExitStatusError(0).has_value());
  struct Case {
    int ws;
    std::string want;
  } cases[] = {
      {2 << 8, "exit status 2"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto st = ExitStatusError(c.ws);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(LineSplitter, Table) {
  const std::string big(65536, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::size_t max = 65536;
  } cases[] = {
      {"lf and crlf removed", {"a\nb\r\nc\n"}, {"a", "b", "c"}},
      {"split across chunks", {"ab", "c\r", "\nd", "e\n"}, {"abc", "de"}},
      {"last unterminated line kept", {"a\nlast"}, {"a", "last"}},
      {"empty lines", {"\n\r\n\n"}, {"", "", ""}},
      {"lone cr stays", {"a\rb\n"}, {"a\rb"}},
      {"cr at the end without lf kept", {"a\r"}, {"a\r"}},
      {"long line in pieces", {"abcdefg\n"}, {"abc", "def", "g"}, 3},
      {"exact multiple gives no empty tail", {"abcdef\n"}, {"abc", "def"}, 3},
      {"pieces across chunks", {"ab", "cd", "ef", "gh"}, {"abc", "def", "gh"}, 3},
      {"cr before lf never cut into a piece", {"abc\r", "\n"}, {"abc"}, 3},
      {"64 KiB line is one piece", {big + "\n"}, {big}},
      {"one byte more gives two", {big + "y\n"}, {big, "y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, c.max);
    for (const auto& ch : c.chunks) s.Feed(ch);
    s.Finish();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Run, OutputLinesBothStreamsAndLastLine) {
  auto c = run({"sh", "-c", "printf 'a\\r\\nb\\nc'; printf 'e1\\ne2' >&2"});
  ASSERT_TRUE(c.status.has_value()) << c.status.error().text();
  EXPECT_THAT(c.out, ElementsAre("a", "b", "c"));
  EXPECT_THAT(c.err, ElementsAre("e1", "e2"));
}

TEST(Run, ExitStatusAndSignal) {
  auto two = run({"sh", "-c", "exit 2"});
  ASSERT_FALSE(two.status.has_value());
  EXPECT_EQ(two.status.error().text(), "exit status 2");
  auto killed = run({"sh", "-c", "kill -KILL $$"});
  ASSERT_FALSE(killed.status.has_value());
  EXPECT_EQ(killed.status.error().text(), "signal: killed");
}

TEST(Run, StartFailures) {
  auto missing = run({"kivo-no-such-program-xyz"});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().text(), "no such file or directory");
  auto not_exec = run({"/dev/null"});
  ASSERT_FALSE(not_exec.status.has_value());
  EXPECT_EQ(not_exec.status.error().text(), "permission denied");
  // One entry over the kernel's per-string limit (128 KiB).
  auto huge = run({"true"}, {}, {"KIVO_BIG=" + std::string(200 * 1024, 'h')});
  ASSERT_FALSE(huge.status.has_value());
  EXPECT_EQ(huge.status.error().text(), "argument list too long: KIVO_BIG is longer than 131071 bytes");
  EXPECT_TRUE(huge.status.error().is_code(std::errc::argument_list_too_long));
}

// What the kernel itself says: a raw spawn of /bin/true with exactly these strings, no check of ours.
bool kernelStarts(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, a.data(), e.data()) != 0) return false;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return true;
}

TEST(ExecSizeFits, AgreesWithTheKernel) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t max_strlen = 32 * page;  // with its NUL
  auto entry = [](std::size_t len) { return "K=" + std::string(len - 2, 'v'); };
  struct Case {
    std::string name;
    std::vector<std::string> argv, env;
  };
  std::vector<Case> cases = {
      {"one entry at the per-string bound", {"/bin/true"}, {entry(max_strlen - 1)}},
      {"one entry a byte over", {"/bin/true"}, {entry(max_strlen)}},
      {"one argument at the bound", {"/bin/true", std::string(max_strlen - 1, 'a')}, {}},
      {"one argument a byte over", {"/bin/true", std::string(max_strlen, 'a')}, {}},
  };
  // Entries each under the per-string bound whose sum grows past the total bound, whatever the
  // stack limit makes it (128 KiB to 6 MiB).
  for (int n = 1; n <= 64; ++n) {
    cases.push_back({fmt::format("{} entries of 100000 bytes", n), {"/bin/true"},
                     std::vector<std::string>(n, entry(100000))});
  }
  int fits = 0, refused = 0;
  for (const auto& c : cases) {
    bool kernel = kernelStarts(c.argv, c.env);
    auto ours = ExecSizeFits(c.argv, c.env);
    EXPECT_EQ(ours.has_value(), kernel) << c.name << ": " << (ours ? "" : ours.error().text());
    if (!ours) EXPECT_TRUE(ours.error().is_code(std::errc::argument_list_too_long)) << c.name;
    (kernel ? fits : refused) += 1;
  }
  // Both sides of both bounds were met.
  EXPECT_GE(fits, 3);
  EXPECT_GE(refused, 3);
}

TEST(Run, NoShellInterpretsArguments) {
  auto c = run({"printf", "%s|", "$(echo no)", "`id`", "a;b", "*"});
  ASSERT_TRUE(c.status.has_value());
  EXPECT_THAT(c.out, ElementsAre("$(echo no)|`id`|a;b|*|"));
}

TEST(Run, ProgramRunsWhileArgv0IsKept) {
  // The child is the named file, not argv[0] looked up in PATH; it sees argv[0] as given.
  Options o;
  o.program = "/bin/sh";
  o.argv = {"not-a-program-anywhere", "-c", "printf '%s\\n' \"$0\""};
  std::vector<std::string> out;
  auto st = proc::Run(o, {}, [&](std::string_view l) { out.emplace_back(l); }, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_THAT(out, ElementsAre("not-a-program-anywhere"));
}

TEST(Run, EnvironmentOursWinsOneEntryPerName) {
  ::setenv("KIVO_PROC_T", "inherited", 1);
  ::setenv("KIVO_PROC_KEEP", "kept", 1);
  auto c = run({"sh", "-c", "env | grep '^KIVO_PROC_' | sort"}, {}, {"KIVO_PROC_T=ours", "KIVO_PROC_NEW=new"});
  ::unsetenv("KIVO_PROC_T");
  ::unsetenv("KIVO_PROC_KEEP");
  ASSERT_TRUE(c.status.has_value());
  EXPECT_THAT(c.out, ElementsAre("KIVO_PROC_KEEP=kept", "KIVO_PROC_NEW=new", "KIVO_PROC_T=ours"));
}

TEST(Run, InputArrivesWhole) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += static_cast<char>(i * 7 % 256);
  char path[] = "/tmp/kivo_proc_inputXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  auto same = run({"cmp", "-", path}, input);
  auto count = run({"wc", "-c"}, input);
  ::unlink(path);
  EXPECT_TRUE(same.status.has_value()) << (same.out.empty() ? "" : same.out[0]);
  ASSERT_EQ(count.out.size(), 1u);
  EXPECT_EQ(std::stoul(count.out[0]), input.size());
}

TEST(Run, ChildThatStopsReadingEndsQuietly) {
  // 8 MiB to a child that reads nothing: EPIPE, never SIGPIPE, and the thread's mask comes back.
  std::string input(8 << 20, 'z');
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  auto c = run({"true"}, input);
  EXPECT_TRUE(c.status.has_value());
  auto h = run({"head", "-c", "5"}, input);
  EXPECT_TRUE(h.status.has_value());
  EXPECT_THAT(h.out, ElementsAre("zzzzz"));
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Run, StdinIsNullWithoutInput) {
  auto c = run({"wc", "-c"});
  ASSERT_TRUE(c.status.has_value());
  EXPECT_THAT(c.out, ElementsAre("0"));
}

TEST(Start, NoOtherDescriptorInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  int high = ::dup2(fd, 57);
  ASSERT_EQ(high, 57);
  auto c = run({"ls", "/proc/self/fd"});
  ::close(fd);
  ::close(high);
  ASSERT_TRUE(c.status.has_value());
  // ls itself holds the directory open as 3.
  EXPECT_THAT(c.out, ElementsAre("0", "1", "2", "3"));
}

TEST(Start, DefaultSignalStateInChild) {
  struct sigaction ign {}, old_term {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old_term);
  sigset_t usr, old_mask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr, &old_mask);
  auto c = run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(c.status.has_value());
  ASSERT_EQ(c.out.size(), 2u);
  // The C library keeps its own two real-time signals (32, 33) ignored across the spawn; every
  // signal a program reacts to is default and unblocked.
  for (const auto& line : c.out) {
    unsigned long long mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffULL, 0u) << line;
  }
}

TEST(Process, SignalThroughPidfdAndWaitOnce) {
  Options o;
  o.argv = {"sleep", "30"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "signal: terminated");
  // Waited for: the pid may belong to someone else now, so no signal goes out.
  EXPECT_FALSE(p->Signal(SIGTERM).has_value());
  auto again = p->Wait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "signal: terminated");
}

TEST(Process, WorkingDirectoryAndInheritedOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Options o;
  o.argv = {"pwd"};
  o.dir = "/usr";
  o.stdout_mode = Output::Inherit;
  o.stdout_fd = fds[1];
  auto p = Process::Start(o);
  ::close(fds[1]);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Wait().has_value());
  char buf[64] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "/usr\n");
}

// A terminal start: the child leads its own session and the terminal is its controlling one.
TEST(Process, TerminalStartGivesSessionAndControllingTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  Options o;
  o.argv = {"sh", "-c", "read -r pid comm state ppid pgrp sid rest </proc/$$/stat; echo \"$sid $$ $(tty)\"; "
                        "echo late >/dev/tty"};
  o.tty = slave;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string out;
  char buf[256];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last holder of the terminal is gone
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  EXPECT_TRUE(p->Wait().has_value());
  std::string pid = std::to_string(p->Pid());
  // /dev/tty opens only through a controlling terminal.
  EXPECT_EQ(out, pid + " " + pid + " " + slave + "\r\nlate\r\n");
}

// A process we did not start (a grandchild): open its pidfd now and wait for it to end. True once
// it has, or once there is no such process any more.
bool ends(pid_t pid, std::chrono::milliseconds limit) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH;
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(static_cast<int>(fd));
  return rc == 1;
}

// The first line of the child's standard output, read as it comes (the grandchild's pid).
pid_t firstLinePid(Process& p) {
  std::string line;
  char c;
  while (::read(p.Stdout().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

// A grandchild that inherited the output pipes outlives the child: Run ends with the child and
// still hands out everything the child wrote.
TEST(Run, ChildGoneWhileGrandchildHoldsOutput) {
  std::vector<std::string> out, err;
  pid_t grandchild = -1;
  auto done = std::async(std::launch::async, [&] {
    Options o;
    o.argv = {"sh", "-c", "sleep 1000 & echo $!; i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; "
                          "echo oops >&2; exit 3"};
    return proc::Run(o, "", [&](std::string_view l) { out.emplace_back(l); },
                     [&](std::string_view l) { err.emplace_back(l); });
  });
  // Only a hang ends this wait; the grandchild is ended either way.
  bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!out.empty()) grandchild = static_cast<pid_t>(std::stol(out.front()));
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(finished) << "Run waited for the grandchild's pipes";
  auto st = done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "exit status 3");
  ASSERT_EQ(out.size(), 2001u);
  EXPECT_EQ(out.back(), "line1999");
  EXPECT_THAT(err, ElementsAre("oops"));
}

TEST(ReadOutputs, EndsWithTheChildOrWhenToldTo) {
  Options o;
  o.argv = {"sh", "-c", "sleep 1000 & echo $!; echo to-err >&2; exit 0"};
  o.stdout_mode = o.stderr_mode = Output::Pipe;
  o.new_group = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string got[3];
  auto finished = std::async(std::launch::async, [&] {
    return ReadOutputs(*p, [&](int stream, std::string_view d) { got[stream].append(d); });
  });
  bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  (void)p->Kill();  // the grandchild too
  ASSERT_TRUE(ended) << "ReadOutputs waited for the grandchild's pipes";
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(got[2], "to-err\n");
  ASSERT_FALSE(got[1].empty());
  pid_t grandchild = static_cast<pid_t>(std::stol(got[1]));
  EXPECT_TRUE(ends(grandchild, std::chrono::seconds(30)));
  EXPECT_FALSE(p->Stdout()) << "the pipes are closed";

  // A caller's stop leaves the loop while the child runs on, quiet.
  Options quiet;
  quiet.argv = {"sleep", "1000"};
  quiet.stdout_mode = Output::Pipe;
  auto q = Process::Start(quiet);
  ASSERT_TRUE(q.has_value());
  int asked = 0;
  EXPECT_FALSE(ReadOutputs(*q, [](int, std::string_view) {}, [&] { return ++asked < 3; }, std::chrono::milliseconds(10)));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(q->Ended());
  auto st = q->Kill();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "signal: killed");
}

// Stop and Kill end the child's whole group: a script's commands go with it, and one that ignores
// SIGTERM gets SIGKILL after the grace.
TEST(Process, StopAndKillEndTheGroup) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name, script;
    bool kill;
    std::string want;  // the child's wait result; empty for a clean exit
  } cases[] = {
      {"script and its command end on TERM", "sleep 1000 & echo $!; wait", false, "signal: terminated"},
      {"both ignore TERM", "trap '' TERM; sleep 1000 & echo $!; wait", false, "signal: killed"},
      {"the script already left its command behind", "(trap '' TERM; exec sleep 1000) & echo $!", false, ""},
      {"kill at once", "sleep 1000 & echo $!; wait", true, "signal: killed"},
  };
  for (const auto& c : cases) {
    Options o;
    o.argv = {"sh", "-c", c.script};
    o.stdout_mode = Output::Pipe;
    o.new_group = true;
    auto p = Process::Start(o);
    ASSERT_TRUE(p.has_value()) << c.name;
    pid_t grandchild = firstLinePid(*p);
    ASSERT_GT(grandchild, 0) << c.name;
    if (c.want.empty()) ASSERT_TRUE(ends(p->Pid(), 30s)) << c.name;  // the script has gone first
    auto stopping = std::async(std::launch::async, [&] { return c.kill ? p->Kill() : p->Stop(200ms); });
    // Only a hang ends this wait: the script waiting for a command nobody ended.
    if (stopping.wait_for(60s) != std::future_status::ready) {
      ::kill(grandchild, SIGKILL);
      ADD_FAILURE() << c.name << ": the group was not ended";
    }
    auto st = stopping.get();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.name;
    // Stop returns once the group is gone, so no wait is needed here; the bound only stops a hang.
    EXPECT_TRUE(ends(grandchild, 1ms)) << c.name;
    EXPECT_TRUE(GroupGone(p->Pid())) << c.name;
  }
}

// A session of its own: the child leads it and its group, and a signal to the group reaches what
// it started.
TEST(Process, NewSessionLeadsItsGroupWhichSignalsReach) {
  using namespace std::chrono_literals;
  Options o;
  o.argv = {"sh", "-c",
            "sleep 1000 & read -r pid comm state ppid pgrp sid rest </proc/$$/stat; echo $!; echo \"$pgrp $sid\"; wait"};
  o.stdout_mode = Output::Pipe;
  o.new_session = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  pid_t grandchild = firstLinePid(*p);
  ASSERT_GT(grandchild, 0);
  std::string ids;
  char c;
  while (::read(p->Stdout().get(), &c, 1) == 1 && c != '\n') ids.push_back(c);
  std::string pid = std::to_string(p->Pid());
  EXPECT_EQ(ids, pid + " " + pid);
  ASSERT_TRUE(p->SignalGroup(SIGHUP).has_value());
  EXPECT_TRUE(ends(grandchild, 30s));
  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "signal: hangup");
}

// Without a group of its own the child alone is signalled, as before.
TEST(Process, StopWithoutGroupEndsTheChildOnly) {
  using namespace std::chrono_literals;
  Options o;
  o.argv = {"sh", "-c", "sleep 1000 & echo $!; wait"};
  o.stdout_mode = Output::Pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  pid_t grandchild = firstLinePid(*p);
  ASSERT_GT(grandchild, 0);
  auto st = p->Stop(5s);
  EXPECT_FALSE(ends(grandchild, 1ms));
  ::kill(grandchild, SIGKILL);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "signal: terminated");
}

// We run with the raised descriptor limit; a child gets back the one we were started with.
TEST(FileLimit, ChildGetsTheLimitWeStartedWith) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to tell apart";
  rlimit started = mine;
  started.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
  RaiseFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_GT(now.rlim_cur, 512u);
  ASSERT_TRUE(ChildFileLimit().has_value());
  EXPECT_EQ(ChildFileLimit()->rlim_cur, 512u);
  auto c = run({"sh", "-c", "ulimit -n; ulimit -Hn"});
  ASSERT_TRUE(c.status.has_value());
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[0], "512");
  EXPECT_EQ(c.out[1], mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
}

}  // namespace
}  // namespace kivo::proc

namespace kivo::proc {
namespace {

// The state letter of /proc/PID/stat, or 0 when there is no such process.
char stateOf(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

// A group leader that has ended keeps its pid (and so its group's id) until its group is ended or
// it is given up: a group signal sent meanwhile cannot reach a group that took the id over.
TEST(Process, GroupLeaderStaysUnreapedUntilReleased) {
  Options o;
  o.argv = {"sh", "-c", "exit 4"};
  o.new_group = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "exit status 4");
  EXPECT_EQ(stateOf(p->Pid()), 'Z') << "the leader was reaped by Wait";
  EXPECT_TRUE(p->SignalGroup(0).has_value());
  p->Release();
  EXPECT_NE(stateOf(p->Pid()), 'Z');
  EXPECT_FALSE(p->SignalGroup(0).has_value()) << "a released leader's id may be another group's";
  auto again = p->Wait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "exit status 4");

  // Destroyed without Release, an ended leader is reaped too (no zombie is left behind).
  pid_t pid;
  {
    auto q = Process::Start(o);
    ASSERT_TRUE(q.has_value());
    pid = q->Pid();
    (void)q->Wait();
  }
  EXPECT_NE(stateOf(pid), 'Z');
}

// One thread waits for the child while another ends its group (a command's stop): both see the same
// end, and the group is gone when Stop returns.
TEST(Process, WaitOnOneThreadStopOnAnother) {
  using namespace std::chrono_literals;
  Options o;
  o.argv = {"sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"};
  o.stdout_mode = Output::Pipe;
  o.new_group = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  pid_t grandchild = firstLinePid(*p);
  ASSERT_GT(grandchild, 0);
  auto waited = std::async(std::launch::async, [&] { return p->Wait(); });
  bool killed = false;
  auto st = p->Stop(200ms, &killed);
  EXPECT_TRUE(killed);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "signal: killed");
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
  auto w = waited.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "signal: killed");
  EXPECT_TRUE(ends(grandchild, 1ms));
}

// A child stopped by a signal (as a background job is by the terminal) is reported, and goes on
// once continued.
TEST(Process, WaitHearsStops) {
  Options o;
  o.argv = {"sh", "-c", "kill -TTIN $$; kill -TSTP $$; exit 5"};
  o.new_group = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  std::vector<int> stops;
  auto waited = std::async(std::launch::async, [&] {
    return p->Wait([&](int sig) {
      stops.push_back(sig);
      (void)p->SignalGroup(SIGCONT);
    });
  });
  // Only a hang ends this wait: a stop nobody heard leaves the child stopped for good.
  if (waited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) (void)p->SignalGroup(SIGKILL);
  auto st = waited.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "exit status 5");
  EXPECT_THAT(stops, ElementsAre(SIGTTIN, SIGTSTP));
}

// A grandchild that writes to the output after the child has ended is read and dropped, neither
// blocked on a full pipe nor killed by SIGPIPE. It starts writing once the child is reaped (until
// then `kill -0` finds the child's zombie) and records how its writer ended.
TEST(Run, GrandchildWritingAfterTheEndIsDrained) {
  char dir[] = "/tmp/proc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string done = std::string(dir) + "/done";
  Options o;
  o.argv = {"sh", "-c",
            "p=$$; (while kill -0 $p 2>/dev/null; do sleep 0.01; done; head -c 1000000 /dev/zero; echo $? > " + done +
                ".tmp; mv " + done + ".tmp " + done + ") & echo started"};
  std::vector<std::string> out;
  auto st = proc::Run(o, "", [&](std::string_view l) { out.emplace_back(l); }, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_THAT(out, ElementsAre("started"));
  // Only a hang ends this wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::FILE* f = std::fopen(done.c_str(), "r");
  ASSERT_NE(f, nullptr) << "the grandchild never finished writing";
  char status[16] = {};
  (void)!std::fgets(status, sizeof status, f);
  std::fclose(f);
  EXPECT_STREQ(status, "0\n") << "141 is SIGPIPE";
  std::filesystem::remove_all(dir);
}

// With /proc hidden (another file system mounted on it) the members cannot be followed: the group
// is not taken as alive for the whole grace, and what the leader left behind is still ended.
// Run in a child process with a mount namespace of its own; it reports through its exit status.
TEST(Process, StopWithoutProc) {
  using namespace std::chrono_literals;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t c = ::fork();
  if (c == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    // The leader ends on TERM; its sleep ignores TERM.
    Options o;
    o.argv = {"sh", "-c", "(trap '' TERM; exec sleep 1000) & echo $!; exec sleep 1000"};
    o.stdout_mode = Output::Pipe;
    o.new_group = true;
    auto p = Process::Start(o);
    if (!p) ::_exit(2);
    pid_t member = firstLinePid(*p);
    bool killed = true;
    auto st = p->Stop(60s, &killed);
    bool member_gone = ends(member, 30s);
    char result[2] = {static_cast<char>(killed ? 'k' : '-'), static_cast<char>(member_gone ? 'g' : '-')};
    (void)!::write(report[1], result, 2);
    ::_exit(!st && st.error().text() == "signal: terminated" ? 0 : 3);
  }
  ::close(report[1]);
  char result[2] = {};
  ssize_t n = ::read(report[0], result, 2);
  ::close(report[0]);
  int ws = 0;
  ASSERT_EQ(::waitpid(c, &ws, 0), c);
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(n, 2);
  EXPECT_EQ(result[0], '-') << "the leader ended on TERM: no SIGKILL was due to it";
  EXPECT_EQ(result[1], 'g') << "the member that ignores TERM was left running";
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "Stop's result: the leader died of SIGTERM";
}

}  // namespace
}  // namespace kivo::proc

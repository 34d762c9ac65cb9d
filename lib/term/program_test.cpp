/*
 * Runs whole programs on a pseudo-terminal and checks what a user would see. The test thread types
 * bytes into the pty; the loop, on a thread of its own, turns them into events for TestModel,
 * which draws its state as text. The pty's reader thread feeds that output into a virtual screen,
 * and the test waits for a row to match. Screen checks are therefore polled, while terminal modes
 * are read directly once Run or Kill has returned. The pty and the model are declared before
 * Running, so they outlive the loop.
 */
#include "lib/term/program.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/term/style.hpp"
#include "lib/term/tty.hpp"
#include "lib/term/pty_test.hpp"
#include "lib/term/vt_screen_test.hpp"

extern char** environ;

namespace kivo::term {
namespace {

using namespace std::chrono_literals;

using testing::endsWithin;
using testing::Pty;
using testing::SameMode;

// An event of the tests' own; it travels in the std::any alternative of Msg and is found again
// with UserMsg.
struct Note {
  std::string text;
};
struct ExecDone {
  std::string result;
};

// A command that runs in the test process but behaves like a child on the released terminal.
class FnCommand : public ExecCommand {
 public:
  explicit FnCommand(std::function<Status(int in, int out)> fn) : fn_(std::move(fn)) {}
  void SetStdin(int fd) override { in_ = fd; }
  void SetStdout(int fd) override { out_ = fd; }
  void SetStderr(int) override {}
  // Called on the loop thread, so a blocking fn_ holds up the loop just as a real child does.
  Status Run() override { return fn_(in_, out_); }

 private:
  std::function<Status(int, int)> fn_;
  int in_ = -1, out_ = -1;
};

// Each key is recorded and some also pick a command. View shows the results at fixed rows: 0 size,
// 1 keys, 2 styles, 3 note count and last note, 4 exec result, 5 ticks.
class TestModel : public Model {
 public:
  std::vector<std::string> keys;
  WindowSizeMsg size;
  std::vector<std::string> notes;
  std::string exec_result = "-";
  int ticks = 0;
  // Atomic because tests read them while the loop thread counts; the plain fields are checked
  // through the screen instead.
  std::atomic<int> updates{0}, views{0};
  // Set before Running starts the loop, which then reads it without a lock.
  std::shared_ptr<ExecCommand> exec;
  std::function<void()> on_bang;  // runs on "!"

  Cmd Init() override { return Cmd(); }
  Cmd Update(const Msg& msg) override {
    ++updates;
    if (const auto* k = std::get_if<KeyMsg>(&msg)) {
      std::string name = k->String();
      keys.push_back(name);
      if (name == "q") return Quit();
      if (name == "c") return SetClipboard("hi there");
      if (name == "t") return Tick(10ms, 7);
      if (name == "b") return Background([] { return std::optional<Msg>(Note{"from background"}); });
      if (name == "!" && on_bang) on_bang();
      if (name == "x" && exec) {
        return Exec(exec, [](const Status& st) { return std::optional<Msg>(ExecDone{st ? "ok" : st.error().text()}); });
      }
    } else if (const auto* ws = std::get_if<WindowSizeMsg>(&msg)) {
      size = *ws;
    } else if (const auto* t = std::get_if<TickMsg>(&msg)) {
      // Adds the id rather than 1, so the total also proves that the id came through.
      ticks += t->id;
    } else if (const auto* n = UserMsg<Note>(msg)) {
      notes.push_back(n->text);
    } else if (const auto* d = UserMsg<ExecDone>(msg)) {
      exec_result = d->result;
    }
    return Cmd();
  }
  Frame View() override {
    ++views;
    std::string keys_text;
    // Shows the last eight keys: with 10 keys it starts at index 2. The size is compared first
    // because the unsigned subtraction would wrap for fewer than eight.
    for (size_t i = keys.size() > 8 ? keys.size() - 8 : 0; i < keys.size(); ++i) keys_text += " " + keys[i];
    std::string text = fmt::format("size {}x{}\nkeys:{}\n{} {}\nnotes {} {}\nexec {}\nticks {}", size.width,
                                   size.height, keys_text, Style{true, -1}.Render("Bold"), Style{false, 6}.Render("Cyan"),
                                   notes.size(), notes.empty() ? "" : notes.back(), exec_result, ticks);
    // Raw, the BEL would end the title sequence early and the ESC would start another one.
    return Frame{text, "test \x07\x1b[31mtitle", true};
  }
};

// Runs a program on the pty on a thread of its own.
class Running {
 public:
  Running(Pty& pty, Model& model, ProgramOptions opt = {}) {
    opt.input_fd = pty.slave();
    opt.output_fd = pty.slave();
    program_ = std::make_unique<Program>(model, opt);
    // The async policy forces a real thread; a deferred call would not start the loop until Wait.
    // An exception leaving Run is kept in the future.
    result_ = std::async(std::launch::async, [this] { return program_->Run(); });
  }
  // The future is still valid when a failed ASSERT left the test before Wait. The loop is then
  // killed and awaited, since it uses the pty and the model, which are destroyed next. wait() is
  // used because get() could throw here.
  ~Running() {
    if (result_.valid()) {
      program_->Kill();
      result_.wait();
    }
  }
  Program& program() { return *program_; }
  // Call once: get() empties the future, which also tells the destructor that nothing is left to
  // stop. It rethrows what the model threw. Passing 10 s records a failure, but get() still waits.
  Status Wait() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

 private:
  std::unique_ptr<Program> program_;
  std::future<Status> result_;
};

TEST(Program, DrawsTheFrameAndReactsToKeys) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  EXPECT_FALSE(pty.Cooked());
  // With ISIG off the terminal passes ctrl+c on as byte 3 instead of raising SIGINT.
  EXPECT_FALSE(pty.Mode().c_lflag & (ICANON | ECHO | ISIG));
  pty.With([](const testing::VtScreen& s) {
    EXPECT_TRUE(s.alt_screen());
    EXPECT_FALSE(s.cursor_visible());
    EXPECT_EQ(s.title(), "test title");  // BEL and escapes inside the title never reach the terminal
    EXPECT_EQ(s.Row(2), "Bold Cyan");
    EXPECT_TRUE(s.CellAttrs(2, 0).bold);
    EXPECT_EQ(s.CellAttrs(2, 0).fg, -1);
    EXPECT_FALSE(s.CellAttrs(2, 5).bold);
    EXPECT_EQ(s.CellAttrs(2, 5).fg, 6);
    return 0;
  });
  // ctrl+c is a key, not a signal: the test process would die otherwise.
  pty.Type("a\x1b[A\x1bOH\x03\xe6\x97\xa5 ");
  // One write holds six keys that the loop has to split: a, ESC [ A (up), ESC O H (home), byte 3
  // (ctrl+c), the three UTF-8 bytes of 日, and a space.
  ASSERT_TRUE(pty.WaitRow(1, "keys: a up home ctrl+c 日 space"));
  pty.Type("q");
  auto st = run.Wait();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(pty.Cooked());
  // Polled, because the reader thread may not yet have fed the last bytes to the screen.
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen() && s.cursor_visible(); }));
}

TEST(Program, AloneEscIsAKeyAfterTheTimeout) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Type("\x1b");
  // Waiting here keeps the lone ESC apart from the next bytes, which could otherwise be read as
  // its continuation.
  ASSERT_TRUE(pty.WaitRow(1, "keys: esc"));
  pty.Type("\x1b[1;5B\x1b[99~z");
  // ESC [ 1;5B is ctrl+down. ESC [ 99~ names no known key and is swallowed whole, so z comes next
  // with no stray characters.
  ASSERT_TRUE(pty.WaitRow(1, "keys: esc ctrl+down z"));
}

TEST(Program, ResizeDeliversTheNewSize) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Resize(30, 100);
  ::kill(::getpid(), SIGWINCH);  // the pty is not our controlling terminal, so say it ourselves
  // Resize takes rows first and the model prints width first: 30 rows by 100 columns reads 100x30.
  ASSERT_TRUE(pty.WaitRow(0, "size 100x30"));
  pty.Resize(10, 20);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(pty.WaitRow(0, "size 20x10"));
  // Lines longer than the new width are clipped, not wrapped onto the next row.
  pty.With([](const testing::VtScreen& s) {
    EXPECT_EQ(s.Row(1), "keys:");
    return 0;
  });
}

TEST(Program, SendWaitsForTheLoopAndStopsWaitingOnceEnded) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  // Sent without waiting for a first frame, so the loop may not be running yet; Send has to wait
  // for it and still return true.
  ASSERT_TRUE(run.program().Send(Note{"one"}));
  ASSERT_TRUE(pty.WaitRow(3, "notes 1 one"));
  run.program().Quit();
  ASSERT_TRUE(run.Wait());
  // Run under a deadline because a Send that waited for an ended loop would hang the whole test.
  endsWithin(60s, "Send after the loop ended", [&run] { EXPECT_FALSE(run.program().Send(Note{"late"})); });
  EXPECT_TRUE(pty.Cooked());
}

TEST(Program, SendAllHandsOverInOrder) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(run.program().SendAll({Msg{Note{"a"}}, Msg{Note{"b"}}, Msg{Note{"c"}}}));
  ASSERT_TRUE(pty.WaitRow(3, "notes 3 c"));
  run.program().Quit();
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.program().SendAll({Msg{Note{"late"}}}));
}

TEST(Program, BurstsOfEventsAreDrawnOnce) {
  Pty pty;
  TestModel m;
  ProgramOptions opt;
  // A long interval makes the merging visible: drawing once per event would far exceed the limit
  // below.
  opt.frame_interval = 100ms;
  Running run(pty, m, opt);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  // Taken after the first frame, so only draws caused by the burst count.
  const int before = m.views.load();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) run.program().Send(Note{fmt::format("n{}", t)});
    });
  }
  for (auto& p : producers) p.join();
  // Only the count is matched, 4 threads times 250 notes; which thread's note comes last varies.
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return s.Row(3).starts_with("notes 1000 "); }));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const int drawn = m.views.load() - before;
  // The limit grows with the time taken, so a slow machine does not fail: 350 ms allows 350 / 100
  // + 2 = 5 frames. The 2 covers partly used intervals at the ends.
  EXPECT_LE(drawn, elapsed.count() / 100 + 2) << "1000 events took " << elapsed.count() << " ms";
}

TEST(Program, TicksBackgroundWorkAndClipboard) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Type("tt");
  // Two ticks, each with id 7.
  ASSERT_TRUE(pty.WaitRow(5, "ticks 14"));
  pty.Type("b");
  ASSERT_TRUE(pty.WaitRow(3, "notes 1 from background"));
  pty.Type("c");
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) {
    // The payload is the base64 form of "hi there", the text the model sets on "c".
    return !s.oscs().empty() && s.oscs().back() == "52;c;aGkgdGhlcmU=";
  }));
}

TEST(Program, KillRestoresTheTerminalAtOnce) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  run.program().Kill();
  EXPECT_TRUE(pty.Cooked());  // before Run has even returned
  auto st = run.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsKilled(st.error()));
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen() && s.cursor_visible(); }));
  // Read after Run has returned, so no late frame can change the count between the two reads.
  const int views = m.views.load();
  run.program().Send(Note{"after"});
  EXPECT_EQ(m.views.load(), views);
}

TEST(Program, RestoreTerminalNowFromAnotherThread) {
  Pty pty;
  TestModel m;
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  // The loop is still running here, and the call names no program, so it has to find the terminal
  // through process-wide state. Running's destructor ends the loop afterwards.
  std::thread([] { RestoreTerminalNow(); }).join();
  EXPECT_TRUE(pty.Cooked());
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen() && s.cursor_visible(); }));
}

TEST(Program, ExecReleasesTheTerminalAndTakesItBack) {
  Pty pty;
  TestModel m;
  // A promise can be set once, so this command may run only once; a second "x" would make
  // set_value throw.
  std::promise<void> child_running;
  struct Seen {
    bool cooked = false;
    std::string line;
  };
  std::promise<Seen> seen_by_child;
  m.exec = std::make_shared<FnCommand>([&](int in, int out) -> Status {
    Seen seen;
    seen.cooked = pty.Cooked();
    EXPECT_TRUE(WriteAll(out, "\x1b[H\x1b[2Jchild screen\r\n"));
    child_running.set_value();
    // Cooked mode: the line arrives whole once enter is pressed, and only here.
    char buf[64];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) seen.line.assign(buf, static_cast<size_t>(n));
    seen_by_child.set_value(seen);
    // A failure, so that the test can follow its text through the done callback to row 4.
    return Fail("child said no");
  });
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Type("x");
  ASSERT_EQ(child_running.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen() && s.Row(0) == "child screen"; }));
  pty.With([](const testing::VtScreen& s) {
    EXPECT_TRUE(s.cursor_visible());
    return 0;
  });
  pty.Type("hello\n");
  ASSERT_TRUE(pty.WaitRow(4, "exec child said no"));
  // Does not block: the result on row 4 is drawn only after the command returned, and it set this
  // promise first.
  Seen seen = seen_by_child.get_future().get();
  EXPECT_TRUE(seen.cooked);
  EXPECT_EQ(seen.line, "hello\n");
  pty.With([](const testing::VtScreen& s) {
    EXPECT_TRUE(s.alt_screen());
    EXPECT_FALSE(s.cursor_visible());
    EXPECT_EQ(s.Row(0), "size 80x24");  // repainted
    EXPECT_EQ(s.Row(1), "keys: x");     // the child's keys never reached the model
    return 0;
  });
  EXPECT_FALSE(pty.Cooked());
  pty.Type("q");
  EXPECT_TRUE(run.Wait());
  EXPECT_TRUE(pty.Cooked());
}

TEST(Program, ExecRunsAChildProcessOnTheTerminal) {
  Pty pty;
  TestModel m;
  // The exit status tells what went wrong: 9 when the terminal is not in cooked mode, 4 when the
  // line read is not "hello".
  m.exec = std::make_shared<Process>(std::vector<std::string>{
      "sh", "-c", "stty -a | grep -q ' icanon' || exit 9; printf 'child> '; read l; [ \"$l\" = hello ] || exit 4"});
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Type("x");
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) {
    for (const auto& r : s.Rows())
      if (r.find("child>") != std::string::npos) return true;
    return false;
  }));
  pty.Type("hello\r");  // enter as a terminal sends it; cooked mode turns it into a line end
  ASSERT_TRUE(pty.WaitRow(4, "exec ok"));
  pty.Type("x");
  // Waits for the screen switch and not for the prompt, since the prompt of the previous run may
  // still be on the normal screen.
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen(); }));
  pty.Type("nope\r");
  ASSERT_TRUE(pty.WaitRow(4, "exec exit status 4"));
  pty.Resize(12, 40);  // a resize while the child ran is picked up when the terminal comes back
  pty.Type("x");
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen(); }));
  pty.Type("hello\r");
  // No SIGWINCH is raised in this test, so the new size can only come from the re-read after the
  // child.
  ASSERT_TRUE(pty.WaitRow(0, "size 40x12"));
}

TEST(Program, KillWhileAChildRunsEndsWhenItReturns) {
  Pty pty;
  TestModel m;
  std::promise<void> child_running;
  std::promise<void> release_child;
  auto release = release_child.get_future().share();
  // FnCommand does not override Cancel, so Kill cannot end this command; it returns only once the
  // test releases it.
  m.exec = std::make_shared<FnCommand>([&](int, int) -> Status {
    child_running.set_value();
    release.wait();
    return Ok();
  });
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Type("x");
  ASSERT_EQ(child_running.get_future().wait_for(60s), std::future_status::ready);
  // Has to return while the command is still blocked, or the release on the next line would never
  // be reached.
  run.program().Kill();
  release_child.set_value();
  auto st = run.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsKilled(st.error()));
  EXPECT_TRUE(pty.Cooked());  // not taken back after the child
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen(); }));
}

// Quit and Kill from another thread end a child that owns the terminal: SIGTERM, and SIGKILL
// for one that ignores it.
TEST(Program, QuitAndKillEndAChildThatOwnsTheTerminal) {
  // at_least is the shortest time the stop may take. For the child that ignores SIGTERM it shows
  // that SIGKILL came only after a grace period.
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool kill;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"quit, child ends on SIGTERM", {"sleep", "30"}, false, 0ms},
      {"kill, child ends on SIGTERM", {"sleep", "30"}, true, 0ms},
      {"quit, child ignores SIGTERM", {"sh", "-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, false, 1900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    TestModel m;
    m.exec = std::make_shared<Process>(c.argv);
    Running run(pty, m);
    ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
    pty.Type("x");
    // The screen switches before the child starts, so the stop may come first; the cancel then
    // keeps the child from starting and the case still holds.
    ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen(); }));
    // "up" is printed after the trap is set. Stopping earlier could let SIGTERM end the shell and
    // finish before the 1900 ms.
    if (c.at_least > 0ms) ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return s.Row(0).find("up") != std::string::npos || s.Row(1).find("up") != std::string::npos; }));
    auto start = std::chrono::steady_clock::now();
    // Quit blocks until the loop takes its event, so it runs on a thread of its own while this one
    // waits with a deadline.
    std::thread stopper([&] {
      if (c.kill) run.program().Kill();
      else run.program().Quit();
    });
    auto st = run.Wait();
    stopper.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 20s);  // not the child's 30 s, nor for ever
    // Quit gives a successful status, so !st is tested first and error() is read only on failure.
    EXPECT_EQ(!st && IsKilled(st.error()), c.kill);
    EXPECT_TRUE(pty.Cooked());
  }
}

// A cancel that comes before the child starts keeps it from starting.
TEST(Program, ProcessCancelledBeforeRunDoesNotStart) {
  // The command would succeed if it ran, so a failed status shows that it did not start.
  Process p({"sh", "-c", "exit 0"});
  p.Cancel();
  auto st = p.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cancelled");
}

TEST(Program, AnExceptionFromTheModelLeavesARestoredTerminal) {
  Pty pty;
  TestModel m;
  m.on_bang = [] { throw std::runtime_error("model bug"); };
  Running run(pty, m);
  ASSERT_TRUE(pty.WaitRow(0, "size 80x24"));
  pty.Type("!");
  // The exception crosses from the loop thread through the future and is rethrown by Wait.
  EXPECT_THROW(run.Wait(), std::runtime_error);
  EXPECT_TRUE(pty.Cooked());
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen() && s.cursor_visible(); }));
  EXPECT_FALSE(run.program().Send(Note{"after"}));
}

// The crash cases run in a helper program (crash_child_test_main.cpp) on the pty.
void ExpectRestoredAfterCrash(const char* how, bool (*ended_as_expected)(int)) {
  Pty pty;
  std::vector<std::string> args = {KIVO_TERM_CRASH_CHILD, how};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  // Taken only after the last push_back, as a growing vector moves its strings and would leave the
  // pointers dangling.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only input and output go to the pty. Standard error stays the test's own, so crash reports do
  // not land on the checked screen.
  posix_spawn_file_actions_adddup2(&fa, pty.slave(), 0);
  posix_spawn_file_actions_adddup2(&fa, pty.slave(), 1);
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The child must have taken over the terminal before it crashes, or the checks below would pass
  // without any restore.
  ASSERT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return s.alt_screen() && s.Row(0) == "size 80x24"; }, 30s));
  EXPECT_FALSE(pty.Cooked());
  pty.Type("!");
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(ended_as_expected(ws)) << how << " wait status " << ws;
  // Still readable after the child's death because the test keeps its own slave descriptor open.
  EXPECT_TRUE(pty.Cooked()) << how;
  EXPECT_TRUE(pty.WaitFor([](const testing::VtScreen& s) { return !s.alt_screen() && s.cursor_visible(); })) << how;
}

TEST(Program, CrashesRestoreTheTerminal) {
  ExpectRestoredAfterCrash("abort", [](int ws) { return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGABRT; });
  // An uncaught exception ends in std::terminate, which aborts, hence the same signal as above.
  ExpectRestoredAfterCrash("throw", [](int ws) { return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGABRT; });
  // A segfault is reported by the address sanitizer when it is built in (exit status 1), else it is
  // the signal.
  ExpectRestoredAfterCrash("segv", [](int ws) {
    return (WIFSIGNALED(ws) && WTERMSIG(ws) == SIGSEGV) || (WIFEXITED(ws) && WEXITSTATUS(ws) != 0);
  });
}

}  // namespace
}  // namespace kivo::term

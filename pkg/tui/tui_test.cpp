// The UI object on a pseudo-terminal: the queue, logging take-over, stop, kill and fatal records.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "lib/term/pty_test.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::tui {
namespace {

using namespace std::chrono_literals;
using term::testing::Pty;
using term::testing::VtScreen;
using term::testing::endsWithin;

// A log output kept in memory. The lock is there because records may be written from other threads
// while the test reads, and text() returns a copy for the same reason.
class Memory : public log::Writer {
 public:
  kivo::Status Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    text_ += record;
    return Ok();
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One UI on its own pseudo-terminal with fresh logging state. The callbacks hold a pointer to the
// harness, so it must outlive the UI loop's use of them. ui is declared after pty and so is
// released before the terminal it draws on.
struct Harness {
  Pty pty;
  std::atomic<int> quits{0};
  std::shared_ptr<TUI> ui;
  // Blocks the QR render (and so the UI loop) until released.
  std::promise<void> release;
  // Initialised from release, so it must be declared after it.
  std::shared_future<void> released = release.get_future().share();
  // Set while a render should block. It also tells the destructor that the promise is still
  // unfulfilled, as setting it twice would throw.
  std::atomic<bool> render_blocks{false};

  explicit Harness(std::string url = "tcp://a.example:1") {
    log::ResetForTesting();
    Config cfg;
    cfg.Mode = ModeTCP;
    cfg.Title = "kivo tcp";
    // An empty address stands for a tunnel that is not connected yet.
    cfg.Status = [url] { return std::pair<bool, std::string>{!url.empty(), url}; };
    cfg.Quit = [this] { ++quits; };
    cfg.QRCode = [this](int fd, const std::string& u) {
      // The flag is read once, on entry; clearing it later does not wake a waiting render, only
      // the promise does.
      if (render_blocks) released.wait();
      std::string s = "QR of " + u;
      [[maybe_unused]] auto n = ::write(fd, s.data(), s.size());
    };
    term::ProgramOptions opt;
    opt.input_fd = pty.slave();
    opt.output_fd = pty.slave();
    ui = TUI::New(cfg, opt);
  }
  ~Harness() {
    // Released before the kill, so a blocked loop can end instead of using up the kill's
    // two-second wait.
    if (render_blocks) release.set_value();
    if (ui) ui->kill();
    log::ResetForTesting();
  }
  // Matches the status dot in whatever state the tunnel is; tests that need an address wait for "●
  // online" instead.
  bool WaitDrawn() {
    return pty.WaitFor([](const VtScreen& s) { return s.Row(0).find("● ") != std::string::npos; });
  }
  bool WaitAnyRow(const std::string& text) {
    return pty.WaitFor([&](const VtScreen& s) {
      for (const auto& r : s.Rows())
        if (r.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // The warning lines of the TCP body, in screen order.
  std::vector<std::string> Warnings() {
    return pty.With([](const VtScreen& s) {
      std::vector<std::string> out;
      for (const auto& r : s.Rows()) {
        // 6 is the length of " WARN " with its blanks, so only the message is kept.
        if (auto at = r.find(" WARN "); at != std::string::npos) out.push_back(r.substr(at + 6));
      }
      return out;
    });
  }
};

TEST(TUI, EventsQueuedBeforeStartArriveInOrder) {
  Harness h;
  // Fired directly, because the log hook is not installed before Start. The events wait in the
  // queue with the wake-up already set, so the forwarder takes them on its first pass.
  for (int i = 0; i < 5; ++i) h.ui->Fire(log::Record{std::chrono::system_clock::now(), log::Level::Warn, fmt::format("early {}", i), {}});
  h.ui->SetInfo(Info{"first", "", "", ""});
  h.ui->SetInfo(Info{"Ann (Free)", "localhost:22", "", ""});
  h.ui->Start();
  ASSERT_TRUE(h.WaitAnyRow("early 4"));
  // The later SetInfo must win, which also shows that the two were applied in order.
  ASSERT_TRUE(h.WaitAnyRow(" Account    Ann (Free)"));
  EXPECT_EQ(h.Warnings(), (std::vector<std::string>{"early 0", "early 1", "early 2", "early 3", "early 4"}));
  h.ui->Stop();
  EXPECT_TRUE(h.pty.Cooked());
}

TEST(TUI, ProducersNeverWaitForAStalledLoop) {
  Harness h;
  h.ui->Start();
  ASSERT_TRUE(h.WaitAnyRow("● online"));
  h.render_blocks = true;
  h.pty.Type("Q");  // the QR render blocks the loop
  // Leaving the alternate screen shows that the QR screen has taken the terminal over.
  ASSERT_TRUE(h.pty.WaitFor([](const VtScreen& s) { return !s.alt_screen(); }));
  EXPECT_TRUE(h.ui->Executing());
  // The loop stays blocked until the producers are done: one that waited for it would never be.
  endsWithin(60s, "a producer waiting for the blocked UI", [] {
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([t] {
        for (int i = 0; i < 250; ++i) log::Warn("p{} {:03}", t, i);
      });
    }
    for (auto& p : producers) p.join();
  });
  // Logged after all producers have joined, so it is queued last; once it shows, the loop has
  // taken every line before it.
  log::Warn("zz last");
  // Cleared before the promise is set, so the destructor does not set it again.
  h.render_blocks = false;
  h.release.set_value();
  h.pty.Type("\r");  // Enter leaves the QR screen
  ASSERT_TRUE(h.WaitAnyRow("zz last"));
  // Each producer's lines arrive in its own order.
  std::map<std::string, int> last;
  for (const auto& w : h.Warnings()) {
    if (w == "zz last") continue;
    // A line such as "p2 017" splits into the key "p2" and the number 17. Numbers only have to
    // grow per producer, so gaps from lines no longer on the screen are fine.
    auto key = w.substr(0, 2);
    int n = std::stoi(w.substr(3));
    if (last.contains(key)) EXPECT_GT(n, last[key]) << w;
    last[key] = n;
  }
  EXPECT_FALSE(h.ui->Executing());
  h.ui->Stop();
}

TEST(TUI, CtrlCQuitsOnceAndStopReturnsAtOnce) {
  Harness h;
  h.ui->Start();
  ASSERT_TRUE(h.WaitDrawn());
  // Both key presses arrive together, yet the Quit callback may run only once.
  h.pty.Type("\x03\x03");
  ASSERT_TRUE(h.pty.WaitFor([](const VtScreen& s) { return !s.alt_screen(); }));
  // Polls for up to 60 s, since the screen is given back before the UI thread clears its running
  // flag.
  for (int i = 0; i < 6000 && h.ui->Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.ui->Running());
  endsWithin(60s, "Stop after the UI quit", [&h] {
    h.ui->Stop();
    h.ui->SetNotes({"late"});  // accepted, never shown
  });
  EXPECT_EQ(h.quits.load(), 1);
  EXPECT_TRUE(h.pty.Cooked());
}

TEST(TUI, LoggingIsTakenOverAndGivenBack) {
  // Either standard stream is silenced while the UI runs and comes back afterwards.
  for (auto output : {log::Stderr(), log::Stdout()}) {
    Harness h;
    // Has to follow the harness, whose constructor resets logging.
    log::SetOutput(output);
    const size_t hooks_before = log::GetHooks().size();
    auto plain_before = log::Plain().Output();
    const int flags_before = log::Plain().Flags();
    h.ui->Start();
    ASSERT_TRUE(h.WaitDrawn());
    EXPECT_EQ(log::GetOutput(), log::Discard());
    EXPECT_EQ(log::Plain().Flags(), 0);
    // The writer strips both line feeds, and with the flags at 0 no prefix is added, so the row
    // holds the bare text.
    log::Plain().Print("plain line\n\n");
    ASSERT_TRUE(h.WaitAnyRow(" WARN plain line"));
    h.ui->Stop();
    EXPECT_EQ(log::GetOutput(), output);
    EXPECT_EQ(log::GetHooks().size(), hooks_before);
    EXPECT_EQ(log::Plain().Output(), plain_before);
    EXPECT_EQ(log::Plain().Flags(), flags_before);
  }
}

TEST(TUI, ALogFileKeepsEveryLine) {
  Harness h;
  auto file = std::make_shared<Memory>();
  log::SetOutput(file);
  h.ui->Start();
  ASSERT_TRUE(h.WaitDrawn());
  // Only the two standard streams are swapped for the discarding writer; another output stays in
  // place and gets its records alongside the panel.
  EXPECT_EQ(log::GetOutput(), file);
  log::Warn("to the file");
  ASSERT_TRUE(h.WaitAnyRow(" WARN to the file"));
  h.ui->Stop();
  log::Info("after the UI");
  EXPECT_NE(file->text().find("to the file"), std::string::npos);
  EXPECT_NE(file->text().find("after the UI"), std::string::npos);
}

// The blocked render keeps the loop from ending, so kill has to give up by its time limit.
TEST(TUI, KillOfAStuckUIReturnsAfterTwoSeconds) {
  Harness h;
  h.ui->Start();
  ASSERT_TRUE(h.WaitAnyRow("● online"));
  h.render_blocks = true;
  h.pty.Type("Q");
  ASSERT_TRUE(h.pty.WaitFor([](const VtScreen& s) { return !s.alt_screen(); }));
  const auto start = std::chrono::steady_clock::now();
  try {
    // Declared inside the try block, so unwinding runs its destructor, and with it the kill,
    // before the handler is entered.
    RestoreOnPanic guard(h.ui);
    throw std::runtime_error("command failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "command failed");  // the same failure goes on
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // Slightly under the two seconds, to leave room for timer differences.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 30s);  // gave up on the loop after its wait, however slow the machine
  EXPECT_TRUE(h.pty.Cooked());
}

TEST(TUI, RestoreOnPanicDoesNothingOnANormalWayOutOrForNone) {
  Harness h;
  h.ui->Start();
  ASSERT_TRUE(h.WaitDrawn());
  {
    // A null UI must be accepted, so a command that runs without one can use the same guard.
    RestoreOnPanic none(nullptr);
    RestoreOnPanic guard(h.ui);
  }
  EXPECT_TRUE(h.ui->Running());
  h.ui->Stop();
}

TEST(TUI, QRScreenEndsOnEnterAndOnStop) {
  Harness h;
  h.ui->Start();
  ASSERT_TRUE(h.WaitAnyRow("● online"));
  h.pty.Type("Q");
  ASSERT_TRUE(h.WaitAnyRow("Press Enter to return…"));
  ASSERT_TRUE(h.WaitAnyRow(" tcp://a.example:1"));
  ASSERT_TRUE(h.WaitAnyRow("QR of tcp://a.example:1"));
  h.pty.Type("\r");
  ASSERT_TRUE(h.WaitAnyRow("● online"));
  EXPECT_FALSE(h.ui->Executing());
  // Stop while the screen waits for Enter: the read is cancelled.
  h.pty.Type("Q");
  ASSERT_TRUE(h.WaitAnyRow("Press Enter to return…"));
  // Nobody presses Enter this time, so Stop returns only if the pending read is given up.
  endsWithin(60s, "Stop while the QR screen waits for Enter", [&h] { h.ui->Stop(); });
  EXPECT_TRUE(h.pty.Cooked());
}

TEST(TUI, QRKeyBeforeAnAddressShowsANotice) {
  Harness h("");
  h.ui->Start();
  ASSERT_TRUE(h.WaitAnyRow("● connecting"));
  h.pty.Type("Q");
  ASSERT_TRUE(h.WaitAnyRow(" QR code is available once the tunnel is connected"));
  EXPECT_FALSE(h.ui->Executing());
  h.pty.Type("c");  // nothing to copy yet
  h.ui->Stop();
  // This is the start of the terminal sequence that writes the clipboard; without an address none
  // may be sent.
  EXPECT_EQ(h.pty.Raw().find("\x1b]52;"), std::string::npos);
}

using TUIDeathTest = ::testing::Test;

// The fatal record ends the process, so the UI is built inside the child. Log output is set to
// stderr there, so the anchored pattern also fails if the usual formatted record is printed next
// to the bare message. Exit code 3 marks a UI that never drew, apart from the expected 1.
TEST(TUIDeathTest, FatalLeavesOnlyTheBareMessage) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        Harness h;
        log::SetOutput(log::Stderr());
        h.ui->Start();
        if (!h.WaitDrawn()) ::_exit(3);
        log::Fatal("Failed to listen: boom");
      },
      ::testing::ExitedWithCode(1), "^Failed to listen: boom\n$");
}

}  // namespace
}  // namespace kivo::tui

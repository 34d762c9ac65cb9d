/*
 * Exercises the dialogs at three levels: DecodeKey on raw bytes, Confirm and Select fed KeyEvents
 * directly and judged by View and the bound value, and Run on a pseudo-terminal. In the terminal
 * tests Run blocks on the slave side in another thread, while the test types into the master side
 * and keeps reading what is drawn there. The fixture opens a new terminal pair for each test.
 */
#include "lib/form/form.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::form {
namespace {

TEST(DecodeKeyTest, Sequences) {
  struct Case {
    std::string input;
    // True means no more input is coming, which decides a lone ESC: it is kept when false and
    // consumed when true.
    bool final;
    Key want;
    char32_t rune;
    // Tells apart two results that both give Key::None: "\x1b[" keeps its 2 bytes to be completed
    // later, while "\x1b[3~" is consumed whole.
    size_t left;  // bytes not consumed
  } cases[] = {
      {"\x1b[A", false, Key::Up, 0, 0},
      {"\x1b[Bx", false, Key::Down, 0, 1},
      {"\x1bOC", false, Key::Right, 0, 0},
      {"\x1b[D", false, Key::Left, 0, 0},
      {"\x1b[1~", false, Key::Home, 0, 0},
      {"\x1b[4~", false, Key::End, 0, 0},
      {"\x1b[Z", false, Key::BackTab, 0, 0},
      {"\x1b[1;5A", false, Key::Up, 0, 0},
      {"\x1b[3~", false, Key::None, 0, 0},  // unknown sequence: dropped
      {"\x1b[", false, Key::None, 0, 2},    // unfinished: wait for more
      {"\x1b", false, Key::None, 0, 1},
      {"\x1b", true, Key::None, 0, 0},  // a lone ESC is dropped once nothing follows
      {"\x1bx", false, Key::None, 0, 0},
      {"\x03", false, Key::Abort, 0, 0},
      {"\r", false, Key::Enter, 0, 0},
      {"\n", false, Key::Enter, 0, 0},
      {"\t", false, Key::Tab, 0, 0},
      {"\x0e", false, Key::Down, 0, 0},
      {"\x10", false, Key::Up, 0, 0},
      {"y", false, Key::Rune, U'y', 0},
      {"\xc3\xa9!", false, Key::Rune, U'é', 1},
      {"\xc3", false, Key::None, 0, 1},
      {"\x7f", false, Key::None, 0, 0},
  };
  for (const auto& c : cases) {
    // DecodeKey erases what it uses, so it works on a copy and c.input stays intact for the
    // failure messages.
    std::string buf = c.input;
    KeyEvent ev = DecodeKey(buf, c.final);
    EXPECT_EQ(ev.key, c.want) << testing::PrintToString(c.input);
    if (c.want == Key::Rune) {
      EXPECT_EQ(ev.rune, c.rune);
    }
    EXPECT_EQ(buf.size(), c.left) << testing::PrintToString(c.input);
  }
}

KeyEvent K(Key k) { return {k, 0}; }
KeyEvent R(char32_t r) { return {Key::Rune, r}; }

// Left and Right pick a side and stop there, so Right twice still answers "No", whereas Tab
// switches sides. Letters y and n, in either case, answer at once; h moves like Left.
TEST(ConfirmTest, StartsAtNoAndMoves) {
  struct Case {
    std::vector<KeyEvent> keys;
    bool done;
    bool value;
  } cases[] = {
      {{K(Key::Enter)}, true, false},
      {{K(Key::Left), K(Key::Enter)}, true, true},
      {{K(Key::Right), K(Key::Right), K(Key::Enter)}, true, false},
      {{K(Key::Tab)}, false, true},
      {{R('y')}, true, true},
      {{K(Key::Left), R('N')}, true, false},
      {{R('h'), R('x'), K(Key::Up)}, false, true},
  };
  for (const auto& c : cases) {
    bool value = false;
    Confirm f("Delete?", &value);
    bool done = false;
    // Only the last key's result is kept, so `done` tells whether that key completed the field.
    for (const auto& k : c.keys) done = f.Update(k);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(value, c.value);
  }
}

// The chosen answer swaps its padding spaces for brackets, so the line keeps its width when the
// choice moves.
TEST(ConfirmTest, View) {
  bool value = false;
  Confirm f("Delete endpoint ep_1?", &value);
  EXPECT_EQ(f.View(false), "Delete endpoint ep_1?\n    Yes    [ No ]");
  EXPECT_EQ(f.View(true), "\x1b[1mDelete endpoint ep_1?\x1b[0m\n    Yes    \x1b[7;36m[ No ]\x1b[0m");
  f.Update(K(Key::Left));
  EXPECT_EQ(f.View(false), "Delete endpoint ep_1?\n  [ Yes ]    No  ");
}

// With height 2 the window follows the cursor: Down and j reach "c", which shifts the visible pair
// from a,b to b,c. Moves past either end change nothing, and Tab steps down like Down.
TEST(SelectTest, MovesWithinBoundsAndScrolls) {
  std::string value;
  Select f("Pick", {"a", "b", "c", "d"}, &value, 2);
  EXPECT_EQ(f.View(false), "Pick\n> a\n  b");
  f.Update(K(Key::Up));
  EXPECT_EQ(f.View(false), "Pick\n> a\n  b");
  f.Update(K(Key::Down));
  f.Update(R('j'));
  EXPECT_EQ(f.View(false), "Pick\n  b\n> c");
  f.Update(K(Key::End));
  f.Update(K(Key::Down));
  EXPECT_EQ(f.View(false), "Pick\n  c\n> d");
  f.Update(R('g'));
  EXPECT_EQ(f.View(false), "Pick\n> a\n  b");
  f.Update(K(Key::Tab));
  EXPECT_TRUE(f.Update(K(Key::Enter)));
  EXPECT_EQ(value, "b");
}

TEST(SelectTest, SingleOption) {
  std::string value;
  Select f("Pick one", {"only"}, &value);
  EXPECT_EQ(f.View(false), "Pick one\n> only");
  EXPECT_TRUE(f.Update(K(Key::Enter)));
  EXPECT_EQ(value, "only");
}

// A dialog on a real pseudo-terminal: keys in through the master side, the mode restored after.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  // Checks the three flags raw mode has to clear: line buffering, echo and signal keys.
  void ExpectCookedMode() {
    struct termios t {};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ISIG);
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyTest, OutcomesAndModeRestored) {
  struct Case {
    std::string keys;
    bool aborted;
    bool value;
  } cases[] = {
      {"\r", false, false},
      {"\x1b[D\r", false, true},
      {"y", false, true},
      {"\x1b[D\x03", true, true},
  };
  for (const auto& c : cases) {
    bool value = false;
    Confirm f("Sure?", &value);
    auto result = std::async(std::launch::async, [&] { return form::Run(f, {slave_, slave_}); });
    // Gives Run time to enter raw mode; before that the terminal itself would act on \x03 instead
    // of passing it on as a byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(master_, c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
    // Read what it drew until it returns.
    std::string drawn;
    // Draining the master keeps the dialog from blocking on a full terminal buffer; the read is
    // non-blocking because there may be nothing new to read.
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      char buf[1024];
      ::fcntl(master_, F_SETFL, O_NONBLOCK);
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) drawn.append(buf, static_cast<size_t>(n));
    }
    Status st = result.get();
    if (c.aborted) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(IsAborted(st.error()));
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
    // The answer is written as the choice moves, so Left followed by Ctrl+C leaves true behind
    // even though the run was aborted.
    EXPECT_EQ(value, c.value) << testing::PrintToString(c.keys);
    ExpectCookedMode();
  }
}

// Lines longer than the terminal are cut so they never wrap (a wrapped line would break redraws).
TEST_F(PtyTest, LongLinesAreCutToTheWidth) {
  struct winsize ws {};
  ws.ws_col = 20;
  ws.ws_row = 10;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  std::string value;
  Select f("A title that is far too long for twenty columns", {"short", "an option that is also too long"}, &value);
  auto result = std::async(std::launch::async, [&] { return form::Run(f, {slave_, slave_}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Four bytes: the three of the Down sequence, then Enter, which picks the second option.
  ASSERT_EQ(::write(master_, "\x1b[B\r", 4), 4);
  std::string drawn;
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    char buf[1024];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) drawn.append(buf, static_cast<size_t>(n));
  }
  for (;;) {  // what is left after it returned
    char buf[1024];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    drawn.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(result.get().has_value());
  // Cutting affects only the drawing; the stored value is the full option text.
  EXPECT_EQ(value, "an option that is also too long");
  // Drop escape sequences, then every line must fit in 19 columns.
  std::string plain;
  // Skips from ESC to the sequence's final byte, 0x40 to 0x7e. '[' lies in that range but only
  // introduces the sequence, so it is excluded: "\x1b[7;36m" ends at 'm'.
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (drawn[i] == '\x1b') {
      ++i;
      while (i < drawn.size() && !(drawn[i] >= 0x40 && drawn[i] <= 0x7e && drawn[i] != '[')) ++i;
      continue;
    }
    plain += drawn[i] == '\r' ? '\n' : drawn[i];  // a redraw starts from the line's start
  }
  size_t start = 0;
  while (start < plain.size()) {
    size_t nl = plain.find('\n', start);
    if (nl == std::string::npos) nl = plain.size();
    EXPECT_LE(nl - start, 19u) << plain.substr(start, nl - start);
    start = nl + 1;
  }
  // Both expected pieces are exactly 19 characters, so the text must fill the allowed width and
  // not be cut earlier.
  EXPECT_NE(plain.find("A title that is far"), std::string::npos) << plain;
  EXPECT_NE(plain.find("> an option that is"), std::string::npos) << plain;
}

// A pipe has no terminal mode to switch, so Run must fail with an error distinct from the user's
// abort.
TEST(RunTest, InputThatIsNoTerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool value = false;
  Confirm f("Sure?", &value);
  Status st = form::Run(f, {fds[0], fds[1]});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(IsAborted(st.error()));
}

}  // namespace
}  // namespace kivo::form

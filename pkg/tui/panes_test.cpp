// The database session inspector and the SSH session feed: refresh and unread rules, keyword
// colours, widths, the SSH rows and the watch of a recorded session.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "lib/term/render.hpp"
#include "lib/term/vt_screen_test.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {
namespace {

using namespace std::chrono_literals;
using term::testing::VtScreen;

// Drives the session and SSH panes through Model::Update with hand-made messages and checks the
// result in the model's fields or on an emulated screen. A test fills a History, announces a
// change, presses keys, then draws at a chosen width and height. The history alone never moves the
// model: it reads the callbacks in its Config only when a message makes it refresh. Times are
// pinned to one instant, so clock texts can be compared letter by letter. The last tests run real
// child processes to check clearing, exit status and cancelling.
const auto kAt = std::chrono::system_clock::from_time_t(1797508801);  // 12:00:01 UTC

// Fixes the time zone for the whole run. The expected rows contain "12:00:01", which holds only in
// UTC, and tzset makes the C library take up the changed TZ.
class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registration happens during static initialisation, and googletest calls SetUp before the first
// test. Googletest also takes ownership of the object, so nothing here may delete it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Builds the message for one key press. A name missing from the table is sent as typed text, which
// is right for "y". A further special key such as "pgup" has to be added to the table first, or it
// would arrive as four typed letters.
term::KeyMsg Key(const std::string& name) {
  static const std::map<std::string, term::KeyType> kNamed = {
      {"enter", term::KeyType::Enter}, {"up", term::KeyType::Up},   {"down", term::KeyType::Down},
      {"end", term::KeyType::End},     {"home", term::KeyType::Home}, {"tab", term::KeyType::Tab},
  };
  if (auto it = kNamed.find(name); it != kNamed.end()) return term::KeyMsg{it->second, ""};
  return term::KeyMsg{term::KeyType::Runes, name};
}

// ---- a stand-in session history ----

struct History {
  // Start inserts at the front to keep this order. The tests rely on it: the front session is the
  // one the model selects first, and "up" moves to a newer one.
  std::vector<tcputil::SessionDetails> sessions;  // newest first
  std::map<std::string, std::vector<tcputil::SessionEventRef>> events;

  // Adds an active session without telling the model; call Fixture::Changed afterwards to make it
  // visible.
  void Start(const std::string& id, std::string user = "bob", std::string db = "shop") {
    tcputil::SessionDetails d;
    d.ID = id;
    d.DatabaseUser = std::move(user);
    d.DatabaseName = std::move(db);
    d.Active = true;
    d.StartedAt = text::Time::FromTimePoint(kAt);
    sessions.insert(sessions.begin(), d);
  }
  // Appends an event, oldest first, again without notifying the model. The 123 ms added to the
  // time give the ".123" that the event texts are compared with.
  void Event(const std::string& id, std::string type, std::string query = "", std::string code = "") {
    auto ev = std::make_shared<tcputil::SessionEvent>();
    ev->Type = std::move(type);
    auto a = std::make_shared<core::AuditEvent>();
    a->Query = std::move(query);
    a->EventCode = std::move(code);
    ev->AuditEvent = a;
    ev->RecordedAt = text::Time::FromTimePoint(kAt + 123ms);
    events[id].push_back(ev);
  }
};

// A model wired to a History. The callbacks made in Make capture this fixture's address, so it
// must stay where it was built and not be copied or moved while the model is used.
struct Fixture {
  std::atomic<bool> executing{false};
  // Declared before the model, so it is already constructed when Make runs and is destroyed after
  // the model whose callbacks read it.
  History h;
  Model m;
  explicit Fixture(std::string protocol = "postgres", bool no_colors = false)
      : m(Make(std::move(protocol), no_colors), &executing) {
    m.Update(term::Msg{term::WindowSizeMsg{100, 30}});
  }
  Config Make(std::string protocol, bool no_colors) {
    Config c;
    c.Mode = ModeSessions;
    c.Protocol = std::move(protocol);
    c.Capturing = true;
    c.NoColors = no_colors;
    // Reads h at the time of the call and returns a copy, so a later Start or Event shows up only
    // after the next refresh.
    c.Sessions = [this] { return h.sessions; };
    c.SessionEvents = [this](const std::string& id) {
      // Uses find rather than operator[], so asking about a session without events yields an empty
      // list and adds no entry to the map.
      auto it = h.events.find(id);
      return it == h.events.end() ? std::vector<tcputil::SessionEventRef>{} : it->second;
    };
    return c;
  }
  // Tells the model that one session changed. An empty id stands for a reset, which drops the
  // counts and read marks of all sessions.
  void Changed(const std::string& id) { m.Update(term::Msg{std::any(sessionChangeMsg{id})}); }
  term::Cmd Press(const std::string& name) { return m.Update(term::Msg{Key(name)}); }
  // Resizes the model before rendering, so the columns are laid out for the same width the screen
  // has. The Renderer is new on each call and carries nothing over from an earlier frame, while
  // the caller's screen is reused.
  std::vector<std::string> Draw(VtScreen& vt, int width, int height) {
    m.Update(term::Msg{term::WindowSizeMsg{width, height}});
    term::Renderer r;
    vt.Feed(r.Render(m.View().text, width, height));
    return vt.Rows();
  }
};

// Checks both limits of the left column and the lower limit of the right one. At width 200 two
// fifths would be 80, which is capped at 44, leaving 200 - 44 - 3 = 153 for the events.
TEST(Sessions, SplitWidths) {
  struct Case {
    int width, left, right;
  } cases[] = {{20, 30, 10}, {60, 30, 27}, {100, 40, 57}, {200, 44, 153}};
  for (const auto& c : cases) {
    Fixture f;
    f.h.Start("s1");
    f.h.Event("s1", "on-query", "select 1");
    f.Changed("s1");
    VtScreen vt(30, c.width);
    auto rows = f.Draw(vt, c.width, 30);
    // Body row 5 is the first pane row (header 2, rule, stats, rule).
    const std::string& row = rows[5];
    EXPECT_LE(term::DisplayWidth(row), c.width) << c.width;
    // Only when the left column and the three-column bar fit is there a bar to look for. At width
    // 20 the left column still wants 30, so the row ends inside it and must fill the screen
    // exactly.
    if (c.width >= c.left + 3) {
      const std::string bar = " │ ";
      // The find gives a byte offset, but the comparison is in display columns, because the row
      // holds multi-byte marks such as "●".
      EXPECT_EQ(term::DisplayWidth(row.substr(0, row.find(bar))), c.left) << row;
      EXPECT_EQ(term::DisplayWidth(term::Truncate(row, c.left)), c.left);
      std::string right = row.substr(row.find(bar) + bar.size());
      EXPECT_LE(term::DisplayWidth(right), c.right) << row;
    } else {
      EXPECT_EQ(term::DisplayWidth(row), c.width) << row;  // cut inside the left column
    }
  }
}

// Follows the read count of A: 5 events when it is left, 7 when B is shown, so A is unread and its
// divider belongs before the event with index 5.
TEST(Sessions, UnreadMarkDividerAndReset) {
  Fixture f;
  f.h.Start("A");
  for (int i = 0; i < 5; ++i) f.h.Event("A", "on-query", "select " + std::to_string(i));
  f.Changed("A");
  f.h.Start("B");
  f.Changed("B");
  ASSERT_EQ(f.m.sessions.selected, "A");  // the list has no follow mode
  f.Press("up");                          // to B, the newer
  ASSERT_EQ(f.m.sessions.selected, "B");
  EXPECT_EQ(f.m.sessions.seen["A"], 5);
  f.h.Event("A", "on-query", "select 5");
  f.h.Event("A", "on-query", "select 6");
  f.Changed("A");
  // Announcing the same change twice must not count as reading: the stored count stays 5 until A
  // is selected and left again.
  f.Changed("A");
  EXPECT_TRUE(f.m.unread("A"));
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  // The visible text takes 24 columns, so 16 spaces bring the left pane to its 40 columns at width
  // 100. Cell 3, checked next, is the unread mark.
  EXPECT_EQ(rows[6].substr(0, rows[6].find(" │")), "  ●• A 12:00:01 bob@shop" + std::string(16, ' '));
  EXPECT_EQ(vt.CellAttrs(6, 3).fg, 3);
  // Ten bytes, not ten columns: the arrow and the dot take three bytes each. The blank after the
  // dot is the place of the unread mark, which a selected session never shows.
  EXPECT_EQ(rows[5].substr(0, 10), "▶ ●  B");

  // Selecting A clears its unread mark at once, but the stored count stays at 5 while A is shown,
  // which is what keeps the divider on screen.
  f.Press("down");  // back to A
  ASSERT_EQ(f.m.sessions.selected, "A");
  EXPECT_FALSE(f.m.unread("A"));
  rows = f.Draw(vt, 100, 30);
  // The divider stands before the sixth event.
  int divider = -1, sixth = -1;
  for (int r = 5; r < 30; ++r) {
    if (rows[r].find("── new ─") != std::string::npos) divider = r;
    if (rows[r].find("select 5") != std::string::npos) sixth = r;
  }
  ASSERT_GE(divider, 0);
  EXPECT_EQ(sixth, divider + 1);
  EXPECT_EQ(rows[divider].find("select 4"), std::string::npos);

  // A reset (empty id) removes every mark and divider.
  f.Changed("");
  EXPECT_TRUE(f.m.sessions.seen.empty());
  rows = f.Draw(vt, 100, 30);
  for (const auto& r : rows) EXPECT_EQ(r.find("── new"), std::string::npos) << r;
}

// Covers whole-word matching, letter case and the separate tables. "selected_rows" stays plain
// because an underscore is a word character, so no boundary follows "select".
TEST(Sessions, KeywordColours) {
  struct Case {
    std::string protocol;
    bool no_colors;
    std::string query, word;
    int want;  // colour of the word's first cell, -1 plain
  } cases[] = {
      {"postgres", false, "select 1", "select", 4},
      {"postgres", false, "SELECT selected_rows FROM t", "selected_rows", -1},
      {"postgres", false, "update t set a=1", "set", 13},
      {"redis", false, "CLIENT SETNAME app", "SETNAME", 3},
      {"redis", false, "CLIENT SETNAME app", "CLIENT", -1},
      {"redis", false, "del k", "del", 1},
      {"postgres", true, "select 1", "select", -1},
  };
  for (const auto& c : cases) {
    Fixture f(c.protocol, c.no_colors);
    f.h.Start("s1");
    f.h.Event("s1", "on-query", c.query);
    f.Changed("s1");
    VtScreen vt(30, 100);
    auto rows = f.Draw(vt, 100, 30);
    const std::string& row = rows[5];
    // Searches from the bar onwards, so a word that happens to occur in the session column cannot
    // be taken for the query.
    const auto at = row.find(c.word, row.find("│"));
    ASSERT_NE(at, std::string::npos) << row;
    // Turns the byte offset into a screen column. The bar and the marks before the word are
    // multi-byte, so the offset itself would point too far right.
    const int col = term::DisplayWidth(row.substr(0, at));
    EXPECT_EQ(vt.CellAttrs(5, col).fg, c.want) << c.protocol << " " << c.query << " " << c.word;
  }
  // With the colour codes stripped the text must be unchanged, which shows that highlighting
  // neither loses nor doubles the parts between keywords.
  EXPECT_EQ(term::Strip(Fixture().m.highlight("insert into t values (1)")), "insert into t values (1)");
}

TEST(Sessions, EventTextsPromptsAndCopy) {
  // The ">" prompt belongs to Redis queries only; the result line keeps "#" under both protocols.
  for (const auto& [protocol, query_prompt] : {std::pair{"redis", ">"}, std::pair{"postgres", "#"}}) {
    Fixture f(protocol, true);
    f.h.Start("s1");
    f.h.Event("s1", "on-query", "GET k");
    f.h.Event("s1", "on-result");
    f.Changed("s1");
    const auto& ev = f.m.sessions.events;
    EXPECT_EQ(f.m.eventText(*ev[0]), std::string("12:00:01.123") + query_prompt + " GET k");
    EXPECT_EQ(f.m.eventText(*ev[1]), "12:00:01.123# (rows: 0)");
  }
  Fixture f("postgres", true);
  f.h.Start("s1");
  f.h.Event("s1", "on-query", ";");
  f.h.Event("s1", "emit-event", "", "TPG02I");
  // A code without a label of its own falls back to the event type as its text.
  f.h.Event("s1", "emit-event", "", "TPG09I");
  f.h.Event("s1", "on-query", "select\n'a'");
  f.Changed("s1");
  const auto& ev = f.m.sessions.events;
  EXPECT_EQ(f.m.eventText(*ev[0]), "12:00:01.123# ; -- Ping");
  EXPECT_EQ(f.m.eventText(*ev[1]), "12:00:01.123# [Execute]");
  EXPECT_EQ(f.m.eventText(*ev[2]), "12:00:01.123# emit-event");
  // "y" only with the focus on the events; the query is copied exactly as received.
  EXPECT_FALSE(f.Press("y"));
  f.Press("tab");
  // The selection follows the newest event, so this copies the fourth one. The line break survives
  // because the copy takes the raw query, not the cleaned text on screen.
  auto copy = f.Press("y");
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy.kind(), term::CmdKind::Batch);
  EXPECT_EQ(copy.children()[0].clipboard_text(), "select\n'a'");
  EXPECT_EQ(f.m.toast, "Query copied to clipboard");
  f.m.toast.clear();
  f.Press("home");  // the oldest: the ping
  // A ping has no query to copy, so neither a command nor a toast results.
  EXPECT_FALSE(f.Press("y"));
  EXPECT_EQ(f.m.toast, "");
  EXPECT_EQ(f.m.hints()[3], "y copy query");
}

TEST(Sessions, ListKeysAndShortID) {
  Fixture f;
  f.h.Start("old");
  f.h.Start("new");
  f.Changed("new");
  ASSERT_EQ(f.m.sessions.selected, "new");
  f.Press("down");
  EXPECT_EQ(f.m.sessions.selected, "old");
  f.Press("down");  // the last already: nothing
  EXPECT_EQ(f.m.sessions.selected, "old");
  // Pressing "down" on the last row must not select it again, since selecting stores a read count
  // for the session being left.
  EXPECT_EQ(f.m.sessions.seen.count("old"), 0u);
  f.Press("home");
  EXPECT_EQ(f.m.sessions.selected, "new");

  EXPECT_EQ(shortID("0123456789"), "01234567");
  EXPECT_EQ(shortID("abc"), "abc");
  EXPECT_EQ(shortID("abcdefgé"), "abcdefg");   // é would straddle byte 8
  EXPECT_EQ(shortID("ab€cd"), "ab€cd");          // 7 bytes
  EXPECT_EQ(shortID("abcdef€x"), "abcdef");
}

// Without capturing, the pane shows the log in place of the two columns. The check of row 28
// proves that the short log is padded, so the rule below does not move up.
TEST(Sessions, CaptureOffShowsTheLog) {
  std::atomic<bool> ex{false};
  Config c;
  c.Mode = ModeSessions;
  Model m(c, &ex);
  m.Update(term::Msg{std::any(logMsg{kAt, log::Level::Info, "audit line", {}})});
  m.Update(term::Msg{term::WindowSizeMsg{100, 30}});
  VtScreen vt(30, 100);
  term::Renderer r;
  std::string text = m.View().text;
  vt.Feed(r.Render(text, 100, 30));
  EXPECT_EQ(vt.Row(3), " Sessions  active 0   total 0");
  EXPECT_EQ(vt.Row(5), " Inspector is disabled (--inspect=false), sessions are not captured. Log:");
  EXPECT_EQ(vt.Row(6), " 12:00:01 INFO audit line");
  std::string rule;
  for (int i = 0; i < 100; ++i) rule += "─";
  EXPECT_EQ(vt.Row(28), rule);  // the pane keeps its height
}

// ---- SSH ----

struct SSHFixture {
  // The model gets the address of this flag and sets it while a watch runs, so it has to outlive
  // the model. The recorder of watched ids precedes the model for the same reason.
  std::atomic<bool> executing{false};
  std::vector<std::string> watched;
  Model m;
  SSHFixture() : m(Make(), &executing) { m.Update(term::Msg{term::WindowSizeMsg{100, 30}}); }
  Config Make() {
    Config c;
    c.Mode = ModeSSH;
    c.WatchSession = [this](const std::string& id) {
      watched.push_back(id);
      // The command "true" is only a placeholder child: the test resolves the command by hand and
      // never runs it.
      return std::make_shared<term::Process>(std::vector<std::string>{"true"});
    };
    return c;
  }
  void Ev(std::string type, std::string id, std::string kind = "pty", bool recorded = true, std::string reason = "",
          std::string command = "") {
    sshserver::Event e{std::move(type), std::move(id), "alice", std::move(kind), std::move(command), recorded,
                       std::move(reason)};
    m.Update(term::Msg{std::any(sshEventMsg{e, kAt})});
  }
  term::Cmd Press(const std::string& name) { return m.Update(term::Msg{Key(name)}); }
};

// Two rows may share one id. An "end" then clears the newer one, at index 0, and a second "end"
// clears the older.
TEST(SSH, EndClearsTheUpperActiveRowAndTheFeedKeeps500) {
  SSHFixture f;
  f.Ev("start", "x");
  f.Ev("start", "x");
  f.Ev("end", "x");
  ASSERT_EQ(f.m.ssh.rows.size(), 2u);
  EXPECT_FALSE(f.m.ssh.rows[0].active);
  EXPECT_TRUE(f.m.ssh.rows[1].active);
  f.Ev("end", "x");
  EXPECT_FALSE(f.m.ssh.rows[1].active);

  SSHFixture g;
  for (int i = 0; i < 501; ++i) g.Ev("start", "s" + std::to_string(i));
  EXPECT_EQ(g.m.ssh.rows.size(), 500u);
  // The rows are newest first, so after 501 starts the oldest, "s0", has been dropped and "s1" is
  // last.
  EXPECT_EQ(g.m.ssh.rows.back().event.ID, "s1");
  g.Ev("end", "s0");  // dropped: nothing changes
  for (const auto& r : g.m.ssh.rows) EXPECT_TRUE(r.active);
  EXPECT_EQ(g.m.sshStatsLine(), " Sessions  active 500   total 500   access denied 0");
  g.Press("down");
  g.Press("end");
  ASSERT_EQ(g.m.ssh.selected, 499);
  g.Ev("start", "s501");
  // With 500 rows kept, 499 is the last valid index, and the selection must stay on it when
  // another row comes in at the top.
  EXPECT_EQ(g.m.ssh.selected, 499);
}

TEST(SSH, RowsNotesAndWatchChoices) {
  SSHFixture f;
  f.m.Update(term::Msg{std::any(notesMsg{{"ssh -p 22 alice@host", "abcdefghijklmnop"}})});
  f.Ev("denied", "", "public_key", false, "key \x1b[2Jnot allowed");
  f.Ev("denied", "", "password", false);
  f.Ev("start", "e1", "exec", false, "", "ls -l");
  f.Ev("start", "p1", "pty", false);
  f.Ev("start", "p2", "pty", true);
  VtScreen vt(30, 100);
  term::Renderer r;
  vt.Feed(r.Render(f.m.View().text, 100, 30));
  EXPECT_EQ(vt.Row(3), " Sessions  active 3   total 3   access denied 2");
  EXPECT_EQ(vt.Row(4), " ssh -p 22 alice@host");
  EXPECT_EQ(vt.Row(7), "▶ ● 12:00:01  alice  pty  recorded");
  EXPECT_EQ(vt.Row(9), "  ● 12:00:01  alice  exec  ls -l");
  EXPECT_EQ(vt.Row(10), "  ✗ 12:00:01  alice  access denied (password)");
  // The escape byte in the reason is replaced by the three-byte replacement character, so the
  // client's text cannot clear the screen.
  EXPECT_EQ(vt.Row(11), "  ✗ 12:00:01  alice  access denied (public_key): key \xEF\xBF\xBD[2Jnot allowed");
  EXPECT_EQ(vt.CellAttrs(11, 2).fg, 1);

  auto watch = f.Press("enter");  // recorded pty
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch.kind(), term::CmdKind::Exec);
  // The flag is raised when the command is made, before any child runs, and drops only after the
  // completion message has gone through Update. Both halves are needed, or the flag would stay
  // set.
  EXPECT_TRUE(f.executing.load());
  EXPECT_EQ(f.watched, std::vector<std::string>{"p2"});
  auto done = watch.Resolve(Fail("exit status 1"));
  ASSERT_TRUE(done);
  f.m.Update(*done);
  EXPECT_FALSE(f.executing.load());
  EXPECT_EQ(f.m.toast, "Watch failed: exit status 1");

  f.Press("down");
  f.Press("down");
  f.Press("enter");
  EXPECT_EQ(f.m.toast, "Session is not recorded (--record-session=false)");
  for (int i = 0; i < 3; ++i) {
    f.Press("down");
    f.m.toast.clear();
    f.Press("enter");
    EXPECT_EQ(f.m.toast, "Only interactive (PTY) sessions can be watched");
  }
  // The refused rows only show a toast; none of them reached WatchSession.
  EXPECT_EQ(f.watched.size(), 1u);

  // Notes at width 8: wrapped at 10 columns, then cut to 8.
  f.m.Update(term::Msg{term::WindowSizeMsg{8, 30}});
  EXPECT_EQ(f.m.noteLines()[2], " abcdefghij");
  EXPECT_EQ(f.m.noteLines()[3], " klmnop");
  EXPECT_EQ(f.m.fit(f.m.noteLines()[2]), " abcdef…");
  f.m.Update(term::Msg{term::WindowSizeMsg{100, 30}});
  // At width 100 each of the two notes fits on one line. Those two lines, the statistics line and
  // the rule are the four rows taken from the body.
  EXPECT_EQ(f.m.sshFeedHeight(), f.m.bodyHeight() - 2 - 2);
}

TEST(SSH, EmptyFeedWaitsAndEnterDoesNothing) {
  SSHFixture f;
  EXPECT_FALSE(f.Press("enter"));
  VtScreen vt(30, 100);
  term::Renderer r;
  vt.Feed(r.Render(f.m.View().text, 100, 30));
  EXPECT_EQ(vt.Row(5), " Waiting for client connections…");
}

// Runs a child that prints and then fails, to show that the screen is cleared before and after it
// even on failure and that its status is passed on.
TEST(ClearedProcess, ClearsAroundTheChildAndReportsItsStatus) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  clearedProcess c(std::make_shared<term::Process>(std::vector<std::string>{"sh", "-c", "printf child; exit 1"}));
  c.SetStdin(0);
  c.SetStdout(p[1]);
  c.SetStderr(2);
  auto st = c.Run();
  ::close(p[1]);
  // Reading starts after the parent's write end is closed; with it open, read would wait forever
  // instead of reporting the end. The output is small enough to sit in the pipe until then.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(out, "\x1b[H\x1b[2Jchild\x1b[H\x1b[2J");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1");
}

// The shell ignores SIGTERM and would sleep for 30 seconds, so finishing in under 20 shows that
// Cancel ended the wait.
TEST(ClearedProcess, CancelEndsAChildThatIgnoresTheTerminal) {
  int null = ::open("/dev/null", O_RDWR);
  clearedProcess c(std::make_shared<term::Process>(std::vector<std::string>{"sh", "-c", "trap '' TERM; sleep 30"}));
  c.SetStdin(null);
  c.SetStdout(null);
  c.SetStderr(null);
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&c] {
    std::this_thread::sleep_for(300ms);
    c.Cancel();  // what Stop does while a watch runs
  });
  auto st = c.Run();
  // The thread holds a reference to the process object, so it must be joined before that object
  // goes out of scope.
  stopper.join();
  ::close(null);
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace kivo::tui

// The screen model's event handling: keys, notices, status, the QR key and the log store.
#include <map>

#include <gtest/gtest.h>

#include "pkg/tui/model.hpp"

namespace kivo::tui {
namespace {

// Builds the key message for a name. A name outside the table becomes typed text, so "é" and even
// a raw "\x1b" arrive as Runes, while "esc" is the real Esc key.
term::KeyMsg Key(std::string name) {
  static const std::map<std::string, term::KeyType> kNamed = {
      {"esc", term::KeyType::Esc},   {"enter", term::KeyType::Enter}, {"backspace", term::KeyType::Backspace},
      {"space", term::KeyType::Space}, {"up", term::KeyType::Up},
  };
  if (name == "ctrl+c") return term::KeyMsg{term::KeyType::Ctrl, "", 'c'};
  if (auto it = kNamed.find(name); it != kNamed.end()) {
    // Space needs its text as well as its type, since the filter line appends key.text.
    return term::KeyMsg{it->second, it->second == term::KeyType::Space ? " " : ""};
  }
  return term::KeyMsg{term::KeyType::Runes, name};
}

// Every command kind in a command tree, depth first.
void Kinds(const term::Cmd& c, std::vector<term::CmdKind>& out) {
  // Empty commands add nothing, and a batch adds its children but not itself, so the tests compare
  // just the leaves in order.
  if (!c) return;
  if (c.kind() == term::CmdKind::Batch) {
    for (const auto& child : c.children()) Kinds(child, out);
    return;
  }
  out.push_back(c.kind());
}
std::vector<term::CmdKind> Kinds(const term::Cmd& c) {
  std::vector<term::CmdKind> out;
  Kinds(c, out);
  return out;
}

// A model wired to recording callbacks. They capture this, so a Fixture must stay where it was
// built. The model is declared last because its callbacks use the counters above it, which are
// then built first and destroyed last.
struct Fixture {
  std::atomic<bool> executing{false};
  int quits = 0;
  std::vector<std::string> opened;
  Model m;
  explicit Fixture(Config cfg = {}) : m(Complete(std::move(cfg)), &executing) {}
  Config Complete(Config cfg) {
    // Both callbacks replace whatever the test's own Config held.
    cfg.Quit = [this] { ++quits; };
    cfg.OpenURL = [this](const std::string& u) -> kivo::Status {
      opened.push_back(u);
      // An address containing "fail" makes the opener fail, with a line break in the error to show
      // that notices are reduced to one line.
      if (u.find("fail") != std::string::npos) return Fail("no opener\nhere");
      return Ok();
    };
    return cfg;
  }
  term::Cmd Press(const std::string& name) { return m.Update(term::Msg{Key(name)}); }
  term::Cmd Status(bool connected, std::string url) {
    // The empty banner leaves the model's banner as it was.
    return m.Update(term::Msg{std::any(statusMsg{connected, std::move(url), ""})});
  }
};

TEST(Model, CtrlCTwiceRunsQuitOnce) {
  Fixture f;
  EXPECT_EQ(Kinds(f.Press("ctrl+c")), std::vector<term::CmdKind>{term::CmdKind::Quit});
  // The second press still yields a Quit command; only the callback is held back.
  EXPECT_EQ(Kinds(f.Press("ctrl+c")), std::vector<term::CmdKind>{term::CmdKind::Quit});
  EXPECT_EQ(f.quits, 1);
}

TEST(Model, FilterLineEditing) {
  Config cfg;
  cfg.Mode = ModeRequests;
  Fixture f(cfg);
  // One key and the state expected after it. The steps share one model, so each row depends on
  // those before it.
  struct Step {
    std::string key;
    std::string filter;
    bool editing;
  } steps[] = {
      {"l", "", false},  // the log panel; "/" leaves it for the main panel with the line open
      {"/", "", true},   {"a", "a", true},   {"b", "ab", true},   {"c", "abc", true},
      {"backspace", "ab", true},               {"space", "ab ", true}, {"é", "ab é", true},
      {"backspace", "ab ", true},              {"\x1b", "ab \xEF\xBF\xBD", true},  // typed control made safe
      {"enter", "ab \xEF\xBF\xBD", false},   {"/", "ab \xEF\xBF\xBD", true}, {"esc", "", false},
      {"/", "", true},   {"x", "x", true},   {"enter", "x", false}, {"esc", "", false},  // esc in the feed clears
  };
  for (const auto& s : steps) {
    f.Press(s.key);
    EXPECT_EQ(f.m.filter, s.filter) << "after " << s.key;
    EXPECT_EQ(f.m.filterEditing, s.editing) << "after " << s.key;
    if (s.key == "/") EXPECT_EQ(f.m.pnl, panelMain);
  }
  // Puts the cursor away from the top by hand, so the checks below can show that typing one
  // character moves it back and turns following on again.
  f.m.follow = false;
  f.m.selected = 4;
  f.Press("/");
  f.Press("z");
  EXPECT_EQ(f.m.selected, 0);
  EXPECT_TRUE(f.m.follow);
}

TEST(Model, TcpModeKeys) {
  Config cfg;
  cfg.Mode = ModeTCP;
  cfg.QRCode = [](int, const std::string&) {};
  Fixture f(cfg);
  // Only ctrl+c, l, i, Q and c do anything in the TCP view.
  for (const char* k : {"/", "o", "r", "enter", "up", "g", "esc", "tab"}) {
    // A false command is an empty one: the key started nothing, not even a toast.
    EXPECT_FALSE(f.Press(k)) << k;
    EXPECT_FALSE(f.m.filterEditing);
  }
  EXPECT_FALSE(f.Press("i"));  // no inspector
  f.m.Update(term::Msg{std::any(infoMsg{Info{"", "", "127.0.0.1:4040", ""}})});
  f.Press("i");
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:4040"});
  EXPECT_EQ(f.m.toast, "Opened http://127.0.0.1:4040");
  f.Press("l");
  EXPECT_EQ(f.m.pnl, panelLogs);
  // In the log panel q closes the panel and does not quit.
  f.Press("q");
  EXPECT_EQ(f.m.pnl, panelMain);
}

TEST(Model, CopyNeedsAnAddress) {
  Fixture f;
  // With no address yet, the key returns before touching the clipboard or the toast.
  EXPECT_FALSE(f.Press("c"));
  f.Status(true, "https://a.example");
  auto cmd = f.Press("c");
  // The Tick is the toast's expiry timer.
  EXPECT_EQ(Kinds(cmd), (std::vector<term::CmdKind>{term::CmdKind::Clipboard, term::CmdKind::Tick}));
  EXPECT_EQ(cmd.children()[0].clipboard_text(), "https://a.example");
  EXPECT_EQ(f.m.toast, "URL copied to clipboard");
}

TEST(Model, ANewerNoticeGetsItsFullTime) {
  Fixture f;
  auto first = f.m.showToast("one");
  auto second = f.m.showToast("two");
  EXPECT_EQ(second.delay(), std::chrono::milliseconds(2000));
  // The first notice's timer fires: the newer one stays.
  f.m.Update(*first.Resolve());
  // The first timer carries id 1 while toastID is already 2, so its message is ignored.
  EXPECT_EQ(f.m.toast, "two");
  f.m.Update(*second.Resolve());
  EXPECT_EQ(f.m.toast, "");
}

TEST(Model, BrowserFailureIsANotice) {
  Fixture f;
  f.Status(true, "https://fail.example");
  // The o key belongs to the request feed, so the mode must be set before the press.
  f.m.cfg.Mode = ModeRequests;
  f.Press("o");
  EXPECT_EQ(f.m.toast, "Failed to open browser: no opener here");
}

TEST(Model, StatusKeepsAddressAndClearsTheIssueOnConnect) {
  Fixture f;
  f.m.Update(term::Msg{std::any(logMsg{std::chrono::system_clock::now(), log::Level::Warn, "lost", {}})});
  EXPECT_EQ(f.m.issue, "lost");
  f.Status(true, "tcp://a:1");
  // The change from disconnected to connected cleared it.
  EXPECT_EQ(f.m.issue, "");
  f.Status(false, "");
  // The disconnected poll brought an empty address, which does not overwrite the known one.
  EXPECT_EQ(f.m.url, "tcp://a:1");
  EXPECT_FALSE(f.m.connected);
  // Warnings logged while connected show after the next disconnect; info lines never do.
  f.Status(true, "");
  f.m.Update(term::Msg{std::any(logMsg{std::chrono::system_clock::now(), log::Level::Error, "while up", {}})});
  f.m.Update(term::Msg{std::any(logMsg{std::chrono::system_clock::now(), log::Level::Info, "info", {}})});
  f.Status(false, "");
  // The info line after the error did not replace it, and disconnecting clears nothing.
  EXPECT_EQ(f.m.issue, "while up");
}

TEST(Model, AutoQROnceOnTheFirstConnectedPoll) {
  Config cfg;
  cfg.AutoQR = true;
  cfg.QRCode = [](int, const std::string&) {};
  Fixture f(cfg);
  // The lone Tick is the next status poll, which is scheduled whatever the status says.
  EXPECT_EQ(Kinds(f.Status(false, "")), std::vector<term::CmdKind>{term::CmdKind::Tick});
  EXPECT_EQ(Kinds(f.Status(true, "")), std::vector<term::CmdKind>{term::CmdKind::Tick});  // no address yet
  // First poll with both a connection and an address: the QR run is batched after the next poll,
  // so polling goes on.
  EXPECT_EQ(Kinds(f.Status(true, "tcp://a:1")), (std::vector<term::CmdKind>{term::CmdKind::Tick, term::CmdKind::Exec}));
  EXPECT_TRUE(f.executing.load());
  f.m.Update(term::Msg{std::any(execDoneMsg{"QR code", Ok()})});
  EXPECT_FALSE(f.executing.load());
  f.Status(false, "");
  // A reconnect with the same address does not reopen the screen, because qrShown stays true.
  EXPECT_EQ(Kinds(f.Status(true, "tcp://a:1")), std::vector<term::CmdKind>{term::CmdKind::Tick});
  // The key shows it any number of times; a failed run is a notice.
  EXPECT_EQ(Kinds(f.Press("Q")), std::vector<term::CmdKind>{term::CmdKind::Exec});
  f.m.Update(term::Msg{std::any(execDoneMsg{"QR code", Fail("terminal\ngone")})});
  EXPECT_EQ(f.m.toast, "QR code failed: terminal gone");
  EXPECT_FALSE(f.executing.load());
}

TEST(Model, QRKeyWithoutCallbackOrAddress) {
  Fixture none;
  // The missing callback is checked before the missing address, so there is no toast either.
  EXPECT_FALSE(none.Press("Q"));
  Config cfg;
  cfg.QRCode = [](int, const std::string&) {};
  Fixture f(cfg);
  EXPECT_EQ(Kinds(f.Press("Q")), std::vector<term::CmdKind>{term::CmdKind::Tick});
  EXPECT_EQ(f.m.toast, "QR code is available once the tunnel is connected");
  // The flag must stay false here, as no execDoneMsg will follow to reset it.
  EXPECT_FALSE(f.executing.load());
}

TEST(Model, LogRecordsBecomeOneSafeLine) {
  Fixture f;
  // The wanted lines show fields in key order whatever order they were given in, a tab as four
  // spaces, CR LF as one space, and a control byte as U+FFFD. Field values are made safe like the
  // message.
  struct Case {
    std::string message;
    log::Fields fields;
    std::string want;
  } cases[] = {
      {"with fields", {{"b", 2}, {"a", 1}}, "with fields a=1 b=2"},
      {"\x1b[31mred\x1b[0m\ttab\r\nnext", {}, "red    tab next"},
      {"bell\x07", {{"err", kivo::Error("x\ny")}}, "bell\xEF\xBF\xBD err=x y"},
  };
  for (const auto& c : cases) {
    f.m.addLog(std::chrono::system_clock::now(), log::Level::Info, c.message, c.fields);
    EXPECT_EQ(f.m.logs.back().message, c.want);
  }
  // With the three cases above, 504 lines are added. The limit of 500 drops the oldest four, the
  // three cases and "0", which leaves "1" in front.
  for (int i = 0; i < 501; ++i) f.m.addLog(std::chrono::system_clock::now(), log::Level::Debug, std::to_string(i), {});
  EXPECT_EQ(f.m.logs.size(), 500u);
  EXPECT_EQ(f.m.logs.front().message, "1");
  EXPECT_EQ(f.m.issue, "");  // info and debug never become the issue
}

}  // namespace
}  // namespace kivo::tui

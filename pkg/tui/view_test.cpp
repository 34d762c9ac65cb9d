// Frames of the screen model drawn through the toolkit's renderer into libvterm.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "lib/term/render.hpp"
#include "lib/term/vt_screen_test.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {
namespace {

using term::testing::VtScreen;

// 2026-12-17 12:00:01 UTC
const auto kAt = std::chrono::system_clock::from_time_t(1797508801);

// The expected rows contain the clock text 12:00:01 for kAt, which holds only in a fixed time
// zone.
class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registration happens during static initialization, so the zone is set before the first test
// runs. The test framework takes ownership of the object.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Drives the model through messages, as the program's event loop would. The flag is declared
// before the model because the model's constructor receives its address, and members are destroyed
// in reverse order.
struct Fixture {
  std::atomic<bool> executing{false};
  Model m;
  explicit Fixture(Config cfg) : m(std::move(cfg), &executing) {}

  void Status(bool connected, std::string url, std::string banner = "") {
    m.Update(term::Msg{std::any(statusMsg{connected, std::move(url), std::move(banner)})});
  }
  void Log(log::Level level, std::string text, log::Fields fields = {}) {
    m.Update(term::Msg{std::any(logMsg{kAt, level, std::move(text), std::move(fields)})});
  }
  // The frame drawn on a terminal of that size.
  std::vector<std::string> Draw(VtScreen& vt, int width, int height) {
    // The size message must come before View, which lays out by the stored width and height. Draw
    // takes width then height, while VtScreen is built with rows then columns. A new renderer each
    // time carries over nothing from an earlier draw; the screen does keep its cells.
    m.Update(term::Msg{term::WindowSizeMsg{width, height}});
    term::Renderer r;
    vt.Feed(r.Render(m.View().text, width, height));
    return vt.Rows();
  }
};

std::string Rule(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += "─";
  return r;
}

Config TcpConfig() {
  Config c;
  c.Mode = ModeTCP;
  c.Title = "kivo tcp";
  // The callback does nothing; its presence alone switches on the QR code hint.
  c.QRCode = [](int, const std::string&) {};
  return c;
}

// Mixes levels so that a test can see which ones the TCP body leaves out. The fields of the error
// are given as b, a and expected as a, b.
void FeedTcp(Fixture& f) {
  f.m.Update(term::Msg{std::any(infoMsg{Info{"Ann (Free)", "localhost:5432", "", ""}})});
  f.m.Update(term::Msg{std::any(settingsMsg{{Setting{"Access", "cidr allow 10.0.0.0/8", false}}})});
  f.Log(log::Level::Info, "Forwarding started");
  f.Log(log::Level::Warn, "first warning");
  f.Log(log::Level::Info, "info two");
  f.Log(log::Level::Error, "broken", {{"b", 2}, {"a", 1}});
  f.Log(log::Level::Debug, "debug line");
  f.Status(true, "tcp://1.tcp.example:12345");
}

TEST(View, TcpModeAt100x30) {
  Fixture f(TcpConfig());
  FeedTcp(f);
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  std::vector<std::string> want = {
      " ◆ kivo tcp" + std::string(80, ' ') + "● online",
      " Account    Ann (Free)",
      " Forwarding tcp://1.tcp.example:12345 → localhost:5432",
      " Access     cidr allow 10.0.0.0/8",
      Rule(100),
      " TCP connections are forwarded as is and not inspected",
  };
  // Index 4 is the rule. The body is 30 - 4 - 1 - 2 = 23 rows high, rows 5 to 27, so blanks fill
  // the list up to 28 entries before the closing rule and the hint line.
  want.push_back(want[4]);
  want.push_back(" 12:00:01 WARN first warning");
  want.push_back(" 12:00:01 ERRO broken a=1 b=2");
  while (want.size() < 28) want.push_back("");
  want.push_back(want[4]);
  want.push_back(" ctrl+c quit  l logs  c copy URL  Q QR code");
  EXPECT_EQ(rows, want);
  // The state ends one column before the right edge, in green.
  EXPECT_EQ(vt.CellAttrs(0, 98).fg, 2);
  EXPECT_EQ(vt.CellAttrs(0, 1).bold, true);
  // Labels take 12 columns, so the address begins at column 12. In log rows a space, eight
  // characters of time and another space put the level at column 10.
  EXPECT_EQ(vt.CellAttrs(2, 12).fg, 6);   // the address
  EXPECT_EQ(vt.CellAttrs(7, 10).fg, 3);   // WARN
  EXPECT_EQ(vt.CellAttrs(8, 10).fg, 1);   // ERRO
  EXPECT_EQ(vt.CellAttrs(29, 1).fg, 8);   // hints
}

TEST(View, DisconnectedShowsTheIssueUntilConnected) {
  Fixture f(TcpConfig());
  f.Status(false, "");
  // The text carries a colour sequence, a tab and a line break. The expected issue row has the
  // sequence removed, four spaces for the tab and one for the line break, so it stays on one row.
  f.Log(log::Level::Warn, "node \x1b[31mdown\ttoday\r\nagain");
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  EXPECT_EQ(rows[0], " ◆ kivo tcp" + std::string(76, ' ') + "● connecting");
  EXPECT_EQ(rows[1], " Forwarding waiting for connection…");
  EXPECT_EQ(rows[2], " node down    today again");
  EXPECT_EQ(vt.CellAttrs(2, 1).fg, 1);
  f.Status(true, "tcp://a:1");
  rows = f.Draw(vt, 100, 30);
  // Connecting removes the issue line, and the rule moves up into its row.
  EXPECT_EQ(rows[2], Rule(100));
  // Lost again: the address stays, the state says reconnecting; the issue is the newest warning.
  f.Status(false, "");
  f.Log(log::Level::Error, "keepalive timeout");
  rows = f.Draw(vt, 100, 30);
  EXPECT_EQ(rows[0], " ◆ kivo tcp" + std::string(74, ' ') + "● reconnecting");
  EXPECT_EQ(rows[1], " Forwarding tcp://a:1");
  EXPECT_EQ(rows[2], " keepalive timeout");
}

// No size message is sent, so the model still has its initial width. The title and state are then
// one blank apart, the rule is a single dash and both heights fall to their minimum of 1.
TEST(View, WidthZeroCutsNothing) {
  Fixture f(TcpConfig());
  FeedTcp(f);
  auto text = f.m.View().text;
  auto lines = term::SplitLines(text);
  EXPECT_EQ(term::Strip(lines[0]), " ◆ kivo tcp ● online");
  EXPECT_EQ(term::Strip(lines[4]), "─");
  EXPECT_EQ(f.m.bodyHeight(), 1);
  EXPECT_EQ(f.m.feedHeight(), 1);
  EXPECT_EQ(term::Strip(lines.back()), " ctrl+c quit  l logs  c copy URL  Q QR code");
}

// At 40 columns a long line keeps 39 and ends in the ellipsis. The wrapped hints take a second
// row, which leaves a body of 12 - 4 - 2 - 2 = 4: the notice, its rule and two warnings, without
// blanks.
TEST(View, NarrowTerminalCutsAndWrapsHints) {
  Fixture f(TcpConfig());
  FeedTcp(f);
  VtScreen vt(12, 40);
  auto rows = f.Draw(vt, 40, 12);
  const std::string rule = Rule(40);
  std::vector<std::string> want = {
      " ◆ kivo tcp" + std::string(20, ' ') + "● online",
      " Account    Ann (Free)",
      " Forwarding tcp://1.tcp.example:12345 →…",
      " Access     cidr allow 10.0.0.0/8",
      rule,
      " TCP connections are forwarded as is an…",
      rule,
      " 12:00:01 WARN first warning",
      " 12:00:01 ERRO broken a=1 b=2",
      rule,
      " ctrl+c quit  l logs  c copy URL",
      " Q QR code",
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(f.m.bodyHeight(), 4);
}

TEST(View, BannerWrapsAtTenColumnsOnANarrowScreen) {
  // Twelve columns less two give a wrap width of 10. "two three" with 9 fits on one line, while
  // sixteen letters without a space are split into 10 and 6. The bell character comes out as
  // U+FFFD, written here as its UTF-8 bytes.
  struct Case {
    std::string banner;
    std::vector<std::string> want;
  } cases[] = {
      {"one\ntwo three\nfour", {" one", " two three", " four"}},
      {"abcdefghijklmnop", {" abcdefghij", " klmnop"}},
      {"\x1b[2Jwiped", {" wiped"}},  // escape sequences removed before drawing
      {"bell\x07", {" bell\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    Fixture f(TcpConfig());
    f.Status(true, "tcp://a:1", c.banner);
    VtScreen vt(30, 12);
    auto rows = f.Draw(vt, 12, 30);
    // Title, forwarding, then the banner lines.
    std::vector<std::string> got(rows.begin() + 2, rows.begin() + 2 + static_cast<long>(c.want.size()));
    EXPECT_EQ(got, c.want) << c.banner;
    EXPECT_EQ(vt.CellAttrs(2, 1).fg, 4);
  }
}

TEST(View, UrlPlaceholderInSettings) {
  Config c = TcpConfig();
  Fixture f(c);
  // The placeholder occurs twice, so the test also shows that replacement goes on after the first
  // match. Before an address is known, each becomes an ellipsis.
  f.m.Update(term::Msg{std::any(settingsMsg{{Setting{"Webhook", "{url}/hook?x={url}", true}}})});
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  EXPECT_EQ(rows[2], " Webhook    …/hook?x=…");
  EXPECT_EQ(vt.CellAttrs(2, 12).fg, 3);  // a warning setting
  f.Status(true, "https://ab.example");
  rows = f.Draw(vt, 100, 30);
  EXPECT_EQ(rows[2], " Webhook    https://ab.example/hook?x=https://ab.example");
}

TEST(View, NoColorsHasNoColourSequences) {
  Config c = TcpConfig();
  c.NoColors = true;
  Fixture f(c);
  FeedTcp(f);
  f.m.Update(term::Msg{term::WindowSizeMsg{100, 30}});
  auto text = f.m.View().text;
  // Foreground colour codes begin with 3, or with 9 for the bright ones. Bold is code 1 and is
  // expected to remain.
  EXPECT_EQ(text.find("\x1b[3"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[9"), std::string::npos);
  EXPECT_NE(text.find("\x1b[1m ◆ kivo tcp"), std::string::npos) << "the title stays bold";
}

TEST(View, LogPanelKeepsTheNewest500) {
  Fixture f(TcpConfig());
  for (int i = 0; i < 1000; ++i) f.Log(log::Level::Info, fmt::format("line {}", i));
  EXPECT_EQ(f.m.logs.size(), 500u);
  EXPECT_EQ(f.m.logs.front().message, "line 500");
  // The key opens the log panel, which shows info lines that the TCP body would leave out.
  f.m.Update(term::Msg{term::KeyMsg{term::KeyType::Runes, "l"}});
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  // Header (title, forwarding), rule, body, rule, hints.
  const int body = 30 - 2 - 1 - 2;
  EXPECT_EQ(f.m.bodyHeight(), body);
  EXPECT_EQ(rows[3], fmt::format(" 12:00:01 INFO line {}", 1000 - body));
  EXPECT_EQ(rows[3 + body - 1], " 12:00:01 INFO line 999");
  EXPECT_EQ(rows[29], " esc back  ctrl+c quit");
}

TEST(View, HintsByMode) {
  struct Case {
    Mode mode;
    bool qr;
    std::string inspect;
    std::string want;
  } cases[] = {
      {ModeTCP, false, "", " ctrl+c quit  l logs  c copy URL"},
      {ModeSSH, false, "", " ctrl+c quit  ↑↓ select  enter watch session  l logs  c copy URL"},
      {ModeSessions, true, "127.0.0.1:4040",
       " ctrl+c quit  tab switch pane  ↑↓ select  l logs  c copy URL  Q QR code  i inspector"},
      {ModeRequests, true, "",
       " ctrl+c quit  ↑↓ select  enter details  r replay  / filter  l logs  c copy URL  o open  Q QR code"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Mode = c.mode;
    if (c.qr) cfg.QRCode = [](int, const std::string&) {};
    Fixture f(cfg);
    f.m.Update(term::Msg{std::any(infoMsg{Info{"", "", c.inspect, ""}})});
    // At 200 columns each case fits on one line, so the whole hint text can be compared at once.
    // The filter is empty and the events pane has no focus, so the hints tied to those states are
    // absent.
    f.m.Update(term::Msg{term::WindowSizeMsg{200, 30}});
    auto hl = f.m.hintLines();
    ASSERT_EQ(hl.size(), 1u);
    EXPECT_EQ(term::Strip(hl[0]), c.want);
  }
}

}  // namespace
}  // namespace kivo::tui

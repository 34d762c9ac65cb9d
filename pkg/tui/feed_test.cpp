// The request feed and the details pane: rows, filter, statistics and the rendered exchange,
// through the model's event handling and frames drawn into libvterm.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "lib/term/render.hpp"
#include "lib/term/vt_screen_test.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {
namespace {

using namespace std::chrono_literals;
using term::testing::VtScreen;

// 2026-12-17 12:00:01 UTC
const auto kAt = std::chrono::system_clock::from_time_t(1797508801);

// Rows and details print local time, so the zone is fixed before the tests run to make the
// expected clock texts hold on every machine.
class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the environment, hence the plain new.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Listed names become their key type. Everything else, single letters as well as "space", is sent
// as typed runes.
term::KeyMsg Key(const std::string& name) {
  static const std::map<std::string, term::KeyType> kNamed = {
      {"esc", term::KeyType::Esc},   {"enter", term::KeyType::Enter}, {"up", term::KeyType::Up},
      {"down", term::KeyType::Down}, {"end", term::KeyType::End},     {"home", term::KeyType::Home},
      {"pgdown", term::KeyType::PgDown}, {"pgup", term::KeyType::PgUp}, {"tab", term::KeyType::Tab},
  };
  if (auto it = kNamed.find(name); it != kNamed.end()) return term::KeyMsg{it->second, ""};
  return term::KeyMsg{term::KeyType::Runes, name};
}

// Builds a finished exchange at the fixed time kAt. Tests change single fields afterwards, before
// handing the entry to the model.
std::shared_ptr<httputil::Entry> MakeEntry(std::string id, std::string method, std::string uri, int status,
                                           std::chrono::nanoseconds d = 1ms, int64_t size = 0) {
  auto e = std::make_shared<httputil::Entry>();
  e->ID = std::move(id);
  e->Request.Method = std::move(method);
  // Has to run before the next line moves `uri` away. Without a '?' the whole uri is the path.
  e->Request.Path = uri.substr(0, uri.find('?'));
  e->Request.RequestURI = std::move(uri);
  e->Request.Proto = "HTTP/1.1";
  e->Request.RemoteAddr = "203.0.113.9:5555";
  e->Response.StatusCode = status;
  e->Response.BodySize = size;
  e->Duration = d;
  e->CreateTime = text::Time::FromTimePoint(kAt);
  return e;
}

// Drives a Model through its messages, with a map standing in for the inspector store. `executing`
// and `store` are declared before `m` because the model is given a pointer to one and a callback
// that reads the other, so both must be built earlier and destroyed later.
struct Fixture {
  std::atomic<bool> executing{false};
  std::map<std::string, EntryRef> store;  // what Lookup finds
  Model m;
  explicit Fixture(Config cfg = {}) : m(Complete(std::move(cfg)), &executing) {}
  // Overrides Capturing and Lookup only, so a test can still choose other settings such as Mode or
  // Replay. The callback captures `this`, which ties it to the fixture's address.
  Config Complete(Config cfg) {
    cfg.Capturing = true;
    cfg.Lookup = [this](const std::string& id) -> EntryRef {
      auto it = store.find(id);
      return it == store.end() ? nullptr : it->second;
    };
    return cfg;
  }
  // With keep = false the row reaches the feed but Lookup doesn't find its entry, as if the store
  // had dropped it.
  void Add(EntryRef e, bool keep = true) {
    // Copies the reference before the next line moves it into the message.
    if (keep) store[e->ID] = e;
    m.Update(term::Msg{std::any(requestMsg{std::move(e)})});
  }
  term::Cmd Press(const std::string& name) { return m.Update(term::Msg{Key(name)}); }
  void Size(int w, int h) { m.Update(term::Msg{term::WindowSizeMsg{w, h}}); }
  // Takes width before height, while VtScreen is constructed with rows before columns. The new
  // Renderer has no earlier frame to build on.
  std::vector<std::string> Draw(VtScreen& vt, int width, int height) {
    Size(width, height);
    term::Renderer r;
    vt.Feed(r.Render(m.View().text, width, height));
    return vt.Rows();
  }
  // Returns copies of the ids, which stay usable after refilter has cleared the pointers.
  std::vector<std::string> RowIDs() const {
    std::vector<std::string> ids;
    for (const auto* r : m.visible) ids.push_back(r->id);
    return ids;
  }
};

TEST(Feed, MatchesMethodURIAndStatusIgnoringCase) {
  struct Case {
    std::string method, uri;
    int status;
    std::string filter;
    bool want;
  } cases[] = {
      {"post", "/x", 200, "POST", true},       {"GET", "/Post/1", 200, "POST", true},
      {"GET", "/x", 200, "POST", false},       {"GET", "/x", 404, "404", true},
      {"GET", "/a404", 200, "404", true},      {"GET", "/x", 200, "404", false},
      {"GET", "/health", 500, "get /health", true}, {"GET", "/health", 500, "HEALTH", true},
      {"GET", "/x", 200, "", true},            {"GET", "/x", 200, "1ms", false},  // duration is not searched
  };
  for (const auto& c : cases) {
    // The status is searched as text in the same string as the uri, which is why "404" finds both
    // a 404 response and the path /a404.
    auto row = newRequestRow(*MakeEntry("id-1", c.method, c.uri, c.status));
    EXPECT_EQ(row.matches(c.filter), c.want) << c.method << " " << c.uri << " " << c.status << " / " << c.filter;
  }
  // The id is not searched either.
  EXPECT_FALSE(newRequestRow(*MakeEntry("zebra", "GET", "/", 200)).matches("zebra"));
}

TEST(Stats, PercentilesRateAndCounters) {
  stats s;
  // Added from largest to smallest, so the percentiles come out right only if the values are
  // ordered first. Index 10 * 0.5 = 5 holds 6 ms and index 10 * 0.9 = 9 holds 10 ms.
  for (int i = 11; i >= 1; --i) s.add(kAt, 200, std::chrono::milliseconds(i));
  EXPECT_EQ(s.percentile(0.5), 6ms);
  EXPECT_EQ(s.percentile(0.9), 10ms);
  EXPECT_EQ(stats{}.percentile(0.5), 0ns);

  stats r;
  r.add(kAt, 200, 1ms);
  // The window includes its edge: exactly 60 s old still counts, one nanosecond more doesn't.
  EXPECT_EQ(r.perMinute(kAt + 60s), 1);
  EXPECT_EQ(r.perMinute(kAt + 60s + 1ns), 0);

  stats c;
  // The values sit on both sides of the class limits; 399 and 0 raise only the total.
  for (int st : {399, 400, 499, 500, 0}) c.add(kAt, st, 1ms);
  EXPECT_EQ(c.total, 5);
  EXPECT_EQ(c.clientErr, 2);
  EXPECT_EQ(c.serverErr, 1);

  stats many;
  // With room for 500 durations the first 100 are dropped, leaving 100 ms at the front.
  for (int i = 0; i < 600; ++i) many.add(kAt, 200, std::chrono::milliseconds(i));
  EXPECT_EQ(many.durations.size(), 500u);
  EXPECT_EQ(many.durations.front(), 100ms);  // the oldest went first
}

TEST(Feed, StatusColoursAndStatsLine) {
  Fixture f;
  int n = 0;
  // Each status lies next to a limit between colours, and 0 stands for a response without a
  // status.
  for (int st : {399, 400, 499, 500, 0}) {
    auto e = MakeEntry("r" + std::to_string(n++), "GET", "/s", st);
    e->CreateTime = text::Time::FromTimePoint(std::chrono::system_clock::now());  // counted in rpm
    f.Add(e);
  }
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  EXPECT_EQ(rows[3].substr(0, 50), " Requests  total 5   rpm 5   p50 1ms   p90 1ms   4");
  EXPECT_NE(rows[3].find("4xx 2   5xx 1"), std::string::npos) << rows[3];
  // Newest first: 0, 500, 499, 400, 399; the status column starts at 100 - 8 - 2 - 7 - 2 - 3.
  const int col = 100 - 8 - 2 - 7 - 2 - 3;
  const int want[] = {2, 1, 3, 3, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vt.CellAttrs(5 + i, col + 2).fg, want[i]) << rows[5 + i];
}

TEST(Feed, RowColumnsAtWidth100AndALongMethod) {
  Fixture f;
  // This uri is 81 columns long for a room of 56, so it is cut to 55 characters and the ellipsis.
  f.Add(MakeEntry("a", "GET", "/" + std::string(80, 'u'), 200, 2500us, 1234));
  // A zero duration is drawn as "-" and a zero size as blanks.
  f.Add(MakeEntry("b", "PROPFIND", "/dav", 207, 0ns, 0));
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  std::string rule;
  for (int i = 0; i < 100; ++i) rule += "─";
  EXPECT_EQ(rows[4], rule);  // no filter: the plain rule
  // marker, time, method 7, uri 56, status, duration 7, size 8.
  EXPECT_EQ(rows[6], "  12:00:01  GET     /" + std::string(54, 'u') + "…  200      2ms    1.2 kB");
  EXPECT_EQ(static_cast<int>(rows[6].size()) - 2 - 2, 100 - 2);  // "…" is 3 bytes, 1 column
  // A longer method pushes the uri right; the selected row carries the marker.
  EXPECT_EQ(rows[5], "▶ 12:00:01  PROPFIND /dav" + std::string(51, ' ') + "  207        -");
}

// Follows the cursor through arriving requests: with follow off it stays on its request, a row
// hidden by the filter doesn't move it, and with follow on it goes to the newest row.
TEST(Feed, FollowAndAHidingFilter) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.Add(MakeEntry("r" + std::to_string(i), "GET", "/p" + std::to_string(i), 200));
  f.Size(100, 30);
  EXPECT_EQ(f.m.selected, 0);
  f.Press("down");  // leaves follow, keeps the cursor
  f.Press("down");
  f.Press("down");
  ASSERT_EQ(f.m.selected, 2);
  ASSERT_FALSE(f.m.follow);
  const std::string before = f.m.selectedRow()->id;
  // Lands in front of the cursor, so the index grows by one while the selected id stays the same.
  f.Add(MakeEntry("n1", "GET", "/new", 200));
  EXPECT_EQ(f.m.selected, 3);
  EXPECT_EQ(f.m.selectedRow()->id, before);

  // With a filter that hides the new row the cursor stays.
  f.Press("/");
  // Typed key by key, as the filter line receives it. It matches the ten first rows but not /new.
  for (char c : std::string("get /p")) f.Press(std::string(1, c));
  f.Press("enter");
  EXPECT_EQ(f.m.visible.size(), 10u);
  f.Press("down");
  f.Press("down");
  // As before, the first press only leaves follow, so two presses end on row 1.
  ASSERT_EQ(f.m.selected, 1);
  // Fails the filter by both method and path.
  f.Add(MakeEntry("n2", "POST", "/other", 200));
  EXPECT_EQ(f.m.selected, 1);
  EXPECT_EQ(f.m.visible.size(), 10u);
  // Matches "get /p", so it is put in front and pushes the cursor from 1 to 2.
  f.Add(MakeEntry("n3", "GET", "/p-new", 200));
  EXPECT_EQ(f.m.selected, 2);
  // Follow on again: a new matching row takes the cursor.
  f.Press("home");
  // "home" has turned follow back on, so the cursor moves to this row and doesn't stay with the
  // earlier one.
  f.Add(MakeEntry("n4", "GET", "/p-newer", 200));
  EXPECT_EQ(f.m.selected, 0);
  EXPECT_EQ(f.m.selectedRow()->id, "n4");
}

TEST(Feed, ThousandRowsCapAndTheCursorPastTheEnd) {
  Fixture f;
  f.Size(100, 30);
  // Odd numbers are GET and even ones POST, which gives the later "get" filter rows to show and
  // rows to hide. The entries are not stored, as nothing here opens them.
  for (int i = 0; i < 1000; ++i) f.Add(MakeEntry("r" + std::to_string(i), i % 2 ? "GET" : "POST", "/", 200), false);
  f.Press("down");
  f.Press("end");
  ASSERT_EQ(f.m.selected, 999);
  // The 1001st row pushes out r0, the oldest, and so r1 is at the back.
  f.Add(MakeEntry("r1000", "GET", "/", 200), false);
  EXPECT_EQ(f.m.requests.size(), 1000u);
  EXPECT_EQ(f.m.requests.back().id, "r1");
  EXPECT_EQ(f.m.selected, 999);  // pushed past the end and put back on the last row
  // The total counts every request seen, including those whose rows were dropped.
  EXPECT_EQ(f.m.stats.total, 1001);

  // The incremental filtered view equals a full re-filter.
  f.Press("/");
  f.Press("g");
  f.Press("e");
  f.Press("t");
  f.Press("enter");
  // Mixes matching and hidden rows at both ends: some arrivals are shown and some not, and so are
  // the rows dropped at the back. A filtered view that missed one of these would differ from the
  // rebuilt one.
  for (int i = 1001; i < 1400; ++i) f.Add(MakeEntry("r" + std::to_string(i), i % 3 ? "GET" : "POST", "/", 200), false);
  // Must be taken before refilter, which rebuilds the very list being compared.
  const auto incremental = f.RowIDs();
  f.m.refilter();
  EXPECT_EQ(f.RowIDs(), incremental);
  EXPECT_EQ(f.m.requests.size(), 1000u);
}

TEST(Feed, FilterRuleNoMatchAndDisabledCapture) {
  Fixture f;
  f.Add(MakeEntry("a", "GET", "/a", 200));
  f.Add(MakeEntry("b", "GET", "/b", 200));
  f.Press("/");
  // The quote in the middle shows that the filter is printed in escaped form in the rule.
  for (const char* k : {"x", "\"", "q"}) f.Press(k);
  f.Press("enter");
  VtScreen vt(30, 100);
  auto rows = f.Draw(vt, 100, 30);
  const std::string label = "── filter \"x\\\"q\" · 0 of 2 ";
  EXPECT_EQ(rows[4].substr(0, label.size()), label);
  EXPECT_EQ(rows[5], " No requests match the filter");
  // Column 3 is the first letter of the label, right after the two dashes and a blank.
  EXPECT_EQ(vt.CellAttrs(4, 3).fg, 3);  // label in the warning style

  // Built without Fixture, which would switch Capturing on.
  Config off;
  std::atomic<bool> ex{false};
  Model m(off, &ex);
  m.Update(term::Msg{term::WindowSizeMsg{100, 30}});
  VtScreen vt2(30, 100);
  term::Renderer r;
  vt2.Feed(r.Render(m.View().text, 100, 30));
  EXPECT_EQ(vt2.Row(5), " Inspector is disabled (--inspect=false), requests are not captured");
  // With no durations the percentiles are 0 and are shown as "-".
  EXPECT_EQ(vt2.Row(3), " Requests  total 0   rpm 0   p50 -   p90 -   4xx 0   5xx 0");
}

TEST(Feed, ARowGoneFromTheStoreIsDimAndCannotBeOpened) {
  Config c;
  // Always succeeds, so the toast expected after "r" can't be a failure reported by the callback.
  c.Replay = [](EntryRef) { return kivo::Ok(); };
  Fixture f(c);
  f.Add(MakeEntry("kept", "GET", "/kept", 500));
  f.Add(MakeEntry("gone", "GET", "/gone", 500), false);
  VtScreen vt(30, 100);
  f.Draw(vt, 100, 30);
  EXPECT_EQ(vt.CellAttrs(5, 4).fg, 8);                 // dim, time included
  EXPECT_EQ(vt.CellAttrs(5, 100 - 8 - 2 - 7 - 2 - 3).fg, 8);  // the status too
  // Both rows have status 500, but only the one still in the store shows it in the error colour.
  EXPECT_EQ(vt.CellAttrs(6, 100 - 8 - 2 - 7 - 2 - 3).fg, 1);
  f.Press("enter");
  EXPECT_EQ(f.m.pnl, panelMain);
  EXPECT_EQ(f.m.toast, "Request details are no longer in the inspector history");
  // Cleared so that the next check proves "r" raised the message again, and not that the old one
  // was still there.
  f.m.toast.clear();
  f.Press("r");
  EXPECT_EQ(f.m.toast, "Request details are no longer in the inspector history");
}

// Each count method must agree with the number of lines its partner produces, at every width and
// after each change of state. The state builds up within one fixture, so a check also covers what
// the earlier steps left behind.
TEST(Layout, LineCountsMatchTheDrawnLines) {
  for (Mode mode : {ModeRequests, ModeSessions, ModeSSH, ModeTCP}) {
    // Includes 0 and a width too narrow for most of the texts, where wrapping matters most.
    for (int width : {0, 12, 40, 100}) {
      Config c;
      c.Mode = mode;
      Fixture f(c);
      auto check = [&](const char* what) {
        EXPECT_EQ(f.m.headerLineCount(), static_cast<int>(f.m.headerLines().size())) << what << " " << width;
        EXPECT_EQ(f.m.hintLineCount(), static_cast<int>(f.m.hintLines().size())) << what << " " << width;
        EXPECT_EQ(f.m.noteLineCount(), static_cast<int>(f.m.noteLines().size())) << what << " " << width;
      };
      f.Size(width, 30);
      check("plain");
      // A banner with line breaks of its own, whose last line also has to wrap on narrow screens.
      f.m.Update(term::Msg{std::any(statusMsg{false, "", "a banner\nof three\nlines that go on and on"})});
      f.m.Update(term::Msg{std::any(infoMsg{Info{"Ann", "localhost:80", "127.0.0.1:4040", "1 -> 2"}})});
      f.m.Update(term::Msg{std::any(settingsMsg{{Setting{"Access", "x", false}, Setting{"Auth", "y", true}}})});
      f.m.Update(term::Msg{std::any(notesMsg{{"note one is rather long for a narrow screen", "two"}})});
      f.m.Update(term::Msg{std::any(logMsg{kAt, log::Level::Error, "an issue", {}})});
      check("full header");
      f.Size(width == 0 ? 0 : width + 7, 30);  // cached wraps follow the width
      check("resized");
      // Replaces the banner at an unchanged width, so wrapped lines kept from the old one would
      // show up as a wrong count.
      f.m.Update(term::Msg{std::any(statusMsg{false, "", "another banner"})});
      check("new banner");
      f.Press("/");
      check("filter line");
      f.Press("x");
      f.Press("enter");
      check("filter set");
      f.Press("tab");
      check("tab");
      f.Press("c");
      f.m.Update(term::Msg{std::any(notesMsg{{}})});
      check("no notes");
    }
  }
}

// ---- details ----

std::string Text(const std::vector<std::string>& lines) {
  std::string out;
  // Styles are removed and each line ends in a line break, which lets a whole pane be compared
  // with one literal.
  for (const auto& l : lines) out += term::Strip(l) + "\n";
  return out;
}

TEST(Details, BodyForms) {
  // Passing true gives styles that add no escapes, so the expected texts can be written plainly.
  const styles st = newStyles(true);
  const std::string big(100000, 'a');
  // `size` is the recorded size and may differ from the body's length. In "both: one note" the
  // body is cut for display and also shorter than its recorded size, yet only the display note
  // appears, and it names the 100 kB held, not the 200 kB recorded.
  struct Case {
    std::string name, body;
    int64_t size;
    std::string type, enc, want;
  } cases[] = {
      {"empty", "", 0, "", "", "(empty body)"},
      {"not captured", "", 2048, "", "", "(2.0 kB, not captured)"},
      {"data uri", "data:image/png;base64,AAAA", 48213, "image/png", "",
       "<image/png, 48 kB — open the web inspector to view>"},
      {"cut at 64 KiB", big, 100000, "text/plain", "",
       std::string(65536, 'a') + "\n… showing 66 kB of 100 kB, full body in the web inspector"},
      {"truncated in history", std::string(1000, 'b'), 5000, "", "",
       std::string(1000, 'b') + "\n… truncated in history: 1.0 kB of 5.0 kB"},
      {"decoded: no note", std::string(1000, 'b'), 5000, "", "gzip", std::string(1000, 'b')},
      {"both: one note", big, 200000, "", "", std::string(65536, 'a') +
                                                  "\n… showing 66 kB of 100 kB, full body in the web inspector"},
      {"json indented", R"({"type":"about:blank","n":[1,2.50,{}],"e":[],"s":"a,b:{"})", 0, "application/problem+json",
       "", "{\n  \"type\": \"about:blank\",\n  \"n\": [\n    1,\n    2.50,\n    {}\n  ],\n  \"e\": [],\n  \"s\": \"a,b:{\"\n}"},
      {"json as text/plain", R"({"a":1})", 0, "text/plain", "", R"({"a":1})"},
      {"cut json stays", R"({"a":)", 0, "application/json", "", R"({"a":)"},
      {"controls", "x\x1b[2J\ay\r\n", 0, "", "", "x\xEF\xBF\xBD[2J\xEF\xBF\xBDy\n"},
  };
  // The JSON cases show that content type and validity both count: valid JSON sent as text/plain
  // and cut JSON sent as application/json both stay as written.
  for (const auto& c : cases) EXPECT_EQ(formatBody(c.body, c.size, c.type, c.enc, st), c.want) << c.name;
  // Styled forms are dim.
  EXPECT_EQ(formatBody("", 0, "", "", newStyles(false)), "\x1b[90m(empty body)\x1b[0m");
}

TEST(Details, HeadersOrderValuesAndControls) {
  const styles st = newStyles(true);
  // Listed out of order to show that the lines follow the map's order, while the values of one
  // name keep theirs. X-None has no values and leaves no line.
  httputil::HeaderMap h{{"X-Request-ID", {"r1"}},
                        {"Date", {"today"}},
                        {"Content-Type", {"text/html"}},
                        {"Set-Cookie", {"a=1", "b=2"}},
                        {"X-Evil", {"\x1b[2Jgone", "two\nlines"}},
                        {"X-None", {}}};
  EXPECT_EQ(formatHeaders(h, st), (std::vector<std::string>{
                                      "Content-Type: text/html",
                                      "Date: today",
                                      "Set-Cookie: a=1",
                                      "Set-Cookie: b=2",
                                      "X-Evil: \xEF\xBF\xBD[2Jgone",
                                      "X-Evil: two lines",
                                      "X-Request-ID: r1",
                                  }));
  EXPECT_TRUE(formatHeaders(std::nullopt, st).empty());
}

TEST(Details, RenderedExchange) {
  // 599 has no reason phrase, so the title shows three blanks before the duration: one from the
  // format and two separators.
  auto e = MakeEntry("req-1", "POST", "/api/items?x=1", 599, 1500ms);
  e->Request.Headers = httputil::HeaderMap{{"Content-Type", {"application/json"}}};
  e->Request.Body = R"({"a":1})";
  // Equal to the length of the body, so no truncation note is added.
  e->Request.BodySize = 7;
  e->Response.Headers = httputil::HeaderMap{{"Date", {"d"}}};
  // At width 40 the text wraps at 39 columns, which breaks the second line before the address.
  const auto lines = renderDetails(*e, 40, newStyles(true));
  EXPECT_EQ(Text(lines),
            " POST /api/items?x=1  599   1.5s\n"
            " 2026-12-17 12:00:01  HTTP/1.1  from\n"
            " 203.0.113.9:5555  req-1\n"
            " ── Request ───────────────────────────\n"
            " Content-Type: application/json\n"
            "\n"
            " {\n"
            "   \"a\": 1\n"
            " }\n"
            " ── Response ──────────────────────────\n"
            " Date: d\n"
            "\n"
            " (empty body)\n");
  for (const auto& l : lines) EXPECT_LE(term::DisplayWidth(l), 40) << l;
  // The rule stops one column short of the width: 5 + 7 for the heading and 27 dashes.
  EXPECT_EQ(term::DisplayWidth(lines[3]), 39);
}

TEST(Details, ScrollGThenKAndResize) {
  Fixture f;
  auto e = MakeEntry("long", "GET", "/long", 200);
  std::string body;
  for (int i = 0; i < 80; ++i) body += "line " + std::to_string(i) + "\n";
  e->Response.Body = body;
  e->Response.BodySize = static_cast<int64_t>(body.size());
  // Fits on one line at width 200 but not at 80, so the number of lines depends on the width.
  e->Response.Headers = httputil::HeaderMap{{"X-Wide", {std::string(150, 'w')}}};
  f.Add(e);
  f.Size(200, 30);
  f.Press("enter");
  ASSERT_EQ(f.m.pnl, panelDetails);
  const int body_h = f.m.bodyHeight();
  const size_t at200 = f.m.detailContent().size();
  f.Press("G");
  // The last page is full: the offset is the line count less the pane's height.
  EXPECT_EQ(f.m.detailOffset, static_cast<int>(at200) - body_h);
  f.Press("k");
  // One step up counts from the clamped offset; had "G" stored the raw line count, "k" would seem
  // to do nothing.
  EXPECT_EQ(f.m.detailOffset, static_cast<int>(at200) - body_h - 1);
  f.Press("g");
  // Paging up from the top must not make the offset negative.
  f.Press("pgup");
  EXPECT_EQ(f.m.detailOffset, 0);

  VtScreen vt(30, 80);
  auto rows = f.Draw(vt, 80, 30);
  EXPECT_GT(f.m.detailContent().size(), at200);  // the wide header now takes two lines
  for (const auto& l : f.m.detailContent()) EXPECT_LE(term::DisplayWidth(l), 80);
  EXPECT_EQ(rows[3], " GET /long  200 OK  1ms");
  f.Press("esc");
  EXPECT_EQ(f.m.pnl, panelMain);
  // Closing the pane also lets go of the entry.
  EXPECT_FALSE(f.m.detail);
}

TEST(Details, AShortPaneDoesNotScroll) {
  Fixture f;
  // A response without headers or body gives far fewer lines than the pane holds, so the line
  // count less the height is negative and both paging keys must leave the offset at 0.
  f.Add(MakeEntry("s", "GET", "/", 204));
  f.Size(100, 30);
  f.Press("enter");
  f.Press("pgdown");
  f.Press("space");
  EXPECT_EQ(f.m.detailOffset, 0);
}

}  // namespace
}  // namespace kivo::tui

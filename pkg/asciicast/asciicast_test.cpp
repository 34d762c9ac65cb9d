/*
 * Checks the recording format from both sides: exact text for quoting and headers, pattern
 * matching for event lines whose times vary, and tables of good and bad input for the readers.
 * Sinks are lambdas that append to a string, and sources are strings served in chunks, so no test
 * touches a file. Some tests feed the writer's output back into the readers to show that the two
 * sides agree.
 */
#include "pkg/asciicast/asciicast.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/text/json.hpp"

namespace kivo::asciicast {
namespace {

// Serves the text in pieces of at most `chunk` bytes and returns 0 once it is used up. The
// position sits behind a shared pointer, so copies of the returned function continue from the same
// place.
Source FromString(std::string data, size_t chunk = 4096) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, chunk](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// The expected values are raw strings, so a backslash in them is a real character of the output.
TEST(Quote, Escapes) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"\x1b[31mred", R"("\u001b[31mred")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"q\"\\", R"("q\"\\")"},
      // A literal backslash followed by "u0008" stays a backslash escape and text.
      {"\\u0008", R"("\\u0008")"},
      {"\xc3", R"("\ufffd")"},   // first byte of a two-byte character
      {"\xa9", R"("\ufffd")"},   // and its second byte alone
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("\0\x01", 2), R"("\u0000\u0001")"},
  };
  // The explicit length in the last row is needed because the text begins with a zero byte, which
  // would otherwise end it at once.
  for (auto& r : rows) EXPECT_EQ(Quote(r.in), r.want) << r.in;
}

TEST(Header, OmitsEmptyFieldsAndOrdersEnv) {
  Header h;
  h.Width = 80;
  h.Height = 24;
  h.Timestamp = 1700000000;
  // With nothing optional set, the four fixed fields are all that appears.
  EXPECT_EQ(*MarshalHeader(h), R"({"version":2,"width":80,"height":24,"timestamp":1700000000})");
  // TERM is listed first here but SHELL comes first in the output, because the map sorts its keys.
  h.Env = {{"TERM", "xterm"}, {"SHELL", "/bin/bash"}};
  h.KivoSessionID = "id1";
  h.KivoUser = "dev";
  // A negative id is still written: the test for leaving it out is zero, not the sign.
  h.KivoUserID = -5;
  h.KivoTeamID = 7;
  EXPECT_EQ(*MarshalHeader(h),
            R"({"version":2,"width":80,"height":24,"timestamp":1700000000,"env":{"SHELL":"/bin/bash","TERM":"xterm"},)"
            R"("kivo_session_id":"id1","kivo_user":"dev","kivo_user_id":-5,"kivo_team_id":7})");
}

TEST(Writer, LinesAndVersionForced) {
  std::string out;
  Header h;
  // A wrong version is passed on purpose; the header line must still say 2.
  h.Version = 1;
  h.Width = 120;
  h.Height = 40;
  auto w = Writer::New([&](std::string_view d) { out.append(d); return Ok(); }, h);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteOutput("\x1b[1m<"));
  ASSERT_TRUE((*w)->WriteInput("ls\r"));
  ASSERT_TRUE((*w)->WriteResize(120, 40));
  ASSERT_TRUE((*w)->OutputWriter()("x"));
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, R"({"version":2,"width":120,"height":40,"timestamp":0})");
  // The time is checked for its form alone, with exactly six decimals. Group 1 takes the event
  // letter and group 2 the quoted data, so "ls\r" sent as input is collected as the letter i
  // followed by its JSON string.
  std::regex event(R"re(^\[\d+\.\d{6},"([oir])",(.*)\]$)re");
  std::vector<std::string> got;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, event)) << line;
    got.push_back(m[1].str() + m[2].str());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"(o"\u001b[1m\u003c")", R"(i"ls\r")", R"(r"120x40")", R"(o"x")"}));
  EXPECT_EQ(out.back(), '\n');
}

// Covers a sink that refuses the header, where no writer results, and one that refuses a single
// event, where the writer stays usable.
TEST(Writer, FailuresAreWrappedAndNotSticky) {
  bool fail = true;
  auto bad = Writer::New([](std::string_view) -> Status { return Fail("disk full"); }, Header{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "asciicast: write header: disk full");
  std::string out;
  auto w = Writer::New([&](std::string_view d) -> Status {
    // The first call is the header and has to succeed, or there would be no writer to test; from
    // then on the `fail` flag decides.
    if (out.empty()) {
      out.append(d);
      return Ok();
    }
    if (fail) return Fail("disk full");
    out.append(d);
    return Ok();
  }, Header{});
  ASSERT_TRUE(w);
  auto st = (*w)->WriteOutput("a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "asciicast: write event: disk full");
  // The lambda holds the flag by reference, so the same writer sees the sink recover.
  fail = false;
  EXPECT_TRUE((*w)->WriteOutput("b"));
  EXPECT_NE(out.find(R"("o","b"])"), std::string::npos);
}

// Several tasks append at once: every line is whole and every event is there once.
TEST(Writer, ConcurrentWritersNeverInterleave) {
  // The string has no lock of its own. The sink relies on the writer calling it from one thread at
  // a time.
  std::string out;
  auto w = Writer::New([&](std::string_view d) {
    // Written in two halves to widen any window for interleaving.
    out.append(d.substr(0, d.size() / 2));
    std::this_thread::yield();
    out.append(d.substr(d.size() / 2));
    return Ok();
  }, Header{});
  ASSERT_TRUE(w);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE((*w)->WriteOutput(std::to_string(t) + ":" + std::to_string(i)));
    });
  // All threads must be finished before the string is read.
  for (auto& t : ts) t.join();
  std::istringstream in(out);
  std::string line;
  // Skips the header line, which is not an event.
  std::getline(in, line);
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // A torn line would fail to parse here.
    auto e = ReadEvent(line);
    ASSERT_TRUE(e) << line;
    seen.insert(e->Data);
  }
  // Four threads write 500 distinct texts each, such as "3:499", so a lost event would leave the
  // set short of 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

// An empty `error` means the header must be accepted and `width` is compared. Otherwise `error` is
// the expected start of the message, since the JSON library's own wording may follow it.
TEST(ReadHeader, Cases) {
  struct Row {
    std::string file, error;
    int width = 0;
  } rows[] = {
      {"", "asciicast: empty header"},
      {"{\"version\":1}\n", "asciicast: unsupported version 1, expected 2"},
      {"{\"version\":2,\"width\":80,\"extra\":[1]}", "", 80},  // no line feed at the end, unknown key
      {"{\"version\":2,\"width\":7}\n[1.0,\"o\",\"x\"]\n", "", 7},
      {"{\"version\":2,\"width\":\"wide\"}\n", "asciicast: parse header: cannot decode string as the integer field width"},
      {"not json\n", "asciicast: parse header: "},
      // What a recorder writes when SHELL is unset.
      {"{\"version\":2,\"width\":9,\"env\":{\"SHELL\":null,\"TERM\":\"xterm\"}}\n", "", 9},
      {"{\"version\":2,\"env\":{\"TERM\":1}}\n", "asciicast: parse header: cannot decode number as the text of env TERM"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.file);
    // Three bytes at a time forces the header to be assembled from many reads, and in the row with
    // an event the line feed arrives together with bytes of the next line.
    auto h = ReadHeader(FromString(r.file, 3));
    if (r.error.empty()) {
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(h->Width, r.width);
      EXPECT_EQ(h->Version, 2);
    } else {
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().text().starts_with(r.error)) << h.error().text();
    }
  }
  // A source that fails must be reported as such and not be mistaken for an empty recording.
  auto broken = ReadHeader([](std::span<char>) -> Result<size_t> { return Fail("input/output error"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "asciicast: read header line: input/output error");
}

TEST(ReadHeader, RoundTripsWriterOutput) {
  Header h;
  h.Width = 100;
  h.Height = 30;
  h.Timestamp = 42;
  h.Env = {{"SHELL", "/bin/zsh"}, {"TERM", "xterm-256color"}};
  h.KivoSessionID = "2abc";
  h.KivoUser = "dev <ops>";
  h.KivoUserID = 9;
  std::string out;
  // The writer is dropped at once because the header has already reached the string.
  ASSERT_TRUE(Writer::New([&](std::string_view d) { out.append(d); return Ok(); }, h));
  auto back = ReadHeader(FromString(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Env, h.Env);
  EXPECT_EQ(back->KivoUser, "dev <ops>");
  EXPECT_EQ(back->KivoUserID, 9);
  // A zero team id is left out of the header and comes back as the default.
  EXPECT_EQ(back->KivoTeamID, 0);
  EXPECT_EQ(back->Timestamp, 42);
}

// Rows with an error give only the start of the message; the others compare all three members.
TEST(ReadEvent, Cases) {
  struct Row {
    std::string line, error, type, data;
    double time = 0;
  } rows[] = {
      {R"([1.5,"o"])", "asciicast: event must have exactly 3 elements, got 2"},
      {R"(["x","o","a"])", "asciicast: parse event time: "},
      {R"([1.5,2,"a"])", "asciicast: parse event type: "},
      {R"([1.5,"o",3])", "asciicast: parse event data: "},
      {R"({"a":1})", "asciicast: parse event: "},
      {R"([1.5,"x","a"])", "", "x", "a", 1.5},
      {R"([null,null,null])", "", "", "", 0},
      {R"([0.000012,"o","\u001b[0m\ufffd"])", "", "o", "\x1b[0m\xef\xbf\xbd", 0.000012},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto e = ReadEvent(r.line);
    if (r.error.empty()) {
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(e->Type, r.type);
      EXPECT_EQ(e->Data, r.data);
      EXPECT_DOUBLE_EQ(e->Time, r.time);
    } else {
      ASSERT_FALSE(e);
      EXPECT_TRUE(e.error().text().starts_with(r.error)) << e.error().text();
    }
  }
}

TEST(SessionMeta, Parses) {
  auto m = ParseSessionMeta(R"({"id":"a","started_at":"2024-01-02T03:04:05.5Z","finished_at":"2024-01-02T03:05:05Z",)"
                            R"("user":"dev","active":true,"duration":60000000000})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, "a");
  EXPECT_EQ(m->User, "dev");
  EXPECT_TRUE(m->Active);
  // The value is beyond 32 bits, so it also checks that the duration keeps its full width.
  EXPECT_EQ(m->Duration, 60000000000);
  // Text is not converted to a boolean, not even a word like "yes".
  EXPECT_FALSE(ParseSessionMeta(R"({"active":"yes"})"));
}

}  // namespace
}  // namespace kivo::asciicast

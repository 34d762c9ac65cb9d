/*
 * Checks the parts of recorded-session handling that run without a terminal: listing finished
 * recordings, reading and formatting stored metadata, and the parsing, timing and line reading
 * behind playback. File-based cases build real files in a temporary directory that is removed when
 * the case ends. The parsing and timing cases are tables, and each failure prints its input row.
 */
#include "cmd/kivo/ssh_session.hpp"
#include "cmd/kivo/ssh_session_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kivo::cmd {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kivo-records-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The temporary stream closes at the end of its statement, so the time is set after the last
// write; the other way round, the write would replace it.
void writeAt(const std::string& path, const std::string& text, time_t mtime) {
  std::ofstream(path, std::ios::trunc) << text;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// By modification time the order is b (3000), c (2000), a (1000), stale (500). old.meta is newest
// of all, yet neither it nor the directory named like a recording may be listed.
TEST(ListFinishedSessions, NewestFirstWithoutLiveOrStaleMarkersOrOtherFiles) {
  TempDir d;
  writeAt(d.path + "/a.cast", "{}\n", 1000);
  writeAt(d.path + "/b.cast", "{}\n", 3000);
  writeAt(d.path + "/c.cast", "{}\n", 2000);
  writeAt(d.path + "/live.cast", "{}\n", 4000);
  // A marker holds a process id; this test's own id belongs to a running process, so the session
  // counts as live.
  writeAt(d.path + "/live.cast.active", std::to_string(getpid()), 4000);
  writeAt(d.path + "/stale.cast", "{}\n", 500);
  writeAt(d.path + "/stale.cast.active", "999999999", 500);
  writeAt(d.path + "/old.meta", "{}", 5000);
  fs::create_directory(d.path + "/dir.cast");
  auto ids = listFinishedSessions(d.path);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "c", "a", "stale"}));
  // Listing also cleans up: the marker of a dead process is deleted, the live one stays.
  EXPECT_FALSE(fs::exists(d.path + "/stale.cast.active"));
  EXPECT_TRUE(fs::exists(d.path + "/live.cast.active"));
}

TEST(ListFinishedSessions, MissingDirectoryIsEmpty) {
  auto ids = listFinishedSessions("/tmp/kivo-no-such-records-dir/x");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

// The offset and the fraction are dropped without converting the time; empty or date-only text
// gives the year 1 value.
TEST(FormatStoredTime, WallClockOfItsOwnZone) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"2023-11-12T13:14:15+02:00", "2023-11-12 13:14:15"},
      {"2023-11-12T13:14:15.123456789Z", "2023-11-12 13:14:15"},
      {"2023-11-12T23:59:59-07:00", "2023-11-12 23:59:59"},
      {"", "0001-01-01 00:00:00"},
      {"2023-11-12", "0001-01-01 00:00:00"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatStoredTime(r.in), r.want) << r.in;
}

TEST(ReadMetaFromFile, DecodesAndReportsErrors) {
  TempDir d;
  std::ofstream(d.path + "/m.meta") << R"({"id":"x1","started_at":"2023-01-02T03:04:05Z","user":"u","active":true})";
  auto m = readMetaFromFile(d.path + "/m.meta");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->ID, "x1");
  EXPECT_EQ(m->User, "u");
  EXPECT_TRUE(m->Active);
  std::ofstream(d.path + "/bad.meta") << "{";
  EXPECT_FALSE(readMetaFromFile(d.path + "/bad.meta"));
  EXPECT_FALSE(readMetaFromFile(d.path + "/none.meta"));
}

// The cap comes before the division, so 10 s at speed 0.5 becomes 2 / 0.5 = 4000 ms, longer than
// the cap itself.
TEST(ReplayDelay, CappedAtTwoSecondsThenDividedBySpeed) {
  struct Row {
    double gap, speed;
    int64_t ms;
  } rows[] = {
      {10, 1, 2000}, {10, 2, 1000}, {0.5, 2, 250}, {10, 0.5, 4000}, {1.5, 1, 1500},
      {0, 1, 0},     {-3, 1, 0},    {2.0, 4, 500},
  };
  for (const auto& r : rows) EXPECT_EQ(replayDelay(r.gap, r.speed).count(), r.ms) << r.gap << " " << r.speed;
}

TEST(ParseOutputEvent, OnlyOutputLinesPlay) {
  struct Row {
    std::string line;
    bool plays;
    std::string data;
  } rows[] = {
      {"[1.5, \"o\", \"hi\\u001b[0m\"]\n", true, "hi\x1b[0m"},
      {"  [0, \"o\", \"\"]  ", true, ""},
      {"[1.5, \"i\", \"x\"]", false, ""},
      {"[1.5, \"r\", \"80x24\"]", false, ""},
      {"   \n", false, ""},
      {"[1.5, \"o\"", false, ""},
  };
  for (const auto& r : rows) {
    auto ev = parseOutputEvent(r.line);
    EXPECT_EQ(ev.has_value(), r.plays) << r.line;
    if (ev) EXPECT_EQ(ev->Data, r.data);
  }
}

TEST(LineReader, KeepsAnUnfinishedLastLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "a\nbc", 4), 4);
  // With the write end closed, the reader sees end of file after "bc" instead of blocking.
  close(fds[1]);
  LineReader r(fds[0]);
  std::string line;
  EXPECT_EQ(r.next(line), LineReader::Next::Line);
  EXPECT_EQ(line, "a\n");
  EXPECT_EQ(r.next(line), LineReader::Next::End);
  EXPECT_EQ(r.takeRest(), "bc");
  close(fds[0]);
}

}  // namespace
}  // namespace kivo::cmd

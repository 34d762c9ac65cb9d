/*
 * Tests the limited writer in memory and the file functions on real files. Each file test works in
 * its own TempDir, whose names() listing also shows whether a temporary file was left behind.
 * slurp and modeOf inspect results without going through ReadFile, so the write tests do not
 * depend on the code under test for reading.
 */
#include "pkg/ioext/ioext.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::ioext {
namespace {

TEST(LimitWriter, KeepsTheFirstBytes) {
  struct Case {
    int64_t limit;
    std::vector<std::string> writes;
    std::vector<int64_t> reported;
    std::string kept;
    int64_t total;
    bool truncated;
  } cases[] = {
      {10, {"abcd", "efghijkl"}, {4, 6}, "abcdefghij", 12, true},
      {10, {"abcdefghij"}, {10}, "abcdefghij", 10, false},
      {10, {"abcdefghij", "k", "lm"}, {10, 1, 2}, "abcdefghij", 13, true},  // past the limit: all "taken"
      {0, {"abc"}, {3}, "", 3, true},
      {5, {}, {}, "", 0, false},
      {5, {"", "ab"}, {0, 2}, "ab", 2, false},
  };
  for (const auto& c : cases) {
    // LimitWriter writes into out through a reference held by StringWriter, so out is declared
    // first and outlives it.
    std::string out;
    LimitWriter w(StringWriter(out), c.limit);
    for (size_t i = 0; i < c.writes.size(); i++) {
      auto r = w.Write(c.writes[i]);
      // In the first row the second write offers 8 bytes but reports 6, the part that fitted; a
      // write made once the limit is reached reports its full size.
      EXPECT_EQ(r.n, c.reported[i]) << c.kept << " write " << i;
      EXPECT_FALSE(r.error.has_value());
    }
    EXPECT_EQ(out, c.kept);
    EXPECT_EQ(w.TotalSize, c.total);
    EXPECT_EQ(w.Written(), static_cast<int64_t>(c.kept.size()));
    EXPECT_EQ(w.IsTruncated(), c.truncated) << c.kept;
  }
}

TEST(LimitWriter, PassesOnTheWritersError) {
  // A writer that takes two bytes and then fails.
  std::string out;
  LimitWriter w(
      [&](std::string_view p) {
        out.append(p.substr(0, 2));
        return WriteResult{2, Error("short write")};
      },
      10);
  auto r = w.Write("abcdef");
  EXPECT_EQ(r.n, 2);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text(), "short write");
  // Written follows what the inner writer took, 2, whereas TotalSize counts the 6 bytes offered.
  EXPECT_EQ(w.Written(), 2);
  EXPECT_EQ(w.TotalSize, 6);
  // The room left counts only what the writer took.
  r = w.Write("0123456789");
  // Two of ten bytes are used, so eight are passed on, and the writer again takes the first two,
  // "01".
  EXPECT_EQ(out, "ab01");
}

// Owns a fresh directory under /tmp and removes it with its content at the end of the scope, also
// when an ASSERT leaves the test early.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/ioext-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    // readdir gives no fixed order, so the names are sorted to make comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Masks out the file type and keeps the permission and special bits.
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesWholeWithTheGivenMode) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    unsigned before_mode;
    unsigned mode;
  } cases[] = {
      {"new file", nullptr, 0, 0600},
      {"shared file loses group and other bits", "old content that is longer than the new", 0644, 0600},
      {"other mode asked", "x", 0600, 0640},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("f");
    if (c.before) {
      // The stream is a temporary, so the file is written and closed by the end of this statement,
      // before its mode is changed.
      std::ofstream(path) << c.before;
      ::chmod(path.c_str(), c.before_mode);
    }
    ASSERT_TRUE(WriteFileAtomic(path, "new\n", c.mode)) << c.name;
    EXPECT_EQ(slurp(path), "new\n") << c.name;
    EXPECT_EQ(modeOf(path), c.mode) << c.name;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f"}) << c.name << ": no temporary file left";
  }
}

TEST(WriteFileAtomic, FollowsASymbolicLink) {
  TempDir dir;
  std::ofstream(dir.file("real")) << "old";
  // The link target is relative and resolves from the link's own directory, whatever the working
  // directory is.
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.file("link"), "new"));
  struct stat st{};
  // lstat looks at the link itself, where stat would report on the file behind it.
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(slurp(dir.file("real")), "new");
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndLeavesNothingBehind) {
  TempDir dir;
  // A directory in the way: the rename fails after the temporary file was written.
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
  auto st = WriteFileAtomic(dir.file("d"), "data");
  ASSERT_FALSE(st);
  // rfind with position 0 is a prefix test, which leaves the system's reason text open.
  EXPECT_EQ(st.error().text().rfind("rename " + dir.file("d") + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"d"});

  auto missing = WriteFileAtomic(dir.file("nope/f"), "data");
  ASSERT_FALSE(missing);
  // The temporary file cannot be created in a missing directory, so the operation is "open", and
  // the message names the requested path, not the temporary one.
  EXPECT_EQ(missing.error().text(), "open " + dir.file("nope/f") + ": No such file or directory");
}

TEST(ReadFile, TellsAMissingFileFromOtherFailures) {
  TempDir dir;
  std::string big(200000, 'x');  // more than one read
  // ReadFile reads up to 65536 bytes at a time, so with full reads this marker lands in the second
  // chunk and would show chunks lost or out of order.
  big[123456] = 'y';
  ASSERT_TRUE(WriteFileAtomic(dir.path + "/f", big, 0600));

  // Starts as true to prove that a successful read resets it.
  bool missing = true;
  auto got = ReadFile(dir.path + "/f", &missing);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);
  EXPECT_FALSE(missing);

  auto none = ReadFile(dir.path + "/none", &missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(missing);
  EXPECT_EQ(none.error().text(), "open " + dir.path + "/none: No such file or directory");

  // A directory opens but cannot be read: a failure that is not "missing".
  auto isdir = ReadFile(dir.path, &missing);
  ASSERT_FALSE(isdir);
  // The previous call left missing at true, so this also shows the reset on a failing read.
  EXPECT_FALSE(missing);
  EXPECT_EQ(isdir.error().text().rfind("read " + dir.path + ":", 0), 0u) << isdir.error().text();
}

}  // namespace
}  // namespace kivo::ioext

#include "pkg/ioext/ioext.hpp"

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
    std::string out;
    LimitWriter w(StringWriter(out), c.limit);
    for (size_t i = 0; i < c.writes.size(); i++) {
      auto r = w.Write(c.writes[i]);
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
  EXPECT_EQ(w.Written(), 2);
  EXPECT_EQ(w.TotalSize, 6);
  // The room left counts only what the writer took.
  r = w.Write("0123456789");
  EXPECT_EQ(out, "ab01");
}

}  // namespace
}  // namespace kivo::ioext

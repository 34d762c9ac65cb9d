#include "lib/term/render.hpp"

#include <gtest/gtest.h>

#include <random>

#include "lib/term/style.hpp"
#include "lib/term/vt_screen_test.hpp"

namespace kivo::term {
namespace {

TEST(Renderer, WritesOnlyChangedLines) {
  Renderer r;
  EXPECT_EQ(r.Render("a\nb", 10, 5), "\x1b[H\x1b[2J\x1b[1;1Ha\x1b[K\x1b[2;1Hb\x1b[K");
  EXPECT_EQ(r.Render("a\nc", 10, 5), "\x1b[2;1Hc\x1b[K");
  EXPECT_EQ(r.Render("a\nc", 10, 5), "");
  EXPECT_EQ(r.Render("a", 10, 5), "\x1b[2;1H\x1b[J");  // rows the frame no longer has are erased
  r.Repaint();
  EXPECT_EQ(r.Render("a", 10, 5), "\x1b[H\x1b[2J\x1b[1;1Ha\x1b[K");
}

TEST(Renderer, ClipsAndNeverErasesAFullRow) {
  Renderer r;
  // 3 columns: "abcdef" is cut and, filling the row, gets no erase (that would blank its last cell).
  EXPECT_EQ(r.Render("abcdef\nxy\nhidden", 3, 2), "\x1b[H\x1b[2J\x1b[1;1Habc\x1b[2;1Hxy\x1b[K");
  // a styled line is reset before the erase so no colour bleeds into the rest of the row
  EXPECT_EQ(r.Render("\x1b[31mr\x1b[0m\nxy", 3, 2), "\x1b[1;1H\x1b[31mr\x1b[0m\x1b[0m\x1b[K");
}

// Whatever sequence of frames is drawn, the screen ends up showing exactly the last one.
TEST(Renderer, ScreenMatchesTheLastFrame) {
  constexpr int kRows = 8, kCols = 20;
  testing::VtScreen vt(kRows, kCols);
  vt.Feed("\x1b[?1049h");
  Renderer r;
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"alpha", "β", "日本", "\x1b[1mbold\x1b[0m", "\x1b[32mok\x1b[0m",
                                          "x", "─────", "wide日本語text-that-is-long", ""};
  for (int round = 0; round < 200; ++round) {
    std::string frame;
    int lines = static_cast<int>(rng() % (kRows + 3));
    for (int i = 0; i < lines; ++i) {
      if (i) frame += '\n';
      int n = static_cast<int>(rng() % 4);
      for (int j = 0; j < n; ++j) frame += words[rng() % words.size()] + " ";
    }
    vt.Feed(r.Render(frame, kCols, kRows));
    auto want = SplitLines(frame);
    want.resize(kRows);
    for (int row = 0; row < kRows; ++row) {
      std::string line = Strip(Truncate(want[static_cast<size_t>(row)], kCols));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      ASSERT_EQ(vt.Row(row), line) << "round " << round << " row " << row;
    }
  }
}

TEST(Renderer, InlineFramesRewriteInPlace) {
  testing::VtScreen vt(6, 20);
  vt.Feed("$ prompt\r\n");
  Renderer r(false);
  vt.Feed(r.Render("one\ntwo\nthree", 20, 6));
  vt.Feed(r.Render("1\n2", 20, 6));
  vt.Feed(r.Finish());
  vt.Feed("after");
  EXPECT_EQ(vt.Rows(), (std::vector<std::string>{"$ prompt", "1", "2", "after", "", ""}));
}

}  // namespace
}  // namespace kivo::term

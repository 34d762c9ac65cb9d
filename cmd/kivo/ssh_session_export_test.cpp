/*
 * Checks the GIF export from the delay arithmetic and resize parsing up to whole files. The file
 * tests write a small recording into a temporary directory, export it and decode the result with
 * giflib, so they judge what a reader of the GIF gets and not the exporter's internal state.
 * Expected pixel positions are derived from the renderer's cell size. Failure cases compare the
 * full error text and look for files left behind.
 */
#include "cmd/kivo/ssh_session_export.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pkg/termrender/termrender.hpp"

namespace kivo::cmd {
namespace {

namespace fs = std::filesystem;

// A fresh directory for each instance, removed with its contents at the end of the scope, even
// when an assertion leaves the test early.
struct ExportDir {
  std::string path;
  ExportDir() {
    // Has to be a writable array, because mkdtemp puts the chosen name into it.
    char tmpl[] = "/tmp/kivo-export-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ExportDir() { fs::remove_all(path); }
  std::string cast(const std::string& text) const {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. A second call replaces the first recording.
    std::ofstream(path + "/s.cast", std::ios::trunc) << text;
    return path + "/s.cast";
  }
};

// What giflib's decoder reads back.
struct GIF {
  // Delays are in hundredths of a second. Each frame holds one palette index per pixel, row after
  // row.
  int width = 0, height = 0;
  std::vector<int> delays;
  std::vector<std::vector<std::uint8_t>> frames;
};

// Problems are recorded with ADD_FAILURE because the fatal assertions of GoogleTest need a
// function returning void. The caller then gets whatever was read so far.
GIF readGIF(const std::string& path) {
  GIF out;
  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  if (!g) {
    ADD_FAILURE() << "open " << path << ": " << GifErrorString(err);
    return out;
  }
  if (DGifSlurp(g) != GIF_OK) {
    ADD_FAILURE() << GifErrorString(g->Error);
  } else {
    out.width = g->SWidth;
    out.height = g->SHeight;
    for (int i = 0; i < g->ImageCount; ++i) {
      // Zeroed first, so a frame without a control block reads as delay 0 and fails the comparison
      // with the expected delays.
      GraphicsControlBlock gcb{};
      DGifSavedExtensionToGCB(g, i, &gcb);
      out.delays.push_back(gcb.DelayTime);
      const auto& d = g->SavedImages[i].ImageDesc;
      // Each frame has to cover the whole screen; the pixel lookups in the tests rely on this when
      // they use the screen width as the row length.
      EXPECT_EQ(d.Width, g->SWidth);
      EXPECT_EQ(d.Height, g->SHeight);
      const auto* p = g->SavedImages[i].RasterBits;
      out.frames.emplace_back(p, p + static_cast<size_t>(d.Width) * d.Height);
    }
  }
  DGifCloseFile(g, nullptr);
  return out;
}

// The cell size depends on the font, so tests compute with it instead of fixed pixel counts. A
// renderer that cannot be made gives zeros.
std::pair<int, int> cellSize(double points = 14) {
  auto r = termrender::NewRenderer(points);
  return r ? r->CellSize() : std::pair{0, 0};
}

// Covers the cap, the division by speed and the cut to whole hundredths: 0.035 seconds is 3.5 and
// gives 3, and 0.999 gives 99, not 100. A slower speed lengthens the delay: 0.5 seconds at speed
// 0.5 gives 100.
TEST(ExportFrameDelay, Rule) {
  struct Case { double gap, maxIdle, speed; int want; } cases[] = {
      {1.0, 2, 1, 100}, {0.02, 2, 1, 2}, {10, 2, 1, 200}, {1, 2, 2, 50}, {10, 2, 2, 100},
      {0.5, 2, 0.5, 100}, {1, 0, 1, 2}, {0.0199, 2, 1, 2}, {0.035, 2, 1, 3}, {0.999, 2, 1, 99},
      {-3, 2, 1, 2},       // out of order
      {1e9, 1e9, 1e-6, 65535},  // a GIF delay has 16 bits
  };
  for (auto c : cases) EXPECT_EQ(frameDelay(c.gap, c.maxIdle, c.speed), c.want) << c.gap << " " << c.maxIdle << " " << c.speed;
}

// Negative and zero sizes count as parsed, since the parser checks only syntax and the int range.
// The last row holds both ends of that range.
TEST(ExportResizeData, Parse) {
  struct Case { const char* in; int cols, rows; const char* err; } cases[] = {
      {"120x40", 120, 40, nullptr},
      {"+3x-4", 3, -4, nullptr},
      {"0x5", 0, 5, nullptr},
      {"120", 0, 0, "некорректный формат resize: \"120\""},
      {"", 0, 0, "некорректный формат resize: \"\""},
      {"axb", 0, 0, "некорректная ширина: strconv.Atoi: parsing \"a\": invalid syntax"},
      {" 80x24", 0, 0, "некорректная ширина: strconv.Atoi: parsing \" 80\": invalid syntax"},
      {"120x", 0, 0, "некорректная высота: strconv.Atoi: parsing \"\": invalid syntax"},
      {"1x2x3", 0, 0, "некорректная высота: strconv.Atoi: parsing \"2x3\": invalid syntax"},
      {"99999999999x1", 0, 0, "некорректная ширина: strconv.Atoi: parsing \"99999999999\": value out of range"},
      {"2147483647x-2147483648", 2147483647, -2147483648, nullptr},
  };
  for (auto c : cases) {
    auto r = parseResizeData(c.in);
    // A null err marks a row that must parse; otherwise the whole message has to match.
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.cols) << c.in;
      EXPECT_EQ(r->second, c.rows) << c.in;
    }
  }
}

// An 8 by 3 terminal; the tests append their events to it.
constexpr const char* kHeader = "{\"version\":2,\"width\":8,\"height\":3,\"timestamp\":1}\n";

// In the first row frames are drawn at 0 and 1.0, and the output at 1.02 is merged. The end of the
// file draws it as a third frame, giving 100, then the minimum of 2, then the closing 300. In the
// fifth row the output at 0.01 is shown by the frame at 0.5, so only two delays remain. The last
// row also ends without a line feed.
TEST(ExportGIF, DelaysFromEventTimes) {
  struct Case { const char* name; std::string events; double speed, maxIdle; std::vector<int> want; } cases[] = {
      {"merged event on the last line still shows", "[0,\"o\",\"a\"]\n[1.0,\"o\",\"b\"]\n[1.02,\"o\",\"c\"]\n", 1, 2, {100, 2, 300}},
      {"long gap capped", "[0,\"o\",\"a\"]\n[10,\"o\",\"b\"]\n[11,\"o\",\"c\"]\n", 1, 2, {200, 100, 300}},
      {"speed 2", "[0,\"o\",\"a\"]\n[10,\"o\",\"b\"]\n[11,\"o\",\"c\"]\n", 2, 2, {100, 50, 300}},
      {"max idle 0", "[0,\"o\",\"a\"]\n[10,\"o\",\"b\"]\n[11,\"o\",\"c\"]\n", 1, 0, {2, 2, 300}},
      {"merged before the end gives no frame", "[0,\"o\",\"a\"]\n[0.01,\"o\",\"b\"]\n[0.5,\"o\",\"c\"]\n", 1, 2, {50, 300}},
      // Kept back output shows even when input and resize lines follow it.
      {"merged output before other lines", "[0,\"o\",\"a\"]\n[1,\"o\",\"b\"]\n[1.01,\"o\",\"c\"]\n[1.5,\"i\",\"x\"]\n[2,\"r\",\"8x3\"]\n", 1, 2, {100, 2, 300}},
      {"skipped lines", "\n  [0,\"o\",\"a\"]  \nnot json\n[1,\"i\",\"a\"]\n[1,\"x\",\"a\"]\n[1.5,\"o\",\"b\"]", 1, 2, {150, 300}},
  };
  for (const auto& c : cases) {
    ExportDir d;
    std::string out = d.path + "/out.gif";
    ASSERT_TRUE(exportSessionToGIFFromPath(d.cast(kHeader + c.events), out, c.speed, 14, c.maxIdle)) << c.name;
    EXPECT_EQ(readGIF(out).delays, c.want) << c.name;
  }
}

TEST(ExportGIF, EveryFrameTakesTheLargestSizeOfTheRecording) {
  auto [cw, ch] = cellSize();
  // With a cell width of 0 the pixel positions below would collapse into each other and prove
  // nothing.
  ASSERT_GT(cw, 0);
  ExportDir d;
  std::string out = d.path + "/out.gif";
  // Shrinks before the first frame, then grows past the header's size after it.
  std::string rec = std::string(kHeader) +
                    "[0,\"r\",\"4x2\"]\n[0.1,\"o\",\"\\u001b[41m    \"]\n[1,\"r\",\"12x5\"]\n[1.5,\"r\",\"bad\"]\n"
                    "[1.6,\"r\",\"0x9\"]\n[2,\"o\",\"\\u001b[H\\u001b[41m            \"]\n";
  // The first frame is drawn at 4x2 although the screen is already 12x5, the size found in the
  // first pass. The "bad" and "0x9" resizes change neither the emulator nor the screen.
  ASSERT_TRUE(exportSessionToGIFFromPath(d.cast(rec), out, 1, 14, 2));
  GIF g = readGIF(out);
  ASSERT_EQ(g.frames.size(), 2u);
  EXPECT_EQ(g.width, 12 * cw);
  EXPECT_EQ(g.height, 5 * ch);
  auto at = [&](int f, int x, int y) { return g.frames[f][static_cast<size_t>(y) * g.width + x]; };
  // Frame 1: a red first row four cells wide; everything outside the 4×2 terminal is index 0.
  EXPECT_NE(at(0, cw / 2, ch / 2), 0);
  // One pixel right of the fourth column, then one pixel below the second row, then the far corner
  // of the screen.
  EXPECT_EQ(at(0, 4 * cw + 1, ch / 2), 0);
  EXPECT_EQ(at(0, 2, 2 * ch + 1), 0);
  EXPECT_EQ(at(0, 12 * cw - 1, 5 * ch - 1), 0);
  // Frame 2: the grown terminal's whole first row is red.
  EXPECT_EQ(at(1, 12 * cw - 2, ch / 2), at(0, cw / 2, ch / 2));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.gif", "s.cast"}));  // no temporary file left
}

// The second recording has only an input event, so the export fails before any frame is encoded
// and the old contents must survive.
TEST(ExportGIF, ReplacesAnExistingFileAndLeavesItWhenTheExportFails) {
  ExportDir d;
  std::string out = d.path + "/out.gif";
  std::ofstream(out) << "old";
  ASSERT_TRUE(exportSessionToGIFFromPath(d.cast(std::string(kHeader) + "[0,\"o\",\"a\"]\n"), out, 1, 14, 2));
  EXPECT_EQ(readGIF(out).delays, std::vector<int>{300});
  std::ofstream(out, std::ios::trunc) << "old";
  EXPECT_FALSE(exportSessionToGIFFromPath(d.cast(std::string(kHeader) + "[0,\"i\",\"a\"]\n"), out, 1, 14, 2));
  std::ifstream in(out);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "old");
}

// The output lies in a subdirectory that does not exist yet. Its absence afterwards shows that the
// export failed before it created any directory, not merely that it cleaned up a file.
TEST(ExportGIF, FailuresWriteNothing) {
  struct Case { const char* name; std::string text; const char* err; } cases[] = {
      {"no output", std::string(kHeader) + "[0,\"i\",\"ls\"]\n[1,\"r\",\"9x9\"]\n", "в сессии нет событий вывода"},
      {"empty file", "", "не удалось прочитать заголовок: EOF"},
      {"header without line feed", "{\"version\":2,\"width\":8,\"height\":3}", "не удалось прочитать заголовок: EOF"},
      {"version 1", "{\"version\":1,\"width\":8,\"height\":3}\n[0,\"o\",\"a\"]\n",
       "не удалось распарсить заголовок: asciicast: unsupported version 1, expected 2"},
      {"zero width", "{\"version\":2,\"width\":0,\"height\":3}\n[0,\"o\",\"a\"]\n", "некорректные размеры терминала: 0x3"},
      {"no terminal that large can be drawn", "{\"version\":2,\"width\":100000,\"height\":100000}\n[0,\"o\",\"a\"]\n",
       "некорректные размеры терминала: 100000x100000"},
  };
  for (const auto& c : cases) {
    ExportDir d;
    std::string out = d.path + "/sub/out.gif";
    auto st = exportSessionToGIFFromPath(d.cast(c.text), out, 1, 14, 2);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), c.err) << c.name;
    EXPECT_FALSE(fs::exists(d.path + "/sub")) << c.name;
  }
  ExportDir d;
  auto missing = exportSessionToGIFFromPath(d.path + "/none.cast", d.path + "/o.gif", 1, 14, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "не удалось открыть файл сессии: open " + d.path + "/none.cast: No such file or directory");
  // A font size of 0 passes the header checks and fails when the renderer is made. Only the start
  // of the message is compared, because the rest comes from the renderer.
  auto font = exportSessionToGIFFromPath(d.cast(std::string(kHeader) + "[0,\"o\",\"a\"]\n"), d.path + "/o.gif", 1, 0, 2);
  ASSERT_FALSE(font.has_value());
  EXPECT_TRUE(font.error().text().starts_with("не удалось создать рендерер: ")) << font.error().text();
  EXPECT_FALSE(fs::exists(d.path + "/o.gif"));
}

// The oversized resize is ignored in both passes, so the screen keeps the header's 8 by 3 cells
// and the output after it is still drawn.
TEST(ExportGIF, HugeResizeIsSkippedNotDrawn) {
  auto [cw, ch] = cellSize();
  ExportDir d;
  std::string out = d.path + "/out.gif";
  ASSERT_TRUE(exportSessionToGIFFromPath(d.cast(std::string(kHeader) + "[0,\"r\",\"100000x100000\"]\n[0.5,\"o\",\"a\"]\n"),
                                         out, 1, 14, 2));
  GIF g = readGIF(out);
  EXPECT_EQ(g.width, 8 * cw);
  EXPECT_EQ(g.height, 3 * ch);
  // Each drawable on its own, together too large: the screen keeps the first, the tall frame is cut.
  int wide = 60000 / cw, tall = 60000 / ch;
  std::string rec = std::string(kHeader) + fmt::format("[0,\"r\",\"{}x3\"]\n[0.1,\"r\",\"8x{}\"]\n[0.5,\"o\",\"a\"]\n", wide, tall);
  // The wide resize is taken first. Adding the tall one would make a screen of nearly 60000 by
  // 60000 pixels, about 3.6 billion against a limit of 33554432, so the height stays at 3 rows.
  // The emulator still follows the tall resize, and the export has to succeed with a frame taller
  // than its screen.
  ASSERT_TRUE(exportSessionToGIFFromPath(d.cast(rec), out, 1, 14, 2));
  g = readGIF(out);
  EXPECT_EQ(g.width, wide * cw);
  EXPECT_EQ(g.height, 3 * ch);
}

}  // namespace
}  // namespace kivo::cmd

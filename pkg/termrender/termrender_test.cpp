/*
 * Checks the pipeline stage by stage: theme and colour rules, palette building, quantising, whole
 * rendered frames, and finally the emulator that feeds them. TableScreen supplies hand-written
 * cells, so renderer tests need no escape sequences, while the last tests send real terminal
 * output through VTermEmulator. Expected colours are compared as hex strings, and pixel positions
 * are derived from CellSize, so they do not depend on exact font metrics.
 */
#include "pkg/termrender/termrender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "pkg/termrender/vterm_screen.hpp"

namespace kivo::termrender {
namespace {

// An in-memory grid stored row by row. Tests change cells through at() before rendering, without
// the lock; coordinates are not checked, so a frame must not ask for more columns or rows than the
// grid has.
struct TableScreen : Screen {
  int cols, rows;
  std::vector<Cell> cells;
  std::mutex mu;
  TableScreen(int c, int r) : cols(c), rows(r), cells(static_cast<std::size_t>(c * r)) {}
  Cell& at(int x, int y) { return cells[static_cast<std::size_t>(y * cols + x)]; }
  std::mutex& mutex() override { return mu; }
  Cell cellAt(int x, int y) const override { return cells[static_cast<std::size_t>(y * cols + x)]; }
};

// Includes alpha, so an opaque colour ends in ff. Eight digits and the terminator fit the buffer.
std::string hex(RGBA c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
  return buf;
}

Renderer newRenderer() {
  auto r = NewRenderer(14);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return std::move(*r);
}

TEST(FrameTheme, DefaultColours) {
  const Theme& t = defaultTheme();
  // The samples take in both ends of the colour cube and of the grey ramp. The written-out index
  // is 67, with cube levels 1, 2 and 3, hence 5f, 87 and af.
  struct Case { int idx; std::uint32_t want; } cases[] = {
      {0, 0x2e3436}, {1, 0xcc0000}, {9, 0xef2929}, {15, 0xeeeeec}, {16, 0x000000},
      {16 + 36 * 1 + 6 * 2 + 3, 0x5f87af}, {231, 0xffffff}, {232, 0x080808}, {255, 0xeeeeee},
  };
  for (auto c : cases) EXPECT_EQ(hex(t.Palette[c.idx]), hex(rgb(c.want))) << c.idx;
  EXPECT_EQ(hex(t.Foreground), "abb2bfff");
  EXPECT_EQ(hex(t.Background), "282c34ff");
}

TEST(FrameResolveColor, Rules) {
  const Theme& t = defaultTheme();
  // Palette 7 is the last index that bold moves (to 15) and 9 is already bright, so together they
  // pin the limit at 8. The direct colours are above all three default codes and fall back
  // according to the fg flag.
  struct Case { const char* name; std::uint32_t value; bool fg; std::uint32_t attrs; std::uint32_t want; } cases[] = {
      {"bold palette 1 brightens", 1, true, kAttrBold, 0xef2929},
      {"plain palette 1", 1, true, 0, 0xcc0000},
      {"bold palette 7 brightens", 7, true, kAttrBold | kAttrUnderline, 0xeeeeec},
      {"bold palette 9 unchanged", 9, true, kAttrBold, 0xef2929},
      {"bold 256-colour unchanged", 196, true, kAttrBold, 0xff0000},
      {"bold background not brightened", 1, false, kAttrBold, 0xcc0000},
      {"default fg", kDefaultForeground, true, kAttrBold, 0xabb2bf},
      {"default bg", kDefaultBackground, false, 0, 0x282c34},
      {"cursor as background", kDefaultCursor, false, 0, 0xabb2bf},
      {"direct colour as fg", 0x2123456, true, 0, 0xabb2bf},
      {"direct colour as bg", 0x2123456, false, 0, 0x282c34},
  };
  for (auto c : cases) EXPECT_EQ(hex(resolveColor(t, c.value, c.fg, c.attrs)), hex(rgb(c.want))) << c.name;
}

TEST(FrameGIFPalette, DefaultTheme) {
  auto p = buildGIFPalette(defaultTheme());
  ASSERT_EQ(p.size(), 256u);
  EXPECT_EQ(hex(p[0]), "282c34ff");
  EXPECT_EQ(hex(p[1]), "abb2bfff");
  EXPECT_EQ(hex(p[2]), "2e3436ff");
  // Two theme colours plus palette 0–253 make 256 distinct entries, so the last slot holds 253,
  // and greys 254 and 255 find no room.
  EXPECT_EQ(hex(p[255]), hex(defaultTheme().Palette[253]));
  std::set<std::string> seen;
  for (auto c : p) EXPECT_TRUE(seen.insert(hex(c)).second) << "duplicate " << hex(c);
  EXPECT_FALSE(seen.count("e4e4e4ff"));
  EXPECT_FALSE(seen.count("eeeeeeff"));
}

TEST(FrameQuantize, NearestAndTies) {
  // Entry 3 repeats black, so a black pixel also checks that the lower index 0 wins.
  std::vector<RGBA> pal = {rgb(0x000000), rgb(0xffffff), rgb(0x000080), rgb(0x000000)};
  struct Case { std::uint32_t px; int want; } cases[] = {
      {0xffffff, 1}, {0x000000, 0}, {0x000070, 2}, {0xd0d0d0, 1}, {0x0000ff, 2},
      {0x000040, 0},  // equidistant from black and navy: the lower index
  };
  for (auto c : cases) {
    // A single pixel receives no diffused error, so the result is the plain nearest entry. For
    // 0x000040 the blue distance is 64 to both black and navy, a tie that goes to index 0.
    Image img{1, 1, {rgb(c.px)}};
    EXPECT_EQ(quantize(img, pal).at(0, 0), c.want) << std::hex << c.px;
  }
  // Greys absent from the default GIF palette go to their nearest neighbour.
  auto gif = buildGIFPalette(defaultTheme());
  // The candidates are eeeeec at 100+100+64 = 264 and dadada at 300, so the slightly yellowish
  // palette 15 wins over a true grey.
  Image img{1, 1, {rgb(0xe4e4e4)}};
  EXPECT_EQ(hex(quantize(img, gif).colorAt(0, 0)), "eeeeecff");
}

TEST(FrameQuantize, DitheringKeepsTheMeanTone) {
  // A mid grey on a black/white palette comes out as a mix whose mean is the grey.
  std::vector<RGBA> pal = {rgb(0x000000), rgb(0xffffff)};
  // Grey 64 should come out about a quarter white, since 64/255 is 0.25. The tolerance of 6 levels
  // equals about 24 of the 1024 pixels and leaves room for error lost at the image edges.
  for (std::uint8_t v : {64, 128, 192}) {
    Image img{32, 32, std::vector<RGBA>(32 * 32, RGBA{v, v, v, 255})};
    auto q = quantize(img, pal);
    double white = std::count(q.pix.begin(), q.pix.end(), 1);
    EXPECT_NEAR(white / q.pix.size() * 255, v, 6) << int(v);
    // The error is spread locally: every 4×4 block holds both colours.
    for (int by = 0; by < 32; by += 4)
      for (int bx = 0; bx < 32; bx += 4) {
        // Indices are 0 for black and 1 for white, so adding them counts the white pixels in the
        // block.
        int whites = 0;
        for (int y = by; y < by + 4; ++y)
          for (int x = bx; x < bx + 4; ++x) whites += q.at(x, y);
        EXPECT_GT(whites, 0) << int(v) << " block " << bx << "," << by;
        EXPECT_LT(whites, 16) << int(v) << " block " << bx << "," << by;
      }
  }
}

// Every pixel against a plain exhaustive search over the same diffused value: the memo and the
// bounded search must not change a single index (ties included: the palette has duplicates).
TEST(FrameQuantize, SameAsExhaustiveSearch) {
  std::vector<RGBA> pal = buildGIFPalette(defaultTheme());
  // Entry 3 is among the five run colours below, so the duplicate is really looked up, both
  // through the memo and through the bounded search.
  pal[7] = pal[3];  // a duplicate: the lower index must win
  std::uint32_t seed = 12345;
  // A fixed seed makes the image the same on each run. Braced initialisation evaluates left to
  // right, so the three calls fill r, g and b in a defined order.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<std::uint8_t>(seed >> 16); };
  Image img{61, 23, {}};
  for (int i = 0; i < 61 * 23; ++i) {
    // Runs of theme colours with blended glyph-like pixels in between.
    RGBA c = i % 7 < 4 ? pal[(i / 7) % 5] : RGBA{next(), next(), next(), 255};
    img.pix.push_back(c);
  }
  auto q = quantize(img, pal);
  const int w = img.width;
  // The diffusion is repeated here with the same rounding, clamping and weights as quantize. A
  // change to any of them there has to be made here too, or the indices drift apart.
  std::vector<std::array<int, 4>> cur(w + 2), nxt(w + 2);
  for (int y = 0; y < img.height; ++y) {
    std::fill(nxt.begin(), nxt.end(), std::array<int, 4>{});
    for (int x = 0; x < w; ++x) {
      RGBA s = img.at(x, y);
      const auto& e = cur[x + 1];
      int v[4] = {s.r + (e[0] + 8) / 16, s.g + (e[1] + 8) / 16, s.b + (e[2] + 8) / 16, s.a + (e[3] + 8) / 16};
      for (int& c : v) c = std::clamp(c, 0, 255);
      long best = -1;
      int want = 0;
      for (int i = 0; i < static_cast<int>(pal.size()); ++i) {
        long d = 0;
        const int pc[4] = {pal[i].r, pal[i].g, pal[i].b, pal[i].a};
        for (int k = 0; k < 4; ++k) d += long(v[k] - pc[k]) * (v[k] - pc[k]);
        // A negative best means nothing has been measured yet. The strict comparison keeps the
        // first of equal entries, which is the tie rule quantize must follow.
        if (best < 0 || d < best) best = d, want = i;
      }
      // Stops at the first mismatch: a wrong index leaves a different error behind, so later
      // differences would say little.
      ASSERT_EQ(q.at(x, y), want) << x << "," << y;
      const RGBA& p = pal[want];
      int err[4] = {v[0] - p.r, v[1] - p.g, v[2] - p.b, v[3] - p.a};
      for (int k = 0; k < 4; ++k) {
        cur[x + 2][k] += err[k] * 7;
        nxt[x][k] += err[k] * 3;
        nxt[x + 1][k] += err[k] * 5;
        nxt[x + 2][k] += err[k];
      }
    }
    std::swap(cur, nxt);
  }
}

TEST(FrameRenderer, CellSizeAndFrameSize) {
  auto r = newRenderer();
  auto [w, h] = r.CellSize();
  EXPECT_GT(w, 4);
  EXPECT_GT(h, w);
  // Untouched cells hold character 0 on default colours, so nothing is painted over the
  // background.
  TableScreen s(80, 24);
  auto img = r.RenderFrame(s, 80, 24);
  EXPECT_EQ(img.width, 80 * w);
  EXPECT_EQ(img.height, 24 * h);
  // Blank screen: every pixel index 0.
  EXPECT_TRUE(std::all_of(img.pix.begin(), img.pix.end(), [](auto i) { return i == 0; }));
  // Bigger font, bigger cells.
  auto big = NewRenderer(28);
  ASSERT_TRUE(big);
  EXPECT_GT(big->CellSize().first, w);
  EXPECT_GT(big->CellSize().second, h);
}

TEST(FrameRenderer, RejectsSizesWithoutPixels) {
  // All three fail the size check in NewRenderer: zero and 0.001 both convert to 0 units of 1/64
  // point, and -3 converts to a negative number.
  for (double pts : {0.0, -3.0, 0.001}) EXPECT_FALSE(NewRenderer(pts).has_value()) << pts;
}

TEST(FrameRenderer, CellTable) {
  auto r = newRenderer();
  auto [w, h] = r.CellSize();
  // A full block covers the middle of its cell completely, so the centre pixel shows the text
  // colour without blending.
  constexpr char32_t kBlock = U'\u2588';
  // Block glyphs: the centre pixel has the drawn colour exactly. Spaces: the whole cell is one
  // colour (no glyph, no underline). The neighbouring blank cells stay index 0.
  struct Case {
    const char* name;
    Cell cell;
    std::uint32_t centre;
    bool wholeCell;
  } cases[] = {
      {"bold red block", {kBlock, kAttrBold, 1, kDefaultBackground}, 0xef2929, false},
      {"plain red block", {kBlock, 0, 1, kDefaultBackground}, 0xcc0000, false},
      {"bold bright red", {kBlock, kAttrBold, 9, kDefaultBackground}, 0xef2929, false},
      {"bold 256 colour", {kBlock, kAttrBold, 196, kDefaultBackground}, 0xff0000, false},
      {"bold background", {U' ', kAttrBold, kDefaultForeground, 1}, 0xcc0000, true},
      {"reverse on defaults", {kBlock, kAttrReverse, kDefaultForeground, kDefaultBackground}, 0x282c34, false},
      {"reverse space fills fg", {U' ', kAttrReverse, kDefaultForeground, kDefaultBackground}, 0xabb2bf, true},
      {"underlined space", {U' ', kAttrUnderline, 1, kDefaultBackground}, 0x282c34, true},
      {"underlined nul", {0, kAttrUnderline | kAttrReverse, 1, 1}, 0xcc0000, true},
      {"cursor colour background", {U' ', 0, kDefaultForeground, kDefaultCursor}, 0xabb2bf, true},
      {"direct colours fall back", {kBlock, 0, 0x2ff0000, 0x200ff00}, 0xabb2bf, false},
      {"palette background", {U' ', 0, kDefaultForeground, 21}, 0x0000ff, true},
  };
  for (const auto& c : cases) {
    // The cell under test sits in the middle of a 3×3 grid, leaving blank cells around it to
    // reveal paint that spills out.
    TableScreen s(3, 3);
    s.at(1, 1) = c.cell;
    auto img = r.RenderFrame(s, 3, 3);
    EXPECT_EQ(hex(img.colorAt(w + w / 2, h + h / 2)), hex(rgb(c.centre))) << c.name;
    // These cells are flat fills in colours the palette contains, so quantising leaves no error
    // and each pixel must match. A stray underline would show up here as a different bottom row.
    if (c.wholeCell) {
      for (int y = h; y < 2 * h; ++y)
        for (int x = w; x < 2 * w; ++x) ASSERT_EQ(hex(img.colorAt(x, y)), hex(rgb(c.centre))) << c.name;
    }
    // Samples the centres of the top-left and bottom-right cells, the two diagonal neighbours.
    EXPECT_EQ(img.at(w / 2, h / 2), 0) << c.name;
    EXPECT_EQ(img.at(2 * w + w / 2, 2 * h + h / 2), 0) << c.name;
  }
}

TEST(FrameRenderer, UnderlineTakesTheLastPixelRow) {
  auto r = newRenderer();
  auto [w, h] = r.CellSize();
  // The underline uses the foreground after bold and reverse are applied: bold turns palette 2
  // into 10, and reverse makes palette 4 the drawing colour.
  struct Case { const char* name; Cell cell; std::uint32_t want; } cases[] = {
      {"green", {U'.', kAttrUnderline, 2, kDefaultBackground}, 0x4e9a06},
      {"bold brightens it too", {U'.', kAttrUnderline | kAttrBold, 2, kDefaultBackground}, 0x8ae234},
      {"reverse: in the old background", {U'.', kAttrUnderline | kAttrReverse, 2, 4}, 0x3465a4},
  };
  for (const auto& c : cases) {
    TableScreen s(1, 1);
    s.at(0, 0) = c.cell;
    auto img = r.RenderFrame(s, 1, 1);
    for (int x = 0; x < w; ++x) ASSERT_EQ(hex(img.colorAt(x, h - 1)), hex(rgb(c.want))) << c.name << " x=" << x;
  }
  // Without the bit the last row stays background.
  TableScreen s(1, 1);
  // Shows that the dot itself puts no ink in the bottom row, so the colours seen above come from
  // the underline.
  s.at(0, 0) = {U'.', 0, 2, kDefaultBackground};
  auto img = r.RenderFrame(s, 1, 1);
  for (int x = 0; x < w; ++x) EXPECT_EQ(img.at(x, h - 1), 0);
}

TEST(FrameRenderer, GlyphsDrawOnlyInTheirCell) {
  auto r = newRenderer();
  auto [w, h] = r.CellSize();
  TableScreen s(2, 1);
  s.at(0, 0) = {U'M', 0, 2, kDefaultBackground};
  // Uses the true-colour frame, because dithering could move blended edge shades into neighbouring
  // pixels.
  auto img = r.DrawFrame(s, 2, 1);
  int inked = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) inked += !(img.at(x, y) == defaultTheme().Background);
  EXPECT_GT(inked, w);  // an M covers more than one column's worth of pixels
  // Starts at w + 1, so one column of overhang from the M is tolerated.
  for (int y = 0; y < h; ++y)
    for (int x = w + 1; x < 2 * w; ++x) ASSERT_EQ(hex(img.at(x, y)), "282c34ff") << x << "," << y;
  r.Close();
}

TEST(FrameVTermEmulator, CellsFromOutput) {
  VTermEmulator vt(10, 3);
  // Each styled letter is followed by a reset so attributes do not leak into the next. The three
  // UTF-8 bytes before x encode U+4E16, which takes columns 6 and 7 and pushes x to column 8.
  vt.write("a\x1b[1;31mB\x1b[0m\x1b[7mC\x1b[0m\x1b[4mD\x1b[0m\x1b[38;5;200;48;5;17mE\x1b[0m"
           "\x1b[38;2;1;2;3mF\x1b[0m\xe4\xb8\x96x");
  struct Case { int col; char32_t ch; std::uint32_t attrs, fg, bg; } cases[] = {
      {0, U'a', 0, kDefaultForeground, kDefaultBackground},
      {1, U'B', kAttrBold, 1, kDefaultBackground},
      {2, U'C', kAttrReverse, kDefaultForeground, kDefaultBackground},
      {3, U'D', kAttrUnderline, kDefaultForeground, kDefaultBackground},
      {4, U'E', 0, 200, 17},
      {6, U'\u4e16', 0, kDefaultForeground, kDefaultBackground},
      {7, 0, 0, kDefaultForeground, kDefaultBackground},  // second half of the wide character
      {8, U'x', 0, kDefaultForeground, kDefaultBackground},
      {9, 0, 0, kDefaultForeground, kDefaultBackground},
  };
  for (auto c : cases) {
    Cell got = vt.cellAt(c.col, 0);
    EXPECT_EQ(got.ch, c.ch) << c.col;
    EXPECT_EQ(got.attrs, c.attrs) << c.col;
    EXPECT_EQ(got.fg, c.fg) << c.col;
    EXPECT_EQ(got.bg, c.bg) << c.col;
  }
  // Column 5 holds a direct colour. Its value must be above 255 and differ from the default codes,
  // or resolveColor would take it for one of them.
  Cell rgbCell = vt.cellAt(5, 0);
  EXPECT_EQ(rgbCell.ch, U'F');
  EXPECT_GT(rgbCell.fg, 0xffu);
  EXPECT_NE(rgbCell.fg, kDefaultForeground);
  EXPECT_NE(rgbCell.fg, kDefaultBackground);
  EXPECT_NE(rgbCell.fg, kDefaultCursor);
}

TEST(FrameVTermEmulator, AlternateScreenRestoresTheMainOne) {
  VTermEmulator vt(10, 2);
  vt.write("main");
  // Switches to the alternate screen, clears it and homes the cursor before writing. Column 3 must
  // then be empty; an "n" there would mean the main screen showed through.
  vt.write("\x1b[?1049h\x1b[2J\x1b[Halt");
  EXPECT_EQ(vt.cellAt(0, 0).ch, U'a');
  EXPECT_EQ(vt.cellAt(3, 0).ch, 0);
  vt.write("\x1b[?1049l");
  std::u32string row;
  for (int x = 0; x < 4; ++x) row += vt.cellAt(x, 0).ch;
  EXPECT_EQ(row, U"main");
}

TEST(FrameVTermEmulator, RendersThroughTheRenderer) {
  auto r = newRenderer();
  auto [w, h] = r.CellSize();
  VTermEmulator vt(4, 2);
  // Cursor positions in the sequence count from 1, so this writes a bold red full block at column
  // 0, row 1. Bold lifts palette 1 to 9, hence ef2929.
  vt.write("\x1b[2;1H\x1b[1;31m\xe2\x96\x88");
  auto img = r.RenderFrame(vt, vt.cols(), vt.rows());
  EXPECT_EQ(img.width, 4 * w);
  EXPECT_EQ(hex(img.colorAt(w / 2, h + h / 2)), "ef2929ff");
  EXPECT_EQ(img.at(w / 2, h / 2), 0);
  // The next frame is sized from the emulator's new dimensions, which shows that a resize reaches
  // both the emulator and the renderer.
  vt.resize(6, 3);
  EXPECT_EQ(vt.cols(), 6);
  EXPECT_EQ(r.RenderFrame(vt, vt.cols(), vt.rows()).height, 3 * h);
}

}  // namespace
}  // namespace kivo::termrender

/*
 * Turns a terminal screen into palette indices in two stages. DrawFrame paints each cell's
 * background, glyph and underline into a true-colour image while holding the screen's mutex;
 * quantize then diffuses the colour error onto a palette built from the same theme. NewRenderer
 * has to succeed first, because it loads the font and derives the cell size that all pixel
 * positions are multiplied from. The theme's background is palette index 0, so an untouched screen
 * becomes all zeros.
 */
#include "pkg/termrender/termrender.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstddef>
#include <limits>

namespace kivo::termrender {

namespace detail {
// FreeType reads a memory face in place and does not copy it, so these bytes must outlive each
// Face; static storage ensures that.
extern const unsigned char kFontData[];
extern const std::size_t kFontSize;
}  // namespace detail

namespace {

Theme makeDefaultTheme() {
  Theme t;
  constexpr std::uint32_t base[16] = {0x2e3436, 0xcc0000, 0x4e9a06, 0xc4a000, 0x3465a4, 0x75507b,
                                      0x06989a, 0xd3d7cf, 0x555753, 0xef2929, 0x8ae234, 0xfce94f,
                                      0x729fcf, 0xad7fa8, 0x34e2e2, 0xeeeeec};
  for (int i = 0; i < 16; ++i) t.Palette[i] = rgb(base[i]);
  constexpr std::uint8_t levels[6] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
  // The 6×6×6 colour cube fills 16–231 with blue varying fastest: r=1, g=2, b=3 lands on
  // 16+36+12+3 = 67 and gives 5f87af. The grey ramp after it runs from 8 at index 232 to 8+230 =
  // 238 at index 255.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) t.Palette[16 + 36 * r + 6 * g + b] = RGBA{levels[r], levels[g], levels[b], 255};
  for (int i = 0; i < 24; ++i) {
    auto v = static_cast<std::uint8_t>(8 + 10 * i);
    t.Palette[232 + i] = RGBA{v, v, v, 255};
  }
  t.Foreground = rgb(0xabb2bf);
  t.Background = rgb(0x282c34);
  return t;
}

// Fills the half-open box [x0,x1) × [y0,y1) after clipping it to the image; an inverted span
// paints nothing.
void fillRect(Image& img, int x0, int y0, int x1, int y1, RGBA c) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width), y1 = std::min(y1, img.height);
  for (int y = y0; y < y1; ++y)
    std::fill_n(img.pix.begin() + static_cast<std::ptrdiff_t>(y) * img.width + x0, std::max(0, x1 - x0), c);
}

// Coverage 0 returns dst and 255 returns src exactly; adding 127 rounds the division to nearest.
// With src 200, dst 100 and cov 128 the sum is 38427, giving 150.
std::uint8_t blend(std::uint8_t src, std::uint8_t dst, unsigned cov) {
  return static_cast<std::uint8_t>((src * cov + dst * (255 - cov) + 127) / 255);
}

}  // namespace

const Theme& defaultTheme() {
  static const Theme theme = makeDefaultTheme();
  return theme;
}

RGBA resolveColor(const Theme& theme, std::uint32_t value, bool foreground, std::uint32_t attrs) {
  // The default codes lie far above 255, so they must be caught before the final fallback. The
  // cursor code gives the foreground colour even when a background is asked for.
  if (value == kDefaultForeground || value == kDefaultCursor) return theme.Foreground;
  if (value == kDefaultBackground) return theme.Background;
  if (value < 16) {
    if (foreground && (attrs & kAttrBold) && value < 8) value += 8;
    return theme.Palette[value];
  }
  if (value < 256) return theme.Palette[value];
  return foreground ? theme.Foreground : theme.Background;
}

std::vector<RGBA> buildGIFPalette(const Theme& theme) {
  std::vector<RGBA> out;
  out.reserve(256);
  auto add = [&](RGBA c) {
    if (out.size() < 256 && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  // Background goes first so that it gets index 0.
  add(theme.Background);
  add(theme.Foreground);
  for (int i = 0; i < 16; ++i) add(theme.Palette[i]);
  for (int i = 16; i < 256 && out.size() < 256; ++i) add(theme.Palette[i]);
  return out;
}

PalettedImage quantize(const Image& img, std::vector<RGBA> palette) {
  PalettedImage out;
  out.width = img.width;
  out.height = img.height;
  out.palette = std::move(palette);
  out.pix.assign(img.pix.size(), 0);
  if (out.palette.empty() || img.width <= 0 || img.height <= 0) return out;

  // Most pixels are exact theme colours, so nearest lookups repeat: a direct-mapped memo (a miss only
  // costs the search again), and the last answer for runs of one colour.
  constexpr int kMemoBits = 14;
  // A slot packs the index in bits 0–7, the RGBA key in bits 8–39 and this flag in bit 40. Without
  // the flag, an empty slot would look like a hit for key 0 with index 0.
  constexpr std::uint64_t kValid = std::uint64_t{1} << 40;
  std::vector<std::uint64_t> memo(std::size_t{1} << kMemoBits, 0);  // valid | key << 8 | index
  std::uint32_t lastKey = 0;
  std::uint8_t lastIdx = 0;
  bool haveLast = false;
  auto nearest = [&](int r, int g, int b, int a) -> std::uint8_t {
    std::uint32_t key = static_cast<std::uint32_t>(r) << 24 | static_cast<std::uint32_t>(g) << 16 |
                        static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(a);
    if (haveLast && key == lastKey) return lastIdx;
    // The 32-bit product wraps and its top 14 bits choose one of 16384 slots. Different keys can
    // share a slot, so the full key is compared before the index is used.
    std::uint64_t& slot = memo[(key * 2654435761u) >> (32 - kMemoBits)];
    std::uint8_t idx;
    if ((slot & kValid) && static_cast<std::uint32_t>(slot >> 8) == key) {
      idx = static_cast<std::uint8_t>(slot);
    } else {
      // The previous answer (usually a neighbour's colour) bounds the search, so most entries are
      // dropped after one or two channels.
      const std::size_t n = std::min<std::size_t>(out.palette.size(), 256);
      auto dist = [&](const RGBA& p) {
        long dr = r - p.r, dg = g - p.g, db = b - p.b, da = a - p.a;
        return dr * dr + dg * dg + db * db + da * da;
      };
      // The starting guess may be a higher duplicate or a tied entry, which is why the scan still
      // begins at 0 and lets a lower index replace it on equal distance.
      std::size_t bestIdx = haveLast && lastIdx < n ? lastIdx : 0;
      long best = dist(out.palette[bestIdx]);
      for (std::size_t i = 0; i < n; ++i) {
        const RGBA& p = out.palette[i];
        long dr = r - p.r;
        long d = dr * dr;
        // Stops only when strictly greater: a partial sum equal to best can still end as a tie
        // that a lower index must win.
        if (d > best) continue;
        long dg = g - p.g;
        d += dg * dg;
        if (d > best) continue;
        long db = b - p.b, da = a - p.a;
        d += db * db + da * da;
        if (d < best || (d == best && i < bestIdx)) best = d, bestIdx = i;  // the lowest index wins ties
      }
      idx = static_cast<std::uint8_t>(bestIdx);
      slot = kValid | static_cast<std::uint64_t>(key) << 8 | idx;
    }
    lastKey = key, lastIdx = idx, haveLast = true;
    return idx;
  };

  // Error rows in sixteenths, with one pixel of padding on each side.
  const std::size_t w = static_cast<std::size_t>(img.width);
  std::vector<std::array<int, 4>> cur(w + 2), next(w + 2);
  for (int y = 0; y < img.height; ++y) {
    std::fill(next.begin(), next.end(), std::array<int, 4>{});
    for (int x = 0; x < img.width; ++x) {
      RGBA s = img.at(x, y);
      // Pixel x keeps its error at x + 1, so the writes to i - 1 and i + 1 stay in bounds at both
      // edges of the row.
      const auto& e = cur[static_cast<std::size_t>(x) + 1];
      int v[4] = {s.r + (e[0] + 8) / 16, s.g + (e[1] + 8) / 16, s.b + (e[2] + 8) / 16, s.a + (e[3] + 8) / 16};
      for (int& c : v) c = std::clamp(c, 0, 255);
      std::uint8_t idx = nearest(v[0], v[1], v[2], v[3]);
      out.pix[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = idx;
      const RGBA& p = out.palette[idx];
      int err[4] = {v[0] - p.r, v[1] - p.g, v[2] - p.b, v[3] - p.a};
      std::size_t i = static_cast<std::size_t>(x) + 1;
      // The weights 7, 3, 5 and 1 add up to 16, matching the division by 16 on reading. Grey 100
      // mapped to black leaves an error of 100; the right neighbour receives 700, read back as
      // (700+8)/16 = 44.
      for (int c = 0; c < 4; ++c) {
        cur[i + 1][c] += err[c] * 7;
        next[i - 1][c] += err[c] * 3;
        next[i][c] += err[c] * 5;
        next[i + 1][c] += err[c] * 1;
      }
    }
    // The row below becomes current; the old row is cleared at the top of the next pass.
    std::swap(cur, next);
  }
  return out;
}

struct Renderer::Face {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // The face goes before its library, since FT_Done_FreeType also destroys the faces the library
  // still owns.
  ~Face() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

Renderer::Renderer() = default;
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

// The cell size and theme survive, so DrawFrame still paints backgrounds and underlines
// afterwards, but no glyphs.
void Renderer::Close() { face_.reset(); }

Result<Renderer> NewRenderer(double points) {
  Renderer r;
  r.face_ = std::make_unique<Renderer::Face>();
  if (FT_Init_FreeType(&r.face_->lib) != 0) return Fail("failed to initialise the font rasteriser");
  if (FT_New_Memory_Face(r.face_->lib, detail::kFontData, static_cast<FT_Long>(detail::kFontSize), 0,
                         &r.face_->face) != 0)
    return Fail("failed to parse the built-in font");
  // FreeType takes sizes in 1/64 point: 14 becomes 896, while 0.001 becomes 0 and is rejected.
  auto size26 = static_cast<FT_F26Dot6>(points * 72 * 64 / 72 + 0.5);
  if (size26 <= 0 || FT_Set_Char_Size(r.face_->face, 0, size26, 72, 72) != 0)
    return Fail(fmt::format("invalid font size {}", points));
  FT_Face f = r.face_->face;
  // The advance of M sets the width of all cells. Both dimensions round up from 1/64 pixel, so an
  // advance of 538 gives 9 pixels.
  if (FT_Load_Char(f, 'M', FT_LOAD_DEFAULT) != 0) return Fail("failed to load the glyph M");
  r.cellW_ = static_cast<int>((f->glyph->advance.x + 63) / 64);
  long height = f->size->metrics.ascender - f->size->metrics.descender;  // descender is negative
  r.cellH_ = static_cast<int>((height + 63) / 64);
  if (r.cellW_ <= 0 || r.cellH_ <= 0) return Fail(fmt::format("invalid font size {}", points));
  r.theme_ = defaultTheme();
  return r;
}

Image Renderer::DrawFrame(Screen& screen, int cols, int rows) {
  Image img;
  cols = std::max(cols, 0), rows = std::max(rows, 0);
  img.width = cols * cellW_;
  img.height = rows * cellH_;
  img.pix.assign(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height), theme_.Background);
  FT_Face f = face_ ? face_->face : nullptr;
  const long ascent26 = f ? f->size->metrics.ascender : 0;

  std::lock_guard lock(screen.mutex());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      Cell c = screen.cellAt(x, y);
      RGBA fg = resolveColor(theme_, c.fg, true, c.attrs);
      RGBA bg = resolveColor(theme_, c.bg, false, c.attrs);
      if (c.attrs & kAttrReverse) std::swap(fg, bg);
      const int x0 = x * cellW_, y0 = y * cellH_;
      // Runs after the reverse swap, so a reversed blank cell is filled with its old foreground.
      // Default backgrounds are skipped because the image already starts in that colour.
      if (!(bg == theme_.Background)) fillRect(img, x0, y0, x0 + cellW_, y0 + cellH_, bg);
      if (c.ch == 0 || c.ch == U' ') continue;
      if (f && FT_Load_Char(f, c.ch, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
        const FT_Bitmap& bm = f->glyph->bitmap;
        // Pen at the cell's left edge, baseline at the top plus the ascent, rounded from 26.6.
        const int baseline = static_cast<int>((static_cast<long>(y0) * 64 + ascent26 + 32) >> 6);
        const int gx = x0 + f->glyph->bitmap_left, gy = baseline - f->glyph->bitmap_top;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          for (unsigned r = 0; r < bm.rows; ++r) {
            int py = gy + static_cast<int>(r);
            if (py < 0 || py >= img.height) continue;
            const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
            for (unsigned col = 0; col < bm.width; ++col) {
              int px = gx + static_cast<int>(col);
              if (px < 0 || px >= img.width) continue;
              unsigned cov = src[col];
              if (cov == 0) continue;
              RGBA& d = img.pix[static_cast<std::size_t>(py) * img.width + px];
              d = RGBA{blend(fg.r, d.r, cov), blend(fg.g, d.g, cov), blend(fg.b, d.b, cov), blend(fg.a, d.a, cov)};
            }
          }
        }
      }
      // Drawn after the glyph so that it covers any ink in the bottom row. Blank cells have left
      // the loop body by now and get no underline.
      if (c.attrs & kAttrUnderline) fillRect(img, x0, y0 + cellH_ - 1, x0 + cellW_, y0 + cellH_, fg);
    }
  }
  return img;
}

// DrawFrame releases the screen's mutex on return, so the slower quantising does not block the
// emulator.
PalettedImage Renderer::RenderFrame(Screen& screen, int cols, int rows) {
  return quantize(DrawFrame(screen, cols, rows), buildGIFPalette(theme_));
}

}  // namespace kivo::termrender

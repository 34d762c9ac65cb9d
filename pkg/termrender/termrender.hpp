// Draws a terminal emulator's screen as an 8-bit paletted image for GIF frames: a colour theme, the
// built-in monospace font, cells to pixels, and Floyd–Steinberg reduction to a fixed palette.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::termrender {

struct RGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// 0xRRGGBB, opaque.
constexpr RGBA rgb(std::uint32_t hex) {
  return RGBA{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
              static_cast<std::uint8_t>(hex), 255};
}

struct Theme {
  std::array<RGBA, 256> Palette{};
  RGBA Foreground;
  RGBA Background;
};

// Built once; every renderer starts from a copy.
const Theme& defaultTheme();

// Colour values of a cell: a palette index 0–255, one of the emulator's default codes, or any
// other value (a direct colour), which falls back to the theme's default.
inline constexpr std::uint32_t kDefaultForeground = 0x1000000;
inline constexpr std::uint32_t kDefaultBackground = 0x1000001;
inline constexpr std::uint32_t kDefaultCursor = 0x1000002;

// Attribute bits; other bits are ignored.
inline constexpr std::uint32_t kAttrReverse = 1;
inline constexpr std::uint32_t kAttrUnderline = 2;
inline constexpr std::uint32_t kAttrBold = 4;

struct Cell {
  char32_t ch = 0;  // 0 or a space: nothing drawn
  std::uint32_t attrs = 0;
  std::uint32_t fg = kDefaultForeground;
  std::uint32_t bg = kDefaultBackground;
};

// What the renderer reads from a terminal emulator. The lock is held for the whole walk over the
// cells, so the emulator is not fed while a frame is drawn.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::mutex& mutex() = 0;
  virtual Cell cellAt(int col, int row) const = 0;
};

struct Image {  // true colour, row-major
  int width = 0, height = 0;
  std::vector<RGBA> pix;
  RGBA at(int x, int y) const { return pix[static_cast<std::size_t>(y) * width + x]; }
};

struct PalettedImage {
  int width = 0, height = 0;
  std::vector<RGBA> palette;
  std::vector<std::uint8_t> pix;  // row-major palette indices
  std::uint8_t at(int x, int y) const { return pix[static_cast<std::size_t>(y) * width + x]; }
  RGBA colorAt(int x, int y) const { return palette[at(x, y)]; }
};

// The colour of a cell value; the bold bit brightens palette 0–7 of a foreground only.
RGBA resolveColor(const Theme& theme, std::uint32_t value, bool foreground, std::uint32_t attrs);

// Background, Foreground, palette 0–15, then 16–255 while fewer than 256; duplicates skipped.
std::vector<RGBA> buildGIFPalette(const Theme& theme);

// Floyd–Steinberg onto `palette` (at most 256 entries); nearest by squared RGBA distance, lowest
// index on ties.
PalettedImage quantize(const Image& img, std::vector<RGBA> palette);

class Renderer {
 public:
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  std::pair<int, int> CellSize() const { return {cellW_, cellH_}; }
  PalettedImage RenderFrame(Screen& screen, int cols, int rows);
  // The true-colour frame before quantisation.
  Image DrawFrame(Screen& screen, int cols, int rows);
  void Close();

 private:
  struct Face;
  Renderer();
  friend Result<Renderer> NewRenderer(double points);

  Theme theme_;
  std::unique_ptr<Face> face_;
  int cellW_ = 0, cellH_ = 0;
};

// Font size in points, at 72 dots per inch.
Result<Renderer> NewRenderer(double points);

}  // namespace kivo::termrender

/*
 * Feeds terminal output to libvterm and translates the resulting cells into the renderer's Cell
 * form. write and resize take the mutex themselves, while cellAt does not: DrawFrame calls it with
 * the screen's mutex already held.
 */
#include "pkg/termrender/vterm_screen.hpp"

#include <vterm.h>

#include <algorithm>

namespace kivo::termrender {

namespace {

// Defaults are tested first because libvterm stores a concrete colour with them too. The 0x2000000
// bit keeps direct colours clear of palette indices and default codes: 1;2;3 becomes 0x2010203.
std::uint32_t colorValue(const VTermColor& c, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) return kDefaultForeground;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) return kDefaultBackground;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return 0x2000000u | static_cast<std::uint32_t>(c.rgb.red) << 16 | static_cast<std::uint32_t>(c.rgb.green) << 8 |
         c.rgb.blue;
}

}  // namespace

VTermEmulator::VTermEmulator(int cols, int rows) : cols_(std::max(cols, 1)), rows_(std::max(rows, 1)) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  // Replies to the program's queries go nowhere: a replay has no one to answer.
  vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
  ::VTermScreen* s = vterm_obtain_screen(vt_);
  // Without this, libvterm keeps no separate alternate buffer and full-screen programs would
  // overwrite the main one.
  vterm_screen_enable_altscreen(s, 1);
  vterm_screen_reset(s, 1);
}

VTermEmulator::~VTermEmulator() { vterm_free(vt_); }

void VTermEmulator::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

void VTermEmulator::resize(int cols, int rows) {
  std::lock_guard lock(mu_);
  cols_ = std::max(cols, 1);
  rows_ = std::max(rows, 1);
  vterm_set_size(vt_, rows_, cols_);
}

Cell VTermEmulator::cellAt(int col, int row) const {
  Cell out;
  // Outside the grid the answer is a blank cell in default colours.
  if (col < 0 || row < 0 || col >= cols_ || row >= rows_) return out;
  VTermScreenCell c{};
  if (!vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row, col}, &c)) return out;
  // A wide character's second column carries (uint32_t)-1: nothing of its own to draw.
  out.ch = c.chars[0] == static_cast<std::uint32_t>(-1) ? 0 : static_cast<char32_t>(c.chars[0]);
  // libvterm's underline field holds a style number, so any nonzero style counts as underlined.
  out.attrs = (c.attrs.reverse ? kAttrReverse : 0) | (c.attrs.underline ? kAttrUnderline : 0) |
              (c.attrs.bold ? kAttrBold : 0);
  out.fg = colorValue(c.fg, true);
  out.bg = colorValue(c.bg, false);
  return out;
}

}  // namespace kivo::termrender

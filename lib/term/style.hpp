// Styled text for the terminal: 16-colour foregrounds and bold, and the width-aware text
// operations the screen layout needs. Every function here treats escape sequences as zero-width
// and keeps them intact, and counts wide (East Asian, emoji) characters as two columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::term {

// A text style: bold and/or a foreground colour from the terminal's 16-colour palette
// (0-7 normal, 8-15 bright; -1 = the terminal's default).
struct Style {
  bool bold = false;
  int fg = -1;

  bool Plain() const { return !bold && fg < 0; }
  // The text wrapped in SGR sequences, each line on its own so a style never leaks across a line
  // break. A plain style returns the text unchanged.
  std::string Render(std::string_view text) const;
};

// Columns the text takes on a terminal. Escape sequences count 0, wide characters 2, combining
// marks and control characters 0, bytes that are not valid UTF-8 1 each.
int DisplayWidth(std::string_view text);

// The text with every escape sequence (CSI, OSC, DCS/APC/PM/SOS strings, two-byte ESC forms)
// removed.
std::string Strip(std::string_view text);

// Cuts the text to at most `width` columns; when anything was cut the result ends with `tail`
// (which counts towards the width). Escape sequences are never split and those after the cut are
// kept, so a style's reset still arrives.
std::string Truncate(std::string_view text, int width, std::string_view tail = "");

// Word wrap to lines of at most `width` columns: breaks at blanks and after hyphens, drops the
// blanks at a break, breaks words longer than a line inside. Existing line breaks are kept. A
// style that is open at a break is closed at the line end and opened again on the next line.
std::string WordWrap(std::string_view text, int width);

// Hard wrap: breaks every line after exactly `width` columns wherever that falls; blanks are kept
// (also at the start of a line). Styles are carried across breaks as with WordWrap.
std::string HardWrap(std::string_view text, int width);

// Splits at '\n'.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace kivo::term

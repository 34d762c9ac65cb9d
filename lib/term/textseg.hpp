// Internal: splits text into escape sequences and characters with their display widths.
#pragma once

#include <string_view>

#include <utf8proc.h>

namespace kivo::term {

struct Segment {
  bool escape = false;
  std::string_view bytes;
  int width = 0;
};

// Length of the escape sequence that starts at text[i] (text[i] == ESC). An unterminated sequence
// runs to the end of the text.
inline size_t EscapeLength(std::string_view text, size_t i) {
  const size_t n = text.size();
  size_t j = i + 1;
  if (j >= n) return 1;
  const unsigned char c = static_cast<unsigned char>(text[j]);
  if (c == '[') {  // CSI: parameters and intermediates, then one final byte
    for (++j; j < n; ++j) {
      const unsigned char b = static_cast<unsigned char>(text[j]);
      if (b >= 0x40 && b <= 0x7e) return j + 1 - i;
      if (b < 0x20 || b > 0x3f) return j - i;  // malformed: stop before the stray byte
    }
    return n - i;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {  // strings ended by BEL or ST
    for (++j; j < n; ++j) {
      if (text[j] == '\a' && c == ']') return j + 1 - i;
      if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x2f) ++j;
  return (j < n ? j + 1 : n) - i;
}

template <class F>
void ForEachSegment(std::string_view text, F&& f) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] == '\x1b') {
      size_t len = EscapeLength(text, i);
      f(Segment{true, text.substr(i, len), 0});
      i += len;
      continue;
    }
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {  // ASCII: no table look-up
      f(Segment{false, text.substr(i, 1), b < 0x20 || b == 0x7f ? 0 : 1});
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {  // not valid UTF-8: one byte, drawn by terminals as one replacement glyph
      f(Segment{false, text.substr(i, 1), 1});
      ++i;
      continue;
    }
    int w = cp < 0x20 || cp == 0x7f ? 0 : utf8proc_charwidth(cp);
    if (w < 0) w = 0;
    f(Segment{false, text.substr(i, static_cast<size_t>(len)), w});
    i += static_cast<size_t>(len);
  }
}

}  // namespace kivo::term

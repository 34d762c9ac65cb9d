/*
 * Escapes UTF-8 text into quoted form and supplies the UTF-8 decoding and encoding this needs.
 * QuoteWith walks the bytes with DecodeRune and hands each code point, its length and its first
 * byte to AppendEscaped, which picks the escape. The length is what separates an invalid byte from
 * a genuine U+FFFD, since both decode to the same code point. No state is kept between calls.
 */
#include "lib/text/quote.hpp"

#include <utf8proc.h>

namespace kivo::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  // Starts at the highest digit and keeps leading zeros: 0xE9 with 4 digits gives "00e9".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t r, size_t width, unsigned char first_byte, char quote,
                   bool ascii_only) {
  // A genuine U+FFFD decodes with width 3 and QuoteRune passes width 0, so neither is taken for a
  // broken byte here.
  if (width == 1 && r == 0xFFFD) {  // a byte of invalid UTF-8
    out += "\\x";
    AppendHex(out, first_byte, 2);
    return;
  }
  // Must come before the IsPrint test, because the quote and the backslash are printable and would
  // otherwise go out bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    AppendEscaped(out, r, n, static_cast<unsigned char>(s[i]), '"', ascii_only);
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. Each failure returns 1, so a caller
// that adds the result moves on and tries the next byte afresh.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the invalid case.
  // Example: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 1;
    cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 1;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 1;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 1;  // surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    // F0 followed by less than 0x90 would encode a value below U+10000, and F4 followed by 0x90 or
    // more a value above U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 1;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 1;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
    return 4;
  }
  return 1;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsPrint(char32_t cp) {
  // Settles ASCII without a table lookup; the space counts as printable, DEL does not.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, surrogates, private use, unassigned code points and every
    // separator outside ASCII land here, which is why a no-break space is escaped.
    default:
      return false;
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  // Width 0 keeps the replaced U+FFFD out of the invalid-byte branch, so the first byte passed as
  // 0 is never used.
  AppendEscaped(out, r, 0, 0, '\'', false);
  out += '\'';
  return out;
}

}  // namespace kivo::text

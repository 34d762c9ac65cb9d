/*
 * Converts between nanosecond counts and text such as "1h2m3.5s". FormatDuration fills a buffer
 * from its end towards its start, so the smallest unit is written first and FmtFrac and FmtInt
 * pass the start position along. ParseDuration reads number and unit pairs from the left and adds
 * them up. Both work on an unsigned magnitude and apply the sign last, because the most negative
 * value has no positive counterpart in int64_t.
 */
#include "lib/text/duration.hpp"

#include <cstdint>

#include "lib/text/quote.hpp"

namespace kivo::text {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
// 2^63, the magnitude of the most negative int64_t and one more than the largest positive one.
constexpr uint64_t kMax = uint64_t{1} << 63;

// Writes v / 10^prec with trailing zeros of the fraction (and a bare '.') dropped, backwards into buf.
// Returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  // Stays false through the trailing zeros. For 1.5ms, v is 1500000 and prec 6: five zeros are
  // skipped, '5' and '.' are written, and rest becomes 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // U+00B5 and U+03BC
  if (u == "ms") return 1'000'000;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  // No unit has length 0, so 0 can stand for an unknown one.
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast to unsigned is defined for the smallest int64_t too, where -n would
  // overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes off the nine nanosecond digits and leaves whole seconds in u. From 3723 the steps
    // below write 3 seconds, then 2 minutes, then 1 hour.
    w = FmtFrac(buf, w, u, 9, u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes as
  // well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return Fail(Invalid(orig));
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kMax / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return Fail(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); j++) {
        // Keeps consuming digits that no longer fit, so that they are not taken for the start of
        // the next number.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // The unit runs up to the next digit or dot, so "5 s" yields the unit " s" with its space.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || is_digit(s[k]))) k++;
    if (k == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));
    }
    if (v > kMax / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. The cast
      // drops what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMax) return Fail(Invalid(orig));
  }
  // A total of 2^63 is valid here and becomes the smallest int64_t; the check below refuses it for
  // positive values.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t(0) - total));
  if (total > kMax - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kivo::text

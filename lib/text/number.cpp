/*
 * Writes a double as the shortest decimal text that reads back as the same value. Shortest reduces
 * fmt's output to bare digits and a decimal point position, and FormE or FormF lays these out in
 * exponent or fixed form. FormatFloat picks the layout from its format letter, and FormatFloatJSON
 * picks it by magnitude.
 */
#include "lib/text/number.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kivo::text {
namespace {

// Shortest decimal digits of |v| and the position of the decimal point: v = 0.d1d2... × 10^dp.
struct Digits {
  std::string d;  // no leading or trailing zeros; empty for zero
  int dp = 0;
};

// For 1.5e-07 the digits are "15" and dp is 1 - 7 = -6, since 0.15 × 10^-6 is the same value.
Digits Shortest(double v) {
  Digits out;
  // fmt's default form is the shortest round-trip text, in fixed or exponent notation.
  std::string s = fmt::format("{}", std::fabs(v));
  int exp = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    exp = std::stoi(s.substr(e + 1));
    s.resize(e);
  }
  auto dot = s.find('.');
  int int_len = static_cast<int>(dot == std::string::npos ? s.size() : dot);
  if (dot != std::string::npos) s.erase(dot, 1);
  out.dp = int_len + exp;
  size_t lead = 0;
  while (lead < s.size() && s[lead] == '0') lead++;
  s.erase(0, lead);
  // Each leading zero dropped moves the point: "0.05" starts with dp 1, loses two zeros and ends
  // with dp -1.
  out.dp -= static_cast<int>(lead);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (s.empty()) out.dp = 0;
  out.d = std::move(s);
  return out;
}

std::string FormE(bool neg, const Digits& g) {
  std::string out = neg ? "-" : "";
  out += g.d.empty() ? '0' : g.d[0];
  if (g.d.size() > 1) {
    out += '.';
    out += g.d.substr(1);
  }
  // dp counts from in front of the first digit, while this form puts the point after it.
  int exp = g.d.empty() ? 0 : g.dp - 1;
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FormF(bool neg, const Digits& g) {
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    // Places beyond the stored digits are filled with zeros, so "1" with dp 3 gives "100".
    for (int i = 0; i < g.dp; i++) out += i < nd ? g.d[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  int frac = nd - g.dp;
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; i++) {
      // A negative k is a zero between the point and the first digit: "5" with dp -1 gives "0.05".
      int k = g.dp + i;
      out += k >= 0 && k < nd ? g.d[static_cast<size_t>(k)] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Read from the sign bit, so negative zero keeps its minus.
  bool neg = std::signbit(v);
  Digits g = Shortest(v);
  switch (fmt) {
    case 'e': return FormE(neg, g);
    case 'f': return FormF(neg, g);
    default: {
      int exp = g.dp - 1;
      // 123456 stays in fixed form, while 1000000 has exponent 6 and becomes "1e+06".
      if (!g.d.empty() && (exp < -4 || exp >= 6)) return FormE(neg, g);
      return FormF(neg, g);
    }
  }
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Zero is below 1e-6 too, but must stay in fixed form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e');
    size_t n = s.size();
    // e-07 -> e-7
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return FormatFloat(v, 'f');
}

}  // namespace kivo::text

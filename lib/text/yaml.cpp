#include "lib/text/yaml.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <utf8proc.h>

#include <fmt/format.h>

#include "lib/text/number.hpp"
#include "lib/text/quote.hpp"

namespace kivo::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  bool any_digit = false;
  for (char c : s) {
    if (!pred(c)) return false;
    if (c != '_') any_digit = true;
  }
  return any_digit;
}

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// YAML 1.1 and 1.2 booleans together, so any reader takes the string back as a string.
bool IsBoolWord(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE",
                             "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  return false;
}

// Integers and floats of YAML 1.1 and 1.2 (decimal, 0x, 0o, 0b, leading-zero octal, base 60,
// underscores, exponents, .inf/.nan), a little looser than either so nothing numeric slips through.
bool IsNumberLike(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.size() > 2 && s[0] == '0') {
    std::string_view rest = s.substr(2);
    if (s[1] == 'x' || s[1] == 'X') return AllOf(rest, [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; });
    if (s[1] == 'o' || s[1] == 'O') return AllOf(rest, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (s[1] == 'b' || s[1] == 'B') return AllOf(rest, [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  // Mantissa: digits, '_', ':' (base 60) and at most one '.'; then an optional exponent.
  size_t i = 0;
  int dots = 0;
  bool digit = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (IsDigit(c)) {
      digit = true;
    } else if (c == '.') {
      if (++dots > 1) return false;
    } else if (c != '_' && c != ':') {
      break;
    }
  }
  if (!digit) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  i++;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i == s.size()) return false;
  for (; i < s.size(); i++) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// YAML 1.1 time stamps begin with yyyy-m(m)-d(d).
bool IsTimestampLike(std::string_view s) {
  if (s.size() < 8) return false;
  for (int i = 0; i < 4; i++) {
    if (!IsDigit(s[i])) return false;
  }
  return s[4] == '-' && IsDigit(s[5]);
}

bool Printable(char32_t cp) { return text::IsPrint(cp); }

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [&](char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = text::DecodeRune(s, i, cp);
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0xA0: out += "\\_"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (cp == ' ' || (Printable(cp) && cp != 0xFEFF)) {
      text::AppendRune(out, cp);  // invalid bytes arrive here as U+FFFD
    } else if (cp <= 0xFF) {
      out += "\\x";
      hex(cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out += "\\U";
      hex(cp, 8);
    }
  }
  out += '"';
}

// A multi-line string that a literal block carries exactly: printable text, tabs and line feeds,
// with something other than line breaks and blanks in it.
bool LiteralFits(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  bool content = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = text::DecodeRune(s, i, cp);
    if (n == 1 && cp == 0xFFFD) return false;
    if (cp != '\n' && cp != '\t' && cp != ' ' && (!Printable(cp) || cp == 0xFEFF)) return false;
    if (cp != '\n' && cp != ' ' && cp != '\t') content = true;
    i += n;
  }
  return content;
}

class Writer {
 public:
  explicit Writer(int indent) : indent_(indent < 2 ? 2 : (indent > 9 ? 9 : indent)) {}

  std::string Document(const json::Json& v) {
    if (v.is_object() && !v.empty()) {
      Mapping(v, 0, false);
    } else if (v.is_array() && !v.empty()) {
      Sequence(v, 0, false);
    } else if (v.is_string()) {
      // A top-level scalar has no parent column for a literal block; quote it instead.
      out_ += Scalar(v.get_ref<const std::string&>());
      out_ += '\n';
    } else {
      InlineScalar(v, 0);
      out_ += '\n';
    }
    return std::move(out_);
  }

 private:
  void Pad(int col) { out_.append(static_cast<size_t>(col), ' '); }

  // Mapping whose keys sit at column `col`; `inline_first` when the first key follows "- ".
  void Mapping(const json::Json& m, int col, bool inline_first) {
    bool first = true;
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!(first && inline_first)) Pad(col);
      first = false;
      out_ += Scalar(it.key());
      out_ += ':';
      Value(it.value(), col);
    }
  }

  // Sequence whose dashes sit at column `col`.
  void Sequence(const json::Json& a, int col, bool inline_first) {
    bool first = true;
    for (const auto& e : a) {
      if (!(first && inline_first)) Pad(col);
      first = false;
      out_ += '-';
      if (e.is_object() && !e.empty()) {
        out_ += ' ';
        Mapping(e, col + 2, true);
      } else if (e.is_array() && !e.empty()) {
        out_ += ' ';
        Sequence(e, col + 2, true);
      } else {
        out_ += ' ';
        InlineScalar(e, col);
        out_ += '\n';
      }
    }
  }

  // The value after "key:" of a mapping at column `col`.
  void Value(const json::Json& v, int col) {
    if (v.is_object() && !v.empty()) {
      out_ += '\n';
      Mapping(v, col + indent_, false);
    } else if (v.is_array() && !v.empty()) {
      out_ += '\n';
      Sequence(v, col + indent_, false);
    } else {
      out_ += ' ';
      InlineScalar(v, col);
      out_ += '\n';
    }
  }

  // A scalar (or empty collection) whose node belongs to column `col`; writes no final line feed.
  void InlineScalar(const json::Json& v, int col) {
    switch (v.type()) {
      case json::Json::value_t::null: out_ += "null"; return;
      case json::Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case json::Json::value_t::number_integer: out_ += fmt::format("{}", v.get<int64_t>()); return;
      case json::Json::value_t::number_unsigned: out_ += fmt::format("{}", v.get<uint64_t>()); return;
      case json::Json::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) out_ += ".nan";
        else if (std::isinf(d)) out_ += d > 0 ? ".inf" : "-.inf";
        else out_ += text::FormatFloat(d, 'g');
        return;
      }
      case json::Json::value_t::object: out_ += "{}"; return;
      case json::Json::value_t::array: out_ += "[]"; return;
      case json::Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (LiteralFits(s)) {
          Literal(s, col);
        } else {
          out_ += Scalar(s);
        }
        return;
      }
      default: out_ += "null"; return;
    }
  }

  // A literal block for a node at column `col`: content lines at col + indent.
  void Literal(std::string_view s, int col) {
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') trailing++;
    out_ += '|';
    // A first line that starts with a blank or is empty would mislead indentation detection.
    if (s[0] == ' ' || s[0] == '\n') out_ += static_cast<char>('0' + indent_);
    if (trailing == 0) out_ += '-';
    else if (trailing > 1) out_ += '+';
    std::string_view body = s.substr(0, s.size() - trailing);
    out_ += '\n';
    size_t pos = 0;
    for (;;) {
      size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty()) {
        Pad(col + indent_);
        out_ += line;
      }
      if (nl == std::string_view::npos) break;
      out_ += '\n';
      pos = nl + 1;
    }
    // The line feed after the last line is the caller's; the kept extra ones are empty lines.
    for (size_t i = 1; i < trailing; i++) out_ += '\n';
  }

  int indent_;
  std::string out_;
};

}  // namespace

bool NeedsQuotes(std::string_view s) {
  if (IsNullWord(s) || IsBoolWord(s) || IsNumberLike(s) || IsTimestampLike(s)) return true;
  if (s == "<<" || s == "=") return true;
  if (s.size() >= 3 && (s.substr(0, 3) == "---" || s.substr(0, 3) == "...")) return true;
  char first = s[0];
  switch (first) {
    case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*':
    case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return true;
    case '-':
      if (s.size() == 1 || s[1] == ' ') return true;
      break;
    default:
      break;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = text::DecodeRune(s, i, cp);
    if (n == 1 && cp == 0xFFFD) return true;
    if (cp != ' ' && (!Printable(cp) || cp == 0xFEFF)) return true;
    i += n;
  }
  return false;
}

std::string Scalar(std::string_view s) {
  if (!NeedsQuotes(s)) return std::string(s);
  std::string out;
  AppendDoubleQuoted(out, s);
  return out;
}

std::string Marshal(const json::Json& v, int indent) { return Writer(indent).Document(v); }

bool NaturalLess(std::string_view as, std::string_view bs) {
  auto runes = [](std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      i += text::DecodeRune(s, i, cp);
      out += cp;
    }
    return out;
  };
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
  };
  std::u32string a = runes(as), b = runes(bs);
  bool digits = false;  // the common prefix so far ends in a digit
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) {
      digits = is_digit(a[i]);
      continue;
    }
    bool al = is_letter(a[i]), bl = is_letter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    // Compare the digit runs starting here by value; a run continuing a non-zero prefix counts
    // the prefix as a leading 1 so "10" vs "1" style differences keep their length order.
    uint64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && is_digit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && is_digit(a[ai]); ai++) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && is_digit(b[bi]); bi++) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

void SortKeysNaturally(json::Json& v) {
  if (v.is_array()) {
    for (auto& e : v) SortKeysNaturally(e);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, json::Json>> items;
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& x, const auto& y) { return NaturalLess(x.first, y.first); });
  json::Json sorted = json::Json::object();
  for (auto& [k, val] : items) {
    SortKeysNaturally(val);
    sorted[k] = std::move(val);
  }
  v = std::move(sorted);
}

}  // namespace kivo::yaml

/*
 * Splits the header section of a message into fields and turns RFC 2047 encoded words in a value
 * into UTF-8. The two jobs are separate: ReadHeader stores values still encoded, and a caller
 * passes the ones it wants to DecodeHeaderValue. Decoding runs in stages: scanWord finds the
 * bounds of a word, then decodeWord undoes B or Q and converts the charset. An empty optional from
 * a stage means the text is not a usable word, and DecodeHeaderValue then keeps it as written.
 */
#include "lib/mail/mail.hpp"

#include <optional>

namespace kivo::mail {

namespace {

// Folds only A to Z, whatever the locale, so bytes from 0x80 up must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la - 'A' + 'a');
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb - 'A' + 'a');
    if (la != lb) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; nothing else is accepted.
std::optional<std::string> decodeB(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place, since
        // one output byte needs two digits.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit digits make 24 bits, and each pad drops one byte from the end. For "6Q==" the
    // digits are 58 and 16, the top byte is 58 * 4 + 1 = 233 (0xE9), and the other two are left
    // out.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<std::string> decodeQ(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // Both hex digits must lie inside the text: in "cut=4" the '=' is at 3 and 3 + 2 reaches the
      // size 5, so the word is malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Latin-1 byte values equal their code points, so bytes from 0x80 up need exactly two UTF-8 bytes:
// 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string asciiOnly(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD: not US-ASCII
    }
  }
  return out;
}

// One "=?charset?enc?text?=" found at the start of `s`.
struct Word {
  std::size_t length = 0;  // bytes of the whole word
  std::string_view charset, encoding, text;
};

std::optional<Word> scanWord(std::string_view s) {
  if (s.size() < 8 || s.substr(0, 2) != "=?") return std::nullopt;
  auto q1 = s.find('?', 2);
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = s.find('?', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  // The search starts after the second separator, so in a Q text that begins with an escape, as in
  // "?q?=41?=", that separator and the '=' are not taken for the closer.
  auto end = s.find("?=", q2 + 1);
  if (end == std::string_view::npos) return std::nullopt;
  Word w;
  w.charset = s.substr(2, q1 - 2);
  w.encoding = s.substr(q1 + 1, q2 - q1 - 1);
  w.text = s.substr(q2 + 1, end - q2 - 1);
  w.length = end + 2;
  // An encoded word holds no blanks; a stretch with one is plain text.
  for (char c : s.substr(0, w.length)) {
    if (isBlank(c) || c == '\r' || c == '\n') return std::nullopt;
  }
  if (w.charset.empty()) return std::nullopt;
  return w;
}

enum class Charset { Utf8, Latin1, Ascii, Other };

Charset charsetOf(std::string_view cs) {
  auto star = cs.find('*');  // RFC 2231 language suffix
  if (star != std::string_view::npos) cs = cs.substr(0, star);
  if (equalFold(cs, "utf-8") || equalFold(cs, "utf8")) return Charset::Utf8;
  if (equalFold(cs, "iso-8859-1") || equalFold(cs, "latin1")) return Charset::Latin1;
  if (equalFold(cs, "us-ascii")) return Charset::Ascii;
  return Charset::Other;
}

std::optional<std::string> decodeWord(const Word& w) {
  std::optional<std::string> raw;
  if (equalFold(w.encoding, "b")) {
    raw = decodeB(w.text);
  } else if (equalFold(w.encoding, "q")) {
    raw = decodeQ(w.text);
  }
  if (!raw) return std::nullopt;
  switch (charsetOf(w.charset)) {
    case Charset::Utf8:
      return raw;
    case Charset::Latin1:
      return latin1ToUtf8(*raw);
    case Charset::Ascii:
      return asciiOnly(*raw);
    case Charset::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::vector<std::string> Header::Names() const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    bool seen = false;
    for (const auto& n : out) seen = seen || equalFold(n, f.name);
    if (!seen) out.push_back(f.name);
  }
  return out;
}

// A field is held in `current` until the next field or the end shows that no continuation lines
// follow, and only then added.
Result<Header> ReadHeader(std::string_view msg) {
  Header h;
  std::optional<Field> current;
  std::size_t pos = 0;
  while (pos < msg.size()) {
    auto lf = msg.find('\n', pos);
    std::string_view line = lf == std::string_view::npos ? msg.substr(pos) : msg.substr(pos, lf - pos);
    pos = lf == std::string_view::npos ? msg.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header section
    // A line of only blanks lands here, not at the break above, so it neither ends the header
    // section nor changes the value.
    if (isBlank(line.front())) {
      if (!current) return Fail("malformed header: continuation line before any field");
      std::string_view more = trim(line);
      if (!more.empty()) {
        // The blank is left out while the value is empty, so a field whose text starts on the
        // continuation line has no leading blank.
        if (!current->value.empty()) current->value += ' ';
        current->value += more;
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("malformed header: line is not a field");
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name.empty()) return Fail("malformed header: empty field name");
    for (unsigned char c : name) {
      if (c < 33 || c > 126) return Fail("malformed header: invalid field name");
    }
    if (current) h.Add(std::move(*current));
    current = Field{std::string(name), std::string(trim(line.substr(colon + 1)))};
  }
  if (current) h.Add(std::move(*current));
  return h;
}

std::string DecodeHeaderValue(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  bool last_was_word = false;  // the previous token was a decoded encoded word
  std::size_t blanks_at = std::string::npos;  // where the blanks after that word start in `out`
  while (i < value.size()) {
    if (value[i] == '=' && i + 1 < value.size() && value[i + 1] == '?') {
      if (auto w = scanWord(value.substr(i))) {
        // Checked before decoding, so even a malformed word in such a charset returns the whole
        // input and discards what `out` holds.
        if (charsetOf(w->charset) == Charset::Other) return std::string(value);
        if (auto decoded = decodeWord(*w)) {
          // Blanks were copied to `out` before it was known what follows them. For words giving
          // "a" and "b" with a space between, `out` is "a " and blanks_at is 1, so the resize
          // leaves "a" before "b" is added.
          if (last_was_word && blanks_at != std::string::npos) out.resize(blanks_at);
          out += *decoded;
          last_was_word = true;
          blanks_at = out.size();
          i += w->length;
          continue;
        }
        // Malformed: kept as written.
        out.append(value.substr(i, w->length));
        last_was_word = false;
        i += w->length;
        continue;
      }
    }
    char c = value[i++];
    out += c;
    // Blanks and line breaks keep the flag, so only they can be cut when two words are joined; any
    // other character makes them part of the text.
    if (!isBlank(c) && c != '\r' && c != '\n') last_was_word = false;
  }
  return out;
}

}  // namespace kivo::mail

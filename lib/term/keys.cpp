/*
 * Turns raw terminal input bytes into key events. Feed appends to a buffer and calls ParseOne
 * until the rest is incomplete; ParseOne handles single bytes and UTF-8 and passes ESC to
 * ParseEscape, which decodes CSI and SS3 sequences or goes back to ParseOne for an alt key. An
 * unfinished tail stays buffered for the next Feed, and Flush settles it when nothing more is to
 * come.
 */
#include "lib/term/keys.hpp"

#include <utf8proc.h>

#include <charconv>
#include <optional>

namespace kivo::term {

namespace {

const char* BaseName(KeyType t) {
  switch (t) {
    case KeyType::Space: return "space";
    case KeyType::Enter: return "enter";
    case KeyType::Tab: return "tab";
    case KeyType::Backspace: return "backspace";
    case KeyType::Esc: return "esc";
    case KeyType::Up: return "up";
    case KeyType::Down: return "down";
    case KeyType::Right: return "right";
    case KeyType::Left: return "left";
    case KeyType::Home: return "home";
    case KeyType::End: return "end";
    case KeyType::PgUp: return "pgup";
    case KeyType::PgDown: return "pgdown";
    case KeyType::Insert: return "insert";
    case KeyType::Delete: return "delete";
    case KeyType::F1: return "f1";
    case KeyType::F2: return "f2";
    case KeyType::F3: return "f3";
    case KeyType::F4: return "f4";
    case KeyType::F5: return "f5";
    case KeyType::F6: return "f6";
    case KeyType::F7: return "f7";
    case KeyType::F8: return "f8";
    case KeyType::F9: return "f9";
    case KeyType::F10: return "f10";
    case KeyType::F11: return "f11";
    case KeyType::F12: return "f12";
    // Name writes these two from text and letter, so they have no base name.
    case KeyType::Runes:
    case KeyType::Ctrl: break;
  }
  return "";
}

KeyMsg Named(KeyType t) {
  KeyMsg k;
  k.type = t;
  // Space is a named key that also carries its text; the other named keys leave text empty.
  if (t == KeyType::Space) k.text.push_back(' ');
  return k;
}

KeyMsg CtrlKey(char letter) {
  KeyMsg k;
  k.type = KeyType::Ctrl;
  k.letter = letter;
  return k;
}

// xterm modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
void ApplyModifier(KeyMsg& k, int m) {
  // Also takes in the negative markers from Params, so a missing or unreadable modifier changes
  // nothing. Otherwise flags are only added: 6 gives bits 5, which is shift and ctrl.
  if (m < 2) return;
  int bits = m - 1;
  k.shift = k.shift || (bits & 1);
  k.alt = k.alt || (bits & 2) || (bits & 8);
  k.ctrl = k.ctrl || (bits & 4);
}

// Key and Skip both consume len bytes, but Skip yields no key; Incomplete consumes nothing and
// waits for more input.
enum class Step { Key, Skip, Incomplete };

struct Parsed {
  Step step;
  size_t len = 0;
  KeyMsg key;
};

// Splits at semicolons, with -1 for an empty field and -2 for one that is no number or overflows
// int. The result has at least one entry, so callers may read p[0]: "" gives {-1} and "1;5" gives
// {1, 5}.
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t semi = p.find(';', start);
    std::string_view part = p.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    int v = -1;
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || ptr != part.data() + part.size()) v = -2;
    }
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::optional<KeyType> LetterKey(char final) {
  switch (final) {
    case 'A': return KeyType::Up;
    case 'B': return KeyType::Down;
    case 'C': return KeyType::Right;
    case 'D': return KeyType::Left;
    case 'H': return KeyType::Home;
    case 'F': return KeyType::End;
    case 'P': return KeyType::F1;
    case 'Q': return KeyType::F2;
    case 'R': return KeyType::F3;
    case 'S': return KeyType::F4;
    default: return std::nullopt;
  }
}

// Codes without a case, such as 16 and 22, make the whole sequence be swallowed.
std::optional<KeyType> TildeKey(int code) {
  switch (code) {
    case 1: case 7: return KeyType::Home;
    case 2: return KeyType::Insert;
    case 3: return KeyType::Delete;
    case 4: case 8: return KeyType::End;
    case 5: return KeyType::PgUp;
    case 6: return KeyType::PgDown;
    case 11: return KeyType::F1;
    case 12: return KeyType::F2;
    case 13: return KeyType::F3;
    case 14: return KeyType::F4;
    case 15: return KeyType::F5;
    case 17: return KeyType::F6;
    case 18: return KeyType::F7;
    case 19: return KeyType::F8;
    case 20: return KeyType::F9;
    case 21: return KeyType::F10;
    case 23: return KeyType::F11;
    case 24: return KeyType::F12;
    default: return std::nullopt;
  }
}

// CSI with its parameter bytes and final byte; std::nullopt = unknown (swallowed).
std::optional<KeyMsg> DecodeCsi(std::string_view params, char final) {
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return std::nullopt;  // private (<, >, ?, =)
  // A colon lies between '0' and ';' and passes the check above, so it is refused here.
  for (char c : params)
    if (!(c >= '0' && c <= '9') && c != ';') return std::nullopt;
  std::vector<int> p = Params(params);
  if (final == 'Z' && params.empty()) {
    KeyMsg k = Named(KeyType::Tab);
    k.shift = true;
    return k;
  }
  if (auto t = LetterKey(final)) {
    // "CSI A" or "CSI 1;<mod> A"
    if (p.size() > 2 || p[0] < -1 || (p[0] > 1)) return std::nullopt;
    KeyMsg k = Named(*t);
    // In "CSI 1;5A" the modifier 5 gives bits 4, hence ctrl+up.
    if (p.size() == 2) ApplyModifier(k, p[1]);
    return k;
  }
  if (final >= 'a' && final <= 'd' && params.empty()) {  // rxvt shift+arrows
    static constexpr KeyType kArrows[] = {KeyType::Up, KeyType::Down, KeyType::Right, KeyType::Left};
    KeyMsg k = Named(kArrows[final - 'a']);
    k.shift = true;
    return k;
  }
  if (final == '~' || final == '$' || final == '^' || final == '@') {
    // Unlike the letter keys, these need a first number, because it alone names the key: "CSI
    // 3;5~" is ctrl+delete.
    if (p.size() > 2 || p[0] < 0) return std::nullopt;
    auto t = TildeKey(p[0]);
    if (!t) return std::nullopt;  // includes the bracketed-paste markers 200 and 201
    KeyMsg k = Named(*t);
    if (p.size() == 2) ApplyModifier(k, p[1]);
    if (final == '$') k.shift = true;  // rxvt
    if (final == '^') k.ctrl = true;
    if (final == '@') k.ctrl = k.shift = true;
    return k;
  }
  return std::nullopt;
}

// SS3 takes at most one number, the modifier: "ESC O 5 P" is ctrl+f1. With a semicolon from_chars
// stops early and the sequence is unknown.
std::optional<KeyMsg> DecodeSs3(std::string_view params, char final) {
  int mod = 0;
  if (!params.empty()) {
    auto [ptr, ec] = std::from_chars(params.data(), params.data() + params.size(), mod);
    if (ec != std::errc() || ptr != params.data() + params.size()) return std::nullopt;
  }
  std::optional<KeyMsg> k;
  if (auto t = LetterKey(final)) {
    k = Named(*t);
  } else if (final == 'M') {
    k = Named(KeyType::Enter);
  } else if (final >= 'a' && final <= 'd') {  // rxvt ctrl+arrows
    static constexpr KeyType kArrows[] = {KeyType::Up, KeyType::Down, KeyType::Right, KeyType::Left};
    k = Named(kArrows[final - 'a']);
    k->ctrl = true;
  }
  if (k) ApplyModifier(*k, mod);
  return k;
}

// Declared ahead because ParseEscape and ParseOne call each other.
Parsed ParseOne(std::string_view b, size_t i);

Parsed ParseEscape(std::string_view b, size_t i) {
  const size_t n = b.size();
  // A lone ESC may be the Esc key or the start of a sequence; the next Feed or Flush decides.
  if (i + 1 >= n) return {Step::Incomplete};
  const char next = b[i + 1];
  if (next == '[' || next == 'O') {
    size_t j = i + 2;
    const size_t pstart = j;
    for (; j < n; ++j) {
      const auto c = static_cast<unsigned char>(b[j]);
      if (next == '[' && c >= 0x40 && c <= 0x7e) break;
      if (next == 'O' && !(c >= '0' && c <= '9') && c != ';') break;
      if (next == '[' && (c < 0x20 || c > 0x3f)) return {Step::Skip, j - i};  // broken: drop what came
    }
    if (j >= n) return {Step::Incomplete};
    std::string_view params = b.substr(pstart, j - pstart);
    auto k = next == '[' ? DecodeCsi(params, b[j]) : DecodeSs3(params, b[j]);
    // An unknown sequence is consumed up to and including its final byte, so its parameters do not
    // turn up as typed text.
    if (!k) return {Step::Skip, j + 1 - i};
    return {Step::Key, j + 1 - i, *k};
  }
  // ESC followed by a key: that key with alt.
  Parsed inner = ParseOne(b, i + 1);
  if (inner.step == Step::Incomplete) return inner;
  // The leading ESC counts towards the length here as well as for a key: ESC ESC [ A has an inner
  // length of 3 and consumes 4 as alt+up.
  if (inner.step == Step::Skip) return {Step::Skip, inner.len + 1};
  inner.key.alt = true;
  inner.len += 1;
  return inner;
}

Parsed ParseOne(std::string_view b, size_t i) {
  const auto c = static_cast<unsigned char>(b[i]);
  if (c == 0x1b) return ParseEscape(b, i);
  if (c == '\r') return {Step::Key, 1, Named(KeyType::Enter)};
  if (c == '\t') return {Step::Key, 1, Named(KeyType::Tab)};
  if (c == 0x7f || c == 0x08) return {Step::Key, 1, Named(KeyType::Backspace)};
  if (c == ' ') return {Step::Key, 1, Named(KeyType::Space)};
  if (c == 0) return {Step::Key, 1, CtrlKey('@')};
  // 0x03 becomes ctrl+c. Enter, tab and backspace share codes with ctrl+m, ctrl+i and ctrl+h, so
  // they have to be matched before this line.
  if (c < 0x1b) return {Step::Key, 1, CtrlKey(static_cast<char>('a' + c - 1))};
  if (c < 0x20) {
    static constexpr char kRest[] = {'\\', ']', '^', '_'};
    return {Step::Key, 1, CtrlKey(kRest[c - 0x1c])};
  }
  if (c < 0x80) {
    KeyMsg k;
    k.text = std::string(1, static_cast<char>(c));
    return {Step::Key, 1, k};
  }
  // UTF-8: the lead byte tells how many bytes must follow.
  size_t need = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (need == 0) return {Step::Skip, 1};
  size_t have = 1;
  while (have < need && i + have < b.size() && (static_cast<unsigned char>(b[i + have]) & 0xc0) == 0x80) ++have;
  if (have < need) {
    // A character cut off by the end of the buffer waits for its remaining bytes. One broken by a
    // wrong byte is dropped up to that byte, which is then parsed by itself: e2 82 41 skips two
    // bytes and yields "A".
    if (i + have >= b.size()) return {Step::Incomplete};
    return {Step::Skip, have};
  }
  utf8proc_int32_t cp = 0;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data() + i), static_cast<utf8proc_ssize_t>(need), &cp);
  // The bit patterns alone still admit overlong forms and surrogates; utf8proc returns an error
  // for them, so c0 80 is skipped.
  if (len != static_cast<utf8proc_ssize_t>(need)) return {Step::Skip, need};
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC) return {Step::Skip, need};  // C1 controls
  KeyMsg k;
  k.text = std::string(b.substr(i, need));
  return {Step::Key, need, k};
}

}  // namespace

std::string KeyMsg::Name() const {
  std::string s;
  // The flag and the Ctrl type share one prefix, so it appears once. The order is fixed as ctrl,
  // alt, shift, which matters to code that compares names.
  if (ctrl || type == KeyType::Ctrl) s += "ctrl+";
  if (alt) s += "alt+";
  if (shift) s += "shift+";
  if (type == KeyType::Runes)
    s += text;
  else if (type == KeyType::Ctrl)
    s += letter;
  else
    s += BaseName(type);
  return s;
}

std::string KeyMsg::String() const {
  if (type == KeyType::Runes && !alt && !ctrl) return text;
  return Name();
}

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> keys;
  size_t i = 0;
  // Key and Skip have a length of at least 1, so the loop moves on. ESC in one call and "[A" in
  // the next still give a single up key.
  while (i < buf_.size()) {
    Parsed p = ParseOne(buf_, i);
    if (p.step == Step::Incomplete) break;
    if (p.step == Step::Key) keys.push_back(std::move(p.key));
    i += p.len;
  }
  buf_.erase(0, i);
  return keys;
}

// Decides what Feed left waiting: one ESC is the Esc key and two are alt+esc. Other leftovers,
// such as half a character, are dropped, so the next Feed starts with an empty buffer.
std::vector<KeyMsg> KeyDecoder::Flush() {
  std::vector<KeyMsg> keys;
  if (buf_ == "\x1b") {
    keys.push_back(Named(KeyType::Esc));
  } else if (buf_ == "\x1b\x1b") {
    KeyMsg k = Named(KeyType::Esc);
    k.alt = true;
    keys.push_back(k);
  }
  buf_.clear();
  return keys;
}

}  // namespace kivo::term

/*
 * Measures, styles, cuts and wraps terminal text by walking it as segments, each a whole escape
 * sequence of width 0 or one character with its column width. For wrapping, the input is taken
 * line by line: WordWrap groups segments into tokens, HardWrap takes them singly, and both feed a
 * LineBuilder that counts columns and carries open styles across the breaks it inserts. Styling
 * and line splitting look only at newlines and measure nothing.
 */
#include "lib/term/style.hpp"

#include <algorithm>

#include <utf8proc.h>

#include <fmt/format.h>

#include "lib/term/textseg.hpp"

namespace kivo::term {

std::string Style::Render(std::string_view text) const {
  if (Plain()) return std::string(text);
  std::string open = "\x1b[";
  if (bold) open += "1";
  if (fg >= 0) {
    if (bold) open += ';';
    // Colours 0-7 become SGR 30-37 and 8-15 become 90-97, so 6 gives 36 and 8 gives 90.
    open += std::to_string(fg < 8 ? 30 + fg : 90 + (fg - 8));
  }
  open += 'm';
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += open;
      out += line;
      out += "\x1b[0m";
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

int DisplayWidth(std::string_view text) {
  int w = 0;
  ForEachSegment(text, [&](const Segment& s) { w += s.width; });
  return w;
}

std::string Strip(std::string_view text) {
  // Plain ASCII without ESC holds no sequence (C1 introducers are not ASCII).
  if (std::all_of(text.begin(), text.end(), [](char c) { return c != '\x1b' && static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  ForEachSegment(text, [&](const Segment& s) {
    if (!s.escape) out += s.bytes;
  });
  return out;
}

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (width < 0) width = 0;
  if (DisplayWidth(text) <= width) return std::string(text);
  std::string cut_tail;
  // A tail wider than the whole width is cut first, with an empty tail of its own so the recursion
  // stops there: "..." at width 1 becomes ".". This also keeps the limit below from going
  // negative.
  if (DisplayWidth(tail) > width) {
    cut_tail = Truncate(tail, width, "");
    tail = cut_tail;
  }
  const int limit = width - DisplayWidth(tail);
  std::string out;
  out.reserve(text.size());
  int w = 0;
  bool cut = false;
  ForEachSegment(text, [&](const Segment& s) {
    if (s.escape) {
      out += s.bytes;
      return;
    }
    // Once cut, later characters are dropped even if a narrow one would still fit; only escapes
    // pass.
    if (cut) return;
    if (w + s.width > limit) {
      cut = true;
      out += tail;
      return;
    }
    out += s.bytes;
    w += s.width;
  });
  return out;
}

namespace {

// Builds wrapped lines and carries the open SGR state across the breaks it makes.
class LineBuilder {
 public:
  void Append(const Segment& s) {
    line_ += s.bytes;
    if (s.escape) Track(s.bytes);
    width_ += s.width;
  }
  void AppendEscapes(const std::vector<Segment>& segs) {
    for (const auto& s : segs)
      if (s.escape) Append(s);
  }
  int width() const { return width_; }
  // Ends the current line: closes an open style here and reopens it on the next line.
  void Break() {
    // sgr_ holds the style sequences seen since the last reset. They are replayed at the start of
    // the next line, whose width still begins at 0.
    if (!sgr_.empty()) line_ += "\x1b[0m";
    line_ += '\n';
    out_ += line_;
    line_ = sgr_;
    width_ = 0;
  }
  // Ends a line that the input itself ended.
  void EndInputLine(bool last) {
    // sgr_ survives here: a terminal keeps an open style across an input newline, so the next
    // inserted break must still close and reopen it.
    out_ += line_;
    if (!last) out_ += '\n';
    line_.clear();
    width_ = 0;
  }
  std::string Take() { return std::move(out_); }

 private:
  void Track(std::string_view esc) {
    if (esc.size() < 3 || esc[1] != '[' || esc.back() != 'm') return;
    std::string_view params = esc.substr(2, esc.size() - 3);
    // Only these two forms count as a reset. Other sequences pile up in order, so bold followed by
    // red is reopened as both.
    if (params.empty() || params == "0")
      sgr_.clear();
    else
      sgr_ += esc;
  }

  std::string out_, line_, sgr_;
  int width_ = 0;
};

struct Token {
  bool space = false;
  int width = 0;
  std::vector<Segment> segs;
};

// Words and blank runs; a hyphen ends the word it belongs to. Escapes stick to the token they
// touch.
std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> toks;
  bool after_hyphen = false;
  ForEachSegment(line, [&](const Segment& s) {
    if (s.escape) {
      // A leading escape opens a non-blank token of width 0, which a following word joins and a
      // following blank does not.
      if (toks.empty()) toks.push_back(Token{});
      toks.back().segs.push_back(s);
      return;
    }
    const bool sp = s.bytes == " ";
    // "well-known" gives "well-" and "known". Escapes return before after_hyphen is updated, so
    // one between the hyphen and the next letter does not hide the break point.
    if (toks.empty() || toks.back().space != sp || (!sp && after_hyphen)) toks.push_back(Token{sp, 0, {}});
    toks.back().segs.push_back(s);
    toks.back().width += s.width;
    after_hyphen = !sp && s.bytes == "-";
  });
  return toks;
}

// Calls f at least once: empty text is one empty line, and text ending in a newline has an empty
// last line.
template <class F>
void ForEachInputLine(std::string_view text, F f) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    f(text.substr(start, last ? std::string_view::npos : nl - start), last);
    if (last) break;
    start = nl + 1;
  }
}

}  // namespace

std::string WordWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  LineBuilder b;
  ForEachInputLine(text, [&](std::string_view line, bool last) {
    std::vector<Segment> pending;  // blanks waiting for the next word
    int pending_w = 0;
    for (const Token& tok : Tokenize(line)) {
      if (tok.space) {
        pending.insert(pending.end(), tok.segs.begin(), tok.segs.end());
        pending_w += tok.width;
        continue;
      }
      // Blanks are charged together with the word after them. At width 10, "the quick" takes 9
      // columns and " brown" would make 15, so the line breaks and that blank is dropped.
      if (b.width() + pending_w + tok.width <= width) {
        for (const auto& s : pending) b.Append(s);
        for (const auto& s : tok.segs) b.Append(s);
      } else {
        // The blanks go but their escapes stay, otherwise a style change between two words would
        // be lost.
        b.AppendEscapes(pending);
        if (b.width() > 0) b.Break();
        if (tok.width <= width) {
          for (const auto& s : tok.segs) b.Append(s);
        } else {
          for (const auto& s : tok.segs) {
            // The check for a non-empty line lets a wide character at width 1 stand alone instead
            // of producing empty lines before it.
            if (!s.escape && b.width() > 0 && b.width() + s.width > width) b.Break();
            b.Append(s);
          }
        }
      }
      pending.clear();
      pending_w = 0;
    }
    // Trailing blanks stay as far as they fit.
    for (const auto& s : pending) {
      // "ab   " at width 4 keeps two of its three blanks.
      if (s.escape || b.width() + s.width <= width) b.Append(s);
    }
    b.EndInputLine(last);
  });
  return b.Take();
}

std::string HardWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  LineBuilder b;
  ForEachInputLine(text, [&](std::string_view line, bool last) {
    ForEachSegment(line, [&](const Segment& s) {
      if (!s.escape && b.width() > 0 && b.width() + s.width > width) b.Break();
      b.Append(s);
    });
    b.EndInputLine(last);
  });
  return b.Take();
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  ForEachInputLine(text, [&](std::string_view line, bool) { out.emplace_back(line); });
  return out;
}

}  // namespace kivo::term

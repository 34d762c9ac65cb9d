#include "lib/text/tabwriter.hpp"

#include <vector>

#include "lib/text/quote.hpp"

namespace kivo::text {
namespace {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    char32_t cp;
    i += DecodeRune(s, i, cp);
  }
  return n;
}

}  // namespace

struct TabWriter::Impl {
  struct Cell {
    size_t size = 0;   // bytes
    size_t width = 0;  // code points
    bool htab = false;  // ended by '\t' rather than '\v'
  };

  Sink sink;
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;

  std::string buf;  // text of the cells held back
  size_t pos = 0;   // end of the text already counted into `cell`
  Cell cell;        // the cell being collected
  std::vector<std::vector<Cell>> lines;
  std::vector<int> widths;  // widths of the columns left of the one being formatted
  Error error;
  bool failed = false;

  void Out(std::string_view s) {
    if (failed || s.empty()) return;
    if (auto st = sink(s); !st) {
      failed = true;
      error = st.error();
    }
  }

  void OutN(char c, int n) {
    if (n > 0) Out(std::string(static_cast<size_t>(n), c));
  }

  void Reset() {
    buf.clear();
    pos = 0;
    cell = Cell{};
    lines.clear();
    widths.clear();
    lines.emplace_back();
  }

  void UpdateWidth() {
    cell.width += RuneCount(std::string_view(buf).substr(pos));
    pos = buf.size();
  }

  size_t TerminateCell(bool htab) {
    cell.htab = htab;
    lines.back().push_back(cell);
    cell = Cell{};
    return lines.back().size();
  }

  void WritePadding(int textw, int cellw, bool use_tabs) {
    if (padchar == '\t' || use_tabs) {
      if (tabwidth == 0) return;  // tabs have no width, so no padding can be made
      cellw = (cellw + tabwidth - 1) / tabwidth * tabwidth;
      int n = cellw - textw;
      OutN('\t', (n + tabwidth - 1) / tabwidth);
      return;
    }
    OutN(padchar, cellw - textw);
  }

  size_t WriteLines(size_t pos0, size_t line0, size_t line1) {
    size_t p = pos0;
    for (size_t i = line0; i < line1; i++) {
      const auto& line = lines[i];
      bool use_tabs = (flags & kTabIndent) != 0;
      for (size_t j = 0; j < line.size(); j++) {
        const Cell& c = line[j];
        if (j > 0 && (flags & kDebug)) Out("|");
        if (c.size == 0) {
          if (j < widths.size()) WritePadding(static_cast<int>(c.width), widths[j], use_tabs);
        } else {
          use_tabs = false;
          if (!(flags & kAlignRight)) {
            Out(std::string_view(buf).substr(p, c.size));
            p += c.size;
            if (j < widths.size()) WritePadding(static_cast<int>(c.width), widths[j], false);
          } else {
            if (j < widths.size()) WritePadding(static_cast<int>(c.width), widths[j], false);
            Out(std::string_view(buf).substr(p, c.size));
            p += c.size;
          }
        }
      }
      if (i + 1 == lines.size()) {
        // The last line has no line feed yet: write the text collected so far.
        Out(std::string_view(buf).substr(p, cell.size));
        p += cell.size;
      } else {
        Out("\n");
      }
    }
    return p;
  }

  size_t Format(size_t pos0, size_t line0, size_t line1) {
    size_t p = pos0;
    size_t column = widths.size();
    for (size_t cur = line0; cur < line1; cur++) {
      if (column + 1 >= lines[cur].size()) continue;
      // This line has a cell in this column: lines before it are complete.
      p = WriteLines(p, line0, cur);
      line0 = cur;
      int width = minwidth;
      bool discardable = true;
      for (; cur < line1; cur++) {
        const auto& line = lines[cur];
        if (column + 1 >= line.size()) break;
        const Cell& c = line[column];
        int w = static_cast<int>(c.width) + padding;
        if (w > width) width = w;
        if (c.width > 0 || c.htab) discardable = false;
      }
      if (discardable && (flags & kDiscardEmptyColumns)) width = 0;
      widths.push_back(width);
      p = Format(p, line0, cur);
      widths.pop_back();
      // The line at `cur` has no cell in this column, so the increment may pass over it.
      line0 = cur;
    }
    return WriteLines(p, line0, line1);
  }

  void FlushNoDefers() {
    if (cell.size > 0) TerminateCell(false);
    Format(0, 0, lines.size());
    Reset();
  }

  void Append(std::string_view s) {
    buf.append(s);
    cell.size += s.size();
  }
};

TabWriter::TabWriter(Sink sink, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->minwidth = minwidth;
  impl_->tabwidth = tabwidth;
  impl_->padding = padding;
  impl_->padchar = padchar;
  // Padding with tabs only works left-aligned.
  impl_->flags = padchar == '\t' ? (flags & ~unsigned{kAlignRight}) : flags;
  impl_->Reset();
}

TabWriter::TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : TabWriter(
          [&out](std::string_view s) -> Status {
            out.write(s.data(), static_cast<std::streamsize>(s.size()));
            if (!out) return Fail("write failed");
            return Ok();
          },
          minwidth, tabwidth, padding, padchar, flags) {}

TabWriter::~TabWriter() = default;

Status TabWriter::Write(std::string_view text) {
  Impl& b = *impl_;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    b.Append(text.substr(n, i - n));
    b.UpdateWidth();
    n = i + 1;
    size_t ncells = b.TerminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      b.lines.emplace_back();
      // A one-cell line does not affect the columns of later lines, so everything so far can go.
      if (ch == '\f' || ncells == 1) {
        b.FlushNoDefers();
        if (ch == '\f' && (b.flags & kDebug)) b.Out("---\n");
      }
    }
  }
  b.Append(text.substr(n));
  if (b.failed) return Fail(b.error);
  return Ok();
}

Status TabWriter::Flush() {
  Impl& b = *impl_;
  b.UpdateWidth();
  b.FlushNoDefers();
  if (b.failed) return Fail(b.error);
  return Ok();
}

std::string AlignTabs(std::string_view text, int minwidth, int tabwidth, int padding, char padchar,
                      unsigned flags) {
  std::string out;
  TabWriter w(
      [&out](std::string_view s) -> Status {
        out.append(s);
        return Ok();
      },
      minwidth, tabwidth, padding, padchar, flags);
  (void)w.Write(text);
  (void)w.Flush();
  return out;
}

}  // namespace kivo::text

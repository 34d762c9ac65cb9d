#include "lib/term/render.hpp"

#include <fmt/format.h>

#include "lib/term/style.hpp"

namespace kivo::term {

namespace {

std::vector<std::string> Clip(std::string_view frame, int width, int height) {
  std::vector<std::string> lines = SplitLines(frame);
  if (height > 0 && static_cast<int>(lines.size()) > height) lines.resize(static_cast<size_t>(height));
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (width > 0) l = Truncate(l, width);
  }
  return lines;
}

// One line and what follows it: a reset when the line carried styles, and an erase of the rest
// of the row unless the line fills it (erasing in the last column would remove its last cell).
void AppendLine(std::string& out, const std::string& line, int width) {
  out += line;
  if (line.find('\x1b') != std::string::npos) out += "\x1b[0m";
  if (width <= 0 || DisplayWidth(line) < width) out += "\x1b[K";
}

}  // namespace

std::string Renderer::Render(std::string_view frame, int width, int height) {
  std::vector<std::string> lines = Clip(frame, width, height);
  std::string out;
  if (full_screen_) {
    if (clear_) out += "\x1b[H\x1b[2J";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!clear_ && i < lines_.size() && lines_[i] == lines[i]) continue;
      out += fmt::format("\x1b[{};1H", i + 1);
      AppendLine(out, lines[i], width);
    }
    if (!clear_ && lines_.size() > lines.size()) out += fmt::format("\x1b[{};1H\x1b[J", lines.size() + 1);
  } else {
    if (!clear_ && lines == lines_) return out;
    out += '\r';
    if (inline_rows_ > 1) out += fmt::format("\x1b[{}A", inline_rows_ - 1);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      AppendLine(out, lines[i], width);
    }
    out += "\x1b[J";
    inline_rows_ = static_cast<int>(std::max<size_t>(lines.size(), 1));
  }
  clear_ = false;
  lines_ = std::move(lines);
  return out;
}

std::string Renderer::Finish() {
  if (full_screen_ || inline_rows_ == 0) return "";
  inline_rows_ = 0;
  return "\r\n";
}

}  // namespace kivo::term

/*
 * Turns chunks of bytes into whole prefixed lines: Write appends to buf, OutputLines prints and
 * removes what ends in a line feed, and Flush or Close prints the unfinished rest.
 */
#include "pkg/logstreamer/logstreamer.hpp"

namespace kivo::logstreamer {

LogStreamer::LogStreamer(std::shared_ptr<log::Writer> dest, std::string prefix)
    : Logger(std::move(dest), std::move(prefix), 0) {}

Result<std::size_t> LogStreamer::Write(std::string_view data) {
  buf.append(data);
  auto st = OutputLines();
  if (!st) return Fail(st.error());
  return data.size();
}

Status LogStreamer::OutputLines() {
  std::size_t start = 0;
  for (;;) {
    auto lf = buf.find('\n', start);
    if (lf == std::string::npos) break;
    // The line feed is included: from "ab\ncd", "ab\n" is printed and "cd" stays.
    out(std::string_view(buf).substr(start, lf + 1 - start));
    start = lf + 1;
  }
  // One erase after the loop avoids moving the rest for every line.
  buf.erase(0, start);
  return Ok();
}

Status LogStreamer::Flush() {
  if (buf.empty()) return Ok();
  std::string all = std::move(buf);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf.clear();
  out(all);
  return Ok();
}

Status LogStreamer::Close() {
  auto st = Flush();
  buf = std::string();
  return st;
}

void LogStreamer::out(std::string_view text) {
  if (text.empty()) return;
  Logger.Print(text);
}

LogStreamer NewLogStreamer(std::shared_ptr<log::Writer> dest, std::string prefix) {
  return LogStreamer(std::move(dest), std::move(prefix));
}

LogStreamer NewLogStreamerForStdout(std::string prefix) { return NewLogStreamer(log::Stdout(), std::move(prefix)); }

LogStreamer NewLogStreamerForStderr(std::string prefix) { return NewLogStreamer(log::Stderr(), std::move(prefix)); }

}  // namespace kivo::logstreamer

// A byte sink that prints every complete line written to it, with a fixed prefix, on standard
// output or standard error: the launchers give one to each stream of each child tunnel, so lines
// of several children can be told apart and never cut into each other.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/log/line.hpp"

namespace kivo::logstreamer {

// Not for use by several threads at once; streamers on one file may be used side by side.
class LogStreamer {
 public:
  LogStreamer(std::shared_ptr<log::Writer> dest, std::string prefix);

  // Appends everything, then prints the complete lines; the count is always the full length.
  Result<std::size_t> Write(std::string_view data);
  // Prints every complete line held and keeps the unfinished rest.
  Status OutputLines();
  // Prints everything held as one line (a line feed added); nothing when empty.
  Status Flush();
  // Flush, then an empty buffer; the streamer stays usable. The destination is never closed.
  Status Close();

 private:
  void out(std::string_view text);

  log::LineLogger Logger;
  std::string buf;
};

LogStreamer NewLogStreamer(std::shared_ptr<log::Writer> dest, std::string prefix);
LogStreamer NewLogStreamerForStdout(std::string prefix);
LogStreamer NewLogStreamerForStderr(std::string prefix);

}  // namespace kivo::logstreamer

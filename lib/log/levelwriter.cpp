#include "lib/log/levelwriter.hpp"

#include <string>

namespace kivo::log {

LineSink LevelWriter(Level level) {
  // A line of output never ends the process.
  if (level == Level::Fatal || level == Level::Panic) level = Level::Error;
  return [level](std::string_view line) {
    if (IsEnabled(level)) Entry().Write(level, std::string(line));
  };
}

}  // namespace kivo::log

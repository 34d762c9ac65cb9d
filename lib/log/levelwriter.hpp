// A line sink that logs every line handed to it as one record at a fixed level, with no fields of
// its own (the global-fields hook still adds the tunnel name in JSON). Child processes' output goes
// through it, one sink per stream.
#pragma once

#include <functional>
#include <string_view>

#include "lib/log/log.hpp"

namespace kivo::log {

using LineSink = std::function<void(std::string_view line)>;

// Lines below the logger's level are dropped without being formatted.
LineSink LevelWriter(Level level);

}  // namespace kivo::log

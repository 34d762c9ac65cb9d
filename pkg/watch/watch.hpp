// Reading one event of a config's watch stream.
#pragma once

#include <string>
#include <string_view>

namespace kivo::watch {

// The type of one watch event (two lines: "event: message" and "data: " with a JSON object), or
// empty when the block is not such an event; every rejection is logged at debug level.
std::string ParseWatchEvent(std::string_view event);

}  // namespace kivo::watch

// Reading YAML the program takes as configuration or policy, with bounds a hostile file cannot pass:
// aliases may not multiply a small document into a huge tree, nesting stays shallow, and a file
// must be an ordinary one of bounded size. Every caller that reads YAML goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/node/node.h>

#include "lib/base/error.hpp"

namespace kivo::yaml {

// Nodes that aliases may add to a document beyond those written out: a real file repeats a block
// a few times, while nested aliases ("billion laughs") grow exponentially.
inline constexpr std::size_t kMaxAliasNodes = 100000;
// Levels of nesting, counting what aliases bring in.
inline constexpr int kMaxDepth = 100;
// Far above any real configuration or policy file.
inline constexpr std::int64_t kMaxFileBytes = 16 << 20;

// Carried by the errors of the bounds above, so a caller that knows the file can name it.
struct LimitError {};

// The first YAML document of `text`. Refused before any tree is built when its aliases would
// expand to more than kMaxAliasNodes nodes, when it nests deeper than kMaxDepth, or when an alias
// refers to the node that contains it. Syntax errors are the reader's ("yaml-cpp: error at line …").
// Never throws; running out of memory is an error too.
Result<YAML::Node> Load(std::string_view text);

// The whole file at `path`, read as configuration. Links are followed; anything but a regular file
// (a FIFO, a device, a socket) is refused without waiting on it, and so is a file of more than
// kMaxFileBytes ("<path>: file too large (more than N bytes)"). A directory gives the read error.
// When `missing` is given it tells a file that does not exist from other failures.
Result<std::string> ReadFile(const std::string& path, bool* missing = nullptr);

}  // namespace kivo::yaml

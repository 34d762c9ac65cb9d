// A list of texts whose YAML form may also be a single text.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "lib/base/error.hpp"

namespace kivo::core {

// In JSON and YAML output a plain list.
using StringSlice = std::vector<std::string>;

// A scalar gives a one-element list; otherwise the node must be a list of texts. A node that is
// neither fails with the YAML reader's message (naming the line).
Result<StringSlice> DecodeStringSlice(const YAML::Node& node);

}  // namespace kivo::core

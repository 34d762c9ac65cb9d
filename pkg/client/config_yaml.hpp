// Internal to the configuration record: YAML decoding of values of any kind, and the rule list in
// its written form (shared by the file writer and the masked public view).
#pragma once

#include <functional>

#include <yaml-cpp/node/node.h>

#include "lib/text/json.hpp"
#include "pkg/client/config_rules.hpp"

namespace kivo::client::detail {

// Lets the public view rewrite an action's parameters before they are written.
using ConfigFilter = std::function<void(const Action&, json::Json&)>;

// The rule list in the policy encoding (expressions as their source text), each action's config
// passed through `filter` first.
json::Json RulesToJson(const Rules& rules, const ConfigFilter& filter = nullptr);

}  // namespace kivo::client::detail

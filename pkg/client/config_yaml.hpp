// Internal to the configuration record: YAML decoding of values of any kind, and the rule list in
// its written form (shared by the file writer and the masked public view).
#pragma once

#include <functional>

#include <yaml-cpp/node/node.h>

#include "lib/text/json.hpp"
#include "pkg/client/config_rules.hpp"

namespace kivo::client::detail {

// A YAML node as a value: plain scalars resolve to null, booleans and numbers as a YAML 1.2 reader
// takes them; quoted scalars stay texts.
json::Json NodeToJson(const YAML::Node& n);

// Lets the public view rewrite an action's parameters before they are written.
using ConfigFilter = std::function<void(const Action&, json::Json&)>;

// The rule list in the policy encoding: name and expressions left out when empty, actions always,
// an action's config left out when empty.
json::Json RulesToJson(const Rules& rules, const ConfigFilter& filter = nullptr);

}  // namespace kivo::client::detail

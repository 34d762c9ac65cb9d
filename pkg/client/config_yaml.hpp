// Internal to the configuration record: YAML writing helpers shared by the file writer and the
// public (masked) view.
#pragma once

#include <functional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "pkg/client/config_rules.hpp"

namespace kivo::client::detail {

// Writes a text scalar, quoted when a YAML reader would otherwise take it for another kind.
void EmitText(YAML::Emitter& e, const std::string& s);

// Writes a loaded node back in block style, keeping quoted scalars quoted.
void EmitNode(YAML::Emitter& e, const YAML::Node& n);

// Lets the public view rewrite an action's parameters before they are written.
using ConfigFilter = std::function<void(const Action&, YAML::Node&)>;

// The rule list in the policy encoding: name and expressions left out when empty, actions always.
void EmitRules(YAML::Emitter& e, const Rules& rules, const ConfigFilter& filter = nullptr);

}  // namespace kivo::client::detail

// Traffic-policy rules as the configuration file holds them. Until the policy engine lands they
// are decoded and structurally checked but not compiled: expressions stay source text and an
// action's parameters stay as decoded (not normalised). The engine replaces these records; Config
// only needs decoding, the structural checks of ParseRules, and writing them back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"

namespace kivo::client {

struct Action {
  std::string Name;        // "name", left out when empty
  std::string Type;        // "type", one of the twelve action type names
  // "config": parameter name -> value of any YAML kind, left out when empty.
  json::Json Config = json::Json::object();
};

struct Rule {
  std::string Name;                              // "name", left out when empty
  std::vector<std::string> Expressions;          // "expressions", source texts
  std::vector<std::shared_ptr<Action>> Actions;  // "actions"; a null entry is nullptr
};

// A null rule in the list is nullptr.
using Rules = std::vector<std::shared_ptr<Rule>>;

// The structural checks every load runs, in rule order, first error wins: "rule is nil",
// "<name> has no actions" (a rule with expressions and no action), "action is nil".
Status CheckRules(const Rules& rules);

// True for the twelve action type names.
bool IsValidActionType(std::string_view type);

}  // namespace kivo::client

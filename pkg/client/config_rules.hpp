// Traffic-policy rules as the configuration file holds them: the policy engine's own records,
// expressions compiled while decoding and parameters prepared by ParseRules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/exprext/policy.hpp"

namespace kivo::client {

using Action = exprext::Action;
using Expression = exprext::Expression;
using Rule = exprext::Rule;
// A null rule in the list is nullptr.
using Rules = exprext::RuleList;

// True for the twelve action type names.
inline bool IsValidActionType(std::string_view type) { return exprext::IsValidActionType(type); }

}  // namespace kivo::client

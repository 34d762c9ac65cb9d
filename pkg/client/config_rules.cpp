/*
 * Tells known action types from unknown ones and checks the shape of a rule list, stopping at the
 * first null entry or incomplete rule.
 */
#include "pkg/client/config_rules.hpp"

#include <array>

namespace kivo::client {

bool IsValidActionType(std::string_view type) {
  static constexpr std::array<std::string_view, 12> kTypes = {
      "custom_response", "deny",         "redirect",  "add_headers",    "remove_headers", "url_rewrite",
      "restrict_ips",    "rate_limit",   "basic_auth", "reverse_proxy", "verify_webhook", "compress_response"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

Status CheckRules(const Rules& rules) {
  for (const auto& rule : rules) {
    if (!rule) return Fail("rule is nil");
    // Actions are demanded only where expressions exist: a rule with a name and nothing else
    // passes.
    if (!rule->Expressions.empty() && rule->Actions.empty()) return Failf("{} has no actions", rule->Name);
    for (const auto& action : rule->Actions) {
      if (!action) return Fail("action is nil");
    }
  }
  return Ok();
}

}  // namespace kivo::client

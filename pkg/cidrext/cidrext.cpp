/*
 * Decides whether an IP address is permitted, using two lists of prefixes parsed once in advance.
 * NewAllowDenyList stops at the first bad prefix, so a partly filled list is never returned.
 */
#include "pkg/cidrext/cidrext.hpp"

namespace kivo::cidrext {

Result<AllowDenyList> NewAllowDenyList(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  AllowDenyList l;
  for (const auto& s : allow) {
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(p.error().wrap_as(fmt::format("failed to parse allow CIDR {}: {}", s, p.error().text())));
    l.allow_nets_.push_back(*p);
  }
  for (const auto& s : deny) {
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(p.error().wrap_as(fmt::format("failed to parse deny CIDR {}: {}", s, p.error().text())));
    l.deny_nets_.push_back(*p);
  }
  l.empty_lists_ = l.allow_nets_.empty() && l.deny_nets_.empty();
  return l;
}

bool AllowDenyList::IsAllowed(const netip::Addr& ip) const {
  if (empty_lists_) return true;
  if (!allow_nets_.empty()) {
    bool in = false;
    for (const auto& n : allow_nets_) {
      if (n.Contains(ip)) {
        in = true;
        break;
      }
    }
    if (!in) return false;
  }
  for (const auto& n : deny_nets_) {
    if (n.Contains(ip)) return false;
  }
  return true;
}

// Text that is not an address is refused even when both lists are empty.
bool AllowDenyList::IsAllowedRaw(std::string_view text) const {
  auto a = netip::ParseAddr(text);
  return a && IsAllowed(*a);
}

}  // namespace kivo::cidrext

// Allow and deny lists of networks; the deny list overrides the allow list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/netip/netip.hpp"

namespace kivo::cidrext {

class AllowDenyList {
 public:
  // true when both lists are empty; otherwise false outside a non-empty allow list or inside
  // any deny network; otherwise true.
  bool IsAllowed(const netip::Addr& ip) const;
  // false when `text` is not an IP address (even with both lists empty); else IsAllowed.
  bool IsAllowedRaw(std::string_view text) const;

 private:
  friend Result<AllowDenyList> NewAllowDenyList(const std::vector<std::string>&, const std::vector<std::string>&);
  bool empty_lists_ = true;
  std::vector<netip::Prefix> allow_nets_;
  std::vector<netip::Prefix> deny_nets_;
};

// Parses both lists (allow first, in order); the first bad entry fails with
// "failed to parse allow CIDR <entry>: <reason>" (or "deny").
Result<AllowDenyList> NewAllowDenyList(const std::vector<std::string>& allow, const std::vector<std::string>& deny);

}  // namespace kivo::cidrext

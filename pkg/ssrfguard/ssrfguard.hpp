// Refuses dials to addresses that are not public unicast (loopback, private, link-local,
// multicast, documentation and other reserved ranges).
#pragma once

#include <string_view>

#include "lib/base/error.hpp"
#include "lib/netip/netip.hpp"

namespace kivo::ssrfguard {

// Whether the address is a public unicast address; IPv4-mapped addresses are judged as IPv4.
bool Allowed(const netip::Addr& a);

// The connection check of a guarded dialer, after name resolution: `address` is "ip:port".
// An unparsable address gives its parse error; a refused one "access to non-public network
// address is blocked".
Status Control(std::string_view network, std::string_view address, int raw_fd = -1);

}  // namespace kivo::ssrfguard

// Who the client of a request is: forwarding headers first, then the connection's peer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/http/http.hpp"
#include "lib/netip/netip.hpp"

namespace kivo::httputil {

// The client's address or addresses, first rule that yields one wins:
//  1. every entry of the first X-Forwarded-For line that parses as an IP (blanks trimmed), in order;
//  2. the first X-Real-Ip value, when it parses as it stands;
//  3. the host of the peer address "ip:port";
//  4. the whole peer address, when it is a bare IP.
// Empty when nothing parses.
std::vector<netip::Addr> SourceIPs(const http::Request& r);

// The first of SourceIPs.
std::optional<netip::Addr> ParseRemoteAddr(const http::Request& r);

// ParseRemoteAddr as text (dotted decimal for IPv4), empty when there is none.
std::string ParseRemoteAddrString(const http::Request& r);

}  // namespace kivo::httputil

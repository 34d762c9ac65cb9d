// Pieces of the dialer that tests drive directly; not for other packages.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/netutil/dial.hpp"

namespace kivo::netutil::detail {

// Address lookup through the platform resolver: texts of IP addresses. `family` is AF_INET,
// AF_INET6 or AF_UNSPEC. Failures carry a DnsErrc code.
using LookupFunc =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host, int family)>;

struct Resolvers {
  LookupFunc system;                        // the host's own resolver
  std::vector<std::string> public_servers;  // "ip:port" of DNS servers asked over UDP
  std::chrono::milliseconds lookup_timeout{3000};
  std::chrono::milliseconds ipv4_attempt_timeout{7000};
};

Resolvers DefaultResolvers();
// Replaces the resolvers of every later dial (tests point them at loopback responders).
void SetResolvers(Resolvers r);
Resolvers CurrentResolvers();

Result<Conn> dialIPv4Only(const Context& ctx, std::string_view address);
Result<std::vector<std::string>> resolveIPv4WithFallback(const Context& ctx, const std::string& host);

// One A query for `host` to the DNS server `server` ("ip:port") over UDP.
Result<std::vector<std::string>> LookupIPv4Via(const Context& ctx, const std::string& server,
                                               const std::string& host);

// getaddrinfo bounded by the context.
Result<std::vector<std::string>> SystemLookup(const Context& ctx, const std::string& host, int family);

// "host:port" split as the dialer does it ("[::1]:80" -> "::1", "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Resolver failure codes, carried as std::error_code payloads.
enum class DnsErrc { no_such_host = 1, server_misbehaving, temporary, timeout };
const std::error_category& dns_category();
inline std::error_code make_error_code(DnsErrc e) { return {static_cast<int>(e), dns_category()}; }

}  // namespace kivo::netutil::detail

#include "pkg/httputil/remote_addr.hpp"

#include <array>
#include <cstdint>

namespace kivo::httputil {

namespace {
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Dotted decimal as Addr::ToString prints it: four numbers up to 255 without leading zeros.
std::optional<std::array<uint8_t, 4>> printedIPv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    b[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return b;
}

// The host of a peer "a.b.c.d:port" when it is printed IPv4 (what SplitHostPort and ParseAddr
// would make of it, without their copies and look-ups); the port part may hold no bracket.
std::optional<std::array<uint8_t, 4>> printedIPv4Peer(std::string_view peer, std::string_view* host) {
  auto colon = peer.rfind(':');
  if (colon == std::string_view::npos || peer.find_first_of("[]", colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  *host = peer.substr(0, colon);
  return printedIPv4(*host);
}

// The first X-Forwarded-For and X-Real-Ip values (Get's), in one pass.
struct Forwarding {
  std::string_view xff, realIp;
  bool any = false;
};
Forwarding forwarding(const http::Request& r) {
  Forwarding f;
  bool haveXff = false, haveReal = false;
  for (const auto& [name, value] : r.header) {
    if (!haveXff && name == "X-Forwarded-For") {
      f.xff = value;
      haveXff = f.any = true;
    } else if (!haveReal && name == "X-Real-Ip") {
      f.realIp = value;
      haveReal = f.any = true;
    }
  }
  return f;
}
}  // namespace

std::vector<netip::Addr> SourceIPs(const http::Request& r) {
  std::vector<netip::Addr> out;
  const Forwarding fw = forwarding(r);
  std::string_view xff = fw.xff;
  while (!xff.empty()) {
    auto comma = xff.find(',');
    if (auto a = netip::ParseAddr(TrimBlanks(xff.substr(0, comma)))) out.push_back(*a);
    if (comma == std::string_view::npos) break;
    xff.remove_prefix(comma + 1);
  }
  if (!out.empty()) return out;

  if (auto a = netip::ParseAddr(fw.realIp)) return {*a};

  std::string_view host;
  if (auto b = printedIPv4Peer(r.remote_addr, &host)) return {netip::Addr::From4(*b)};
  if (auto hp = netip::SplitHostPort(r.remote_addr)) {
    if (auto a = netip::ParseAddr(hp->host)) return {*a};
  }
  if (auto a = netip::ParseAddr(r.remote_addr)) return {*a};
  return {};
}

std::optional<netip::Addr> ParseRemoteAddr(const http::Request& r) {
  auto ips = SourceIPs(r);
  if (ips.empty()) return std::nullopt;
  return ips.front();
}

std::string ParseRemoteAddrString(const http::Request& r) {
  // Captured requests ask this once each: without forwarding headers, a peer "a.b.c.d:port" whose
  // address is already in its printed form is that text, without parsing and printing it again.
  std::string_view host;
  if (!forwarding(r).any && printedIPv4Peer(r.remote_addr, &host)) return std::string(host);
  auto a = ParseRemoteAddr(r);
  return a ? a->ToString() : std::string();
}

}  // namespace kivo::httputil

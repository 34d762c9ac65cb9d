#include "pkg/httputil/remote_addr.hpp"

namespace kivo::httputil {

namespace {
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Dotted decimal as Addr::ToString prints it: four numbers up to 255 without leading zeros.
bool isPrintedIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}
}  // namespace

std::vector<netip::Addr> SourceIPs(const http::Request& r) {
  std::vector<netip::Addr> out;
  std::string_view xff = r.header.Get("X-Forwarded-For");
  while (!xff.empty()) {
    auto comma = xff.find(',');
    if (auto a = netip::ParseAddr(TrimBlanks(xff.substr(0, comma)))) out.push_back(*a);
    if (comma == std::string_view::npos) break;
    xff.remove_prefix(comma + 1);
  }
  if (!out.empty()) return out;

  if (auto a = netip::ParseAddr(r.header.Get("X-Real-Ip"))) return {*a};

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
  bool forwarded = false;
  for (const auto& f : r.header) {
    if (f.first == "X-Forwarded-For" || f.first == "X-Real-Ip") {
      forwarded = true;
      break;
    }
  }
  if (!forwarded) {
    std::string_view peer = r.remote_addr;
    auto colon = peer.rfind(':');
    if (colon != std::string_view::npos && isPrintedIPv4(peer.substr(0, colon)) &&
        peer.find_first_of("[]", colon + 1) == std::string_view::npos) {
      return std::string(peer.substr(0, colon));
    }
  }
  auto a = ParseRemoteAddr(r);
  return a ? a->ToString() : std::string();
}

}  // namespace kivo::httputil

#include "pkg/httputil/remote_addr.hpp"

namespace kivo::httputil {

namespace {
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
  auto a = ParseRemoteAddr(r);
  return a ? a->ToString() : std::string();
}

}  // namespace kivo::httputil

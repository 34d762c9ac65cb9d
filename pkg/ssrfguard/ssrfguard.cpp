/*
 * Judges whether a connection to an already resolved "ip:port" may go ahead. Control splits and
 * parses the text, checks the port by hand and then asks Allowed, which tests the raw address
 * bytes before walking the prefix list from Reserved. Syntax is judged before policy, so a blocked
 * address with a bad port gives the port error.
 */
#include "pkg/ssrfguard/ssrfguard.hpp"

#include <array>

namespace kivo::ssrfguard {

namespace {

const std::array<netip::Prefix, 14>& Reserved() {
  static const auto list = [] {
    const char* texts[] = {"0.0.0.0/8",      "100.64.0.0/10", "192.0.0.0/24",  "192.0.2.0/24",  "198.18.0.0/15",
                           "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",  "64:ff9b::/96",  "64:ff9b:1::/48",
                           "100::/64",        "2001::/32",      "2001:db8::/32", "2002::/16"};
    std::array<netip::Prefix, 14> out;
    // Each result is dereferenced unchecked, so every text must be a valid prefix, and the array
    // size must match the list.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *netip::ParsePrefix(texts[i]);
    return out;
  }();
  return list;
}

}  // namespace

bool Allowed(const netip::Addr& a) {
  if (!a.IsValid()) return false;
  const auto& b = a.Bytes();
  if (a.Is4()) {
    // Loopback, private, unspecified, link-local, multicast (which holds link-local multicast).
    uint8_t x = b[12], y = b[13];
    // The mask takes in 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    if (x == 127 || x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168)) return false;
    if (x == 0 && y == 0 && b[14] == 0 && b[15] == 0) return false;
    if (x == 169 && y == 254) return false;
    if ((x & 0xf0) == 224) return false;
  } else {
    static const std::array<uint8_t, 16> kZero{};
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    if (b == kZero || b == one) return false;
    if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
    if (b[0] == 0xff) return false;  // multicast, with interface- and link-local multicast
  }
  for (const auto& p : Reserved()) {
    if (p.Contains(a)) return false;
  }
  return true;
}

Status Control(std::string_view network, std::string_view address, int raw_fd) {
  (void)network;
  (void)raw_fd;
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Failf("invalid ip:port {:?}: missing or malformed port", address);
  auto ip = netip::ParseAddr(hp->host);
  if (!ip) return Failf("invalid ip:port {:?}: bad IP address {:?}", address, hp->host);
  // The length cap keeps the sum below honest: a longer digit string could wrap the unsigned
  // total, but port_ok is already false by then. 99999 passes here and fails the range test.
  bool port_ok = !hp->port.empty() && hp->port.size() <= 5;
  unsigned port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') port_ok = false;
    else port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!port_ok || port > 65535) return Failf("invalid ip:port {:?}: bad port {:?}", address, hp->port);
  if (!Allowed(*ip)) return Fail("access to non-public network address is blocked");
  return Ok();
}

}  // namespace kivo::ssrfguard

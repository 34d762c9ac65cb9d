// IP addresses and networks as plain values.
//
// An address is kept as 16 bytes; an IPv4 address is kept in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so 192.0.2.1 and ::ffff:192.0.2.1 are one and the same value everywhere:
// they compare equal, print in dotted decimal and fall in the same networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::netip {

class Addr {
 public:
  // The zero address: not valid, parses from nothing, prints as "invalid IP".
  Addr() = default;
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return valid_; }
  // An IPv4 address (also one written in its mapped IPv6 form).
  bool Is4() const;
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  // The four IPv4 bytes; only meaningful when Is4().
  std::array<uint8_t, 4> As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

  // Dotted decimal for IPv4, RFC 5952 for IPv6 (lower case, longest zero run compressed).
  std::string ToString() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool valid_ = false;
};

// Textual IPv4 (dotted decimal, no leading zeros) or IPv6; no zone, no port, no blanks.
std::optional<Addr> ParseAddr(std::string_view text);

// A network: an address masked to its prefix length.
class Prefix {
 public:
  Prefix() = default;
  // `bits` counts in the address's own family (0..32 for IPv4, 0..128 for IPv6); host bits are cleared.
  static std::optional<Prefix> Make(Addr a, int bits, bool v4);
  bool Contains(const Addr& a) const;
  const Addr& Network() const { return addr_; }
  int Bits() const { return v4_ ? bits16_ - 96 : bits16_; }
  std::string ToString() const;

 private:
  Addr addr_;
  int bits16_ = 0;  // in 128-bit terms
  bool v4_ = false;
};

// CIDR notation: "10.0.0.0/8", "2001:db8::/32"; a host address stands for its network
// ("10.1.2.3/8" is 10.0.0.0/8). Fails with "invalid CIDR address: <text>".
Result<Prefix> ParsePrefix(std::string_view text);

// Go-style host:port split: "[::1]:80", "1.2.3.4:80", "host:"; fails without a port or with
// unbracketed colons in the host.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace kivo::netip

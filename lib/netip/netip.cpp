/*
 * Parses and prints IP addresses and CIDR prefixes, and splits "host:port" text. Addresses are
 * kept as 16 bytes, with IPv4 in the mapped form ::ffff:a.b.c.d, so one masking loop and one
 * comparison loop serve both families. ParsePrefix goes through ParseAddr and then Prefix::Make,
 * which clears the host bits; Contains needs them cleared, because it masks only the address it is
 * given.
 */
#include "lib/netip/netip.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace kivo::netip {

namespace {
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.valid_ = true;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.b_ = b;
  a.valid_ = true;
  return a;
}

bool Addr::Is4() const {
  return valid_ && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

std::string Addr::ToString() const {
  if (!valid_) return "invalid IP";
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // Longest run of at least two zero groups; the first wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1. A single zero group is printed as 0.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  // inet_pton reads up to the first NUL, so without this test any text after one would be ignored.
  // The longest IPv6 text form has 45 characters.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return Addr::From4(b);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return Addr::From16(b);
}

std::optional<Prefix> Prefix::Make(Addr a, int bits, bool v4) {
  if (!a.IsValid() || bits < 0 || bits > (v4 ? 32 : 128) || (v4 && !a.Is4())) return std::nullopt;
  Prefix p;
  p.v4_ = v4;
  // Counted over all 16 bytes: an IPv4 /20 becomes 116, so byte 14 keeps 116 - 112 = 4 bits (mask
  // 0xf0) and byte 15 is cleared. An IPv4 /0 becomes 96 and still holds the mapped prefix, so it
  // matches no other IPv6 address.
  p.bits16_ = v4 ? bits + 96 : bits;
  auto b = a.Bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = p.bits16_ - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  p.addr_ = Addr::From16(b);
  return p;
}

bool Prefix::Contains(const Addr& a) const {
  if (!a.IsValid() || !addr_.IsValid()) return false;
  const auto& x = a.Bytes();
  const auto& n = addr_.Bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = bits16_ - 8 * i;
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((x[i] & mask) != n[i]) return false;
  }
  return true;
}

std::string Prefix::ToString() const { return fmt::format("{}/{}", addr_.ToString(), Bits()); }

Result<Prefix> ParsePrefix(std::string_view text) {
  auto bad = [&] { return Failf("invalid CIDR address: {}", text); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return bad();
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return bad();
  // Decimal without sign or leading zeros.
  if (digits.size() > 1 && digits[0] == '0') return bad();
  // Three digits at most keep this below 1000, so it cannot overflow; Make does the range check.
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  // A prefix written in IPv6 text is IPv6 even when it holds a mapped address.
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  auto p = Prefix::Make(*addr, bits, v4);
  if (!p) return bad();
  return *p;
}

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    // The bracket must close right before the last colon. In "[::1]:80" it is at 4 and the colon
    // at 5; "[::1]" alone has its last colon at 2 and is rejected.
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = hp.substr(0, colon);
    // An IPv6 host needs brackets, so "::1:80" is rejected. An empty host or port is accepted, and
    // the port need not be a number.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{host, port};
}

}  // namespace kivo::netip

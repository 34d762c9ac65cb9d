// PROXY protocol headers, versions 1 (text) and 2 (binary): parsing from the front of a byte
// stream and encoding again in the version they arrived in, extension fields (TLVs) included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::proxyproto {

enum class Family { Unspec, Inet, Inet6, Unix };
enum class Transport { Unspec, Stream, Datagram };

struct TLV {
  uint8_t type = 0;
  std::string value;
  bool operator==(const TLV&) const = default;
};

struct Header {
  int version = 1;     // 1 or 2
  bool local = false;  // v2 LOCAL command (health checks); v1 "UNKNOWN"
  Family family = Family::Unspec;
  Transport transport = Transport::Unspec;
  // Textual addresses ("192.0.2.1", "2001:db8::1"; a socket path for Unix) and ports.
  std::string src_ip, dst_ip;
  uint16_t src_port = 0, dst_port = 0;
  std::vector<TLV> tlvs;  // v2 only, in arrival order

  // "192.0.2.1:443", "[2001:db8::1]:443"; the path alone for Unix.
  std::string Source() const;
  std::string Destination() const;
  bool operator==(const Header&) const = default;
};

// The 12-byte signature of version 2 and the prefix of version 1.
inline constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
inline constexpr std::string_view kV1Prefix{"PROXY "};

// Outcome of looking at the first bytes of a stream.
struct Parsed {
  Header header;
  size_t consumed = 0;  // header length; bytes after it belong to the application
};

// Parses one header from the front of `data`. Returns:
//  - a Parsed value when a whole header is there;
//  - std::nullopt inside the result when more bytes are needed to decide;
//  - an error when the bytes are not a valid PROXY header.
Result<std::optional<Parsed>> Parse(std::string_view data);

// The header in its own version (v1 text line, or v2 binary with the same TLVs).
Result<std::string> Encode(const Header& h);

}  // namespace kivo::proxyproto

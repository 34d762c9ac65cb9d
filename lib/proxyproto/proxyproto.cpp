/*
 * Reads a PROXY protocol header from the front of a buffer and writes one back. Parse picks the
 * text or the binary reader from the leading bytes, and both readers return an empty optional
 * while the input could still grow into a valid header, so a caller can append bytes and call
 * again from the start. No state is kept between calls. Encode goes the other way from a Header:
 * it converts the addresses again, since the struct may have been filled by hand, and recomputes
 * the v2 lengths from the contents.
 */
#include "lib/proxyproto/proxyproto.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace kivo::proxyproto {

namespace {

constexpr size_t kV1MaxLength = 107;  // longest v1 line, CR LF included
constexpr size_t kV2HeaderLength = 16;

bool ipText(int af, const char* raw, std::string& out) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(af, raw, buf, sizeof buf) == nullptr) return false;
  out = buf;
  return true;
}

// A v1 address must be the family's canonical form.
bool validIP(int af, const std::string& text, char* raw) { return inet_pton(af, text.c_str(), raw) == 1; }

// Accepts plain decimal from 0 to 65535 without leading zeros, so "0" passes while "00" and "080"
// fail. The five-character cap keeps the number well inside unsigned, and comparing p with the end
// rejects trailing text such as "80x".
bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Empty pieces are kept: a trailing space adds an empty last piece, and two spaces in a row yield
// an empty one between them. Stray spaces therefore change the field count that parseV1 checks.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Result<std::optional<Parsed>> parseV1(std::string_view data) {
  size_t end = data.find("\r\n");
  if (end == std::string_view::npos) {
    // Once 107 bytes hold no CR LF, no later byte can complete a line of legal length, so waiting
    // for more would be pointless.
    if (data.size() >= kV1MaxLength) return Fail("proxyproto: version 1 header line too long");
    if (data.find('\n') != std::string_view::npos) return Fail("proxyproto: version 1 header without CR LF");
    return std::optional<Parsed>();
  }
  if (end + 2 > kV1MaxLength) return Fail("proxyproto: version 1 header line too long");
  std::string_view line = data.substr(0, end);
  Parsed p;
  p.consumed = end + 2;
  p.header.version = 1;
  auto parts = splitSpaces(line);
  // parts[0] == "PROXY"
  if (parts.size() >= 2 && parts[1] == "UNKNOWN") {
    // Text after UNKNOWN is dropped but still counts in consumed, and family stays Unspec.
    p.header.local = true;
    return std::optional<Parsed>(std::move(p));
  }
  if (parts.size() != 6) return Fail("proxyproto: malformed version 1 header");
  int af;
  if (parts[1] == "TCP4") {
    af = AF_INET;
    p.header.family = Family::Inet;
  } else if (parts[1] == "TCP6") {
    af = AF_INET6;
    p.header.family = Family::Inet6;
  } else {
    return Fail(fmt::format("proxyproto: unknown version 1 protocol {:?}", std::string(parts[1])));
  }
  p.header.transport = Transport::Stream;
  // The address text is stored as received, not rebuilt from its binary form, so Encode repeats
  // the sender's spelling.
  p.header.src_ip = std::string(parts[2]);
  p.header.dst_ip = std::string(parts[3]);
  // Sixteen bytes hold an address of either family; the converted bytes are discarded, as only the
  // success of the conversion matters here.
  char raw[16];
  if (!validIP(af, p.header.src_ip, raw) || !validIP(af, p.header.dst_ip, raw))
    return Fail("proxyproto: invalid address in version 1 header");
  if (!parsePort(parts[4], p.header.src_port) || !parsePort(parts[5], p.header.dst_port))
    return Fail("proxyproto: invalid port in version 1 header");
  return std::optional<Parsed>(std::move(p));
}

uint16_t be16(const char* p) {
  // The uint8_t casts stop a signed char from sign-extending: bytes 01 bb must give 443, but a
  // negative bb would set all the high bits.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
void putBe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// A path may fill all 108 bytes with no terminating NUL, so the scan has to be bounded.
std::string unixPath(const char* p) { return std::string(p, strnlen(p, 108)); }

Result<std::optional<Parsed>> parseV2(std::string_view data) {
  if (data.size() < kV2HeaderLength) return std::optional<Parsed>();
  uint8_t verCmd = static_cast<uint8_t>(data[12]);
  uint8_t famProto = static_cast<uint8_t>(data[13]);
  uint16_t len = be16(data.data() + 14);
  // Version and command are judged from the 16 fixed bytes, before waiting for a body of up to
  // 65535 bytes.
  if ((verCmd >> 4) != 2) return Fail("proxyproto: unsupported version 2 version nibble");
  uint8_t cmd = verCmd & 0x0f;
  if (cmd > 1) return Fail("proxyproto: unsupported version 2 command");
  if (data.size() < kV2HeaderLength + len) return std::optional<Parsed>();
  Parsed p;
  p.consumed = kV2HeaderLength + len;
  Header& h = p.header;
  h.version = 2;
  h.local = cmd == 0;
  uint8_t fam = famProto >> 4, proto = famProto & 0x0f;
  if (fam > 3 || proto > 2) return Fail("proxyproto: unsupported version 2 address family or transport");
  // Both casts rely on the enumerators having the same numbers as the wire nibbles; the range
  // check above keeps out values that have no enumerator.
  h.family = static_cast<Family>(fam);
  h.transport = static_cast<Transport>(proto);
  const char* body = data.data() + kV2HeaderLength;
  // Size of the address block: two addresses plus two 2-byte ports for IP (4+4+2+2 = 12, 16+16+2+2
  // = 36), or two 108-byte paths for Unix.
  size_t addrLen = 0;
  switch (h.family) {
    case Family::Inet:
      addrLen = 12;
      break;
    case Family::Inet6:
      addrLen = 36;
      break;
    case Family::Unix:
      addrLen = 216;
      break;
    case Family::Unspec:
      addrLen = 0;
      break;
  }
  if (len < addrLen) return Fail("proxyproto: version 2 header too short for its addresses");
  if (h.family == Family::Inet || h.family == Family::Inet6) {
    int af = h.family == Family::Inet ? AF_INET : AF_INET6;
    size_t n = h.family == Family::Inet ? 4 : 16;
    if (!ipText(af, body, h.src_ip) || !ipText(af, body + n, h.dst_ip))
      return Fail("proxyproto: invalid version 2 address");
    // Ports follow both addresses, at offsets 8 and 10 for Inet, 32 and 34 for Inet6.
    h.src_port = be16(body + 2 * n);
    h.dst_port = be16(body + 2 * n + 2);
  } else if (h.family == Family::Unix) {
    h.src_ip = unixPath(body);
    h.dst_ip = unixPath(body + 108);
  }
  // Extension fields fill the rest of the block; each must fit it exactly.
  size_t off = addrLen;
  while (off < len) {
    // A TLV starts with one type byte and a two-byte length. Since off never passes len, the
    // unsigned subtractions cannot wrap. With len 17 and off 12, a stated length of 5 fails below
    // because only 2 bytes remain after the three.
    if (len - off < 3) return Fail("proxyproto: truncated version 2 TLV");
    TLV t;
    t.type = static_cast<uint8_t>(body[off]);
    uint16_t tl = be16(body + off + 1);
    off += 3;
    if (len - off < tl) return Fail("proxyproto: truncated version 2 TLV");
    t.value.assign(body + off, tl);
    off += tl;
    h.tlvs.push_back(std::move(t));
  }
  return std::optional<Parsed>(std::move(p));
}

std::string hostPort(const std::string& ip, uint16_t port, Family f) {
  if (f == Family::Unix) return ip;
  if (f == Family::Inet6) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace

std::string Header::Source() const { return hostPort(src_ip, src_port, family); }
std::string Header::Destination() const { return hostPort(dst_ip, dst_port, family); }

Result<std::optional<Parsed>> Parse(std::string_view data) {
  if (data.empty()) return std::optional<Parsed>();
  if (data[0] == kV1Prefix[0]) {
    // Only the bytes received so far are compared, so "PRO" waits for more while "PROXZ" fails at
    // once.
    size_t n = std::min(data.size(), kV1Prefix.size());
    if (data.substr(0, n) != kV1Prefix.substr(0, n)) return Fail("proxyproto: no PROXY protocol signature");
    if (data.size() < kV1Prefix.size()) return std::optional<Parsed>();
    return parseV1(data);
  }
  size_t n = std::min(data.size(), kV2Signature.size());
  if (data.substr(0, n) != kV2Signature.substr(0, n)) return Fail("proxyproto: no PROXY protocol signature");
  // A matching but incomplete signature also gets here; parseV2 asks for more below 16 bytes.
  return parseV2(data);
}

Result<std::string> Encode(const Header& h) {
  if (h.version == 1) {
    // Addresses and ports are not written in this case, even if the header has them.
    if (h.local || h.family == Family::Unspec) return std::string("PROXY UNKNOWN\r\n");
    char raw[16];
    int af = h.family == Family::Inet ? AF_INET : AF_INET6;
    if (h.family != Family::Inet && h.family != Family::Inet6)
      return Fail("proxyproto: version 1 carries only TCP over IPv4 or IPv6");
    if (!validIP(af, h.src_ip, raw) || !validIP(af, h.dst_ip, raw)) return Fail("proxyproto: invalid address");
    return fmt::format("PROXY {} {} {} {} {}\r\n", af == AF_INET ? "TCP4" : "TCP6", h.src_ip, h.dst_ip, h.src_port,
                       h.dst_port);
  }
  if (h.version != 2) return Failf("proxyproto: unknown version {}", h.version);
  std::string addr;
  if (h.family == Family::Inet || h.family == Family::Inet6) {
    int af = h.family == Family::Inet ? AF_INET : AF_INET6;
    size_t n = h.family == Family::Inet ? 4 : 16;
    char src[16], dst[16];
    if (!validIP(af, h.src_ip, src) || !validIP(af, h.dst_ip, dst)) return Fail("proxyproto: invalid address");
    addr.append(src, n);
    addr.append(dst, n);
    putBe16(addr, h.src_port);
    putBe16(addr, h.dst_port);
  } else if (h.family == Family::Unix) {
    if (h.src_ip.size() > 108 || h.dst_ip.size() > 108) return Fail("proxyproto: unix path too long");
    // Zero fill pads each path to its 108-byte slot, which is where unixPath stops reading.
    std::string a(216, '\0');
    std::memcpy(a.data(), h.src_ip.data(), h.src_ip.size());
    std::memcpy(a.data() + 108, h.dst_ip.data(), h.dst_ip.size());
    addr = std::move(a);
  }
  for (const auto& t : h.tlvs) {
    if (t.value.size() > 0xffff) return Fail("proxyproto: TLV too long");
    addr.push_back(static_cast<char>(t.type));
    putBe16(addr, static_cast<uint16_t>(t.value.size()));
    addr += t.value;
  }
  // Addresses and TLVs share one 16-bit length field, so the sum needs its own check even when
  // each TLV fits.
  if (addr.size() > 0xffff) return Fail("proxyproto: header too long");
  std::string out(kV2Signature);
  // High nibble 2 is the version, low nibble the command: 0x20 for local, 0x21 otherwise. The next
  // byte packs family and transport, giving 0x11 for Inet over Stream.
  out.push_back(static_cast<char>(0x20 | (h.local ? 0 : 1)));
  out.push_back(static_cast<char>((static_cast<int>(h.family) << 4) | static_cast<int>(h.transport)));
  putBe16(out, static_cast<uint16_t>(addr.size()));
  out += addr;
  return out;
}

}  // namespace kivo::proxyproto

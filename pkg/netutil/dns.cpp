// A DNS stub that asks one server for A records over UDP. The fall-back path trusts nothing it did
// not ask for: a random query id and source port, a socket connected to the queried server, and
// a reply must echo the id and the question.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pkg/netutil/dial_internal.hpp"
#include "pkg/netutil/dns_wire.hpp"
#include "pkg/netutil/sock.hpp"

namespace kivo::netutil::detail {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;

// Folds ASCII letters whatever the locale and leaves other bytes unchanged, so the names compared
// below match without regard to letter case.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Error dnsError(DnsErrc code, const std::string& host, const std::string& server) {
  return Error::from(make_error_code(code), fmt::format("lookup {} on {}: {}", host, server,
                                                        dns_category().message(static_cast<int>(code))));
}

}  // namespace

Result<std::vector<std::string>> LookupIPv4Via(const Context& ctx, const std::string& server,
                                               const std::string& host) {
  // Brings the name to the form DnsReader::name has after lower(): no capitals, no final dot.
  // "Example.COM." becomes "example.com", so the echoed question can be compared as plain text.
  std::string qname = lower(host);
  if (!qname.empty() && qname.back() == '.') qname.pop_back();
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) {
    return Fail(SysError(errno).wrap("dns id"));
  }
  std::string query;
  // High byte first, the order r.u16() reads back, so the echoed id compares equal: 0x1234 goes
  // out as 0x12, 0x34.
  query.push_back(static_cast<char>(id >> 8));
  query.push_back(static_cast<char>(id & 0xFF));
  query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  if (!EncodeDnsName(qname, query)) return Fail(dnsError(DnsErrc::no_such_host, host, server));
  query += std::string("\x00\x01\x00\x01", 4);  // A, IN

  auto hp = SplitHostPort(server);
  if (!hp) return Fail(hp.error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The server must be a dotted IPv4 address, as inet_pton resolves no names. The end check
  // refuses "53x", where from_chars stops after 53, and the range check refuses 65536 before the
  // cast below would wrap it to 0.
  if (inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr) != 1 || ec != std::errc() ||
      end != hp->second.data() + hp->second.size() || port == 0 || port > 65535) {
    return Failf("bad DNS server address {}", server);
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));

  // The kernel picks a random ephemeral source port; connect() makes it drop datagrams from
  // anyone but the server.
  Conn sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Fail(SysError(errno).wrap("dns socket"));
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(sock.fd(), query.data(), query.size(), 0) < 0) {
    return Fail(SysError(errno)
                    .wrap(fmt::format("lookup {} on {}", host, server)));
  }

  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (auto w = WaitFd(ctx, sock.fd(), POLLIN); !w) {
      if (ctx.stop.stop_requested()) return Fail(w.error().wrap(fmt::format("lookup {} on {}", host, server)));
      return Fail(dnsError(DnsErrc::timeout, host, server));
    }
    ssize_t n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // Readiness from poll can be gone by the time of recv, as when the kernel drops a datagram
      // with a bad checksum, so go back to waiting.
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(SysError(errno)
                      .wrap(fmt::format("lookup {} on {}", host, server)));
    }
    DnsReader r{buf.data(), static_cast<size_t>(n)};
    uint16_t rid = r.u16();
    uint16_t flags = r.u16();
    uint16_t qd = r.u16();
    uint16_t an = r.u16();
    r.skip(4);
    // The reads above return 0 past the end and clear r.ok, so one test covers them all. 0x8000
    // marks a response. A datagram that fails here is skipped and the wait goes on, rather than
    // ending the lookup.
    if (!r.ok || rid != id || !(flags & 0x8000) || qd != 1) continue;  // not our answer
    std::string qn = lower(r.name());
    uint16_t qt = r.u16();
    uint16_t qc = r.u16();
    if (!r.ok || qn != qname || qt != kTypeA || qc != kClassIN) continue;

    // The low four bits: flags 0x8183 give 3, the code for a name that does not exist.
    const int rcode = flags & 0x0F;
    if (rcode == 3) return Fail(dnsError(DnsErrc::no_such_host, host, server));
    if (rcode != 0) return Fail(dnsError(DnsErrc::server_misbehaving, host, server));

    // Follow the CNAME chain from the question; only its A records count.
    std::set<std::string> names{qname};
    std::vector<std::string> ips;
    for (uint16_t i = 0; i < an && r.ok; ++i) {
      std::string owner = lower(r.name());
      uint16_t type = r.u16();
      uint16_t cls = r.u16();
      r.skip(4);
      uint16_t rdlen = r.u16();
      if (!r.ok || r.pos + rdlen > r.size) {
        r.ok = false;
        break;
      }
      const size_t rdata = r.pos;
      if (cls == kClassIN && names.count(owner)) {
        if (type == kTypeA && rdlen == 4) {
          char text[INET_ADDRSTRLEN];
          if (inet_ntop(AF_INET, buf.data() + rdata, text, sizeof text)) ips.emplace_back(text);
        } else if (type == kTypeCNAME) {
          // A CNAME target may be compressed, and its pointers count from the start of the
          // message, so this reader spans the whole message and starts at rdata. The set grows as
          // records are read, so a CNAME has to come before its target's records.
          DnsReader sub{buf.data(), static_cast<size_t>(n), rdata};
          std::string target = lower(sub.name());
          if (sub.ok) names.insert(target);
        }
      }
      // Moves by the declared length, whatever the type, so skipped records and compressed targets
      // leave the reader at the next owner name.
      r.pos = rdata + rdlen;
    }
    if (!r.ok) return Fail(dnsError(DnsErrc::server_misbehaving, host, server));
    if (ips.empty()) return Fail(dnsError(DnsErrc::no_such_host, host, server));
    return ips;
  }
}

}  // namespace kivo::netutil::detail

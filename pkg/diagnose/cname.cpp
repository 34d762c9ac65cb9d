// Canonical-name steps: a CNAME query over UDP to the name servers of /etc/resolv.conf. Only an
// answer that echoes our random id and question from the server we asked is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "pkg/diagnose/diagnose.hpp"
#include "pkg/netutil/dial_internal.hpp"
#include "pkg/netutil/dns_wire.hpp"
#include "pkg/netutil/sock.hpp"

namespace kivo::diagnose {

namespace {

constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;
// Also ends loops between several names: a pointing to b and b back to a passes the same-name
// check in lookupCNAMEChain and stops only here.
constexpr int kMaxChain = 8;

// DNS names match without regard to case. The cast to unsigned char matters because tolower is
// undefined for negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Accepts numeric addresses only, as nothing here resolves names. The port must be all digits from
// 1 to 65535, so "53x", "0" and "70000" are refused. On false the outputs must not be used.
bool serverSockaddr(const std::string& server, sockaddr_storage& ss, socklen_t& len) {
  auto hp = netutil::detail::SplitHostPort(server);
  if (!hp) return false;
  unsigned port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) return false;
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, hp->first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, hp->first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// nullopt: no answer from this server (try the next); "" : answered without a canonical name.
std::optional<std::string> askOne(const netutil::Context& ctx, const std::string& name, const std::string& server) {
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  if (!serverSockaddr(server, ss, sslen)) return std::nullopt;
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) return std::nullopt;
  std::string qname = trimDot(name);
  std::string query;
  // The id goes out high byte first, as DNS numbers do: 0x1234 is sent as 0x12, 0x34.
  query.push_back(static_cast<char>(id >> 8));
  query.push_back(static_cast<char>(id & 0xFF));
  // The length is given because the literal holds zero bytes, at the first of which a plain string
  // conversion would stop.
  query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  // A name that cannot be encoded would fail with every server, so it counts as answered without a
  // canonical name and the next server is not tried.
  if (!netutil::detail::EncodeDnsName(qname, query)) return std::string();
  query += std::string("\x00\x05\x00\x01", 4);  // CNAME, IN

  // The socket does not block, so waiting happens in WaitFd, where the context can end it.
  netutil::Conn sock(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return std::nullopt;
  // Connecting a UDP socket sends nothing; it makes the kernel deliver only datagrams from this
  // server's address and port.
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0 ||
      ::send(sock.fd(), query.data(), query.size(), 0) < 0) {
    return std::nullopt;
  }
  // Larger than any UDP datagram, so an answer is not cut short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (!netutil::WaitFd(ctx, sock.fd(), POLLIN)) return std::nullopt;
    ssize_t n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    netutil::detail::DnsReader r{buf.data(), static_cast<size_t>(n)};
    uint16_t rid = r.u16();
    uint16_t flags = r.u16();
    uint16_t qd = r.u16();
    uint16_t an = r.u16();
    r.skip(4);
    // A datagram that does not fit is dropped and the wait goes on, so a stray or forged reply
    // cannot displace the real one. Bit 0x8000 marks a response.
    if (!r.ok || rid != id || !(flags & 0x8000) || qd != 1) continue;  // not our answer
    std::string qn = r.name();
    uint16_t qt = r.u16();
    uint16_t qc = r.u16();
    if (!r.ok || lower(qn) != lower(qname) || qt != kTypeCNAME || qc != kClassIN) continue;
    // The low four bits are the response code. Any error, such as 3 for an unknown name, is still
    // an answer, so lookupCNAME stops instead of asking the next server.
    if ((flags & 0x0F) != 0) return std::string();
    for (uint16_t i = 0; i < an && r.ok; ++i) {
      std::string owner = r.name();
      uint16_t type = r.u16();
      uint16_t cls = r.u16();
      r.skip(4);
      uint16_t rdlen = r.u16();
      // The record's data must end within the received bytes, else the rest of the answer cannot
      // be walked.
      if (!r.ok || r.pos + rdlen > r.size) break;
      size_t rdata = r.pos;
      if (type == kTypeCNAME && cls == kClassIN && lower(owner) == lower(qname)) {
        // A second reader over the whole datagram starts at the record data, because a compressed
        // name may point back to earlier bytes. The main reader then moves on by the stated
        // length, whatever the record held.
        netutil::detail::DnsReader sub{buf.data(), static_cast<size_t>(n), rdata};
        std::string target = sub.name();
        if (sub.ok && !target.empty()) return target + ".";
      }
      r.pos = rdata + rdlen;
    }
    return std::string();
  }
}

std::vector<std::string> systemNameservers() {
  std::ifstream in("/etc/resolv.conf");
  std::stringstream text;
  text << in.rdbuf();
  auto servers = parseNameservers(text.str());
  // An unreadable file gives an empty text, so it ends up here as well, with a resolver on the
  // local machine.
  if (servers.empty()) servers = {"127.0.0.1:53", "[::1]:53"};
  return servers;
}

}  // namespace

std::vector<std::string> parseNameservers(const std::string& resolvConf) {
  std::vector<std::string> out;
  std::istringstream lines(resolvConf);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    // Comments and other options drop out because their first word differs, and a line with the
    // keyword alone has no address to read.
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    // A zone index ("fe80::1%eth0") cannot be given to inet_pton; such servers are skipped.
    unsigned char buf[16];
    if (::inet_pton(AF_INET, address.c_str(), buf) == 1) {
      out.push_back(address + ":53");
    } else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) {
      out.push_back("[" + address + "]:53");
    }
  }
  return out;
}

std::optional<std::string> lookupCNAME(const netutil::Context& ctx, const std::string& name,
                                       const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    if (ctx.Done()) return std::nullopt;
    auto answer = askOne(ctx, name, server);
    if (!answer) continue;
    // Empty means the server did answer and there is no alias, so the remaining servers are not
    // asked.
    if (answer->empty()) return std::nullopt;
    return answer;
  }
  return std::nullopt;
}

std::vector<std::string> lookupCNAMEChain(const netutil::Context& ctx, const std::string& host) {
  std::vector<std::string> chain;
  auto servers = systemNameservers();
  std::string current = host;
  for (int i = 0; i < kMaxChain; ++i) {
    auto next = lookupCNAME(ctx, current, servers);
    if (!next) break;
    // A name that is its own alias ends the chain without being added; case and the trailing dot
    // are ignored.
    if (lower(trimDot(*next)) == lower(trimDot(current))) break;
    chain.push_back(*next);
    current = *next;
  }
  return chain;
}

}  // namespace kivo::diagnose

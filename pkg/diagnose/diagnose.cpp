/*
 * Runs the connectivity checks and renders their results. The API check comes first: besides
 * timing the service it collects the host names that DoDNS resolves and the addresses that DoTCP
 * dials, so both have nothing to do before DoHTTPWithAPI has succeeded in reaching the API, apart
 * from the API's own host name. Each check returns a latency or an error, and statusOf turns
 * either into a report entry. Only the TCP dials run in parallel.
 */
#include "pkg/diagnose/diagnose.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "lib/curl/curl.hpp"
#include "lib/http/url.hpp"
#include "lib/text/duration.hpp"
#include "pkg/api/client.hpp"
#include "pkg/netutil/dial_internal.hpp"
#include "pkg/netutil/http.hpp"
#include "pkg/netutil/tls.hpp"

namespace kivo::diagnose {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

bool isIP(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A failure keeps Latency at zero, which is why failed entries end in "[0s]".
Status statusOf(const Result<std::chrono::nanoseconds>& r) {
  Status s;
  if (r) {
    s.Latency = *r;
    s.Available = true;
  } else {
    s.Err = r.error();
  }
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string Status::String() const {
  std::string state = Available ? "ok" : "FAIL (" + (Err ? Err->text() : std::string()) + ")";
  return fmt::format("{} [{}]", state, text::FormatDuration(Latency));
}

std::string DNSStatus::String() const {
  if (Err) return "FAIL (" + Err->text() + ")";
  std::string out;
  if (!CNAMEs.empty()) out = join(CNAMEs, " \u2192 ") + " ";
  return out + "[" + join(IPs, ", ") + "]";
}

std::vector<std::string> Report::Lines() const {
  std::vector<std::string> lines;
  for (const auto& [key, status] : Endpoints) lines.push_back("  " + key + ": " + status.String());
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string edgeDialAddress(const std::string& ip) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:443";
  return ip + ":443";
}

Result<std::chrono::nanoseconds> Diagnose::checkAPI(const std::string& apiAddr) {
  auto c = api::Client::New(apiAddr, {api::WithTimeout(Timeout)});
  if (!c) return Fail(c.error());
  if (auto u = http::ParseURL(apiAddr)) {
    std::string host = u->Hostname();
    // A literal address needs no name resolution, so only real names are queued for DoDNS.
    if (!isIP(host)) hosts_.push_back(host);
  }
  auto start = Clock::now();
  auto ips = (*c)->System.GetIPs();
  if (!ips) return Fail(ips.error());
  // Cleared only once an answer has arrived, so a failed call keeps the targets of an earlier one.
  tcp_.clear();
  for (const auto& cell : ips->IngressCells) {
    if (!cell.Zone.empty()) hosts_.push_back(cell.Zone);
    for (const auto& ip : cell.IPs) {
      std::string addr = edgeDialAddress(ip);
      // The address is part of the key, so several addresses of one cell get separate entries
      // instead of overwriting each other.
      tcp_[fmt::format("kivo edge {} {}", cell.Slug, addr)] = addr;
    }
  }
  for (const auto& node : ips->Nodes) {
    std::string key = node.Region.empty() ? "kivo node " + node.Address
                                          : fmt::format("kivo node {} {}", node.Region, node.Address);
    // Dialled exactly as the service gave it; unlike the cell addresses, no port is added.
    tcp_[key] = node.Address;
  }
  return since(start);
}

Result<std::chrono::nanoseconds> Diagnose::checkHTTP(const std::string& address) const {
  auto start = Clock::now();
  auto transport = netutil::NewHTTPTransport();
  netutil::HttpRequest req;
  req.method = "GET";
  req.url = address;
  req.ctx = netutil::Context{}.WithTimeout(Timeout);
  auto resp = netutil::Do(*transport, std::move(req));
  if (!resp) return Fail(resp.error());
  // 401 counts as reachable too, since the site answered and merely wants credentials. Other codes
  // fail with their text, such as "404 Not Found".
  if (resp->status == 200 || resp->status == 401) return since(start);
  std::string status = std::to_string(resp->status);
  if (auto text = netutil::StatusText(resp->status); !text.empty()) status += " " + std::string(text);
  return Fail("unknown response status: " + status);
}

Result<std::chrono::nanoseconds> Diagnose::checkTCP(const std::string& address) const {
  auto start = Clock::now();
  auto ctx = netutil::Context{}.WithTimeout(Timeout);
  auto conn = netutil::DialContext(ctx, "tcp", address);
  if (!conn) return Fail(conn.error());
  // Taken before the connection is closed, so closing does not add to the latency.
  auto elapsed = since(start);
  *conn = netutil::Conn();
  return elapsed;
}

void Diagnose::prepare() {
  // The library pointer doubles as the "done" mark. If loading failed it stays null, and a later
  // call goes through the whole set-up again.
  if (http_library_) return;
  if (auto lib = curl::Load()) http_library_ = *lib;
  // The roots are read once per process and shared by every later transport.
  auto tls = netutil::TLSConfigWithFallback();
  // The first context of the process loads the TLS library's configuration and algorithms.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (ctx) tls.Apply(ctx.get());
}

Report Diagnose::DoHTTPWithAPI(const std::string& apiAddr) {
  prepare();
  Report r;
  r.Endpoints["kivo API"] = statusOf(checkAPI(apiAddr));
  for (const auto& [name, address] : Remotes) r.Endpoints[name] = statusOf(checkHTTP(address));
  return r;
}

std::vector<DNSStatus> Diagnose::DoDNS() const {
  std::vector<DNSStatus> out;
  for (const auto& host : hosts_) {
    // One time limit covers the whole alias chain and the address lookup of a host, so a slow
    // chain leaves less time for the addresses.
    auto ctx = netutil::Context{}.WithTimeout(Timeout);
    DNSStatus s;
    s.Host = host;
    s.CNAMEs = lookupCNAMEChain(ctx, host);
    auto ips = netutil::detail::SystemLookup(ctx, host, AF_UNSPEC);
    if (ips) {
      s.IPs = *ips;
    } else {
      s.Err = ips.error();
    }
    out.push_back(std::move(s));
  }
  return out;
}

Report Diagnose::DoTCP() const {
  Report r;
  std::mutex mu;
  std::vector<std::thread> tasks;
  tasks.reserve(tcp_.size());
  for (const auto& [key, address] : tcp_) {
    // The key and address are copied into the task, while the report and mutex are shared by
    // reference; they outlive the threads because all are joined before the return.
    tasks.emplace_back([this, &r, &mu, key = key, address = address] {
      Status s = statusOf(checkTCP(address));
      // The lock covers only the write to the map. The dial happens before it, so slow addresses
      // do not hold up one another.
      std::lock_guard lock(mu);
      r.Endpoints[key] = std::move(s);
    });
  }
  for (auto& t : tasks) t.join();
  return r;
}

}  // namespace kivo::diagnose

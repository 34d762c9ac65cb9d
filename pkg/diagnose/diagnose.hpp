// Connectivity checks of the `diagnose` command: the service API (which also names the edge
// addresses and nodes to dial), reference HTTPS sites, name resolution with canonical-name chains
// and TCP dials. Every check is bounded by Timeout and ends as a report line, never as a failure.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/netutil/dial.hpp"

namespace kivo::diagnose {

struct Status {
  std::chrono::nanoseconds Latency{0};
  bool Available = false;
  std::optional<Error> Err;

  // "ok [1.5ms]" or "FAIL (<error>) [0s]".
  std::string String() const;
};

struct DNSStatus {
  std::string Host;
  std::vector<std::string> CNAMEs;
  std::vector<std::string> IPs;
  std::optional<Error> Err;

  // "FAIL (<error>)", or "[ip, ip]" preceded by "a. → b. " when there is a chain.
  std::string String() const;
};

struct Report {
  std::map<std::string, Status> Endpoints;

  // "  <key>: <status>" per entry, sorted by the whole line.
  std::vector<std::string> Lines() const;
};

class Diagnose {
 public:
  std::chrono::nanoseconds Timeout{std::chrono::seconds(5)};
  std::map<std::string, std::string> Remotes;  // display name -> HTTPS address

  Result<std::chrono::nanoseconds> checkAPI(const std::string& apiAddr);
  Result<std::chrono::nanoseconds> checkHTTP(const std::string& address) const;
  Result<std::chrono::nanoseconds> checkTCP(const std::string& address) const;

  // Runs prepare() first, so the API check and the first site check measure only their exchange.
  Report DoHTTPWithAPI(const std::string& apiAddr);
  std::vector<DNSStatus> DoDNS() const;
  Report DoTCP() const;

  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::map<std::string, std::string>& tcp() const { return tcp_; }

  // Kivo's own one-time set-up of HTTPS, done before any time limit starts: the HTTP library is
  // loaded and kept loaded until this object goes (else each check would load it afresh), the
  // trusted roots are read and the TLS library is initialised. On a slow or busy machine these
  // take seconds, which would count against the first check. Failures are left to the checks,
  // which report them.
  void prepare();

 private:
  std::shared_ptr<void> http_library_;      // set by prepare()
  std::map<std::string, std::string> tcp_;  // report key -> address to dial
  std::vector<std::string> hosts_;          // names to resolve, in the order found
};

// The dial address of an ingress IP on port 443 ("[::1]:443" for IPv6).
std::string edgeDialAddress(const std::string& ip);

// Canonical names of `host`, one CNAME query per step to the system resolver's name servers, at
// most 8 steps; a failed step ends the chain. Each name keeps its trailing ".".
std::vector<std::string> lookupCNAMEChain(const netutil::Context& ctx, const std::string& host);

// One CNAME query for `name` to each of `servers` ("ip" or "ip:port", IPv6 bracketed with a
// port) in turn until one answers; the target with its trailing ".", or nullopt when there is
// none or no server answered.
std::optional<std::string> lookupCNAME(const netutil::Context& ctx, const std::string& name,
                                       const std::vector<std::string>& servers);

// The name servers of a resolv.conf text, as "ip:53" / "[ip]:53".
std::vector<std::string> parseNameservers(const std::string& resolvConf);

}  // namespace kivo::diagnose

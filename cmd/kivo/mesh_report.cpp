// The read-only mesh reports: nodes, countries, trace, debug trace, ip, peers.
#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "cmd/kivo/mesh.hpp"
#include "lib/text/json.hpp"
#include "lib/text/tabwriter.hpp"

namespace kivo::cmd {

using namespace std::chrono_literals;

namespace {

// Keeps a table cell from being blank, which would make a missing value hard to tell from a
// shifted column.
std::string orDash(std::string_view s) { return s.empty() ? "-" : std::string(s); }

// Changes ASCII letters only and doesn't depend on the locale; bytes outside a-z pass through as
// they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The unqualified `to_json` call is resolved by argument-dependent lookup, so T needs an overload
// that can be found in its own namespace or through the JSON library.
template <class T>
Status writeJSON(const T& v) {
  json::Json j;
  to_json(j, v);
  std::cout << meshJSON(j) << std::flush;
  // Tested after the flush, because a buffered write to a closed pipe or a full disk may only fail
  // there. Without it the command would report success for output that was lost.
  if (!std::cout) return Fail("write standard output failed");
  return Ok();
}

// Takes the whole table as one string, with cells split by tabs and rows by newlines, header
// included, so that columns are aligned across all rows. The table writer is flushed before
// `std::cout`, since it feeds that stream.
Status writeTable(const std::string& rows) {
  text::TabWriter tw(std::cout, 0, 8, 2, ' ');
  if (auto s = tw.Write(rows); !s) return s;
  if (auto s = tw.Flush(); !s) return s;
  std::cout.flush();
  return Ok();
}

}  // namespace

// The subnets themselves are not listed, only the fact that there are some: an exit node with one
// or more routes gives "full, subnets", and a device offering neither gives "-".
std::string advertiseSummary(bool exitNode, const std::vector<std::string>& subnets) {
  std::vector<std::string> items;
  if (exitNode) items.push_back("full");
  if (!subnets.empty()) items.push_back("subnets");
  if (items.empty()) return "-";
  std::string out = items[0];
  for (size_t i = 1; i < items.size(); ++i) out += ", " + items[i];
  return out;
}

std::string peerDisplayName(const kivod::MeshDeviceInfo& d) { return d.Hostname.empty() ? "-" : d.Hostname + ".kivo"; }

// Puts this device first even when it is offline, then online devices, then offline ones. Within a
// group, names are compared byte by byte, so an empty hostname comes before "al".
void sortMeshDevices(std::vector<kivod::MeshDeviceInfo>& devices) {
  auto group = [](const kivod::MeshDeviceInfo& d) { return d.IsSelf ? 0 : d.IsOnline ? 1 : 2; };
  // The stable sort keeps the incoming order of devices with equal group and hostname, such as
  // several without a name, so repeated reports of the same list don't shuffle them.
  std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    return a.Hostname < b.Hostname;
  });
}

std::string hopOneLine(const kivod::TraceHop& h) {
  std::string base = h.Label.empty() ? h.IP : h.Label;
  if (base.empty()) return "";
  if (!h.Label.empty() && !h.IP.empty()) base = fmt::format("{} ({})", h.Label, h.IP);
  // A time of 0 is treated as not measured and left out rather than shown as [0ms].
  if (h.RTTMs > 0) return fmt::format("{} [{}ms]", base, h.RTTMs);
  return base;
}

// The path line and the round-trip line for standard output; the warnings go to `err`.
std::string printMeshTrace(const kivod::TraceResponse& t, std::ostream& err) {
  std::string path;
  // The hop list is optional. When it is absent, or no hop can be named, the path stays empty and
  // the output starts with a blank line.
  if (t.Hops)
    for (const auto& h : *t.Hops) {
      auto s = hopOneLine(h);
      if (s.empty()) continue;
      // The separator depends on what has been written so far, not on the hop index, so a skipped
      // first or middle hop leaves no stray " > ".
      if (!path.empty()) path += " > ";
      path += s;
    }
  std::string out = path + "\n";
  // With no successful probe there is no meaningful average, so `RTTAvgMs` is ignored and only the
  // number of attempts is shown.
  if (t.RTTSuccess < 1) {
    out += fmt::format("RTT: no successful ICMP probes ({} attempts)\n", t.RTTAttempts);
  } else {
    out += fmt::format("RTT: {}ms (ICMP, {}/{} probes", t.RTTAvgMs, t.RTTSuccess, t.RTTAttempts);
    // Loss is the difference between the counters: 3 of 5 gives ", 2 lost", and 5 of 5 adds
    // nothing.
    if (t.RTTAttempts - t.RTTSuccess > 0) out += fmt::format(", {} lost", t.RTTAttempts - t.RTTSuccess);
    out += ")\n";
  }
  for (const auto& w : t.Warnings) err << "warning: " << w << "\n";
  return out;
}

std::string printMeshDebugTrace(const kivod::DebugACLTraceResponse& r, std::string_view proto, int port) {
  std::string out;
  out += fmt::format("Source:      {} ({})\n", r.SrcLabel.empty() ? r.ResolvedSrcIP : r.SrcLabel, r.ResolvedSrcIP);
  out += fmt::format("Destination: {} ({})\n", r.DstLabel.empty() ? r.ResolvedDstIP : r.DstLabel, r.ResolvedDstIP);
  out += fmt::format("Protocol:    {}\n", proto);
  out += fmt::format("Port:        {}\n", port > 0 ? std::to_string(port) : "any");
  out += fmt::format("\nVerdict:     {}\n", upper(r.Result));
  if (r.MatchedPriority > 0) out += fmt::format("Priority:    {}\n", r.MatchedPriority);
  if (!r.Explanation.empty()) out += fmt::format("Match:       {}\n", r.Explanation);
  return out;
}

namespace {

Status printMeshNodes(const kivod::Context& ctx, kivod::Client& client, bool asJSON, bool verbose) {
  auto r = client.Nodes(ctx, true);
  if (!r) return Fail(r.error().wrap("failed to list mesh nodes"));
  // JSON output comes before the empty check, so a script gets a document on standard output even
  // when there are no nodes.
  if (asJSON) return writeJSON(*r);
  if (!r->Nodes || r->Nodes->empty()) {
    // An empty list is not a failure: the message goes to standard error, standard output stays
    // empty and the command succeeds.
    std::cerr << (r->AllSaturated ? "All mesh nodes are at capacity, retry later." : "No active mesh nodes available.")
              << "\n";
    return Ok();
  }
  // Each header must have the same number and order of cells as the row format in the matching
  // branch below.
  std::string rows = verbose ? "HOSTNAME\tREGION\tRTT\tCONNECT ENDPOINT\tVERSION\tSTATUS\tCURRENT\n"
                             : "HOSTNAME\tREGION\tRTT\tSTATUS\tCURRENT\n";
  for (const auto& n : *r->Nodes) {
    std::string rtt = n.RTTMs > 0 ? fmt::format("{}ms", n.RTTMs) : "-";
    // An inactive node shows "inactive" whatever its own status says. The failed mark is added to
    // either form, so "inactive (failed)" is possible.
    std::string status = n.Active ? (n.Status.empty() ? "unknown" : n.Status) : "inactive";
    if (n.Failed) status += " (failed)";
    std::string cur = n.Current ? "*" : "";
    if (verbose) {
      // The IPv6 endpoint wins when both are set; the dash appears only when neither is.
      std::string ep = !n.SSHEndpointV6.empty() ? n.SSHEndpointV6 : orDash(n.SSHEndpointV4);
      rows += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", orDash(n.Hostname), orDash(n.Region), rtt, ep,
                          orDash(n.Version), status, cur);
    } else {
      rows += fmt::format("{}\t{}\t{}\t{}\t{}\n", orDash(n.Hostname), orDash(n.Region), rtt, status, cur);
    }
  }
  if (r->AllSaturated) rows += "# all nodes at capacity\n";
  return writeTable(rows);
}

// Accepts any number of arguments by default; a command that reads `args` must replace that rule,
// as trace does with ExactArgs(1).
std::unique_ptr<cli::Command> leaf(const char* use, const char* short_help) {
  auto c = std::make_unique<cli::Command>();
  c->use = use;
  c->short_help = short_help;
  c->args = cli::ArbitraryArgs();
  return c;
}

// One instance backs the flags of all the report commands. `json` is bound by several of them, so
// their defaults have to agree, and `proto` has no default here: its "tcp" comes from the flag
// registration.
struct reportFlags {
  bool json = false, verbose = false, v4 = false, v6 = false;
  int probes = 5, dport = 0;
  std::string proto;
};

}  // namespace

void addMeshReportCommands(cli::Command& group) {
  // Each run callback holds a copy of this pointer, which keeps the flag storage alive after this
  // function returns. The flags themselves point straight into the struct.
  auto f = std::make_shared<reportFlags>();

  auto nodes = leaf("nodes", "List mesh nodes of your team with measured RTT");
  nodes->long_help =
      "List active mesh nodes available to your team. Kivod re-measures RTT (TCP probe) on every call.\n\nDefault "
      "columns: hostname, region, RTT, status. The current node is marked with *. Use --verbose to also show "
      "connect endpoint and meshd version.";
  nodes->Flags().Bool(&f->json, "json", false, "Output in JSON format");
  nodes->Flags().Bool(&f->verbose, "verbose", false, "Show extra columns (connect endpoint, meshd version)").Short("V");
  nodes->run = [f](cli::Command&, const cli::Args&) -> Status {
    auto client = kivod::newMeshClient();
    return printMeshNodes(kivod::Context{}.WithTimeout(15s), *client, f->json, f->verbose);
  };
  group.AddCommand(std::move(nodes));

  auto countries = leaf("countries", "List country presets for split tunneling");
  countries->long_help =
      "List ISO-2 country codes available for --exit-node-country-include/--exit-node-country-exclude\nwith the "
      "number of routes each preset contains.";
  countries->Flags().Bool(&f->json, "json", false, "Output in JSON format");
  countries->run = [f](cli::Command&, const cli::Args&) -> Status {
    std::shared_ptr<kivod::Client> client = kivod::newMeshClient();
    auto ctx = kivod::Context{}.WithTimeout(30s);
    auto res = std::make_shared<kivod::CountriesResponse>();
    // The callback captures the client, context and result by value, the first and last as shared
    // pointers, so it holds no reference to this frame. The response comes back through `res`,
    // because the callback can return only a Status.
    auto s = withMeshSpinner("Loading country presets...", [client, ctx, res]() -> Status {
      auto r = client->Countries(ctx);
      if (!r) return Fail(r.error());
      *res = std::move(*r);
      return Ok();
    });
    if (!s) return Fail(s.error().wrap("failed to list country presets"));
    if (f->json) return writeJSON(*res);
    if (!res->Countries || res->Countries->empty()) {
      std::cerr << "No country presets available (mmdb missing on control plane?).\n";
      return Ok();
    }
    std::string rows = "CODE\tNAME\tROUTES V4\tROUTES V6\n";
    for (const auto& c : *res->Countries)
      rows += fmt::format("{}\t{}\t{}\t{}\n", c.Code, orDash(c.Name), c.RoutesV4, c.RoutesV6);
    if (auto t = writeTable(rows); !t) return t;
    // Written after `writeTable` has flushed, so the line can't land in front of the table. JSON
    // output leaves earlier and never gets it.
    if (!res->UpdatedAt.empty()) std::cout << fmt::format("\nSource updated at: {}\n", res->UpdatedAt) << std::flush;
    return Ok();
  };
  group.AddCommand(std::move(countries));

  auto trace = leaf("trace <ip|hostname>", "Show path to a mesh peer + end-to-end RTT");
  trace->long_help =
      "Trace overlay path to a team peer. Resolves hostname through the local peer list.\n\nShows you, your home "
      "mesh node and the target peer; transit nodes inside the overlay are not exposed yet.\nEnd-to-end RTT is "
      "measured with ICMP echo over the mesh interface.";
  trace->args = cli::ExactArgs(1);
  trace->Flags().Bool(&f->json, "json", false, "Output in JSON format");
  trace->Flags().Int(&f->probes, "probes", 5, "Number of ICMP probes for end-to-end RTT").Short("n");
  trace->run = [f](cli::Command&, const cli::Args& args) -> Status {
    auto client = kivod::newMeshClient();
    auto r = client->Trace(kivod::Context{}.WithTimeout(30s), args[0], f->probes);
    if (!r) return Fail(r.error());
    if (f->json) return writeJSON(*r);
    // `printMeshTrace` sends its warnings to standard error while it builds the string, so they
    // are written before the path, and standard output carries just the report.
    std::cout << printMeshTrace(*r, std::cerr) << std::flush;
    return Ok();
  };
  group.AddCommand(std::move(trace));

  auto debug = std::make_unique<cli::Command>();
  debug->use = "debug";
  debug->short_help = "Diagnostic helpers for mesh (policy simulation, etc.)";
  auto dtrace = std::make_unique<cli::Command>();
  dtrace->use = "trace <src> <dst>";
  dtrace->short_help = "Simulate whether ACL/policy allows a packet from <src> to <dst>";
  dtrace->long_help =
      "ACL policy simulation. Resolves src/dst (IP or hostname) and asks Control Plane to evaluate\nteam rules "
      "without sending real traffic. Use 'self' as src to test from this device.";
  // Exactly two arguments are required, which is what makes the reads of `args[0]` and `args[1]`
  // valid.
  dtrace->args = cli::ExactArgs(2);
  dtrace->Flags().Bool(&f->json, "json", false, "Output in JSON format");
  dtrace->Flags().String(&f->proto, "proto", "tcp", "Protocol: tcp, udp, icmp or any").Short("p");
  dtrace->Flags().Int(&f->dport, "dport", 0, "Destination port (0 = any; ignored for icmp/any)");
  dtrace->run = [f](cli::Command&, const cli::Args& args) -> Status {
    auto client = kivod::newMeshClient();
    auto r = client->DebugACLTrace(kivod::Context{}.WithTimeout(15s), args[0], args[1], f->proto, f->dport);
    if (!r) return Fail(r.error());
    if (f->json) return writeJSON(*r);
    std::cout << printMeshDebugTrace(*r, f->proto, f->dport) << std::flush;
    return Ok();
  };
  debug->AddCommand(std::move(dtrace));
  group.AddCommand(std::move(debug));

  auto ip = leaf("ip", "Show this device's mesh IP addresses (IPv4 and IPv6)");
  ip->Flags().Bool(&f->v4, "ipv4", false, "Show only the IPv4 mesh address").Short("4");
  ip->Flags().Bool(&f->v6, "ipv6", false, "Show only the IPv6 mesh address").Short("6");
  ip->run = [f](cli::Command&, const cli::Args&) -> Status {
    // Checked before a client is made, so contradictory flags fail without asking the daemon.
    if (f->v4 && f->v6) return Fail("-4 and -6 are mutually exclusive");
    auto client = kivod::newMeshClient();
    auto st = client->Status(kivod::Context{}.WithTimeout(5s));
    if (!st) return Fail(st.error().wrap("failed to get status"));
    // Comes before the address checks, so a device that isn't enrolled gets that message and not
    // one about an address yet to be assigned.
    if (!st->Enrolled) return Fail(std::string(kMeshNotEnrolled));
    std::string out;
    if (f->v4) {
      if (st->ClientIP.empty()) return Fail("mesh IPv4 is not assigned yet");
      out = st->ClientIP + "\n";
    } else if (f->v6) {
      if (st->ClientIPv6.empty()) return Fail("mesh IPv6 is not assigned yet");
      out = st->ClientIPv6 + "\n";
    } else {
      // Without a flag, one address is enough: it fails only if both are missing, and otherwise
      // prints those present, IPv4 first, one per line.
      if (st->ClientIP.empty() && st->ClientIPv6.empty()) return Fail("mesh IP is not assigned yet");
      if (!st->ClientIP.empty()) out += st->ClientIP + "\n";
      if (!st->ClientIPv6.empty()) out += st->ClientIPv6 + "\n";
    }
    std::cout << out << std::flush;
    return Ok();
  };
  group.AddCommand(std::move(ip));

  auto peers = leaf("peers", "List devices in the team mesh (online and offline)");
  peers->Flags().Bool(&f->json, "json", false, "Output in JSON format");
  peers->run = [f](cli::Command&, const cli::Args&) -> Status {
    auto client = kivod::newMeshClient();
    auto ctx = kivod::Context{}.WithTimeout(10s);
    // The status is needed twice: to stop early when the device isn't enrolled, and to fill this
    // device's own row in the table.
    auto st = client->Status(ctx);
    if (!st) return Fail(st.error().wrap("failed to get status"));
    if (!st->Enrolled) return Fail(std::string(kMeshNotEnrolled));
    auto devs = client->TeamDevices(ctx);
    if (!devs) return Fail(devs.error().wrap("failed to list team devices"));
    if (f->json) {
      // Keeps an absent list apart from an empty one: the first prints as null, the second as an
      // empty array.
      json::Json arr = nullptr;
      if (devs->Devices) {
        arr = json::Json::array();
        for (const auto& d : *devs->Devices) arr.push_back(json::Json(d));
      }
      std::cout << meshJSON(arr) << std::flush;
      return Ok();
    }
    // A copy that can be sorted in place; JSON output has already returned, so it keeps the order
    // the daemon sent.
    std::vector<kivod::MeshDeviceInfo> list = devs->Devices.value_or(std::vector<kivod::MeshDeviceInfo>{});
    sortMeshDevices(list);
    std::string rows = "HOSTNAME\tIPv4\tIPv6\tADVERTISES\tSTATE\n";
    std::string pub = meshPublicState(st->State);
    for (const auto& d : list) {
      std::string adv, state;
      // This device's row takes its routes and state from the local status, not from the team
      // list. With the state "reconnecting" it reads "self (connecting)", and plain "self" once
      // the mesh is up.
      if (d.IsSelf) {
        adv = advertiseSummary(st->AdvertiseExitNode, st->AdvertiseRoutes);
        state = pub == "up" ? "self" : "self (" + pub + ")";
      } else {
        adv = advertiseSummary(d.IsExitNode, d.AdvertisedSubnets);
        state = d.IsOnline ? "online" : "offline";
      }
      rows += fmt::format("{}\t{}\t{}\t{}\t{}\n", peerDisplayName(d), orDash(d.ClientIP), orDash(d.ClientIPv6), adv,
                          state);
    }
    return writeTable(rows);
  };
  group.AddCommand(std::move(peers));
}

}  // namespace kivo::cmd

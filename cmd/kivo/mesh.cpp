// `kivo mesh`: the group, `up`, `down`, `logout`, `status` and the helpers the mesh commands share.
#include "cmd/kivo/mesh.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/netip/netip.hpp"
#include "lib/text/duration.hpp"
#include "lib/text/json.hpp"
#include "lib/text/quote.hpp"

namespace kivo::cmd {

using namespace std::chrono_literals;

namespace {

// Runs the `kivo mesh` commands against a daemon client and turns its replies into text or JSON.
// Flag values are bound into shared options, checked and copied into an UpRequest, then sent from
// a detached thread while the calling thread draws progress; a one-slot queue carries the result
// back. `up` first asks for the status and stops if the device is not enrolled, and it may keep
// polling after the reply until country routes are in place. The formatting helpers hold no state,
// so `up` and `status` share them. Progress goes to standard error and results to standard output,
// which keeps piped output free of spinner frames.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Strips ASCII white space from both ends and leaves inner spaces alone. The set is spelled out,
// so the result does not depend on the locale; a blank string comes back empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return std::string(s);
}

// Lowers only ASCII letters, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The separator goes before every element but the first, so an empty list gives an empty string
// and a single element comes back bare.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A one-slot queue: the producer never waits, the first item stays.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. Once set it stays engaged, even after a consumer has moved the value out, so
  // a consumer that loops must remember for itself that it took the item.
  std::optional<T> item;
  void offer(T v) {
    {
      std::lock_guard lk(mu);
      if (item) return;
      item = std::move(v);
    }
    // Notified after the lock is released, so the woken consumer need not block on `mu`. The
    // consumer may already have returned by then, which is why the users hold the slot in a
    // shared_ptr that the producer thread also owns.
    cv.notify_all();
  }
};

void writeErr(std::string_view s) {
  std::cerr << s;
  std::cerr.flush();
}

}  // namespace

// --- shared ---

bool isCharDevice(FILE* f) {
  // A null stream or a failed fstat counts as no terminal. The test is for a character device, so
  // /dev/null also answers true.
  struct stat st {};
  if (f == nullptr || fstat(fileno(f), &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// Runs `op` on its own thread and redraws a spinner every 100 ms until it has a result. There is
// no time limit here: `op` has to bound itself, as `mesh down` does with its 90 s context.
Status withMeshSpinner(std::string_view message, const std::function<Status()>& op) {
  auto slot = std::make_shared<Slot<Status>>();
  std::thread([slot, op] { slot->offer(op()); }).detach();
  bool tty = isCharDevice(stderr);
  // Without a terminal the message is written once as a plain line, and no carriage returns or
  // escape codes end up in a log.
  if (!tty) writeErr(fmt::format("{}\n", message));
  std::unique_lock lk(slot->mu);
  // The first frame is due only after 100 ms, so an operation that ends sooner draws none.
  auto next = std::chrono::steady_clock::now() + 100ms;
  for (int tick = 0;; ++tick) {
    if (slot->cv.wait_until(lk, next, [&] { return slot->item.has_value(); })) break;
    // Steps from the previous due time, not from now, so time spent writing does not add up as
    // drift.
    next += 100ms;
    if (tty) writeErr(fmt::format("\r\033[K{} {}", kSpinner[tick % 10], message));
  }
  if (tty) writeErr("\r\033[K");
  return *slot->item;
}

// Checks one --advertise-routes entry. Anything the parser takes passes, except a prefix of length
// 0: that is the whole address family, which has a flag of its own, and the message names the form
// that matches the family.
Status validateSubnetCIDR(std::string_view s) {
  auto p = netip::ParsePrefix(trim(s));
  if (!p) return Fail(p.error().wrap("invalid CIDR"));
  if (p->Bits() == 0) {
    if (p->Network().Is4()) return Fail("use --advertise-exit-node for 0.0.0.0/0 instead of --advertise-routes");
    return Fail("use --advertise-exit-node for ::/0 instead of --advertise-routes");
  }
  return Ok();
}

// Accepts an IP address or a peer name. An address passes on parsing alone, with no check of its
// range; everything else is lowered, loses an optional .kivo suffix and must then be a single host
// label.
Status validateExitNodeTarget(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return Fail("must not be empty");
  if (netip::ParseAddr(t)) return Ok();
  t = lower(t);
  // "Kivod-2.kivo" is checked as "kivod-2". A bare ".kivo" shrinks to an empty string, which the
  // next check refuses.
  if (t.size() > 4 && t.ends_with(".kivo")) t.resize(t.size() - 5);
  // 63 characters is the DNS limit for one label. Dots are not in the allowed set below, so "a.b"
  // fails while "a.kivo" passes.
  bool ok = !t.empty() && t.size() <= 63 && t.front() != '-' && t.back() != '-';
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  if (!ok)
    return Fail(
        "must be mesh IPv4 (100.x.y.z), mesh IPv6 (fd6b:6976:6f00:...), or peer hostname (alphanumeric and "
        "hyphens, optional .kivo suffix)");
  return Ok();
}

// Both bounds are inclusive: "10s" and "10m" pass, "9s" and "11m" do not. An empty value is no
// valid duration, so checkMeshUp calls this only when the flag has a value.
Status validateFallbackGrace(std::string_view s) {
  auto d = text::ParseDuration(trim(s));
  if (!d) return Fail(d.error().wrap("invalid duration"));
  if (*d < 10s) return Failf("must be >= 10s (got {})", text::FormatDuration(*d));
  if (*d > 10min) return Failf("must be <= 10m (got {})", text::FormatDuration(*d));
  return Ok();
}

// Checks the shape only: "RU" and "ru" both pass, and so does a pair of letters that no country
// uses. Case is settled later by normalizeCountryCodes.
Status validateCountryCode(std::string_view s) {
  std::string t = trim(s);
  if (t.size() != 2) return Fail("must be ISO-3166-1 alpha-2 (2 letters)");
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return Fail("only letters allowed");
  return Ok();
}

Status validateExtraCIDR(std::string_view s) {
  std::string t = trim(s);
  if (netip::ParseAddr(t)) return Ok();
  auto p = netip::ParsePrefix(t);
  if (!p) return Fail(p.error().wrap("invalid CIDR"));
  return Ok();
}

// Trims and lowers each code and drops blank ones, so {" RU ", ""} becomes {"ru"}. Order and
// duplicates are kept.
std::vector<std::string> normalizeCountryCodes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& c : in) {
    std::string t = lower(trim(c));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Folds the daemon's states into the few words shown to users. A state not listed here is shown as
// it came, so a new one is still visible.
std::string meshPublicState(std::string_view state) {
  if (state == "running") return "up";
  if (state == "stopped") return "down";
  if (state == "connecting" || state == "configuring" || state == "reconnecting") return "connecting";
  return std::string(state);
}

// Returns an empty string when both parts are empty; callers rely on that to leave out the whole
// Account line.
std::string formatMeshAccount(std::string_view team, std::string_view email) {
  if (!team.empty() && !email.empty()) return fmt::format("{} ({})", team, email);
  if (!team.empty()) return std::string(team);
  return std::string(email);
}

std::string describeDataPlane(std::string_view plane) {
  if (plane == "wg") return "WireGuard";
  if (plane == "ssh") return "SSH frame-relay";
  return std::string(plane);
}

// Under an automatic mode, SSH in use means WireGuard could not be used, so the line says so,
// while WireGuard needs no remark. A forced mode is always shown: plane "wg" with mode "wg" gives
// "WireGuard (mode: wg)".
std::string formatDataPlaneLine(std::string_view plane, std::string_view mode) {
  std::string d = describeDataPlane(plane);
  if (mode.empty() || mode == "auto") {
    if (plane == "ssh") return d + " (mode: auto, WG unavailable)";
    return d;
  }
  return fmt::format("{} (mode: {})", d, mode);
}

// Shows the two largest units and cuts off the rest: 59 s is "59s", 90 s is "1m30s", and 3725 s is
// "1h2m" with its last 5 seconds dropped. Hours do not roll over into days, so 25 hours is
// "25h0m".
std::string formatMeshDuration(std::chrono::nanoseconds d) {
  if (d < 60s) return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (d < 1h) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return fmt::format("{}m{}s", s / 60, s % 60);
  }
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  return fmt::format("{}h{}m", m / 60, m % 60);
}

// Only this exact daemon message is rewritten, to point at the portal's permissions page; any
// change in its wording makes it pass through as it is. Trailing slashes come off the portal
// address so that the joined path has just one.
std::string formatMeshError(std::string_view message, std::string_view portal) {
  if (message != "exit-node: access not granted by the advertise node owner") return std::string(message);
  while (!portal.empty() && portal.back() == '/') portal.remove_suffix(1);
  return fmt::format("exit-node access not granted by owner — {}/mesh_permissions", portal);
}

// Builds the report line by line and leaves out lines whose fields are empty. `now` is passed in
// and no clock is read here, so equal inputs give equal text.
std::string formatMeshStatus(const kivod::StatusResponse& st, std::string_view portal,
                             std::chrono::system_clock::time_point now) {
  std::string o;
  std::string pub = meshPublicState(st.State);
  o += fmt::format("State:     {}\n", pub);
  if (auto a = formatMeshAccount(st.TeamName, st.UserEmail); !a.empty()) o += fmt::format("Account:   {}\n", a);
  if (!st.Hostname.empty()) o += fmt::format("Hostname:  {}.kivo\n", st.Hostname);
  if (!st.ClientIP.empty()) o += fmt::format("IP:        {}\n", st.ClientIP);
  if (!st.ClientIPv6.empty()) o += fmt::format("IPv6:      {}\n", st.ClientIPv6);
  if (!st.Subnet.empty()) o += fmt::format("Subnet:    {}\n", st.Subnet);
  if (!st.IPv6Subnet.empty()) o += fmt::format("Subnet v6: {}\n", st.IPv6Subnet);
  if (!st.TunDevice.empty()) o += fmt::format("Interface: {}\n", st.TunDevice);
  if (!st.DataPlane.empty()) o += fmt::format("Data plane: {}\n", formatDataPlaneLine(st.DataPlane, st.DataPlaneMode));
  if (!st.NodeHostname.empty() || !st.SSHAddress.empty())
    o += fmt::format("Node:      {}\n", st.NodeHostname.empty() ? st.SSHAddress : st.NodeHostname);
  // The exit node is described by the first case that fits: a triggered fallback, then an active
  // peer, then a mere request. The fallback must come first, or a node whose routes were removed
  // could still be listed as active.
  if (st.FallbackTriggered) {
    // Both texts leave their parenthesis open, because the outage time may still be added; it is
    // closed after that.
    if (!st.ExitNode.empty())
      o += fmt::format("Exit node: {} (DEGRADED — routes removed, fallback to direct active", st.ExitNode);
    else
      o += "Exit node: DEGRADED (routes removed, fallback to direct active";
    if (st.FallbackTriggeredAt) {
      auto since = now - st.FallbackTriggeredAt->TimePoint();
      // Rounded before formatting, which would otherwise cut: 59.6 s becomes 60 s and prints as
      // "1m0s" instead of "59s".
      auto secs = std::chrono::round<std::chrono::seconds>(since);
      o += fmt::format(", down {}", formatMeshDuration(secs));
    }
    o += ")\n";
  } else if (st.ActiveExitPeer) {
    const auto& p = *st.ActiveExitPeer;
    o += fmt::format("Exit node: {}\n", p.Hostname.empty() ? p.ClientIP : p.Hostname);
    o += "  LAN access: local LAN direct\n";
    if (!st.ExitNodeCountryInclude.empty())
      o += fmt::format("  Only countries via exit: {}\n", join(st.ExitNodeCountryInclude, ", "));
    if (!st.ExitNodeCountryExclude.empty())
      o += fmt::format("  Countries bypassing exit: {}\n", join(st.ExitNodeCountryExclude, ", "));
    if (!st.ExitNodeRoutesInclude.empty())
      o += fmt::format("  Only routes via exit: {}\n", join(st.ExitNodeRoutesInclude, ", "));
    if (!st.ExitNodeRoutesExclude.empty())
      o += fmt::format("  Routes bypassing exit: {}\n", join(st.ExitNodeRoutesExclude, ", "));
  } else if (!st.ExitNode.empty()) {
    // No exit peer is active here. Consumed subnets mean the chosen peer is in use for its subnets
    // and not for all traffic; without them the node was asked for but is not in effect.
    if (!st.ConsumedSubnets.empty())
      o += fmt::format("Exit node: {} (subnet router)\n", st.ExitNode);
    else
      o += fmt::format("Exit node: {} (requested, not active)\n", st.ExitNode);
  }
  if (st.FallbackToDirect) {
    std::string grace;
    // A grace of zero or less is left out, and the line then says just "enabled".
    if (st.FallbackToDirectGraceSeconds > 0)
      grace = " (grace " + formatMeshDuration(std::chrono::seconds(st.FallbackToDirectGraceSeconds)) + ")";
    o += fmt::format("Fallback to direct: enabled{}\n", grace);
  }
  if (st.AdvertiseExitNode || !st.AdvertiseRoutes.empty()) {
    std::vector<std::string> items;
    if (st.AdvertiseExitNode) items.push_back("exit node");
    for (const auto& r : st.AdvertiseRoutes) items.push_back("subnet " + r);
    o += "Advertises: " + join(items, ", ");
    if (!st.ForwardingBlocked.empty()) {
      o += "  ⚠ forwarding blocked by " + st.ForwardingBlocked;
      if (!st.ForwardingHint.empty()) o += " — " + st.ForwardingHint;
    }
    o += "\n";
  }
  if (!st.ConsumedSubnets.empty()) o += fmt::format("Subnet routes (via mesh): {}\n", join(st.ConsumedSubnets, ", "));
  // Compares the public word, so uptime appears only when the daemon's state is "running" or
  // already "up".
  if (pub == "up" && st.UptimeSeconds > 0)
    o += fmt::format("Uptime:    {}\n", formatMeshDuration(std::chrono::seconds(st.UptimeSeconds)));
  if (!st.ErrorMessage.empty()) o += fmt::format("Error: {}\n", formatMeshError(st.ErrorMessage, portal));
  return o;
}

std::string meshJSON(const json::Json& j) { return json::Marshal(j, 2) + "\n"; }

// --- up ---

namespace {

// Flag values as typed. The parser writes into these fields through raw pointers, and nothing in
// them is checked until checkMeshUp.
struct meshUpOptions {
  std::string node;
  std::string dataPlane;
  bool advertiseExitNode = false;
  std::vector<std::string> advertiseRoutes;
  std::string exitNode;
  std::vector<std::string> countryExclude, countryInclude, routesExclude, routesInclude;
  bool fallbackToDirect = false;
  std::string fallbackGrace;
};

// Turns the flags into a request, or fails with the first broken rule. It makes no call to the
// daemon, so a bad combination of flags changes nothing there.
Result<kivod::UpRequest> checkMeshUp(const meshUpOptions& o, bool nodeGiven) {
  auto mode = kivod::NormalizeDataPlane(o.dataPlane);
  if (!mode) return Fail(mode.error());
  for (const auto& r : o.advertiseRoutes)
    if (auto s = validateSubnetCIDR(r); !s) return Fail(s.error().wrap(fmt::format("--advertise-routes {}", text::Quote(r))));
  if (!o.exitNode.empty())
    if (auto s = validateExitNodeTarget(o.exitNode); !s)
      return Fail(s.error().wrap(fmt::format("--exit-node {}", text::Quote(o.exitNode))));
  if (o.advertiseExitNode && !o.exitNode.empty())
    return Fail(
        "--advertise-exit-node and --exit-node are mutually exclusive: a device can either offer itself as an exit "
        "node or route its own traffic through another, not both");
  if (o.fallbackToDirect && o.exitNode.empty())
    return Fail("--fallback-to-direct requires --exit-node (без exit-node нечего fallback'ать)");
  if (!o.fallbackGrace.empty())
    if (auto s = validateFallbackGrace(o.fallbackGrace); !s)
      return Fail(s.error().wrap(fmt::format("--fallback-to-direct-grace {}", text::Quote(o.fallbackGrace))));
  // Excluding and including countries contradict each other, but a country list may be paired with
  // a routes list of the opposite kind: including a country while excluding some CIDRs carves
  // those CIDRs out.
  if (!o.countryExclude.empty() && !o.countryInclude.empty())
    return Fail("--exit-node-country-exclude and --exit-node-country-include are mutually exclusive");
  // The flags accept comma-separated lists, yet the limit is one code. The pair was already
  // refused above, so at most one code in total gets past this line.
  if (o.countryExclude.size() > 1 || o.countryInclude.size() > 1)
    return Fail("only one country is supported (see 'kivo mesh countries' for available codes)");
  if (!o.routesExclude.empty() && !o.routesInclude.empty())
    return Fail("--exit-node-routes-exclude and --exit-node-routes-include are mutually exclusive");
  bool anyList = !o.countryExclude.empty() || !o.countryInclude.empty() || !o.routesExclude.empty() ||
                 !o.routesInclude.empty();
  if (anyList && o.exitNode.empty()) return Fail("--exit-node-country-*/--exit-node-routes-* require --exit-node");
  for (const auto* list : {&o.countryExclude, &o.countryInclude})
    for (const auto& c : *list)
      if (auto s = validateCountryCode(c); !s)
        return Fail(s.error().wrap(fmt::format("invalid country code {}", text::Quote(c))));
  for (const auto* list : {&o.routesExclude, &o.routesInclude})
    for (const auto& r : *list)
      if (auto s = validateExtraCIDR(r); !s) return Fail(s.error().wrap(fmt::format("invalid CIDR {}", text::Quote(r))));
  kivod::UpRequest req;
  req.KivoAddress = settings().api_addr;
  // Set only when --node was given on the command line; otherwise the field keeps its own default
  // and no particular node is asked for.
  if (nodeGiven) req.MeshNodeHostname = o.node;
  req.DataPlane = *mode;
  req.AdvertiseExitNode = o.advertiseExitNode;
  req.AdvertiseRoutes = o.advertiseRoutes;
  req.ExitNode = o.exitNode;
  // The check accepted either case and surrounding spaces, so codes are brought to one form here:
  // "RU" is sent as "ru".
  req.ExitNodeCountryExclude = normalizeCountryCodes(o.countryExclude);
  req.ExitNodeCountryInclude = normalizeCountryCodes(o.countryInclude);
  req.ExitNodeExtraExcludeRoutes = o.routesExclude;
  req.ExitNodeExtraIncludeRoutes = o.routesInclude;
  req.FallbackToDirect = o.fallbackToDirect;
  req.FallbackToDirectGrace = o.fallbackGrace;
  return req;
}

// A total of zero means no count has been reported yet, so 0 of 0 is not complete, while 10 of 10
// is.
bool routesComplete(const kivod::StatusResponse& s) {
  return s.CountryRoutesTotal > 0 && s.CountryRoutesApplied >= s.CountryRoutesTotal;
}

// Sends the request from a detached thread and loops here in 100 ms ticks. Without a country
// filter the first answer ends the loop. With one, the answer only starts a second phase, which
// polls the status until the routes are in, an error shows up or time runs out.
Result<kivod::StatusResponse> meshUpWithProgress(const kivod::Context& ctx, std::shared_ptr<kivod::Client> client,
                                                 const kivod::UpRequest& req) {
  using R = Result<kivod::StatusResponse>;
  auto slot = std::make_shared<Slot<R>>();
  // Everything is captured by value: at the deadline this function returns while the request may
  // still be running, and references to the caller's request would then dangle.
  std::thread([slot, client, ctx, req] { slot->offer(client->Up(ctx, req)); }).detach();
  bool tty = isCharDevice(stderr);
  if (!tty) writeErr("Connecting to mesh network...\n");
  auto clear = [&] {
    if (tty) writeErr("\r\033[K");
  };
  auto start = std::chrono::steady_clock::now();
  auto next = start + 100ms;
  // Only country lists make the command wait after the answer; extra CIDRs alone do not.
  bool filter = !req.ExitNodeCountryExclude.empty() || !req.ExitNodeCountryInclude.empty();
  bool answered = false;
  std::optional<kivod::StatusResponse> latest;
  std::chrono::steady_clock::time_point answeredDeadline{};
  int counter = 0;
  bool resultTaken = false;
  for (;;) {
    std::optional<R> result;
    {
      std::unique_lock lk(slot->mu);
      // Capped by the context deadline so that the last wait does not run past it.
      auto until = std::min(next, ctx.deadline);
      // The moved-out item still counts as present in the slot, so `resultTaken` has to be part of
      // the condition. Without it every later wait would return at once and the loop would spin.
      slot->cv.wait_until(lk, until, [&] { return !resultTaken && slot->item.has_value(); });
      if (!resultTaken && slot->item) {
        result = std::move(*slot->item);
        resultTaken = true;
      }
    }
    if (result) {
      if (!*result) {
        clear();
        return Fail(result->error());
      }
      if (!filter || routesComplete(**result) || !(*result)->ErrorMessage.empty()) {
        clear();
        return std::move(**result);
      }
      answered = true;
      latest = **result;
      // Time allowed for a route count to appear once the daemon has answered.
      answeredDeadline = std::chrono::steady_clock::now() + 30s;
      ++counter;
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= ctx.deadline) {
      clear();
      return Fail("context deadline exceeded");
    }
    if (now < next) continue;
    // Steps from the last due time, so ticks missed during a slow status call are made up without
    // waiting: after a call of 500 ms about five ticks follow at once.
    next += 100ms;
    // The counter starts at 0, so the first tick polls and then every seventh does, roughly each
    // 700 ms. A failed poll keeps the previous status, as one lost reply should not end the
    // command.
    if (counter % 7 == 0) {
      auto st = client->Status(ctx.WithTimeout(2s));
      if (st) latest = std::move(*st);
    }
    // True while a count is known and unfinished, such as 3 of 10.
    bool installing = latest && latest->CountryRoutesTotal > 0 && latest->CountryRoutesApplied < latest->CountryRoutesTotal;
    // Polls made before the answer only feed the progress text. The loop succeeds only after the
    // request itself has been answered, and that answer replaces whatever an earlier poll had
    // stored.
    if (answered && latest) {
      if (!latest->ErrorMessage.empty() || routesComplete(*latest)) {
        clear();
        return *latest;
      }
      // Reached without a usable count, so the last status is returned as a success after 30 s.
      // While routes are being installed this limit is ignored and only the context deadline
      // applies.
      if (!installing && std::chrono::steady_clock::now() >= answeredDeadline) {
        clear();
        return *latest;
      }
    }
    if (tty) {
      std::string text;
      if (installing)
        text = fmt::format("Installing country routes {}/{}...", latest->CountryRoutesApplied, latest->CountryRoutesTotal);
      else if (answered)
        text = "Preparing exit routes...";
      else
        text = "Connecting to mesh network...";
      auto el = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      writeErr(fmt::format("\r\033[K{} {} {}", kSpinner[counter % 10], text, formatMeshDuration(el)));
    }
    ++counter;
  }
}

// Enrollment is checked before the flags, so a device that is not enrolled is told so first,
// whatever else is wrong on the command line.
Status meshUpRun(cli::Command& cmd, const meshUpOptions& o) {
  std::shared_ptr<kivod::Client> client = kivod::newMeshClient();
  std::stop_source stop;
  kivod::Context ctx{stop.get_token()};
  // This minute covers the status query, the request and the wait for routes together; the query
  // has a tighter 5 s limit of its own.
  ctx = ctx.WithTimeout(60s);
  auto st = client->Status(ctx.WithTimeout(5s));
  if (!st) return Fail(st.error().wrap("failed to query kivod"));
  if (!st->Enrolled) return Fail(std::string(kMeshNotEnrolled));
  auto req = checkMeshUp(o, cmd.FlagChanged("node"));
  if (!req) return Fail(req.error());
  auto res = meshUpWithProgress(ctx, client, *req);
  stop.request_stop();  // a request still running ends with the command
  if (!res) return Fail(res.error());
  // The daemon's own word is printed here, so a state that `mesh status` shows as "up" reads
  // "running".
  std::string out = fmt::format("Mesh network: {}\n", res->State);
  if (auto a = formatMeshAccount(res->TeamName, res->UserEmail); !a.empty()) out += fmt::format("Account:      {}\n", a);
  if (!res->Hostname.empty()) out += fmt::format("Hostname:     {}.kivo\n", res->Hostname);
  if (!res->TunDevice.empty()) out += fmt::format("Interface:    {}\n", res->TunDevice);
  if (!res->DataPlane.empty())
    out += fmt::format("Data plane:   {}\n", formatDataPlaneLine(res->DataPlane, res->DataPlaneMode));
  std::cout << out << std::flush;
  return Ok();
}

std::unique_ptr<cli::Command> meshUpCommand() {
  // The flags keep raw pointers into this object, and the copy held by the run function keeps it
  // alive for as long as the command can run.
  auto o = std::make_shared<meshUpOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "up";
  cmd->aliases = {"start"};
  cmd->short_help = "Connect to team mesh network";
  cmd->long_help = "Connect to the mesh network of your team. Team members can see each other.";
  cmd->args = cli::ArbitraryArgs();
  auto& f = cmd->Flags();
  f.String(&o->node, "node", "", "Force selecting a specific mesh node by hostname (see 'kivo mesh nodes')");
  f.String(&o->dataPlane, "data-plane", "auto",
           "Transport client<->meshd: auto (WG with SSH fallback), wg (strict WireGuard, no fallback), ssh (SSH "
           "frame-relay only)");
  f.Bool(&o->advertiseExitNode, "advertise-exit-node", false,
         "Offer this device as team exit-node (Linux/macOS, requires owner approve)");
  f.StringSlice(&o->advertiseRoutes, "advertise-routes", {},
                "Offer subnet routes through this device (CIDR list, e.g. 192.168.1.0/24,10.0.0.0/8)");
  f.String(&o->exitNode, "exit-node", "",
           "Route traffic through a mesh peer's advertised set: full internet if it offers 0.0.0.0/0, otherwise its "
           "advertised subnets (peer hostname, e.g. kivod-2 or kivod-2.kivo; mesh IP 100.x.y.z also accepted)");
  f.StringSlice(&o->countryExclude, "exit-node-country-exclude", {},
                "ISO-2 country code whose traffic bypasses the exit peer (e.g. ru, single country only, see 'kivo "
                "mesh countries'). Mutually exclusive with --exit-node-country-include; requires --exit-node");
  f.StringSlice(&o->countryInclude, "exit-node-country-include", {},
                "ISO-2 country code whose traffic is routed through the exit peer, other destinations stay on the "
                "physical interface (single country only). Requires --exit-node");
  f.StringSlice(&o->routesExclude, "exit-node-routes-exclude", {},
                "Additional CIDRs that bypass the exit peer; with --exit-node-country-include acts as a carve-out "
                "from the included set");
  f.StringSlice(&o->routesInclude, "exit-node-routes-include", {},
                "Additional CIDRs routed through the exit peer; with --exit-node-country-exclude forces listed CIDRs "
                "through the exit");
  f.Bool(&o->fallbackToDirect, "fallback-to-direct", false,
         "Opt-in fail-open: when --exit-node is unreachable longer than grace, remove exit routes so traffic flows "
         "direct. Auto-restored on recovery. Requires --exit-node.");
  f.String(&o->fallbackGrace, "fallback-to-direct-grace", "",
           "Wait before removing exit routes after exit-node goes down (e.g. 60s). Range [10s, 10m]. Default 60s.");
  cmd->run = [o](cli::Command& c, const cli::Args&) { return meshUpRun(c, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> meshDownCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "down";
  cmd->aliases = {"stop"};
  cmd->short_help = "Disconnect from mesh network";
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    std::shared_ptr<kivod::Client> client = kivod::newMeshClient();
    kivod::Context ctx = kivod::Context{}.WithTimeout(90s);
    // Carries the full response past the spinner, which only passes a Status. The worker writes it
    // before offering its status under the slot's lock, so the read after the spinner returns sees
    // the finished value.
    auto res = std::make_shared<std::optional<Result<kivod::StatusResponse>>>();
    auto s = withMeshSpinner("Disconnecting from mesh network...", [client, ctx, res]() -> Status {
      *res = client->Down(ctx);
      if (!**res) return Fail((*res)->error());
      return Ok();
    });
    // The stored response is read only below this check, where it is known to hold a success.
    if (!s) return Fail(s.error().wrap("failed to disconnect"));
    std::cout << fmt::format("Mesh network: {}\n", (**res)->State) << std::flush;
    return Ok();
  };
  return cmd;
}

std::unique_ptr<cli::Command> meshLogoutCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "logout";
  cmd->short_help = "Remove mesh enrollment and revoke this device";
  cmd->long_help =
      "Remove mesh enrollment from this device and revoke it on the control plane, freeing the hardware so it can "
      "be re-enrolled (including under a different account). Next `kivo mesh enroll` creates a fresh device entry.";
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    auto client = kivod::newMeshClient();
    // Called directly on this thread with no spinner, so nothing is shown for up to 20 s.
    auto r = client->Logout(kivod::Context{}.WithTimeout(20s));
    if (!r) return Fail(r.error().wrap("logout failed"));
    std::cout << "Logged out from mesh.\n" << std::flush;
    return Ok();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> meshStatusCommand() {
  auto asJSON = std::make_shared<bool>(false);
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "status";
  cmd->short_help = "Show mesh network status";
  cmd->args = cli::ArbitraryArgs();
  // The flag writes through this raw pointer; the run function's copy of the shared_ptr keeps the
  // bool alive.
  cmd->Flags().Bool(asJSON.get(), "json", false, "Output in JSON format");
  cmd->run = [asJSON](cli::Command&, const cli::Args&) -> Status {
    auto client = kivod::newMeshClient();
    auto st = client->Status(kivod::Context{}.WithTimeout(5s));
    if (!st) return Fail(st.error().wrap("failed to get status"));
    if (*asJSON) {
      json::Json j;
      to_json(j, *st);
      std::cout << meshJSON(j) << std::flush;
      // Tested after the flush, when buffered output has really been written, so a full disk gives
      // a failing exit status and not silently cut JSON.
      if (!std::cout) return Fail("write standard output failed");
      return Ok();
    }
    std::cout << formatMeshStatus(*st, settings().portal_addr, std::chrono::system_clock::now()) << std::flush;
    return Ok();
  };
  return cmd;
}

std::unique_ptr<cli::Command> meshCommand() {
  auto group = std::make_unique<cli::Command>();
  group->use = "mesh";
  group->short_help = "Mesh network operations";
  // The add functions attach their own subcommands to the group; the others return a single
  // command whose ownership moves into it.
  addMeshEnrollCommands(*group);  // enroll, login
  group->AddCommand(meshLogoutCommand());
  group->AddCommand(meshUpCommand());
  group->AddCommand(meshDownCommand());
  group->AddCommand(meshStatusCommand());
  addMeshReportCommands(*group);  // nodes, countries, trace, debug, ip, peers
  addMeshEventsCommand(*group);
  return group;
}

}  // namespace kivo::cmd

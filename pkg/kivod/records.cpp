/*
 * Converts the control interface's records to and from JSON text. For each record a to_json builds
 * a fresh object and a from_json fills a value in place; the two must spell their keys alike,
 * since nothing checks one against the other. Keys come out in the order they are assigned, so the
 * order of lines in a to_json is part of the output. The helpers at the top decide what missing,
 * null and mistyped members do, and report trouble by throwing. Decode is where that ends: it
 * parses, runs from_json on a zero value and turns a thrown exception into an error Result.
 */
#include "pkg/kivod/records.hpp"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/text/quote.hpp"

namespace kivo::kivod {

namespace {

using json::Json;
using json::SetOmitEmpty;

// A member that is missing or null leaves the zero value; a wrong type throws.
template <class T>
void rd(const Json& j, const char* key, T& out) {
  // Returning early leaves `out` as the caller had it. That is the zero value only for a fresh
  // record, such as the one Decode makes; from_json into a record already in use would keep its
  // old fields for absent keys.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// Reads a time from its text form. Parse reports failure in its return value, so the message is
// thrown again here, the one way a from_json can fail; Decode makes it an error Result. The text
// "yesterday" fails in Parse, while a number is stopped earlier by the string check.
void rdTime(const Json& j, const char* key, text::Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::runtime_error(fmt::format("{}: time must be a string, but is {}", key, it->type_name()));
  auto t = text::Time::Parse(it->get<std::string>());
  if (!t) throw std::runtime_error(t.error().text());
  out = *t;
}

// A key that is present and not null always engages `out`, even for an empty value: "nodes":[]
// gives an engaged empty vector, while "nodes":null or no key leaves the optional as it was.
template <class T>
void rdOpt(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Decoding goes into a local first, so a throw from get_to leaves `out` untouched, not engaged
  // with a half-read value.
  T v{};
  it->get_to(v);
  out = std::move(v);
}

// The missing-or-null test is made here although rdTime repeats it: rdTime returns quietly in that
// case, and without this check `out` would then be engaged with a zero time.
void rdOptTime(const Json& j, const char* key, std::optional<text::Time>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  text::Time t;
  rdTime(j, key, t);
  out = t;
}

// Guards every from_json: false means null, which leaves the record as it is, so a body of null
// decodes to a zero record. Any other kind that is not an object throws, which makes a body such
// as "text" an error and keeps the member lookups below to real objects.
bool object(const Json& j) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw std::runtime_error(fmt::format("cannot decode {} into an object", j.type_name()));
  return true;
}

// Encodes a list whose key is always written: nullopt becomes null and an engaged empty vector
// becomes []. Json(x) runs the element's own to_json. rdOpt is the reverse and keeps the same two
// cases apart.
template <class T>
Json optList(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& x : *v) a.push_back(Json(x));
  return a;
}

}  // namespace

// All the keys are omit-empty, so a default request encodes as {}. A false flag is left out like
// an unset one, and the reader can't tell them apart; both decode to false.
void to_json(Json& j, const UpRequest& v) {
  j = Json::object();
  SetOmitEmpty(j, "kivo_address", v.KivoAddress);
  SetOmitEmpty(j, "mesh_node_hostname", v.MeshNodeHostname);
  SetOmitEmpty(j, "data_plane", v.DataPlane);
  SetOmitEmpty(j, "advertise_exit_node", v.AdvertiseExitNode);
  SetOmitEmpty(j, "advertise_routes", v.AdvertiseRoutes);
  SetOmitEmpty(j, "exit_node", v.ExitNode);
  SetOmitEmpty(j, "exit_node_country_exclude", v.ExitNodeCountryExclude);
  SetOmitEmpty(j, "exit_node_country_include", v.ExitNodeCountryInclude);
  SetOmitEmpty(j, "exit_node_extra_exclude_routes", v.ExitNodeExtraExcludeRoutes);
  SetOmitEmpty(j, "exit_node_extra_include_routes", v.ExitNodeExtraIncludeRoutes);
  SetOmitEmpty(j, "fallback_to_direct", v.FallbackToDirect);
  SetOmitEmpty(j, "fallback_to_direct_grace", v.FallbackToDirectGrace);
}
void from_json(const Json& j, UpRequest& v) {
  if (!object(j)) return;
  rd(j, "kivo_address", v.KivoAddress);
  rd(j, "mesh_node_hostname", v.MeshNodeHostname);
  rd(j, "data_plane", v.DataPlane);
  rd(j, "advertise_exit_node", v.AdvertiseExitNode);
  rd(j, "advertise_routes", v.AdvertiseRoutes);
  rd(j, "exit_node", v.ExitNode);
  rd(j, "exit_node_country_exclude", v.ExitNodeCountryExclude);
  rd(j, "exit_node_country_include", v.ExitNodeCountryInclude);
  rd(j, "exit_node_extra_exclude_routes", v.ExitNodeExtraExcludeRoutes);
  rd(j, "exit_node_extra_include_routes", v.ExitNodeExtraIncludeRoutes);
  rd(j, "fallback_to_direct", v.FallbackToDirect);
  rd(j, "fallback_to_direct_grace", v.FallbackToDirectGrace);
}

void to_json(Json& j, const Peer& v) {
  j = Json::object();
  j["ip"] = v.IP;
  SetOmitEmpty(j, "ipv6", v.IPv6);
  SetOmitEmpty(j, "hostname", v.Hostname);
  SetOmitEmpty(j, "node_id", v.NodeID);
  SetOmitEmpty(j, "node_hostname", v.NodeHostname);
  SetOmitEmpty(j, "is_exit_node", v.IsExitNode);
  SetOmitEmpty(j, "advertised_subnets", v.AdvertisedSubnets);
}
void from_json(const Json& j, Peer& v) {
  if (!object(j)) return;
  rd(j, "ip", v.IP);
  rd(j, "ipv6", v.IPv6);
  rd(j, "hostname", v.Hostname);
  rd(j, "node_id", v.NodeID);
  rd(j, "node_hostname", v.NodeHostname);
  rd(j, "is_exit_node", v.IsExitNode);
  rd(j, "advertised_subnets", v.AdvertisedSubnets);
}

void to_json(Json& j, const ExitPeerInfo& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["client_ip"] = v.ClientIP;
  SetOmitEmpty(j, "hostname", v.Hostname);
}
void from_json(const Json& j, ExitPeerInfo& v) {
  if (!object(j)) return;
  rd(j, "device_id", v.DeviceID);
  rd(j, "client_ip", v.ClientIP);
  rd(j, "hostname", v.Hostname);
}

void to_json(Json& j, const StatusResponse& v) {
  j = Json::object();
  j["state"] = v.State;
  SetOmitEmpty(j, "client_ip", v.ClientIP);
  SetOmitEmpty(j, "client_ipv6", v.ClientIPv6);
  SetOmitEmpty(j, "hostname", v.Hostname);
  SetOmitEmpty(j, "gateway", v.Gateway);
  SetOmitEmpty(j, "ipv6_gateway", v.IPv6Gateway);
  SetOmitEmpty(j, "subnet", v.Subnet);
  SetOmitEmpty(j, "ipv6_subnet", v.IPv6Subnet);
  // Written out by hand with the same effect as omit-empty: no peers, no key. The assignment
  // converts the vector through to_json for Peer.
  if (!v.Peers.empty()) j["peers"] = v.Peers;
  SetOmitEmpty(j, "uptime_seconds", v.UptimeSeconds);
  SetOmitEmpty(j, "tun_device", v.TunDevice);
  SetOmitEmpty(j, "data_plane", v.DataPlane);
  SetOmitEmpty(j, "data_plane_mode", v.DataPlaneMode);
  SetOmitEmpty(j, "ssh_address", v.SSHAddress);
  SetOmitEmpty(j, "node_hostname", v.NodeHostname);
  SetOmitEmpty(j, "error_message", v.ErrorMessage);
  // Written even when false, as is state when empty, so a default status encodes as
  // {"state":"","enrolled":false}.
  j["enrolled"] = v.Enrolled;
  SetOmitEmpty(j, "team_id", v.TeamID);
  SetOmitEmpty(j, "team_name", v.TeamName);
  SetOmitEmpty(j, "user_email", v.UserEmail);
  SetOmitEmpty(j, "device_id", v.DeviceID);
  SetOmitEmpty(j, "advertise_exit_node", v.AdvertiseExitNode);
  SetOmitEmpty(j, "advertise_routes", v.AdvertiseRoutes);
  SetOmitEmpty(j, "advertise_status", v.AdvertiseStatus);
  SetOmitEmpty(j, "exit_node", v.ExitNode);
  // Presence is decided by the optional, not by its contents: an engaged peer with empty fields
  // still gives {"device_id":"","client_ip":""}.
  if (v.ActiveExitPeer) j["active_exit_peer"] = *v.ActiveExitPeer;
  SetOmitEmpty(j, "consumed_subnets", v.ConsumedSubnets);
  SetOmitEmpty(j, "forwarding_blocked", v.ForwardingBlocked);
  SetOmitEmpty(j, "forwarding_hint", v.ForwardingHint);
  SetOmitEmpty(j, "country_routes_applied", v.CountryRoutesApplied);
  SetOmitEmpty(j, "country_routes_total", v.CountryRoutesTotal);
  SetOmitEmpty(j, "exit_node_country_include", v.ExitNodeCountryInclude);
  SetOmitEmpty(j, "exit_node_country_exclude", v.ExitNodeCountryExclude);
  SetOmitEmpty(j, "exit_node_routes_include", v.ExitNodeRoutesInclude);
  SetOmitEmpty(j, "exit_node_routes_exclude", v.ExitNodeRoutesExclude);
  SetOmitEmpty(j, "fallback_to_direct", v.FallbackToDirect);
  SetOmitEmpty(j, "fallback_to_direct_grace_seconds", v.FallbackToDirectGraceSeconds);
  SetOmitEmpty(j, "fallback_triggered", v.FallbackTriggered);
  // The optional marks whether there is a time at all. The text keeps fractions and the zone
  // offset, so 2024-05-01T10:00:00.5+03:00 comes back the same after decoding and encoding.
  if (v.FallbackTriggeredAt) j["fallback_triggered_at"] = v.FallbackTriggeredAt->FormatRFC3339Nano();
}
void from_json(const Json& j, StatusResponse& v) {
  if (!object(j)) return;
  rd(j, "state", v.State);
  rd(j, "client_ip", v.ClientIP);
  rd(j, "client_ipv6", v.ClientIPv6);
  rd(j, "hostname", v.Hostname);
  rd(j, "gateway", v.Gateway);
  rd(j, "ipv6_gateway", v.IPv6Gateway);
  rd(j, "subnet", v.Subnet);
  rd(j, "ipv6_subnet", v.IPv6Subnet);
  // Each element passes through from_json for Peer, so a null inside the array becomes a default
  // Peer and a number there fails the whole decode.
  rd(j, "peers", v.Peers);
  rd(j, "uptime_seconds", v.UptimeSeconds);
  rd(j, "tun_device", v.TunDevice);
  rd(j, "data_plane", v.DataPlane);
  rd(j, "data_plane_mode", v.DataPlaneMode);
  rd(j, "ssh_address", v.SSHAddress);
  rd(j, "node_hostname", v.NodeHostname);
  rd(j, "error_message", v.ErrorMessage);
  rd(j, "enrolled", v.Enrolled);
  rd(j, "team_id", v.TeamID);
  rd(j, "team_name", v.TeamName);
  rd(j, "user_email", v.UserEmail);
  rd(j, "device_id", v.DeviceID);
  rd(j, "advertise_exit_node", v.AdvertiseExitNode);
  rd(j, "advertise_routes", v.AdvertiseRoutes);
  rd(j, "advertise_status", v.AdvertiseStatus);
  rd(j, "exit_node", v.ExitNode);
  // An empty object here still engages the optional, with all fields empty; only null or a missing
  // key leaves it nullopt.
  rdOpt(j, "active_exit_peer", v.ActiveExitPeer);
  rd(j, "consumed_subnets", v.ConsumedSubnets);
  rd(j, "forwarding_blocked", v.ForwardingBlocked);
  rd(j, "forwarding_hint", v.ForwardingHint);
  rd(j, "country_routes_applied", v.CountryRoutesApplied);
  rd(j, "country_routes_total", v.CountryRoutesTotal);
  rd(j, "exit_node_country_include", v.ExitNodeCountryInclude);
  rd(j, "exit_node_country_exclude", v.ExitNodeCountryExclude);
  rd(j, "exit_node_routes_include", v.ExitNodeRoutesInclude);
  rd(j, "exit_node_routes_exclude", v.ExitNodeRoutesExclude);
  rd(j, "fallback_to_direct", v.FallbackToDirect);
  rd(j, "fallback_to_direct_grace_seconds", v.FallbackToDirectGraceSeconds);
  rd(j, "fallback_triggered", v.FallbackTriggered);
  rdOptTime(j, "fallback_triggered_at", v.FallbackTriggeredAt);
}

void to_json(Json& j, const EnrollInitRequest& v) {
  j = Json::object();
  // The address is the one key always sent; the other three go out only when set, so an empty
  // token is the same as none.
  j["kivo_address"] = v.KivoAddress;
  SetOmitEmpty(j, "enroll_token", v.EnrollToken);
  SetOmitEmpty(j, "environment", v.Environment);
  SetOmitEmpty(j, "redirect_uri", v.RedirectURI);
}
void from_json(const Json& j, EnrollInitRequest& v) {
  if (!object(j)) return;
  rd(j, "kivo_address", v.KivoAddress);
  rd(j, "enroll_token", v.EnrollToken);
  rd(j, "environment", v.Environment);
  rd(j, "redirect_uri", v.RedirectURI);
}

void to_json(Json& j, const EnrollInitResponse& v) {
  j = Json::object();
  j["flow"] = v.Flow;
  SetOmitEmpty(j, "device_code", v.DeviceCode);
  SetOmitEmpty(j, "user_code", v.UserCode);
  SetOmitEmpty(j, "verification_uri", v.VerificationURI);
  SetOmitEmpty(j, "verification_uri_complete", v.VerificationURIComplete);
  // A zero is left out, so on the reading side 0 stands both for "sent as zero" and "not given".
  // The same holds for interval and for a false enrolled.
  SetOmitEmpty(j, "expires_in", v.ExpiresIn);
  SetOmitEmpty(j, "interval", v.Interval);
  SetOmitEmpty(j, "enrolled", v.Enrolled);
}
void from_json(const Json& j, EnrollInitResponse& v) {
  if (!object(j)) return;
  rd(j, "flow", v.Flow);
  rd(j, "device_code", v.DeviceCode);
  rd(j, "user_code", v.UserCode);
  rd(j, "verification_uri", v.VerificationURI);
  rd(j, "verification_uri_complete", v.VerificationURIComplete);
  rd(j, "expires_in", v.ExpiresIn);
  rd(j, "interval", v.Interval);
  rd(j, "enrolled", v.Enrolled);
}

void to_json(Json& j, const EnrollPollRequest& v) {
  j = Json::object();
  // Both keys are written even when empty: a default request gives
  // {"kivo_address":"","device_code":""}.
  j["kivo_address"] = v.KivoAddress;
  j["device_code"] = v.DeviceCode;
}
void from_json(const Json& j, EnrollPollRequest& v) {
  if (!object(j)) return;
  rd(j, "kivo_address", v.KivoAddress);
  rd(j, "device_code", v.DeviceCode);
}

void to_json(Json& j, const EnrollPollResponse& v) {
  j = Json::object();
  j["status"] = v.Status;
  SetOmitEmpty(j, "interval", v.Interval);
  SetOmitEmpty(j, "error", v.Error);
}
void from_json(const Json& j, EnrollPollResponse& v) {
  if (!object(j)) return;
  rd(j, "status", v.Status);
  rd(j, "interval", v.Interval);
  rd(j, "error", v.Error);
}

void to_json(Json& j, const NodeInfo& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["hostname"] = v.Hostname;
  j["region"] = v.Region;
  SetOmitEmpty(j, "ssh_endpoint_v4", v.SSHEndpointV4);
  SetOmitEmpty(j, "ssh_endpoint_v6", v.SSHEndpointV6);
  SetOmitEmpty(j, "public_addr_v4", v.PublicAddrV4);
  SetOmitEmpty(j, "public_addr_v6", v.PublicAddrV6);
  SetOmitEmpty(j, "version", v.Version);
  // active is written even when false, whereas current and failed below appear only when true. A
  // reader must take their absence as false.
  j["active"] = v.Active;
  SetOmitEmpty(j, "status", v.Status);
  // A round trip of 0 ms is omitted and so encodes like one that was not set.
  SetOmitEmpty(j, "rtt_ms", v.RTTMs);
  SetOmitEmpty(j, "current", v.Current);
  SetOmitEmpty(j, "failed", v.Failed);
}
void from_json(const Json& j, NodeInfo& v) {
  if (!object(j)) return;
  rd(j, "id", v.ID);
  rd(j, "hostname", v.Hostname);
  rd(j, "region", v.Region);
  rd(j, "ssh_endpoint_v4", v.SSHEndpointV4);
  rd(j, "ssh_endpoint_v6", v.SSHEndpointV6);
  rd(j, "public_addr_v4", v.PublicAddrV4);
  rd(j, "public_addr_v6", v.PublicAddrV6);
  rd(j, "version", v.Version);
  rd(j, "active", v.Active);
  rd(j, "status", v.Status);
  rd(j, "rtt_ms", v.RTTMs);
  rd(j, "current", v.Current);
  rd(j, "failed", v.Failed);
}

void to_json(Json& j, const NodesResponse& v) {
  j = Json::object();
  // Not omit-empty: the key is present in every reply, as null when the list is absent and as []
  // when it is empty.
  j["nodes"] = optList(v.Nodes);
  SetOmitEmpty(j, "all_saturated", v.AllSaturated);
}
void from_json(const Json& j, NodesResponse& v) {
  if (!object(j)) return;
  rdOpt(j, "nodes", v.Nodes);
  rd(j, "all_saturated", v.AllSaturated);
}

void to_json(Json& j, const CountryPresetInfo& v) {
  j = Json::object();
  j["code"] = v.Code;
  SetOmitEmpty(j, "name", v.Name);
  // Both counts are written even at zero, so a preset without routes still gives
  // "routes_v4":0,"routes_v6":0.
  j["routes_v4"] = v.RoutesV4;
  j["routes_v6"] = v.RoutesV6;
}
void from_json(const Json& j, CountryPresetInfo& v) {
  if (!object(j)) return;
  rd(j, "code", v.Code);
  rd(j, "name", v.Name);
  rd(j, "routes_v4", v.RoutesV4);
  rd(j, "routes_v6", v.RoutesV6);
}

void to_json(Json& j, const CountriesResponse& v) {
  j = Json::object();
  j["countries"] = optList(v.Countries);
  SetOmitEmpty(j, "updated_at", v.UpdatedAt);
}
void from_json(const Json& j, CountriesResponse& v) {
  if (!object(j)) return;
  rdOpt(j, "countries", v.Countries);
  rd(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const MeshDeviceInfo& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  SetOmitEmpty(j, "hostname", v.Hostname);
  SetOmitEmpty(j, "dns_name", v.DNSName);
  SetOmitEmpty(j, "client_ip", v.ClientIP);
  SetOmitEmpty(j, "client_ipv6", v.ClientIPv6);
  SetOmitEmpty(j, "os", v.OS);
  SetOmitEmpty(j, "runtime", v.Runtime);
  SetOmitEmpty(j, "environment", v.Environment);
  // is_online is written even when false; is_self and is_exit_node are left out when false, so a
  // device with only its id gives {"device_id":"id","is_online":false}.
  j["is_online"] = v.IsOnline;
  SetOmitEmpty(j, "is_self", v.IsSelf);
  SetOmitEmpty(j, "is_exit_node", v.IsExitNode);
  SetOmitEmpty(j, "advertised_subnets", v.AdvertisedSubnets);
}
void from_json(const Json& j, MeshDeviceInfo& v) {
  if (!object(j)) return;
  rd(j, "device_id", v.DeviceID);
  rd(j, "hostname", v.Hostname);
  rd(j, "dns_name", v.DNSName);
  rd(j, "client_ip", v.ClientIP);
  rd(j, "client_ipv6", v.ClientIPv6);
  rd(j, "os", v.OS);
  rd(j, "runtime", v.Runtime);
  rd(j, "environment", v.Environment);
  rd(j, "is_online", v.IsOnline);
  rd(j, "is_self", v.IsSelf);
  rd(j, "is_exit_node", v.IsExitNode);
  rd(j, "advertised_subnets", v.AdvertisedSubnets);
}

void to_json(Json& j, const MeshDevicesResponse& v) {
  j = Json::object();
  j["devices"] = optList(v.Devices);
}
void from_json(const Json& j, MeshDevicesResponse& v) {
  if (!object(j)) return;
  rdOpt(j, "devices", v.Devices);
}

void to_json(Json& j, const TraceRequest& v) {
  j = Json::object();
  j["target"] = v.Target;
  // Only an exact 0 is left out. A negative count is passed on as it is: -1 gives "probes":-1, and
  // no range is checked here.
  SetOmitEmpty(j, "probes", v.Probes);
}
void from_json(const Json& j, TraceRequest& v) {
  if (!object(j)) return;
  rd(j, "target", v.Target);
  rd(j, "probes", v.Probes);
}

void to_json(Json& j, const TraceHop& v) {
  j = Json::object();
  j["kind"] = v.Kind;
  SetOmitEmpty(j, "label", v.Label);
  SetOmitEmpty(j, "ip", v.IP);
  SetOmitEmpty(j, "region", v.Region);
  SetOmitEmpty(j, "notes", v.Notes);
  SetOmitEmpty(j, "rtt_ms", v.RTTMs);
}
void from_json(const Json& j, TraceHop& v) {
  if (!object(j)) return;
  rd(j, "kind", v.Kind);
  rd(j, "label", v.Label);
  rd(j, "ip", v.IP);
  rd(j, "region", v.Region);
  rd(j, "notes", v.Notes);
  rd(j, "rtt_ms", v.RTTMs);
}

void to_json(Json& j, const TraceResponse& v) {
  j = Json::object();
  j["target_ip"] = v.TargetIP;
  SetOmitEmpty(j, "target_hostname", v.TargetHostname);
  // hops follows the null or [] rule of optList, while the samples and warnings below simply lose
  // their key when empty.
  j["hops"] = optList(v.Hops);
  SetOmitEmpty(j, "rtt_samples_ms", v.RTTSamplesMs);
  SetOmitEmpty(j, "rtt_avg_ms", v.RTTAvgMs);
  SetOmitEmpty(j, "rtt_attempts", v.RTTAttempts);
  SetOmitEmpty(j, "rtt_success", v.RTTSuccess);
  SetOmitEmpty(j, "warnings", v.Warnings);
}
void from_json(const Json& j, TraceResponse& v) {
  if (!object(j)) return;
  rd(j, "target_ip", v.TargetIP);
  rd(j, "target_hostname", v.TargetHostname);
  rdOpt(j, "hops", v.Hops);
  rd(j, "rtt_samples_ms", v.RTTSamplesMs);
  rd(j, "rtt_avg_ms", v.RTTAvgMs);
  rd(j, "rtt_attempts", v.RTTAttempts);
  rd(j, "rtt_success", v.RTTSuccess);
  rd(j, "warnings", v.Warnings);
}

void to_json(Json& j, const DebugACLTraceRequest& v) {
  j = Json::object();
  j["src"] = v.Src;
  j["dst"] = v.Dst;
  SetOmitEmpty(j, "proto", v.Proto);
  // Port 0 means no key, as an empty proto does; {"a","b","tcp",443} sends all four.
  SetOmitEmpty(j, "port", v.Port);
}
void from_json(const Json& j, DebugACLTraceRequest& v) {
  if (!object(j)) return;
  rd(j, "src", v.Src);
  rd(j, "dst", v.Dst);
  rd(j, "proto", v.Proto);
  rd(j, "port", v.Port);
}

void to_json(Json& j, const DebugACLTraceResponse& v) {
  j = Json::object();
  j["result"] = v.Result;
  SetOmitEmpty(j, "matched_rule_id", v.MatchedRuleID);
  // Always written, so a priority of 0 is visible in the output, unlike an empty rule id, which
  // drops its key.
  j["matched_priority"] = v.MatchedPriority;
  j["explanation"] = v.Explanation;
  SetOmitEmpty(j, "src_label", v.SrcLabel);
  SetOmitEmpty(j, "dst_label", v.DstLabel);
  SetOmitEmpty(j, "resolved_src_ip", v.ResolvedSrcIP);
  SetOmitEmpty(j, "resolved_dst_ip", v.ResolvedDstIP);
}
void from_json(const Json& j, DebugACLTraceResponse& v) {
  if (!object(j)) return;
  rd(j, "result", v.Result);
  rd(j, "matched_rule_id", v.MatchedRuleID);
  rd(j, "matched_priority", v.MatchedPriority);
  rd(j, "explanation", v.Explanation);
  rd(j, "src_label", v.SrcLabel);
  rd(j, "dst_label", v.DstLabel);
  rd(j, "resolved_src_ip", v.ResolvedSrcIP);
  rd(j, "resolved_dst_ip", v.ResolvedDstIP);
}

// All three keys are always present. A default event has null data, and its time is still written,
// as the zero time in year 1.
void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["type"] = v.Type;
  j["data"] = v.Data;
  j["time"] = v.Time.FormatRFC3339Nano();
}
void from_json(const Json& j, Event& v) {
  if (!object(j)) return;
  rd(j, "type", v.Type);
  // data is copied as it stands, whatever its JSON kind, and is not checked against type. It needs
  // no null test as in rd, because null is itself a valid value for this field.
  if (auto it = j.find("data"); it != j.end()) v.Data = *it;
  rdTime(j, "time", v.Time);
}

// Turns a response body into a record. Parse errors, wrong types and bad times all arrive here as
// exceptions and leave as one error that starts with "decoding response". An empty body fails, as
// it holds no value to parse. The record is a local, so a failure halfway through from_json never
// hands a partly filled one to the caller.
template <class T>
Result<T> Decode(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    Json j;
    in >> j;  // the first JSON value; what follows it is not read
    // Value-initialised so that keys missing from the body read as empty, zero or false.
    T v{};
    from_json(j, v);
    return v;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).wrap("decoding response"));
  }
}

// The template's body is in this source file, so other sources can link only against the types
// listed here: the results that the Client operations return, plus Event. A new response type
// needs its own line, or its callers fail at link time. Request records are not listed, as Encode
// is enough to send them.
template Result<StatusResponse> Decode<StatusResponse>(std::string_view);
template Result<EnrollInitResponse> Decode<EnrollInitResponse>(std::string_view);
template Result<EnrollPollResponse> Decode<EnrollPollResponse>(std::string_view);
template Result<NodesResponse> Decode<NodesResponse>(std::string_view);
template Result<CountriesResponse> Decode<CountriesResponse>(std::string_view);
template Result<MeshDevicesResponse> Decode<MeshDevicesResponse>(std::string_view);
template Result<TraceResponse> Decode<TraceResponse>(std::string_view);
template Result<DebugACLTraceResponse> Decode<DebugACLTraceResponse>(std::string_view);
template Result<Event> Decode<Event>(std::string_view);

// The match is exact, with no trimming and no case folding: "WG" and " wg" are both refused. The
// error quotes the input, which makes stray spaces visible.
Result<DataPlaneMode> NormalizeDataPlane(std::string_view v) {
  if (v.empty() || v == "auto") return DataPlaneMode("auto");
  // Copies the view into an owned string, so the result does not depend on the caller's buffer.
  if (v == "wg" || v == "ssh") return DataPlaneMode(v);
  return Fail(fmt::format("invalid data-plane {} (expected auto, wg or ssh)", text::Quote(v)));
}

}  // namespace kivo::kivod

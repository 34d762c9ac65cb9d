// The records the mesh daemon's control interface speaks, with their JSON forms: keys in table
// order, omit-empty keys left out, unknown keys ignored and a wrong type a decoding error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"
#include "lib/text/timefmt.hpp"

namespace kivo::kivod {

using State = std::string;
using DataPlaneMode = std::string;
using Strings = std::vector<std::string>;

// Only the bools need initialisers, since strings and vectors start empty. With all fields at
// their defaults the request carries no keys at all.
struct UpRequest {
  std::string KivoAddress;
  std::string MeshNodeHostname;
  DataPlaneMode DataPlane;
  bool AdvertiseExitNode = false;
  Strings AdvertiseRoutes;
  std::string ExitNode;
  Strings ExitNodeCountryExclude;
  Strings ExitNodeCountryInclude;
  Strings ExitNodeExtraExcludeRoutes;
  Strings ExitNodeExtraIncludeRoutes;
  bool FallbackToDirect = false;
  // A duration as text, such as "60s"; StatusResponse gives its counterpart as a number of
  // seconds.
  std::string FallbackToDirectGrace;
};

struct Peer {
  std::string IP, IPv6, Hostname, NodeID, NodeHostname;
  bool IsExitNode = false;
  Strings AdvertisedSubnets;
};

struct ExitPeerInfo {
  std::string DeviceID, ClientIP, Hostname;
};

// Initialisers on the numbers and flags matter: a plain `StatusResponse s;` would otherwise hold
// indeterminate values, and the omit-empty tests would read them.
struct StatusResponse {
  // The type is qualified because the member has the same name as the alias and hides it inside
  // the struct; DataPlaneMode below needs the same.
  kivod::State State;
  std::string ClientIP, ClientIPv6, Hostname, Gateway, IPv6Gateway, Subnet, IPv6Subnet;
  std::vector<Peer> Peers;
  int64_t UptimeSeconds = 0;
  std::string TunDevice, DataPlane;
  kivod::DataPlaneMode DataPlaneMode;
  std::string SSHAddress, NodeHostname, ErrorMessage;
  bool Enrolled = false;
  int64_t TeamID = 0;
  std::string TeamName, UserEmail, DeviceID;
  bool AdvertiseExitNode = false;
  Strings AdvertiseRoutes;
  // An ordered map, so its keys are encoded sorted, whatever the order of insertion: "z" then "a"
  // comes out as "a", "z".
  std::map<std::string, std::string> AdvertiseStatus;
  std::string ExitNode;
  std::optional<ExitPeerInfo> ActiveExitPeer;
  Strings ConsumedSubnets;
  std::string ForwardingBlocked, ForwardingHint;
  int32_t CountryRoutesApplied = 0, CountryRoutesTotal = 0;
  Strings ExitNodeCountryInclude, ExitNodeCountryExclude, ExitNodeRoutesInclude, ExitNodeRoutesExclude;
  bool FallbackToDirect = false;
  int64_t FallbackToDirectGraceSeconds = 0;
  bool FallbackTriggered = false;
  std::optional<text::Time> FallbackTriggeredAt;
};

struct EnrollInitRequest {
  std::string KivoAddress, EnrollToken, Environment, RedirectURI;
};

struct EnrollInitResponse {
  std::string Flow, DeviceCode, UserCode, VerificationURI, VerificationURIComplete;
  int32_t ExpiresIn = 0, Interval = 0;
  bool Enrolled = false;
};

struct EnrollPollRequest {
  std::string KivoAddress, DeviceCode;
};

struct EnrollPollResponse {
  std::string Status;
  int32_t Interval = 0;
  std::string Error;
};

struct NodeInfo {
  std::string ID, Hostname, Region;
  std::string SSHEndpointV4, SSHEndpointV6, PublicAddrV4, PublicAddrV6, Version;
  bool Active = false;
  std::string Status;
  // Zero also stands for "not set", since the key is omitted at 0.
  int64_t RTTMs = 0;
  bool Current = false, Failed = false;
};

// Lists that are always encoded keep the difference between absent (null) and empty ([]).
struct NodesResponse {
  std::optional<std::vector<NodeInfo>> Nodes;
  bool AllSaturated = false;
};

struct CountryPresetInfo {
  std::string Code, Name;
  int32_t RoutesV4 = 0, RoutesV6 = 0;
};

struct CountriesResponse {
  std::optional<std::vector<CountryPresetInfo>> Countries;
  // Kept as plain text and not parsed, so a malformed time here does not fail the decode, unlike
  // one in a text::Time field.
  std::string UpdatedAt;
};

// Also filled by position: eight strings, three flags, then the list. Add a field at the end, or
// revise such initialisers.
struct MeshDeviceInfo {
  std::string DeviceID, Hostname, DNSName, ClientIP, ClientIPv6, OS, Runtime, Environment;
  bool IsOnline = false, IsSelf = false, IsExitNode = false;
  Strings AdvertisedSubnets;
};

struct MeshDevicesResponse {
  std::optional<std::vector<MeshDeviceInfo>> Devices;
};

struct TraceRequest {
  std::string Target;
  int32_t Probes = 0;
};

struct TraceHop {
  std::string Kind, Label, IP, Region, Notes;
  int64_t RTTMs = 0;
};

struct TraceResponse {
  std::string TargetIP, TargetHostname;
  // nullopt and an empty vector differ on the wire, as null and []; test the optional before
  // reading the list.
  std::optional<std::vector<TraceHop>> Hops;
  std::vector<int64_t> RTTSamplesMs;
  int64_t RTTAvgMs = 0;
  int32_t RTTAttempts = 0, RTTSuccess = 0;
  Strings Warnings;
};

struct DebugACLTraceRequest {
  std::string Src, Dst, Proto;
  // 0 is the unset value and is not sent.
  int32_t Port = 0;
};

struct DebugACLTraceResponse {
  // Inside this struct the name Result means this string, not the Result template.
  std::string Result, MatchedRuleID;
  int32_t MatchedPriority = 0;
  std::string Explanation, SrcLabel, DstLabel, ResolvedSrcIP, ResolvedDstIP;
};

struct Event {
  std::string Type;
  // Any JSON value; null until decoding sets it.
  json::Json Data;
  text::Time Time;
};

// Declares the pair of conversions for one record. They must sit in the records' own namespace,
// where the JSON library finds them by argument-dependent lookup, also for records nested in
// lists.
#define KIVOD_RECORD(T)                 \
  void to_json(json::Json& j, const T& v); \
  void from_json(const json::Json& j, T& v);
// A new record needs a line here and both definitions in the source file, and one more
// instantiation there if it is passed to Decode.
KIVOD_RECORD(UpRequest)
KIVOD_RECORD(Peer)
KIVOD_RECORD(ExitPeerInfo)
KIVOD_RECORD(StatusResponse)
KIVOD_RECORD(EnrollInitRequest)
KIVOD_RECORD(EnrollInitResponse)
KIVOD_RECORD(EnrollPollRequest)
KIVOD_RECORD(EnrollPollResponse)
KIVOD_RECORD(NodeInfo)
KIVOD_RECORD(NodesResponse)
KIVOD_RECORD(CountryPresetInfo)
KIVOD_RECORD(CountriesResponse)
KIVOD_RECORD(MeshDeviceInfo)
KIVOD_RECORD(MeshDevicesResponse)
KIVOD_RECORD(TraceRequest)
KIVOD_RECORD(TraceHop)
KIVOD_RECORD(TraceResponse)
KIVOD_RECORD(DebugACLTraceRequest)
KIVOD_RECORD(DebugACLTraceResponse)
KIVOD_RECORD(Event)
#undef KIVOD_RECORD

// Decodes the first JSON value of `body` into a record: "decoding response: ..." on failure.
template <class T>
Result<T> Decode(std::string_view body);

// Compact JSON of a record.
template <class T>
std::string Encode(const T& v) {
  // Starts as null and is replaced by an object in to_json. Since the template is defined in the
  // header, any record with a to_json can be encoded without being listed anywhere.
  json::Json j;
  to_json(j, v);
  return json::Marshal(j);
}

// "" and "auto" give "auto", "wg" and "ssh" themselves; anything else is an error.
Result<DataPlaneMode> NormalizeDataPlane(std::string_view v);

}  // namespace kivo::kivod

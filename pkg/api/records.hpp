// The JSON records the service's API exchanges. Field order is the key order of the JSON text.
// Unset lists are written as null; "left out when empty" fields are not written then.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"
#include "lib/text/timefmt.hpp"

namespace kivo::api {

using json::Json;
// Times keep the zone offset the service wrote.
using Time = text::Time;

// Declares the JSON functions of a record (defined in records.cpp).
#define KIVO_API_RECORD(T)                 \
  void to_json(json::Json& j, const T& r); \
  Status FromJSON(const json::Json& j, T& r)

// Query of the list operations: both keys are always sent.
struct ListOptions {
  // Plain integers have no unset state, so a page size of 0 goes out as 0 instead of dropping the
  // key. A caller that builds the options with the defaults is sending zeros, not leaving the
  // choice open.
  int64_t PageSize = 0;  // page_size
  int64_t Page = 0;      // page
};
// These empty derived structs add no data. They give the list calls distinct types, so options
// built for tunnels do not convert to options for domains, while a function that takes const
// ListOptions& accepts all five. Being C++17 aggregates with a base, they can be filled as {{20,
// 1}} for page size 20 and page 1.
struct UserApiKeyListOptions : ListOptions {};
struct DomainListOptions : ListOptions {};
struct EndpointListOptions : ListOptions {};
struct TunnelListOptions : ListOptions {};
struct MonitorListOptions : ListOptions {};

// ---- connect ----

struct ConnectOptions {
  // Decoding checks the range of the C++ type, so 255 is the largest value accepted and 256 is an
  // error rather than a wrap to 0. The value is written as a JSON number, not as a character,
  // although uint8_t is a character type in C++.
  uint8_t ClientVersion = 0;
  std::string ClientName;
  std::string ForwardsTo;
  std::string Protocol;
  std::string ProtocolHandler;
  std::string Location;
  std::string Subdomain;
  std::string Domain;
  std::string Token;
  std::string OS;
  std::string Arch;
  // The key stays in the text as "license":null, between arch and port_or_alias, so the field
  // cannot be dropped without changing the record.
  Json License;  // always null
  std::string PortOrAlias;
  std::string DesktopIcon;
  // A vector cannot tell unset from emptied, so clearing this list gives null in the JSON text,
  // not [].
  std::vector<std::string> CidrAllowList;
  std::vector<std::string> CidrDenyList;
  // Omission depends on the value being exactly 0, not on its sign: -7 is still written. When
  // present, the key sits between cidr_deny_list and proxy_protocol.
  int64_t TunnelID = 0;  // left out when 0
  // Unlike TunnelID just above, a 0 here is written out.
  int64_t ProxyProtocol = 0;
  std::string AppName;  // left out when empty
};
// Expands to the declarations of to_json and FromJSON for this type; the semicolon here ends the
// second one. They must stand in the same namespace as the record so that argument-dependent
// lookup finds them from other namespaces. A new record needs this line as well as its
// definitions.
KIVO_API_RECORD(ConnectOptions);

struct NodeHostKey {
  int64_t ID = 0;
  int64_t NodeID = 0;
  std::string Algorithm;
  std::string Key;
  Time CreatedAt;
};
KIVO_API_RECORD(NodeHostKey);

struct Connect {
  int64_t UserID = 0;
  int64_t TeamID = 0;
  int64_t TunnelID = 0;
  std::string Location;
  std::string Version;
  std::string Token;
  // Keeps its fraction and offset: 2026-01-01T01:00:00.25+03:00 formats back to the same text
  // instead of being turned into UTC.
  Time TokenExpiresAt;
  std::string Address;
  std::string Banner;
  std::string PlanName;
  std::string AccountName;
  std::string DomainName;
  // Travels as a bare integer count of nanoseconds, so 3600000000000 in the answer is one hour.
  // Changing the chrono unit would change the meaning of the number on the wire.
  std::chrono::nanoseconds SessionDuration{0};
  // A negative number fails to decode, with an error that names Connect.endpoint_port and uint32.
  // The check follows the integer type, which is wider than the 16 bits of a port number.
  uint32_t EndpointPort = 0;
  std::vector<NodeHostKey> HostKeys;
};
KIVO_API_RECORD(Connect);

// ---- the signed-in user ----

struct SubscriptionShort {
  // UserCli::String treats an ID of 0 as no subscription and shows "Free", even when an expiry
  // date is present.
  int64_t ID = 0;
  // The account line does not depend on this flag being set: a subscription with ID 5 and Active
  // false is still shown as "Paid till" its date.
  bool Active = false;
  bool Expired = false;
  bool InGracePeriod = false;
  // The account line prints the calendar day in this value's own offset, so converting it to UTC
  // beforehand can shift the date shown by a day.
  Time ExpiredAt;
};
KIVO_API_RECORD(SubscriptionShort);

struct TeamShort {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  // Decides whose name UserCli::String shows: a pro team's name replaces the user's, a personal
  // team's does not. "Pro" is accepted as well as "pro".
  std::string Type;  // "personal" or "pro"
};
KIVO_API_RECORD(TeamShort);

// Shared by two uses: it is the owner stored in Domain, Endpoint and Tunnel, and the base of
// MemberSelf. A key added here therefore shows up in all of those records.
struct MemberShort {
  int64_t ID = 0;
  std::string Role;
  bool Active = false;
  std::string Name;
  std::string Email;
  std::string AvatarURL;
};
KIVO_API_RECORD(MemberShort);

// The keys of MemberShort at the same level, then the flags.
struct MemberSelf : MemberShort {
  // These flags follow the inherited keys in the same JSON object; there is no nested object for
  // the base part. A stray "member" key inside that object is ignored, so it cannot replace the
  // inherited ID.
  bool IsSSHUserKeysAllowed = false;
  bool IsSSHTeamKeysAllowed = false;
  bool IsDesktopAppBannerViewed = false;
  bool IsGiftCardBannerViewed = false;
};
// The derived type needs its own pair. Without it a MemberSelf would convert to its MemberShort
// base when passed to to_json, and the four flags would silently vanish from the text.
KIVO_API_RECORD(MemberSelf);

// String picks a name, then appends the plan in brackets. A pro team gives its own name, otherwise
// the user's name is used, then the email, then "Unnamed". A pro team with an empty name gives
// "Unnamed" and does not fall back to the user.
struct UserCli {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  // For these optional parts a JSON null reads the same as a missing key: "team":null leaves Team
  // absent, and the key is gone when the record is written again.
  std::optional<SubscriptionShort> Subscription;  // left out when absent
  std::optional<TeamShort> Team;                  // left out when absent
  std::optional<MemberSelf> Member;               // left out when absent

  // "Jane (Free)", "Acme (Paid till 31.12.2025)": the account line of the tunnel commands and whoami.
  std::string String() const;
};
KIVO_API_RECORD(UserCli);

// ---- settings ----

struct ClientSettings {
  std::vector<std::string> Locations;
  std::string ServerVersion;
  std::string Version;
  std::string DesktopVersion;
  std::string InspectorVersion;
  std::string CaptureScriptURL;
};
KIVO_API_RECORD(ClientSettings);

struct SystemSettingsIntegrations {
  bool Telegram = false;
  bool Webhook = false;
  bool Slack = false;
};
KIVO_API_RECORD(SystemSettingsIntegrations);

struct SystemSettings {
  std::vector<std::string> Languages;
  std::string DefaultLanguage;
  std::vector<std::string> Locations;
  std::string Banner;
  std::string ServerVersion;
  std::string NodeVersion;
  std::string ConnectVersion;
  std::string Version;
  std::string DesktopVersion;
  // Look providers up with find or at: operator[] would insert a false entry for a name the
  // service did not send. The map iterates in key order, so the order of the received object is
  // not kept.
  std::map<std::string, bool> AuthProviders;
  bool AuthProvidersEnabled = false;
  std::vector<std::string> TeamRoles;
  std::vector<std::string> InviteTeamRoles;
  std::vector<std::string> DomainTypes;
  std::map<std::string, bool> Notifications;
  std::string PortalURL;
  std::string WebhookURL;
  std::string WebhookSMTP;
  std::string CaptureScriptURL;
  std::string MonitorURL;
  std::string StatusPageDomain;
  // Held by value, so the nested object is written even when nothing was received. Flags missing
  // from the answer stay false: {"slack":true} is written back with telegram and webhook as false.
  SystemSettingsIntegrations Integrations;
  bool WebAuthnEnabled = false;
};
KIVO_API_RECORD(SystemSettings);

struct SystemIPsIngressCell {
  std::string Slug;
  std::string Status;
  std::string Zone;
  std::vector<std::string> IPs;
};
KIVO_API_RECORD(SystemIPsIngressCell);

struct SystemIPsNode {
  std::string Region;  // left out when empty
  std::string Address;
  std::string IP;  // left out when empty
};
KIVO_API_RECORD(SystemIPsNode);

struct SystemIPs {
  std::vector<SystemIPsIngressCell> IngressCells;
  std::vector<SystemIPsNode> Nodes;
};
KIVO_API_RECORD(SystemIPs);

// ---- analytics ----

struct AnalyticsEvents {
  // Events can be built by position, as in {"flag", "port", 8080}. Type and Key are both strings,
  // so swapping their declarations would still compile and mix up the two values.
  std::string Type;
  std::string Key;
  // Holds JSON of differing types, so the number 8080 is written without quotes.
  Json Value;
};
KIVO_API_RECORD(AnalyticsEvents);

struct AnalyticsPayload {
  // The first five fields are all strings and the payload can be built by position. Their
  // declaration order is therefore part of the interface: a reordering compiles and puts values
  // under the wrong keys.
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string Command;
  std::string CodingAgent;  // left out when empty
  // An empty list does not drop the key; it is written as "events":null.
  std::vector<AnalyticsEvents> Events;

  // Compact JSON; empty when it cannot be encoded.
  std::string String() const;
};
KIVO_API_RECORD(AnalyticsPayload);

// ---- account records ----

struct UserApiKey {
  int64_t ID = 0;
  std::string Description;
  // The optional keeps a missing token apart from an empty one, which a plain string could not do.
  std::optional<std::string> Token;  // left out when absent
  Time CreatedAt;
  // Absent is a separate state here. A plain Time would instead hold the zero time, which is
  // written as a date in year one.
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpireAt;
  std::vector<std::string> Scopes;
};
KIVO_API_RECORD(UserApiKey);

struct DomainZoneShort {
  int64_t ID = 0;
  std::string Domain;
  std::string Location;
  bool HasTLSCertificate = false;
};
KIVO_API_RECORD(DomainZoneShort);

struct Domain {
  int64_t ID = 0;
  std::string DomainName;  // "domain"
  std::string Subdomain;   // left out when empty
  std::string Type;
  std::string Status;
  std::string Location;
  std::string RedirectTo;  // left out when empty
  bool Apex = false;
  std::string DNSRecord;  // left out when empty
  Time CreatedAt;
  std::optional<MemberShort> Owner;
  std::optional<DomainZoneShort> DomainZone;
  bool HasStatusLog = false;
  bool HasTLSCertificate = false;
  std::string ManagedBy;  // left out when empty
};
KIVO_API_RECORD(Domain);

struct DomainAddOptions {
  std::string Location;
  std::string Subdomain;
  // Inside this struct the name Domain means this string. The record type of the same name has to
  // be written as api::Domain here.
  std::string Domain;
  std::string RedirectTo;
  int64_t DomainZoneID = 0;
};
KIVO_API_RECORD(DomainAddOptions);

struct EndpointLastTunnel {
  std::string CommandName;
  std::string Address;
};
KIVO_API_RECORD(EndpointLastTunnel);

struct Endpoint {
  int64_t ID = 0;
  std::string Hostname;
  std::string Alias;
  uint32_t Port = 0;
  std::string Location;
  std::string Type;
  Time CreatedAt;
  std::optional<MemberShort> Owner;
  std::vector<EndpointLastTunnel> LastTunnels;
};
KIVO_API_RECORD(Endpoint);

struct EndpointAddOptions {
  std::string Location;
  std::string Alias;
};
KIVO_API_RECORD(EndpointAddOptions);

struct Tunnel {
  int64_t ID = 0;
  std::string UID;
  std::string OS;
  bool Active = false;
  std::string PublicURL;
  std::string Protocol;
  std::string ProtocolHandler;
  std::string Location;
  std::string ForwardsTo;
  Time CreatedAt;
  Time StartedAt;
  std::optional<Time> DeletedAt;  // left out when absent
  std::optional<MemberShort> Owner;
  // Has the same 0 to 255 range as ConnectOptions::ClientVersion, so the two types should be
  // widened together.
  uint8_t ClientVersion = 0;
  std::string ClientName;
  std::string DesktopIcon;
  std::string DomainName;
  std::string DomainType;
  std::string EndpointAlias;
  uint32_t EndpointPort = 0;
  std::string EndpointType;
};
KIVO_API_RECORD(Tunnel);

struct Session {
  int64_t ID = 0;
  bool Current = false;
  std::string RemoteAddress;
  std::string CountryName;
  std::string CountryCode;
  std::string Device;
  std::string OperatingSystem;         // "os"
  std::string OperatingSystemVersion;  // "os_version"
  std::string Browser;
  std::string BrowserVersion;
  Time UpdatedAt;
  Time CreatedAt;
  Time LastSeenAt;

  // Joins Browser and BrowserVersion with one space, such as "Firefox 120". With an empty version
  // it returns just the name, without a trailing space.
  std::string GetBrowser() const;
  // Follows the same rule as GetBrowser: "Linux" and "6.1" give "Linux 6.1", and no version gives
  // "Linux".
  std::string GetOperatingSystem() const;
};
KIVO_API_RECORD(Session);

// ---- monitors ----

struct Headers {
  std::string Key;
  std::string Value;
};
KIVO_API_RECORD(Headers);
struct HeaderAssertion {
  std::string Target;
  std::string Key;
  std::string Comparator;
};
KIVO_API_RECORD(HeaderAssertion);
struct BodyAssertion {
  std::string Target;
  std::string Comparator;
};
KIVO_API_RECORD(BodyAssertion);
struct StatusCodeAssertion {
  // A JSON number such as 200, where the other assertion records hold their target as text.
  int64_t Target = 0;
  std::string Comparator;
};
KIVO_API_RECORD(StatusCodeAssertion);
// Comparator comes first here, unlike in the other assertion records. All three fields are
// strings, so values given by position in the wrong order would still compile.
struct RecordAssertion {
  std::string Comparator;
  std::string Target;
  std::string Record;
};
KIVO_API_RECORD(RecordAssertion);
struct CheckerRegionShort {
  std::string ID;
  bool Paused = false;
  std::string Region;
  std::string Continent;
  std::string Location;
  std::string Flag;
  std::string Provider;
};
KIVO_API_RECORD(CheckerRegionShort);
struct Certificate {
  std::string IssuerCommonName;
  Time NotBefore;
  Time NotAfter;
};
KIVO_API_RECORD(Certificate);
struct Whois {
  std::string RegistrarName;
  std::optional<Time> DomainExpirationDate;  // left out when absent
};
KIVO_API_RECORD(Whois);
struct ContactGroup {
  int64_t ID = 0;
  std::string Name;
  // A single number, not a list of contacts.
  int64_t Contacts = 0;
  Time CreatedAt;
};
KIVO_API_RECORD(ContactGroup);

struct Monitor {
  // Monitor IDs are text such as "m1", unlike the integer IDs of tunnels, domains and endpoints.
  std::string ID;
  std::string Name;
  std::string Alias;
  std::string Note;
  std::string Type;
  std::string Timezone;
  std::string Schedule;
  // These three fields hold 0 to 65535. A larger number such as 70000 makes the whole decode fail
  // instead of being cut down to 16 bits.
  uint16_t Interval = 0;
  uint16_t GracePeriod = 0;
  uint16_t RunningTime = 0;
  int64_t Retry = 0;
  int64_t Timeout = 0;
  int64_t DegradedAt = 0;
  std::string URI;
  bool FollowRedirects = false;
  std::string Method;
  std::string URL;
  // The api:: prefix is needed because the field has the same name as its type. Unqualified, the
  // name would change meaning inside the class, which C++ does not allow. Certificate and Whois
  // below follow the same pattern.
  std::vector<api::Headers> Headers;
  std::vector<HeaderAssertion> HeaderAssertions;
  std::vector<BodyAssertion> BodyAssertions;
  std::vector<StatusCodeAssertion> StatusCodeAssertions;
  std::vector<RecordAssertion> RecordAssertions;
  std::vector<CheckerRegionShort> Regions;
  std::string Body;
  std::string Host;
  std::optional<api::Certificate> Certificate;
  std::optional<api::Whois> Whois;
  uint16_t AlertRepeat = 0;
  uint16_t AlertMaxAttempts = 0;
  std::string Status;
  bool Paused = false;
  // While absent, this key is still written, as "next_start_at":null, in contrast to the optional
  // fields marked as left out.
  std::optional<Time> NextStartAt;
  double AvgDuration = 0;
  double LastDuration = 0;
  std::optional<Time> LastPingAt;
  std::optional<Time> LastStartAt;
  std::optional<Time> LastFinishAt;
  std::optional<Time> LastFailAt;
  std::optional<Time> LastEventAt;
  std::vector<ContactGroup> ContactGroups;
  Time CreatedAt;
  std::optional<Time> UpdatedAt;
  std::optional<Time> UpdatedByUserAt;
};
KIVO_API_RECORD(Monitor);

// Repeats part of Monitor without deriving from it, so a change to the type of a shared field has
// to be made in both structs.
struct MonitorShort {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Status;
  bool Paused = false;
  int64_t EventCount = 0;
  double AvgDuration = 0;
  double LastDuration = 0;
  std::optional<Time> LastFailAt;
  std::optional<Time> LastEventAt;
  Time CreatedAt;
  std::optional<Time> UpdatedAt;
};
KIVO_API_RECORD(MonitorShort);

// Has the same shape as MonitorLogsUploadCompleteRequest, but the separate types stop one request
// from being passed where the other is expected.
struct MonitorLogsPresignRequest {
  int64_t EventID = 0;
};
KIVO_API_RECORD(MonitorLogsPresignRequest);
struct MonitorLogsUploadCompleteRequest {
  int64_t EventID = 0;
};
KIVO_API_RECORD(MonitorLogsUploadCompleteRequest);
struct MonitorLogsPresignResponse {
  std::string URL;
};
KIVO_API_RECORD(MonitorLogsPresignResponse);

// ---- recorded SSH sessions and keys ----

struct SSHSessionCreateOptions {
  std::string TunnelUID;
  // A plain double, so the type carries no unit, unlike the chrono value in
  // Connect::SessionDuration.
  double Duration = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Username;
  std::string SessionID;
};
KIVO_API_RECORD(SSHSessionCreateOptions);
struct SSHSessionCreateResponse {
  std::string ID;
  std::string UploadURL;
};
KIVO_API_RECORD(SSHSessionCreateResponse);
struct SSHSessionUploadCompleteOptions {
  std::string SessionID;
};
KIVO_API_RECORD(SSHSessionUploadCompleteOptions);
struct SSHSessionUploadCompleteResponse {
  std::string ID;
  std::string URL;
};
KIVO_API_RECORD(SSHSessionUploadCompleteResponse);

struct PublicKeyPermissionsOptions {
  std::string PublicKey;
};
KIVO_API_RECORD(PublicKeyPermissionsOptions);
struct UserShort {
  int64_t ID = 0;
  std::string Name;
};
KIVO_API_RECORD(UserShort);
struct PublicKeyPermissionsResult {
  std::optional<UserShort> User;
  std::optional<TeamShort> Team;
  // Starts as false, so a fresh result that no answer has filled in reads as a refusal.
  bool AllowConnect = false;
  std::string Error;
};
KIVO_API_RECORD(PublicKeyPermissionsResult);
struct PrivateKeyCli {
  int64_t ID = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Fingerprint;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;
};
KIVO_API_RECORD(PrivateKeyCli);

// ---- bastion ----

struct BastionInternalClientCertificateRequestCreateOptions {
  std::string PublicKey;
  std::string Login;
  std::string InitiatorLogin;
  std::string InitiatorHostname;
  std::string InitiatorOS;
};
KIVO_API_RECORD(BastionInternalClientCertificateRequestCreateOptions);
struct BastionCertificateRequestInitiator {
  std::string UserAgent;
  std::string Hostname;
  std::string Login;
  std::string IPAddress;
  std::string OS;
  std::string CountryCode;
  std::string CountryName;
};
KIVO_API_RECORD(BastionCertificateRequestInitiator);
struct BastionCertificateRequest {
  std::string ID;
  std::string Login;
  std::string Stage;
  std::optional<BastionCertificateRequestInitiator> Initiator;
};
KIVO_API_RECORD(BastionCertificateRequest);
struct BastionCertificateRequestClient {
  std::string ID;
  int64_t TeamID = 0;
  std::string Certificate;
  std::string Stage;
  std::string HostCA;
};
KIVO_API_RECORD(BastionCertificateRequestClient);
struct InternalClientHostnameLookupOptions {
  std::string Hostname;
};
KIVO_API_RECORD(InternalClientHostnameLookupOptions);
struct InternalClientHostnameLookupResponse {
  std::string Address;
};
KIVO_API_RECORD(InternalClientHostnameLookupResponse);
struct BastionNode {
  int64_t ID = 0;
  std::string Hostname;
  std::string HostUUID;
  std::string Address;
  std::map<std::string, std::string> Labels;
  // Absent means no heartbeat time is known. Test it before reading, since dereferencing an empty
  // optional is undefined behaviour.
  std::optional<Time> LastHeartbeatAt;
  bool Connected = false;
  Time CreatedAt;
  Time UpdatedAt;
};
KIVO_API_RECORD(BastionNode);
struct BastionCertificateStatus {
  int64_t CertID = 0;
  bool RotateRequired = false;
  int64_t UserID = 0;
  int64_t TeamID = 0;
  int64_t NodeID = 0;
  std::vector<std::string> Roles;
  std::vector<std::string> Principals;
  Time ValidAfter;
  Time ValidBefore;
};
KIVO_API_RECORD(BastionCertificateStatus);
struct InternalClientCertificateRotateResult {
  std::string Certificate;
  Time ValidAfter;
  Time ValidBefore;
};
KIVO_API_RECORD(InternalClientCertificateRotateResult);

#undef KIVO_API_RECORD

}  // namespace kivo::api

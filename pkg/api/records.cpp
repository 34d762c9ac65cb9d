/*
 * Maps the service's records to their JSON keys and builds a few text forms of them. A field list
 * is run by a Writer in to_json and by a Reader in FromJSON, so a key, its order and its omission
 * are stated once for both directions. On writing, the order of the `v` calls is the order of the
 * keys. On reading, keys are looked up by name, missing ones leave their field alone and unknown
 * ones are ignored. Nested records go through their own pair of functions.
 */
#include "pkg/api/records.hpp"

#include "pkg/api/codec.hpp"
#include "pkg/api/fields.hpp"

namespace kivo::api {

KIVO_FIELDS(ConnectOptions) {
  v("client_version", r.ClientVersion);
  v("client_name", r.ClientName);
  v("forwards_to", r.ForwardsTo);
  v("protocol", r.Protocol);
  v("protocol_handler", r.ProtocolHandler);
  v("location", r.Location);
  v("subdomain", r.Subdomain);
  v("domain", r.Domain);
  v("token", r.Token);
  v("os", r.OS);
  v("arch", r.Arch);
  // Without kOmit an absent license goes out as `"license":null`, so the key is still present.
  v("license", r.License);
  v("port_or_alias", r.PortOrAlias);
  v("desktop_icon", r.DesktopIcon);
  v("cidr_allow_list", r.CidrAllowList);
  v("cidr_deny_list", r.CidrDenyList);
  // Left out when empty, so a request without a tunnel does not mention one; 77 gives
  // `"tunnel_id":77`.
  v("tunnel_id", r.TunnelID, kOmit);
  v("proxy_protocol", r.ProxyProtocol);
  v("app_name", r.AppName, kOmit);
}
KIVO_RECORD_IMPL(ConnectOptions)

KIVO_FIELDS(NodeHostKey) {
  v("id", r.ID);
  v("node_id", r.NodeID);
  v("algorithm", r.Algorithm);
  v("key", r.Key);
  v("created_at", r.CreatedAt);
}
KIVO_RECORD_IMPL(NodeHostKey)

KIVO_FIELDS(Connect) {
  v("user_id", r.UserID);
  v("team_id", r.TeamID);
  v("tunnel_id", r.TunnelID);
  v("location", r.Location);
  v("version", r.Version);
  v("token", r.Token);
  v("token_expires_at", r.TokenExpiresAt);
  v("address", r.Address);
  v("banner", r.Banner);
  v("plan_name", r.PlanName);
  v("account_name", r.AccountName);
  v("domain_name", r.DomainName);
  v("session_duration", r.SessionDuration);
  v("endpoint_port", r.EndpointPort);
  v("host_keys", r.HostKeys);
}
// An answer of `{}` reads successfully and leaves the record at its defaults, so a missing token
// is not an error at this level.
KIVO_RECORD_IMPL(Connect)

KIVO_FIELDS(SubscriptionShort) {
  v("id", r.ID);
  v("active", r.Active);
  v("expired", r.Expired);
  v("in_grace_period", r.InGracePeriod);
  // Not an optional: a missing key or null leaves the default time, and UserCli::String prints
  // whatever is here once the subscription's ID is non-zero.
  v("expired_at", r.ExpiredAt);
}
KIVO_RECORD_IMPL(SubscriptionShort)

KIVO_FIELDS(TeamShort) {
  v("id", r.ID);
  v("name", r.Name);
  v("slug", r.Slug);
  // UserCli::String compares this with `personal` to choose between the user's name and the
  // team's.
  v("type", r.Type);
}
KIVO_RECORD_IMPL(TeamShort)

KIVO_FIELDS(MemberShort) {
  v("id", r.ID);
  v("role", r.Role);
  v("active", r.Active);
  v("name", r.Name);
  v("email", r.Email);
  v("avatar_url", r.AvatarURL);
}
KIVO_RECORD_IMPL(MemberShort)

KIVO_FIELDS(MemberSelf) {
  // The embedded member's keys sit at the same level.
  if constexpr (std::is_const_v<R>) Fields(v, static_cast<const MemberShort&>(r));
  else Fields(v, static_cast<MemberShort&>(r));
  // The same visitor has handled the member's keys by now, so they come first on writing, and a
  // bad `role` is reported as a field of MemberSelf, not MemberShort. Without the casts, the
  // constraint on Fields would pick this same overload again and recurse.
  v("is_ssh_user_keys_allowed", r.IsSSHUserKeysAllowed);
  v("is_ssh_team_keys_allowed", r.IsSSHTeamKeysAllowed);
  v("is_desktop_app_banner_viewed", r.IsDesktopAppBannerViewed);
  v("is_gift_card_banner_viewed", r.IsGiftCardBannerViewed);
}
KIVO_RECORD_IMPL(MemberSelf)

KIVO_FIELDS(UserCli) {
  v("id", r.ID);
  v("name", r.Name);
  v("email", r.Email);
  // Subscription and team are optionals: on writing, an absent one drops its key instead of
  // becoming null. On reading, null makes it absent and a missing key leaves it as it was.
  v("subscription", r.Subscription, kOmit);
  v("team", r.Team, kOmit);
  v("member", r.Member, kOmit);
}
KIVO_RECORD_IMPL(UserCli)

KIVO_FIELDS(ClientSettings) {
  v("locations", r.Locations);
  v("server_version", r.ServerVersion);
  v("version", r.Version);
  v("desktop_version", r.DesktopVersion);
  v("inspector_version", r.InspectorVersion);
  v("capture_script_url", r.CaptureScriptURL);
}
KIVO_RECORD_IMPL(ClientSettings)

KIVO_FIELDS(SystemSettingsIntegrations) {
  v("telegram", r.Telegram);
  v("webhook", r.Webhook);
  v("slack", r.Slack);
}
KIVO_RECORD_IMPL(SystemSettingsIntegrations)

KIVO_FIELDS(SystemSettings) {
  v("languages", r.Languages);
  v("default_language", r.DefaultLanguage);
  v("locations", r.Locations);
  v("banner", r.Banner);
  v("server_version", r.ServerVersion);
  v("node_version", r.NodeVersion);
  v("connect_version", r.ConnectVersion);
  v("version", r.Version);
  v("desktop_version", r.DesktopVersion);
  v("auth_providers", r.AuthProviders);
  v("auth_providers_enabled", r.AuthProvidersEnabled);
  v("team_roles", r.TeamRoles);
  v("invite_team_roles", r.InviteTeamRoles);
  v("domain_types", r.DomainTypes);
  v("notifications", r.Notifications);
  v("portal_url", r.PortalURL);
  v("webhook_url", r.WebhookURL);
  v("webhook_smtp", r.WebhookSMTP);
  v("capture_script_url", r.CaptureScriptURL);
  v("monitor_url", r.MonitorURL);
  v("status_page_domain", r.StatusPageDomain);
  // A nested record has its own FromJSON, so a wrong type inside it is reported under that
  // record's name, without `SystemSettings` in the text.
  v("integrations", r.Integrations);
  v("webauthn_enabled", r.WebAuthnEnabled);
}
KIVO_RECORD_IMPL(SystemSettings)

KIVO_FIELDS(SystemIPsIngressCell) {
  v("slug", r.Slug);
  v("status", r.Status);
  v("zone", r.Zone);
  v("ips", r.IPs);
}
KIVO_RECORD_IMPL(SystemIPsIngressCell)

KIVO_FIELDS(SystemIPsNode) {
  // Region and IP disappear when empty, while address is written even then, so code that reads
  // this JSON cannot count on all three keys.
  v("region", r.Region, kOmit);
  v("address", r.Address);
  v("ip", r.IP, kOmit);
}
KIVO_RECORD_IMPL(SystemIPsNode)

KIVO_FIELDS(SystemIPs) {
  v("ingress_cells", r.IngressCells);
  v("nodes", r.Nodes);
}
KIVO_RECORD_IMPL(SystemIPs)

KIVO_FIELDS(AnalyticsEvents) {
  v("type", r.Type);
  v("key", r.Key);
  v("value", r.Value);
}
KIVO_RECORD_IMPL(AnalyticsEvents)

KIVO_FIELDS(AnalyticsPayload) {
  v("os", r.OS);
  v("arch", r.Arch);
  v("version", r.Version);
  v("command", r.Command);
  // The one key that can be missing from the written payload.
  v("coding_agent", r.CodingAgent, kOmit);
  v("events", r.Events);
}
KIVO_RECORD_IMPL(AnalyticsPayload)

KIVO_FIELDS(UserApiKey) {
  v("id", r.ID);
  v("description", r.Description);
  // Left out when empty, so the written form of a key without its token has no `token` member at
  // all.
  v("token", r.Token, kOmit);
  v("created_at", r.CreatedAt);
  v("last_used_at", r.LastUsedAt);
  v("expire_at", r.ExpireAt);
  v("scopes", r.Scopes);
}
KIVO_RECORD_IMPL(UserApiKey)

KIVO_FIELDS(DomainZoneShort) {
  v("id", r.ID);
  v("domain", r.Domain);
  v("location", r.Location);
  v("has_tls_certificate", r.HasTLSCertificate);
}
KIVO_RECORD_IMPL(DomainZoneShort)

KIVO_FIELDS(Domain) {
  v("id", r.ID);
  // Member and key differ in name. Renaming the member changes nothing in the JSON, while changing
  // the string breaks the match with the service's answers.
  v("domain", r.DomainName);
  v("subdomain", r.Subdomain, kOmit);
  v("type", r.Type);
  v("status", r.Status);
  v("location", r.Location);
  v("redirect_to", r.RedirectTo, kOmit);
  v("apex", r.Apex);
  v("dns_record", r.DNSRecord, kOmit);
  v("created_at", r.CreatedAt);
  v("owner", r.Owner);
  v("domain_zone", r.DomainZone);
  v("has_status_log", r.HasStatusLog);
  v("has_tls_certificate", r.HasTLSCertificate);
  v("managed_by", r.ManagedBy, kOmit);
}
KIVO_RECORD_IMPL(Domain)

KIVO_FIELDS(DomainAddOptions) {
  v("location", r.Location);
  v("subdomain", r.Subdomain);
  v("domain", r.Domain);
  // Unlike in Domain, an empty redirect_to or subdomain is still written, so the request states it
  // explicitly.
  v("redirect_to", r.RedirectTo);
  v("domain_zone_id", r.DomainZoneID);
}
KIVO_RECORD_IMPL(DomainAddOptions)

KIVO_FIELDS(EndpointLastTunnel) {
  v("command_name", r.CommandName);
  v("address", r.Address);
}
KIVO_RECORD_IMPL(EndpointLastTunnel)

KIVO_FIELDS(Endpoint) {
  v("id", r.ID);
  v("hostname", r.Hostname);
  v("alias", r.Alias);
  v("port", r.Port);
  v("location", r.Location);
  v("type", r.Type);
  v("created_at", r.CreatedAt);
  v("owner", r.Owner);
  v("last_tunnels", r.LastTunnels);
}
KIVO_RECORD_IMPL(Endpoint)

KIVO_FIELDS(EndpointAddOptions) {
  v("location", r.Location);
  v("alias", r.Alias);
}
KIVO_RECORD_IMPL(EndpointAddOptions)

KIVO_FIELDS(Tunnel) {
  v("id", r.ID);
  v("uid", r.UID);
  v("os", r.OS);
  v("active", r.Active);
  v("public_url", r.PublicURL);
  v("protocol", r.Protocol);
  v("protocol_handler", r.ProtocolHandler);
  v("location", r.Location);
  v("forwards_to", r.ForwardsTo);
  v("created_at", r.CreatedAt);
  v("started_at", r.StartedAt);
  // kOmit acts only when IsEmpty holds, as for an optional without a value; the other time fields
  // here are written in either case.
  v("deleted_at", r.DeletedAt, kOmit);
  v("owner", r.Owner);
  v("client_version", r.ClientVersion);
  v("client_name", r.ClientName);
  v("desktop_icon", r.DesktopIcon);
  v("domain_name", r.DomainName);
  v("domain_type", r.DomainType);
  v("endpoint_alias", r.EndpointAlias);
  v("endpoint_port", r.EndpointPort);
  v("endpoint_type", r.EndpointType);
}
KIVO_RECORD_IMPL(Tunnel)

KIVO_FIELDS(Session) {
  v("id", r.ID);
  v("current", r.Current);
  v("remote_address", r.RemoteAddress);
  v("country_name", r.CountryName);
  v("country_code", r.CountryCode);
  v("device", r.Device);
  // The key is `os`, not the member's name; GetOperatingSystem joins the value with the version
  // below.
  v("os", r.OperatingSystem);
  v("os_version", r.OperatingSystemVersion);
  v("browser", r.Browser);
  v("browser_version", r.BrowserVersion);
  v("updated_at", r.UpdatedAt);
  v("created_at", r.CreatedAt);
  v("last_seen_at", r.LastSeenAt);
}
KIVO_RECORD_IMPL(Session)

KIVO_FIELDS(Headers) {
  // A pair is an object with two keys, not a single `{name: value}` entry, so a list of pairs can
  // repeat a name.
  v("key", r.Key);
  v("value", r.Value);
}
KIVO_RECORD_IMPL(Headers)

KIVO_FIELDS(HeaderAssertion) {
  v("target", r.Target);
  v("key", r.Key);
  v("comparator", r.Comparator);
}
KIVO_RECORD_IMPL(HeaderAssertion)

KIVO_FIELDS(BodyAssertion) {
  v("target", r.Target);
  v("comparator", r.Comparator);
}
KIVO_RECORD_IMPL(BodyAssertion)

KIVO_FIELDS(StatusCodeAssertion) {
  v("target", r.Target);
  v("comparator", r.Comparator);
}
KIVO_RECORD_IMPL(StatusCodeAssertion)

KIVO_FIELDS(RecordAssertion) {
  // This list starts with the comparator, unlike the other assertions. That changes the written
  // text but not reading, which finds keys by name.
  v("comparator", r.Comparator);
  v("target", r.Target);
  v("record", r.Record);
}
KIVO_RECORD_IMPL(RecordAssertion)

KIVO_FIELDS(CheckerRegionShort) {
  v("id", r.ID);
  v("paused", r.Paused);
  v("region", r.Region);
  v("continent", r.Continent);
  v("location", r.Location);
  v("flag", r.Flag);
  v("provider", r.Provider);
}
KIVO_RECORD_IMPL(CheckerRegionShort)

KIVO_FIELDS(Certificate) {
  v("issuer_common_name", r.IssuerCommonName);
  v("not_before", r.NotBefore);
  v("not_after", r.NotAfter);
}
KIVO_RECORD_IMPL(Certificate)

KIVO_FIELDS(Whois) {
  v("registrar_name", r.RegistrarName);
  v("domain_expiration_date", r.DomainExpirationDate, kOmit);
}
KIVO_RECORD_IMPL(Whois)

KIVO_FIELDS(ContactGroup) {
  v("id", r.ID);
  v("name", r.Name);
  v("contacts", r.Contacts);
  v("created_at", r.CreatedAt);
}
KIVO_RECORD_IMPL(ContactGroup)

KIVO_FIELDS(Monitor) {
  // Reading over a filled Monitor merges: keys missing from the answer keep their earlier values.
  // Start from a fresh record where stale values would matter.
  v("id", r.ID);
  v("name", r.Name);
  v("alias", r.Alias);
  v("note", r.Note);
  v("type", r.Type);
  v("timezone", r.Timezone);
  v("schedule", r.Schedule);
  v("interval", r.Interval);
  v("grace_period", r.GracePeriod);
  v("running_time", r.RunningTime);
  v("retry", r.Retry);
  v("timeout", r.Timeout);
  v("degraded_at", r.DegradedAt);
  v("uri", r.URI);
  v("follow_redirects", r.FollowRedirects);
  v("method", r.Method);
  v("url", r.URL);
  v("headers", r.Headers);
  v("header_assertions", r.HeaderAssertions);
  v("body_assertions", r.BodyAssertions);
  v("status_code_assertions", r.StatusCodeAssertions);
  v("record_assertions", r.RecordAssertions);
  v("regions", r.Regions);
  v("body", r.Body);
  v("host", r.Host);
  v("certificate", r.Certificate);
  v("whois", r.Whois);
  v("alert_repeat", r.AlertRepeat);
  v("alert_max_attempts", r.AlertMaxAttempts);
  v("status", r.Status);
  v("paused", r.Paused);
  v("next_start_at", r.NextStartAt);
  v("avg_duration", r.AvgDuration);
  v("last_duration", r.LastDuration);
  v("last_ping_at", r.LastPingAt);
  v("last_start_at", r.LastStartAt);
  v("last_finish_at", r.LastFinishAt);
  v("last_fail_at", r.LastFailAt);
  v("last_event_at", r.LastEventAt);
  v("contact_groups", r.ContactGroups);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
  v("updated_by_user_at", r.UpdatedByUserAt);
}
KIVO_RECORD_IMPL(Monitor)

KIVO_FIELDS(MonitorShort) {
  v("id", r.ID);
  v("name", r.Name);
  v("type", r.Type);
  v("status", r.Status);
  v("paused", r.Paused);
  // Present in the short form but not in Monitor, so a Monitor cannot be built or compared by
  // treating this record as a plain subset of it.
  v("event_count", r.EventCount);
  v("avg_duration", r.AvgDuration);
  v("last_duration", r.LastDuration);
  v("last_fail_at", r.LastFailAt);
  v("last_event_at", r.LastEventAt);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
}
KIVO_RECORD_IMPL(MonitorShort)

KIVO_FIELDS(MonitorLogsPresignRequest) { v("event_id", r.EventID); }
// Without kOmit an event ID of 0 is sent too. For 7 the object is `{"event_id":7}`, which the
// tests expect with a newline after it.
KIVO_RECORD_IMPL(MonitorLogsPresignRequest)
KIVO_FIELDS(MonitorLogsUploadCompleteRequest) { v("event_id", r.EventID); }
// The same key as the presign request but a separate type, so a field added to one does not show
// up in the other.
KIVO_RECORD_IMPL(MonitorLogsUploadCompleteRequest)
KIVO_FIELDS(MonitorLogsPresignResponse) { v("url", r.URL); }
KIVO_RECORD_IMPL(MonitorLogsPresignResponse)

KIVO_FIELDS(SSHSessionCreateOptions) {
  v("tunnel_uid", r.TunnelUID);
  v("duration", r.Duration);
  v("width", r.Width);
  v("height", r.Height);
  v("username", r.Username);
  v("session_id", r.SessionID);
}
KIVO_RECORD_IMPL(SSHSessionCreateOptions)
KIVO_FIELDS(SSHSessionCreateResponse) {
  v("id", r.ID);
  v("upload_url", r.UploadURL);
}
KIVO_RECORD_IMPL(SSHSessionCreateResponse)
KIVO_FIELDS(SSHSessionUploadCompleteOptions) { v("session_id", r.SessionID); }
KIVO_RECORD_IMPL(SSHSessionUploadCompleteOptions)
KIVO_FIELDS(SSHSessionUploadCompleteResponse) {
  v("id", r.ID);
  v("url", r.URL);
}
KIVO_RECORD_IMPL(SSHSessionUploadCompleteResponse)

KIVO_FIELDS(PublicKeyPermissionsOptions) { v("public_key", r.PublicKey); }
KIVO_RECORD_IMPL(PublicKeyPermissionsOptions)
KIVO_FIELDS(UserShort) {
  v("id", r.ID);
  v("name", r.Name);
}
KIVO_RECORD_IMPL(UserShort)
KIVO_FIELDS(PublicKeyPermissionsResult) {
  v("user", r.User);
  v("team", r.Team);
  v("allow_connect", r.AllowConnect);
  // Plain data to the codec: a record with an error filled in still reads successfully, so the
  // caller has to look at it.
  v("error", r.Error);
}
KIVO_RECORD_IMPL(PublicKeyPermissionsResult)
KIVO_FIELDS(PrivateKeyCli) {
  v("id", r.ID);
  // Written by to_json like the other fields, so the encoded text of this record contains the
  // private key.
  v("private_key", r.PrivateKey);
  v("public_key", r.PublicKey);
  v("fingerprint", r.Fingerprint);
  v("created_at", r.CreatedAt);
  v("last_used_at", r.LastUsedAt);
}
KIVO_RECORD_IMPL(PrivateKeyCli)

KIVO_FIELDS(BastionInternalClientCertificateRequestCreateOptions) {
  v("public_key", r.PublicKey);
  v("login", r.Login);
  // The initiator's details are flat, prefixed keys in this request, whereas
  // BastionCertificateRequest nests them under `initiator`.
  v("initiator_login", r.InitiatorLogin);
  v("initiator_hostname", r.InitiatorHostname);
  v("initiator_os", r.InitiatorOS);
}
KIVO_RECORD_IMPL(BastionInternalClientCertificateRequestCreateOptions)
KIVO_FIELDS(BastionCertificateRequestInitiator) {
  v("user_agent", r.UserAgent);
  v("hostname", r.Hostname);
  v("login", r.Login);
  v("ip_address", r.IPAddress);
  v("os", r.OS);
  v("country_code", r.CountryCode);
  v("country_name", r.CountryName);
}
KIVO_RECORD_IMPL(BastionCertificateRequestInitiator)
KIVO_FIELDS(BastionCertificateRequest) {
  v("id", r.ID);
  v("login", r.Login);
  v("stage", r.Stage);
  v("initiator", r.Initiator);
}
KIVO_RECORD_IMPL(BastionCertificateRequest)
KIVO_FIELDS(BastionCertificateRequestClient) {
  v("id", r.ID);
  v("team_id", r.TeamID);
  v("certificate", r.Certificate);
  v("stage", r.Stage);
  v("host_ca", r.HostCA);
}
KIVO_RECORD_IMPL(BastionCertificateRequestClient)
KIVO_FIELDS(InternalClientHostnameLookupOptions) { v("hostname", r.Hostname); }
KIVO_RECORD_IMPL(InternalClientHostnameLookupOptions)
KIVO_FIELDS(InternalClientHostnameLookupResponse) { v("address", r.Address); }
KIVO_RECORD_IMPL(InternalClientHostnameLookupResponse)
KIVO_FIELDS(BastionNode) {
  v("id", r.ID);
  v("hostname", r.Hostname);
  v("host_uuid", r.HostUUID);
  v("address", r.Address);
  v("labels", r.Labels);
  v("last_heartbeat_at", r.LastHeartbeatAt);
  v("connected", r.Connected);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
}
KIVO_RECORD_IMPL(BastionNode)
KIVO_FIELDS(BastionCertificateStatus) {
  v("cert_id", r.CertID);
  v("rotate_required", r.RotateRequired);
  v("user_id", r.UserID);
  v("team_id", r.TeamID);
  v("node_id", r.NodeID);
  v("roles", r.Roles);
  v("principals", r.Principals);
  v("valid_after", r.ValidAfter);
  v("valid_before", r.ValidBefore);
}
KIVO_RECORD_IMPL(BastionCertificateStatus)
KIVO_FIELDS(InternalClientCertificateRotateResult) {
  v("certificate", r.Certificate);
  // Uses the same two validity keys as BastionCertificateStatus. Reading stores the bounds without
  // comparing them.
  v("valid_after", r.ValidAfter);
  v("valid_before", r.ValidBefore);
}
KIVO_RECORD_IMPL(InternalClientCertificateRotateResult)

// ---- record operations ----

std::string UserCli::String() const {
  std::string name = Name.empty() ? Email : Name;
  // A team that is not personal replaces the user's name even when the team's own name is empty,
  // and the result then starts with `Unnamed`.
  if (Team && Team->Type != "personal") name = Team->Name;
  std::string plan = "Free";
  // A subscription with ID 0 counts as none. Active and Expired are not consulted, so the text
  // depends on the ID and the date alone.
  if (Subscription && Subscription->ID != 0) plan = "Paid till " + Subscription->ExpiredAt.DateDMY();
  // A user named `dev` with a personal team and no subscription gives `dev (Free)`; with a team
  // `core` of another type it gives `core (Free)`.
  return fmt::format("{} ({})", name.empty() ? "Unnamed" : name, plan);
}

// With no version the name stands alone, without a trailing space; `B` and `12` give `B 12`.
std::string Session::GetBrowser() const {
  return BrowserVersion.empty() ? Browser : fmt::format("{} {}", Browser, BrowserVersion);
}

std::string Session::GetOperatingSystem() const {
  return OperatingSystemVersion.empty() ? OperatingSystem
                                        : fmt::format("{} {}", OperatingSystem, OperatingSystemVersion);
}

std::string AnalyticsPayload::String() const {
  // Any std::exception from encoding becomes an empty string, so a caller needs no handler for it
  // but must be ready for a result that is not JSON.
  try {
    json::Json j;
    to_json(j, *this);
    return json::Marshal(j);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace kivo::api

/*
 * Turns typed service calls into HTTP requests on the shared client and decodes the answers into
 * records. Methods prepare either a query from list options or a JSON body from a request record,
 * then pass it with a verb and a path to one of two helpers. The helpers build the request through
 * the client, send it, and return the first error from either step. Queries and bodies are passed
 * as pointers to locals, with null meaning that the request has none.
 */
#include "pkg/api/services.hpp"

#include "pkg/api/client.hpp"

namespace kivo::api {

// Percent-encodes a string so it stays one path segment: ASCII letters, digits and "-._~" are
// kept, and each other byte becomes % and two uppercase hex digits. For example "a b/c" gives
// a%20b%2Fc, so the slash cannot split the segment. Encoding is per byte, so a multi-byte UTF-8
// character yields several escapes. An empty string stays empty.
std::string PathSegmentEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be removed as dot segments on the way; their encoded form stays a name.
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  std::string out;
  // Exact when nothing needs escaping; otherwise the string grows, to at most three times the
  // input.
  out.reserve(segment.size());
  // The byte must be unsigned: where char is signed, values from 0x80 up would be negative and the
  // shift below would index before the hex table.
  for (unsigned char c : segment) {
    // Spelled-out ranges instead of isalnum keep the result independent of the locale.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a slash is 0x2F, so index 2 gives '2' and index
      // 15 gives 'F'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Sends one request and decodes its answer into a fresh Out, which must be default constructible.
// The query, body and response pointers may each be null. Nothing is sent when building the
// request fails, and a failed send or decode returns only the error, never a half-filled record.
template <class Out>
Result<Out> call(const Client* c, std::string_view method, const std::string& path, const Query* q,
                 const json::Json* body, Response* resp) {
  auto req = c->NewRequest(method, path, q, body);
  if (!req) return Fail(req.error());
  // Value-initialised, so plain fields start at zero and a key the answer lacks leaves a defined
  // value.
  Out out{};
  // The target refers to the local record, which therefore has to outlive the request. The status
  // tests true on success, so the branch is taken only on failure.
  if (auto s = c->DoRequest(std::move(*req), Target::Into(out), resp); !s) return Fail(s.error());
  return out;
}

// Operations without an answer record never look at the body.
Status callNoAnswer(const Client* c, std::string_view method, const std::string& path, const json::Json* body,
                    Response* resp) {
  // No query can be passed through this helper: its callers name their object in the path, and a
  // body is optional.
  auto req = c->NewRequest(method, path, nullptr, body);
  if (!req) return Fail(req.error());
  return c->DoRequest(std::move(*req), Target(), resp);
}

// Serialises a request record with the to_json overload for its type. Callers keep the result in a
// local variable, because the helpers take the body by address.
template <class R>
json::Json bodyOf(const R& r) {
  json::Json j;
  to_json(j, r);
  return j;
}

}  // namespace

// Accepts null options and then sends the defaults. The client version is overwritten whatever the
// caller set, and the change stays visible in the caller's own struct after the call.
Result<Connect> ConnectService::Kivo(ConnectOptions* opts, Response* resp) {
  // Declared outside the branch so that the pointer set below stays valid until the body has been
  // built.
  ConnectOptions empty;
  if (!opts) opts = &empty;
  // Has to come before the body is built, since the JSON is a snapshot of the options.
  opts->ClientVersion = 2;
  auto body = bodyOf(*opts);
  return call<Connect>(client, "POST", "v1/connect", nullptr, &body, resp);
}

// Neither a query nor a body is sent; the request is only the verb, the path and what the client
// itself adds.
Result<UserCli> InternalCliService::CurrentUser(Response* resp) {
  return call<UserCli>(client, "GET", "v1/internal/cli", nullptr, nullptr, resp);
}

Result<ClientSettings> InternalCliService::GetSettings(Response* resp) {
  return call<ClientSettings>(client, "GET", "v1/internal/cli/settings", nullptr, nullptr, resp);
}

// Although it reads a result, this is a POST, because the options travel as a JSON body and not in
// the query.
Result<PublicKeyPermissionsResult> InternalCliService::PublicKeyPermissions(const PublicKeyPermissionsOptions& opts,
                                                                            Response* resp) {
  auto body = bodyOf(opts);
  return call<PublicKeyPermissionsResult>(client, "POST", "v1/internal/cli/public_key/permissions", nullptr, &body,
                                          resp);
}

Result<PrivateKeyCli> InternalCliService::GetPrivateKey(Response* resp) {
  return call<PrivateKeyCli>(client, "GET", "v1/internal/cli/private_key", nullptr, nullptr, resp);
}

Result<SystemSettings> SystemService::GetSettings(Response* resp) {
  return call<SystemSettings>(client, "GET", "v1/system/settings", nullptr, nullptr, resp);
}

Result<SystemIPs> SystemService::GetIPs(Response* resp) {
  return call<SystemIPs>(client, "GET", "v1/system/ips", nullptr, nullptr, resp);
}

// The query is built into a local first because the helper takes its address. The other list
// methods with options work the same way.
Result<std::vector<UserApiKey>> ApiKeyService::List(const UserApiKeyListOptions& opts, Response* resp) {
  auto q = ToQuery(opts);
  return call<std::vector<UserApiKey>>(client, "GET", "v1/api_keys", &q, nullptr, resp);
}

// The id is an integer, so its decimal text needs no path escaping. Only success or the error is
// reported, with no record of what was deleted.
Status ApiKeyService::Delete(int64_t id, Response* resp) {
  return callNoAnswer(client, "DELETE", fmt::format("v1/api_keys/{}", id), nullptr, resp);
}

Result<std::vector<Domain>> DomainService::List(const DomainListOptions& opts, Response* resp) {
  auto q = ToQuery(opts);
  return call<std::vector<Domain>>(client, "GET", "v1/domains", &q, nullptr, resp);
}

Result<Domain> DomainService::Add(const DomainAddOptions& opts, Response* resp) {
  auto body = bodyOf(opts);
  return call<Domain>(client, "POST", "v1/domains", nullptr, &body, resp);
}

Status DomainService::Delete(int64_t id, Response* resp) {
  return callNoAnswer(client, "DELETE", fmt::format("v1/domains/{}", id), nullptr, resp);
}

Result<std::vector<Endpoint>> EndpointService::List(const EndpointListOptions& opts, Response* resp) {
  auto q = ToQuery(opts);
  return call<std::vector<Endpoint>>(client, "GET", "v1/endpoints", &q, nullptr, resp);
}

Result<Endpoint> EndpointService::Add(const EndpointAddOptions& opts, Response* resp) {
  auto body = bodyOf(opts);
  return call<Endpoint>(client, "POST", "v1/endpoints", nullptr, &body, resp);
}

Status EndpointService::Delete(int64_t id, Response* resp) {
  return callNoAnswer(client, "DELETE", fmt::format("v1/endpoints/{}", id), nullptr, resp);
}

Result<std::vector<Tunnel>> TunnelService::List(const TunnelListOptions& opts, Response* resp) {
  auto q = ToQuery(opts);
  return call<std::vector<Tunnel>>(client, "GET", "v1/tunnels", &q, nullptr, resp);
}

Status TunnelService::Delete(int64_t id, Response* resp) {
  return callNoAnswer(client, "DELETE", fmt::format("v1/tunnels/{}", id), nullptr, resp);
}

// Takes no options, so unlike the other lists here that use a query, the URL ends at the path.
Result<std::vector<Session>> SessionService::List(Response* resp) {
  return call<std::vector<Session>>(client, "GET", "v1/sessions", nullptr, nullptr, resp);
}

// The key is caller text placed in the path, so it is escaped: "a/b" requests v1/monitors/a%2Fb
// and not a deeper path.
Result<Monitor> MonitorService::Get(const std::string& key, Response* resp) {
  return call<Monitor>(client, "GET", "v1/monitors/" + PathSegmentEscape(key), nullptr, nullptr, resp);
}

Result<std::vector<MonitorShort>> MonitorService::List(const MonitorListOptions& opts, Response* resp) {
  auto q = ToQuery(opts);
  return call<std::vector<MonitorShort>>(client, "GET", "v1/monitors", &q, nullptr, resp);
}

// Only the key is escaped. The suffix is appended afterwards, so its slashes remain separators:
// key "a b" gives v1/monitors/a%20b/logs/presign.
Result<MonitorLogsPresignResponse> MonitorService::LogsPresignURL(const std::string& key,
                                                                  const MonitorLogsPresignRequest& req,
                                                                  Response* resp) {
  auto body = bodyOf(req);
  return call<MonitorLogsPresignResponse>(client, "POST", "v1/monitors/" + PathSegmentEscape(key) + "/logs/presign", nullptr, &body,
                                          resp);
}

// Sends a body but expects no record back, so the result tells only whether the request was built
// and completed without an error.
Status MonitorService::LogsUploadComplete(const std::string& key, const MonitorLogsUploadCompleteRequest& req,
                                          Response* resp) {
  auto body = bodyOf(req);
  return callNoAnswer(client, "POST", "v1/monitors/" + PathSegmentEscape(key) + "/logs/upload_complete", &body, resp);
}

Result<SSHSessionCreateResponse> SSHSessionService::Create(const SSHSessionCreateOptions& opts, Response* resp) {
  auto body = bodyOf(opts);
  return call<SSHSessionCreateResponse>(client, "POST", "v1/ssh_sessions", nullptr, &body, resp);
}

// Unlike the monitor counterpart, the path is fixed, the options go entirely into the body, and
// the answer is decoded into a record.
Result<SSHSessionUploadCompleteResponse> SSHSessionService::UploadComplete(const SSHSessionUploadCompleteOptions& opts,
                                                                           Response* resp) {
  auto body = bodyOf(opts);
  return call<SSHSessionUploadCompleteResponse>(client, "POST", "v1/ssh_sessions/upload_complete", nullptr, &body,
                                                resp);
}

Result<BastionCertificateRequest> BastionInternalClientService::NewCertificateRequest(
    const BastionInternalClientCertificateRequestCreateOptions& opts, Response* resp) {
  auto body = bodyOf(opts);
  return call<BastionCertificateRequest>(client, "POST", "v1/bastion/internal/client/certificate_requests", nullptr,
                                         &body, resp);
}

Result<BastionCertificateRequestClient> BastionInternalClientService::GetCertificateRequest(const std::string& key,
                                                                                            Response* resp) {
  return call<BastionCertificateRequestClient>(client, "GET", "v1/bastion/internal/client/certificate_requests/" + key,
                                               nullptr, nullptr, resp);
}

// The lookup options go into the POST body, so the hostname data never becomes part of the URL.
Result<InternalClientHostnameLookupResponse> BastionInternalClientService::HostnameLookup(
    const InternalClientHostnameLookupOptions& opts, Response* resp) {
  auto body = bodyOf(opts);
  return call<InternalClientHostnameLookupResponse>(client, "POST", "v1/bastion/internal/client/hostname_lookup",
                                                    nullptr, &body, resp);
}

Result<std::vector<BastionNode>> BastionInternalClientService::ListNodes(Response* resp) {
  return call<std::vector<BastionNode>>(client, "GET", "v1/bastion/internal/client/nodes", nullptr, nullptr, resp);
}

Result<BastionCertificateStatus> BastionInternalClientService::CertificateStatus(Response* resp) {
  return call<BastionCertificateStatus>(client, "GET", "v1/bastion/internal/client/certificate", nullptr, nullptr,
                                        resp);
}

// Posts to a path below the one the status call reads, with a null body: there are no parameters
// to pass, and the outcome comes back as a record.
Result<InternalClientCertificateRotateResult> BastionInternalClientService::CertificateRotate(Response* resp) {
  return call<InternalClientCertificateRotateResult>(client, "POST", "v1/bastion/internal/client/certificate/rotate",
                                                     nullptr, nullptr, resp);
}

}  // namespace kivo::api

// The endpoint operations, one service per area of the API. Each operation sends one request and
// returns its answer record; `resp`, when given, receives the answer's status, headers and
// pagination values whenever an answer came back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/api/records.hpp"

namespace kivo::api {

class Client;
struct Response;

// One path segment with every byte outside A-Z, a-z, 0-9 and "-._~" percent-encoded, so a key can
// never add segments, a query or a fragment to the address it is put into.
std::string PathSegmentEscape(std::string_view segment);

struct ServiceBase {
  explicit ServiceBase(Client* c) : client(c) {}
  Client* client;
};

struct ConnectService : ServiceBase {
  using ServiceBase::ServiceBase;
  // POST v1/connect. Sets ClientVersion to 2 in the given record (an empty one when none).
  Result<Connect> Kivo(ConnectOptions* opts = nullptr, Response* resp = nullptr);
};

struct InternalCliService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<UserCli> CurrentUser(Response* resp = nullptr);
  Result<ClientSettings> GetSettings(Response* resp = nullptr);
  Result<PublicKeyPermissionsResult> PublicKeyPermissions(const PublicKeyPermissionsOptions& opts,
                                                          Response* resp = nullptr);
  Result<PrivateKeyCli> GetPrivateKey(Response* resp = nullptr);
};

struct SystemService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<SystemSettings> GetSettings(Response* resp = nullptr);
  Result<SystemIPs> GetIPs(Response* resp = nullptr);
};

struct ApiKeyService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<UserApiKey>> List(const UserApiKeyListOptions& opts, Response* resp = nullptr);
  Status Delete(int64_t id, Response* resp = nullptr);
};

struct DomainService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<Domain>> List(const DomainListOptions& opts, Response* resp = nullptr);
  Result<Domain> Add(const DomainAddOptions& opts, Response* resp = nullptr);
  Status Delete(int64_t id, Response* resp = nullptr);
};

struct EndpointService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<Endpoint>> List(const EndpointListOptions& opts, Response* resp = nullptr);
  Result<Endpoint> Add(const EndpointAddOptions& opts, Response* resp = nullptr);
  Status Delete(int64_t id, Response* resp = nullptr);
};

struct TunnelService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<Tunnel>> List(const TunnelListOptions& opts, Response* resp = nullptr);
  Status Delete(int64_t id, Response* resp = nullptr);
};

struct SessionService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<Session>> List(Response* resp = nullptr);
};

struct MonitorService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<Monitor> Get(const std::string& key, Response* resp = nullptr);
  Result<std::vector<MonitorShort>> List(const MonitorListOptions& opts, Response* resp = nullptr);
  Result<MonitorLogsPresignResponse> LogsPresignURL(const std::string& key, const MonitorLogsPresignRequest& req,
                                                    Response* resp = nullptr);
  Status LogsUploadComplete(const std::string& key, const MonitorLogsUploadCompleteRequest& req,
                            Response* resp = nullptr);
};

struct SSHSessionService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<SSHSessionCreateResponse> Create(const SSHSessionCreateOptions& opts, Response* resp = nullptr);
  Result<SSHSessionUploadCompleteResponse> UploadComplete(const SSHSessionUploadCompleteOptions& opts,
                                                          Response* resp = nullptr);
};

struct BastionInternalClientService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<BastionCertificateRequest> NewCertificateRequest(
      const BastionInternalClientCertificateRequestCreateOptions& opts, Response* resp = nullptr);
  Result<BastionCertificateRequestClient> GetCertificateRequest(const std::string& key, Response* resp = nullptr);
  Result<InternalClientHostnameLookupResponse> HostnameLookup(const InternalClientHostnameLookupOptions& opts,
                                                              Response* resp = nullptr);
  Result<std::vector<BastionNode>> ListNodes(Response* resp = nullptr);
  Result<BastionCertificateStatus> CertificateStatus(Response* resp = nullptr);
  Result<InternalClientCertificateRotateResult> CertificateRotate(Response* resp = nullptr);
};

// A holder of the bastion sub-services; this client uses InternalClient alone.
struct BastionService {
  explicit BastionService(Client* c) : InternalClient(c) {}
  BastionInternalClientService InternalClient;
};

}  // namespace kivo::api

// Guest access to one cluster of the user's kubeconfig: the kubeconfig reader, the identity the
// proxy uses upstream (kept fresh while guest access lasts), guest tokens signed with a key that
// lives only in this process, the API path parser the access policy decides on, and the guarded
// proxy itself. Errors are returned, never logged, except by the refresh task and the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/client.hpp"
#include "lib/http/http.hpp"
#include "lib/http/proxy.hpp"
#include "lib/text/timefmt.hpp"

namespace kivo::kubeproxy {

// ---- kubeconfig -------------------------------------------------------------------------------

struct ExecEnvVar {
  std::string Name;
  std::string Value;
};

struct ExecConfig {
  std::string APIVersion;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<ExecEnvVar> Env;
  bool ProvideClusterInfo = false;
};

struct ClusterEntry {
  std::string Name;
  struct {
    std::string Server;
    std::string CertificateAuthority;
    std::string CertificateAuthorityData;
    bool InsecureSkipTLSVerify = false;
  } Cluster;
};

struct UserEntry {
  std::string Name;
  struct {
    std::string ClientCertificate;
    std::string ClientCertificateData;
    std::string ClientKey;
    std::string ClientKeyData;
    std::string Token;
    std::string TokenFile;
    std::optional<ExecConfig> Exec;
    bool AuthProvider = false;  // only its presence counts
  } User;
};

struct ContextEntry {
  std::string Name;
  struct {
    std::string Cluster;
    std::string User;
    std::string Namespace;
  } Context;
};

struct Context;

struct KubeConfig {
  std::string CurrentContext;
  std::vector<ClusterEntry> Clusters;
  std::vector<UserEntry> Users;
  std::vector<ContextEntry> Contexts;

  std::vector<std::string> ContextNames() const;
  Result<Context> Resolve(std::string_view name) const;
};

struct Context {
  std::string Name;
  std::string Server;  // one trailing "/" removed
  std::string Namespace;
  http::TLSConfig TLS;
  std::string Token;
  std::optional<ExecConfig> Exec;
  // What an exec plugin receives as cluster information, in key order.
  std::vector<std::pair<std::string, std::string>> ExecCluster;
};

// Reads the kubeconfig at `path` (empty: KUBECONFIG, else ~/.kube/config).
Result<KubeConfig> LoadKubeConfig(std::string_view path);
// Parses a kubeconfig document; `path` only names it in errors.
Result<KubeConfig> ParseKubeConfig(std::string_view text, std::string_view path);

namespace detail {
Result<std::string> resolveKubeConfigPath(std::string_view path);
Result<std::string> readInline(std::string_view data, std::string_view file);
}  // namespace detail

// ---- upstream credentials ---------------------------------------------------------------------

using SystemTime = text::Time;

class Credentials {
 public:
  Credentials(Context kube, std::string serviceAccount);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  std::string Describe() const;
  http::TLSConfig UpstreamTLS() const;
  std::string Token() const;
  // Zero time removes the deadline; wakes the refresh loop.
  void SetDeadline(SystemTime deadline);
  // First refresh, then the refresh loop on its own thread until `stop` fires.
  Status Start(std::stop_token stop);

  // Internals, reachable for tests.
  Status refresh(std::stop_token stop);
  bool deadlinePassed() const;
  SystemTime Expiry() const;

 private:
  void set(std::string token, SystemTime expiry);
  void refreshLoop(std::stop_token stop);
  Status refreshServiceAccountToken(std::stop_token stop);
  Result<std::string> adminToken(std::stop_token stop);
  Status refreshExecPlugin(std::stop_token stop);

  Context kube_;
  std::string serviceAccount_;
  std::shared_ptr<http::Transport> adminTransport_;

  mutable std::shared_mutex mu_;
  std::string token_;
  SystemTime expiry_;
  SystemTime deadline_;

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false;

  std::jthread loop_;
};

// How long the refresh loop waits: four fifths of the token's remaining life, cut to the guest
// deadline when that comes first, never below 30 s.
std::chrono::nanoseconds refreshWait(SystemTime now, SystemTime expiry, SystemTime deadline);
// "[namespace/]name" -> namespace and name.
std::pair<std::string, std::string> splitServiceAccount(std::string_view sa, std::string_view contextNamespace);

struct ExecResult {
  std::string Token;
  SystemTime Expiry;
};
// How long a credential plugin may run before it is killed with everything it started.
inline constexpr std::chrono::milliseconds kExecPluginLimit = std::chrono::seconds(60);
// kExecPluginLimit, or the duration in KIVO_KUBE_EXEC_PLUGIN_LIMIT when that is set and readable:
// a setting for tests, which no one else needs to know of.
std::chrono::milliseconds execPluginLimit();
// Runs the kubeconfig's credential plugin in a process group of its own; the group is killed when
// `stop` fires or after `limit`.
Result<ExecResult> runExecPlugin(const Context& kube, std::stop_token stop, std::chrono::milliseconds limit = execPluginLimit());

// ---- guest tokens -----------------------------------------------------------------------------

inline constexpr std::string_view kErrAccessExpired = "access has expired";
// An error for a guest token whose "exp" has passed (searchable with find<AccessExpired>()).
struct AccessExpired {};
bool IsAccessExpired(const Error& e);

class GuestTokens {
 public:
  static Result<GuestTokens> New();
  // A key given from outside (tests).
  explicit GuestTokens(std::string key);

  struct Issued {
    std::string Token;
    SystemTime Expiry;  // zero when ttl is 0
  };
  Result<Issued> Issue(std::chrono::nanoseconds ttl) const;
  Status Validate(std::string_view token) const;
  // Signs an arbitrary header and claims (tests build hostile tokens with it).
  std::string SignForTest(std::string_view headerJson, std::string_view claimsJson, std::string_view alg) const;

 private:
  // HMAC-SHA256 under the key, keyed once: every request of a guest is checked with it.
  struct Signer;
  std::string sign(std::string_view data) const;

  std::string key_;
  std::shared_ptr<const Signer> signer_;
};

// 48 lower-case hexadecimal digits from 24 random bytes.
Result<std::string> GenerateGuestToken();

struct GuestConfig {
  std::string Server;
  std::string Token;
  std::string Namespace;
  std::string ContextName;

  Result<std::string> Render() const;
  std::string namespaceOrDefault() const { return Namespace.empty() ? "default" : Namespace; }
};

std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

// ---- API paths --------------------------------------------------------------------------------

struct APIResource {
  std::string Group;
  std::string Version;
  std::string Namespace;
  std::string Resource;
  std::string Name;
  std::string Subresource;
  bool Watch = false;

  std::string_view RootSubresource() const;
  bool operator==(const APIResource&) const = default;
};

APIResource ParseResourcePath(std::string_view path);
// Whether an escaped request path is already canonical: no repeated slash, no "." or ".."
// segment, no escaped "/", "." or "%".
bool IsCanonicalPath(std::string_view escapedPath);

// ---- proxy ------------------------------------------------------------------------------------

struct Config {
  Context Kube;
  std::chrono::nanoseconds AccessTTL{0};
  std::string ServiceAccount;
  std::string Namespace;
  bool ReadOnly = false;
  bool DenyDelete = false;
  int64_t DownloadLimit = 0;
  std::vector<std::string> DeniedSubresources;
  std::vector<std::string> DeniedResources;
  std::vector<std::string> AllowedResources;
};

struct Preset {
  bool ReadOnly = false;
  bool DenyDelete = false;
  std::vector<std::string> DeniedSubresources;
  std::vector<std::string> DeniedResources;
  std::vector<std::string> AllowedResources;
};

Result<Preset> PresetByName(std::string_view name);
std::vector<std::string> PresetNames();

using NameSet = std::unordered_set<std::string>;
NameSet normalizeSet(const std::vector<std::string>& list);

class Proxy {
 public:
  static Result<std::shared_ptr<Proxy>> New(Config cfg);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  Status Start(std::stop_token stop) { return creds_->Start(std::move(stop)); }
  std::string Describe() const { return creds_->Describe(); }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  http::Handler AsHandler();

  const std::string& KubeconfigPath() const { return kubeconfigPath_; }
  Result<GuestTokens::Issued> IssueGuestToken();
  void SetGuestConfig(std::string doc);
  int64_t DownloadsLeft();

  // Policy decision on a method and an escaped path: empty when allowed, else the refusal text.
  std::optional<std::string> checkPolicy(std::string_view method, std::string_view path) const;
  Credentials& creds() { return *creds_; }

 private:
  explicit Proxy(Config cfg);
  void serveKubeconfig(http::ResponseWriter& w, http::Request& r);
  void rewrite(http::Request& out) const;

  Config config_;
  std::unique_ptr<Credentials> creds_;
  std::optional<GuestTokens> tokens_;
  http::ReverseProxy proxy_;
  http::URL target_;
  NameSet deniedSubresources_, deniedResources_, allowedResources_;
  std::string kubeconfigPath_;

  std::mutex kubeconfigMu_;
  std::shared_ptr<const std::string> kubeconfig_;
  int64_t kubeconfigDownloads_ = 0;
};

// Kubernetes Status reply: {"apiVersion":"v1","code":..,"kind":"Status","message":..,"reason":..,"status":"Failure"}.
void writeStatus(http::ResponseWriter& w, int code, std::string_view reason, std::string_view message);
std::string clientIP(const http::Request& r);

}  // namespace kivo::kubeproxy

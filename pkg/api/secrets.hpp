// The secrets manager's records and its four services on the REST client. Fields are in the
// order their JSON keys are written; "time or null" fields and null-able records are optional.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "pkg/api/records.hpp"
#include "pkg/api/services.hpp"
#include "pkg/netutil/dial.hpp"

namespace kivo::api {

#define KIVO_API_RECORD(T)                 \
  void to_json(json::Json& j, const T& r); \
  Status FromJSON(const json::Json& j, T& r)

struct SecretsProject {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::optional<MemberShort> Owner;
  int64_t Configs = 0;
  int64_t Secrets = 0;
  bool Pinned = false;
  std::string AccessLevel;  // left out when empty
  Time CreatedAt;
  Time UpdatedAt;
};
KIVO_API_RECORD(SecretsProject);

struct SecretsEnvironment {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  bool PersonalConfigs = false;
  int32_t Order = 0;
  std::string AccessLevel;  // left out when empty
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> InitialFetchAt;
};
KIVO_API_RECORD(SecretsEnvironment);

struct SecretsMissingSecret {
  std::string Name;
  std::string Note;  // left out when empty
  std::string ValueType;
  std::string Visibility;
};
KIVO_API_RECORD(SecretsMissingSecret);

struct SecretsConfig {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  bool IsLocked = false;
  bool IsRoot = false;
  bool IsPersonal = false;
  std::string Type;
  std::optional<SecretsEnvironment> Environment;
  std::vector<SecretsMissingSecret> MissingSecrets;  // left out when empty
  std::vector<std::string> DismissedSecrets;         // left out when empty
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> LastFetchAt;
};
KIVO_API_RECORD(SecretsConfig);

struct SecretsConfigShort {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  bool IsLocked = false;
  bool IsRoot = false;
  bool IsPersonal = false;
  std::string Type;
  Time CreatedAt;
  Time UpdatedAt;
};
KIVO_API_RECORD(SecretsConfigShort);

struct SecretsConfigSelectorGroup {
  std::optional<SecretsEnvironment> Group;
  std::vector<SecretsConfigShort> Items;
};
KIVO_API_RECORD(SecretsConfigSelectorGroup);

struct SecretsSecretReminder {
  std::string Note;
  uint64_t RepeatDays = 0;
  std::string NextAt;
};
KIVO_API_RECORD(SecretsSecretReminder);

struct SecretsSecret {
  int64_t ID = 0;
  std::string Name;
  std::string Value;
  std::string Fingerprint;
  std::string ValueType;
  std::string Visibility;  // "restricted": the value is withheld
  bool Override = false;
  std::string Note;
  bool CanBeConverged = false;
  bool CanBePromoted = false;
  std::optional<SecretsSecretReminder> Reminder;
  Time CreatedAt;
  Time UpdatedAt;
};
KIVO_API_RECORD(SecretsSecret);

using SecretsSecretMap = std::map<std::string, SecretsSecret>;

struct SecretsConfigLogEntry {
  std::string Name;
  std::string Type;
  std::string OldValue;
  std::string NewValue;
  bool Restricted = false;  // left out when false
};
KIVO_API_RECORD(SecretsConfigLogEntry);

struct SecretsConfigLog {
  int64_t ID = 0;
  std::optional<MemberShort> Actor;
  std::vector<SecretsConfigLogEntry> Diff;
  int64_t ChangeRequestID = 0;  // left out when 0
  Time CreatedAt;
};
KIVO_API_RECORD(SecretsConfigLog);

struct ServiceToken {
  int64_t ID = 0;
  std::string Description;
  std::string Token;
  std::optional<MemberShort> Owner;  // left out when null
  std::string Type;
  std::string Access;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpireAt;  // null: never expires
};
KIVO_API_RECORD(ServiceToken);

struct SecretsSecretWatch {
  std::string Type;
};
KIVO_API_RECORD(SecretsSecretWatch);

// ---- request bodies ----

struct SecretsProjectAddOptions {
  std::string Name;
  std::string Slug;
  std::string Description;
};
KIVO_API_RECORD(SecretsProjectAddOptions);

// null for a field the caller does not change.
struct SecretsProjectEditOptions {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  std::optional<std::string> Description;
};
KIVO_API_RECORD(SecretsProjectEditOptions);

struct SecretsEnvironmentAddOptions {
  std::string Name;
  std::string Slug;
  bool PersonalConfigs = false;
};
KIVO_API_RECORD(SecretsEnvironmentAddOptions);

struct SecretsEnvironmentEditOptions {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  std::optional<bool> PersonalConfigs;
};
KIVO_API_RECORD(SecretsEnvironmentEditOptions);

struct SecretsConfigAddOptions {
  std::string Name;
  bool IsLocked = false;
};
KIVO_API_RECORD(SecretsConfigAddOptions);

// Rename and clone share the keys: name, config, project.
struct SecretsConfigRenameOptions {
  std::string Name;
  std::string Config;
  std::string Project;
};
KIVO_API_RECORD(SecretsConfigRenameOptions);
struct SecretsConfigCloneOptions {
  std::string Name;
  std::string Config;
  std::string Project;
};
KIVO_API_RECORD(SecretsConfigCloneOptions);

// One change of a secret; null fields are not part of it.
struct SecretsSecretChange {
  std::string Name;
  std::optional<std::string> Note;
  std::optional<std::string> OriginalName;
  std::optional<std::string> Value;
  std::optional<std::string> OriginalValue;
  std::optional<std::string> Visibility;
  std::optional<std::string> OriginalVisibility;
  std::optional<std::string> ValueType;
  std::optional<std::string> OriginalValueType;
  std::optional<bool> ShouldPromote;
  std::optional<bool> ShouldDelete;
  std::optional<bool> ShouldConverge;
};
KIVO_API_RECORD(SecretsSecretChange);

struct SecretsSecretEditOptions {
  std::string Project;
  std::string Config;
  std::vector<SecretsSecretChange> ChangeRequests;
  std::vector<std::string> ApplyToEnvironments;  // left out when empty
};
KIVO_API_RECORD(SecretsSecretEditOptions);

struct SecretsSecretUploadOptions {
  std::string Project;
  std::string Config;
  std::string File;
};
KIVO_API_RECORD(SecretsSecretUploadOptions);

struct ServiceTokenAddOptions {
  std::string Description;
  std::optional<std::string> Duration;  // null without a duration
  std::string Access;
};
KIVO_API_RECORD(ServiceTokenAddOptions);

#undef KIVO_API_RECORD

// ---- query records: every key is sent, also when empty ----

struct ProjectScope {
  std::string Project;
};
struct ListProjectOptions : ListOptions {};
struct GetProjectOptions : ProjectScope {};
struct DeleteProjectOptions : ProjectScope {};
struct EditProjectOptions : ProjectScope {};
struct ListConfigsOptions : ProjectScope {};
struct GetConfigSelectorOptions : ProjectScope {};
struct AddEnvironmentOptions : ProjectScope {};

struct EnvironmentScope {
  std::string Project;
  std::string Environment;
};
struct ListEnvironmentOptions : ListOptions {
  std::string Project;
};
struct GetEnvironmentOptions : EnvironmentScope {};
struct DeleteEnvironmentOptions : EnvironmentScope {};
struct EditEnvironmentOptions : EnvironmentScope {};
struct AddConfigOptions : EnvironmentScope {};

struct ConfigScope {
  std::string Project;
  std::string Config;
};
struct ListConfigOptions : ListOptions {
  std::string Project;
  std::string Environment;
};
struct GetConfigOptions : ConfigScope {};
struct DeleteConfigOptions : ConfigScope {};
struct LockConfigOptions : ConfigScope {};
struct GetConfigSecretsOptions : ConfigScope {};
struct WatchConfigSecretsOptions : ConfigScope {};
struct DownloadConfigSecretsOptions : ConfigScope {
  std::string Format;
};
struct ListConfigLogsOptions : ListOptions {
  std::string Project;
  std::string Config;
};
struct SecretsServiceTokenScope : ConfigScope {};
struct ListSecretsServiceTokenOptions : ListOptions {
  std::string Project;
  std::string Config;
};

// ---- services ----

struct SecretsProjectService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<SecretsProject>> List(const ListProjectOptions& opts, Response* resp = nullptr);
  Result<SecretsProject> Add(const SecretsProjectAddOptions& body, Response* resp = nullptr);
  Result<SecretsProject> Get(const GetProjectOptions& opts, Response* resp = nullptr);
  Status Delete(const DeleteProjectOptions& opts, Response* resp = nullptr);
  Result<SecretsProject> Edit(const EditProjectOptions& opts, const SecretsProjectEditOptions& body,
                              Response* resp = nullptr);
  Result<std::vector<SecretsConfig>> ListConfigs(const ListConfigsOptions& opts, Response* resp = nullptr);
};

struct SecretsEnvironmentService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<SecretsEnvironment>> List(const ListEnvironmentOptions& opts, Response* resp = nullptr);
  Result<SecretsEnvironment> Add(const AddEnvironmentOptions& opts, const SecretsEnvironmentAddOptions& body,
                                 Response* resp = nullptr);
  Result<SecretsEnvironment> Get(const GetEnvironmentOptions& opts, Response* resp = nullptr);
  Status Delete(const DeleteEnvironmentOptions& opts, Response* resp = nullptr);
  Result<SecretsEnvironment> Edit(const EditEnvironmentOptions& opts, const SecretsEnvironmentEditOptions& body,
                                  Response* resp = nullptr);
};

struct SecretsConfigService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<SecretsConfig>> List(const ListConfigOptions& opts, Response* resp = nullptr);
  Result<SecretsConfig> Add(const AddConfigOptions& opts, const SecretsConfigAddOptions& body,
                            Response* resp = nullptr);
  Result<SecretsConfig> Get(const GetConfigOptions& opts, Response* resp = nullptr);
  Status Delete(const DeleteConfigOptions& opts, Response* resp = nullptr);
  Result<SecretsConfig> Rename(const SecretsConfigRenameOptions& body, Response* resp = nullptr);
  Result<SecretsConfig> Lock(const LockConfigOptions& opts, Response* resp = nullptr);
  Result<SecretsConfig> Unlock(const LockConfigOptions& opts, Response* resp = nullptr);
  Result<SecretsConfig> Clone(const SecretsConfigCloneOptions& body, Response* resp = nullptr);
  Result<SecretsSecretMap> GetConfigSecrets(const GetConfigSecretsOptions& opts, Response* resp = nullptr);
  Result<SecretsSecretMap> EditConfigSecrets(const SecretsSecretEditOptions& body, Response* resp = nullptr);
  Result<SecretsSecretMap> UploadConfigSecrets(const SecretsSecretUploadOptions& body, Response* resp = nullptr);
  Result<std::vector<std::string>> GetConfigSecretNames(const GetConfigSecretsOptions& opts,
                                                        Response* resp = nullptr);
  // The rendered file as the service sends it.
  Result<std::string> DownloadConfigSecrets(const DownloadConfigSecretsOptions& opts, Response* resp = nullptr);
  Result<std::vector<SecretsConfigSelectorGroup>> GetSelector(const GetConfigSelectorOptions& opts,
                                                              Response* resp = nullptr);
  Result<std::vector<SecretsConfigLog>> ListLogs(const ListConfigLogsOptions& opts, Response* resp = nullptr);
  // Holds the config's event stream open until it ends and gives the answer's status, whatever it
  // is (the body is read as events either way). Each event's raw text goes to `onEvent` on a
  // small shared pool of threads, so events may be handled concurrently and out of order. A
  // transport or read failure is the error; a body cut short is netutil::IsUnexpectedEOF.
  Result<int> WatchConfigSecrets(const WatchConfigSecretsOptions& opts,
                                 const std::function<void(std::string)>& onEvent, netutil::Context ctx = {});
};

// Splits an event stream into events: lines end at LF and lose every trailing CR and LF, lines
// starting with ':' are dropped, other lines are kept whole with one LF each, and an empty line
// hands over the event gathered so far (nothing when there is none). A last line without LF and
// an event never closed are not handed over.
class WatchEventReader {
 public:
  explicit WatchEventReader(std::function<void(std::string)> emit) : emit_(std::move(emit)) {}
  void Feed(std::string_view chunk);

 private:
  void line(std::string_view l);
  std::function<void(std::string)> emit_;
  std::string partial_;
  std::string event_;
};

struct SecretsServiceTokenService : ServiceBase {
  using ServiceBase::ServiceBase;
  Result<std::vector<ServiceToken>> List(const ListSecretsServiceTokenOptions& opts, Response* resp = nullptr);
  Result<ServiceToken> Add(const SecretsServiceTokenScope& opts, const ServiceTokenAddOptions& body,
                           Response* resp = nullptr);
  Status Delete(int64_t id, Response* resp = nullptr);
};

// Services the client declares without operations.
struct SecretsDefaultEnvironmentService : ServiceBase {
  using ServiceBase::ServiceBase;
};
struct SecretsTrustedIpService : ServiceBase {
  using ServiceBase::ServiceBase;
};
struct SecretsSecretService : ServiceBase {
  using ServiceBase::ServiceBase;
};
struct SecretsChangeRequestService : ServiceBase {
  using ServiceBase::ServiceBase;
};
struct SecretsChangeRequestPolicyService : ServiceBase {
  using ServiceBase::ServiceBase;
};

struct SecretsService {
  explicit SecretsService(Client* c)
      : DefaultEnvironment(c),
        Project(c),
        Environment(c),
        Config(c),
        ServiceToken(c),
        TrustedIp(c),
        Secret(c),
        ChangeRequest(c),
        ChangeRequestPolicy(c) {}
  SecretsDefaultEnvironmentService DefaultEnvironment;
  SecretsProjectService Project;
  SecretsEnvironmentService Environment;
  SecretsConfigService Config;
  SecretsServiceTokenService ServiceToken;
  SecretsTrustedIpService TrustedIp;
  SecretsSecretService Secret;
  SecretsChangeRequestService ChangeRequest;
  SecretsChangeRequestPolicyService ChangeRequestPolicy;
};

}  // namespace kivo::api

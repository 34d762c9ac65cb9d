/*
 * Turns typed calls on projects, environments, configs and service tokens into HTTP requests and
 * decodes the JSON answers. The field lists tie members to wire names; the service methods build a
 * query, a JSON body or both and hand them to call or callNoAnswer, which send the request through
 * the Client. Two methods go their own way: DownloadConfigSecrets collects raw text, and
 * WatchConfigSecrets reads an event stream, cutting it into events with WatchEventReader and
 * running handlers on a shared EventPool.
 */
#include "pkg/api/secrets.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/api/client.hpp"
#include "pkg/api/codec.hpp"
#include "pkg/api/fields.hpp"

namespace kivo::api {

// The quoted names are the JSON keys agreed with the service, so changing one changes the wire
// format, while renaming a C++ member doesn't.
KIVO_FIELDS(SecretsProject) {
  v("id", r.ID);
  v("name", r.Name);
  v("slug", r.Slug);
  v("description", r.Description);
  v("owner", r.Owner);
  v("configs", r.Configs);
  v("secrets", r.Secrets);
  v("pinned", r.Pinned);
  v("access_level", r.AccessLevel, kOmit);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
}
KIVO_RECORD_IMPL(SecretsProject)

KIVO_FIELDS(SecretsEnvironment) {
  v("id", r.ID);
  v("name", r.Name);
  v("slug", r.Slug);
  v("personal_configs", r.PersonalConfigs);
  v("order", r.Order);
  v("access_level", r.AccessLevel, kOmit);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
  v("initial_fetch_at", r.InitialFetchAt);
}
KIVO_RECORD_IMPL(SecretsEnvironment)

KIVO_FIELDS(SecretsMissingSecret) {
  v("name", r.Name);
  v("note", r.Note, kOmit);
  v("value_type", r.ValueType);
  v("visibility", r.Visibility);
}
KIVO_RECORD_IMPL(SecretsMissingSecret)

KIVO_FIELDS(SecretsConfig) {
  // SecretsConfigShort repeats this list without environment, the two secret lists and
  // last_fetch_at, so a renamed shared key has to change in both.
  v("id", r.ID);
  v("name", r.Name);
  v("slug", r.Slug);
  v("is_locked", r.IsLocked);
  v("is_root", r.IsRoot);
  v("is_personal", r.IsPersonal);
  v("type", r.Type);
  v("environment", r.Environment);
  v("missing_secrets", r.MissingSecrets, kOmit);
  v("dismissed_secrets", r.DismissedSecrets, kOmit);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
  v("last_fetch_at", r.LastFetchAt);
}
KIVO_RECORD_IMPL(SecretsConfig)

KIVO_FIELDS(SecretsConfigShort) {
  v("id", r.ID);
  v("name", r.Name);
  v("slug", r.Slug);
  v("is_locked", r.IsLocked);
  v("is_root", r.IsRoot);
  v("is_personal", r.IsPersonal);
  v("type", r.Type);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
}
KIVO_RECORD_IMPL(SecretsConfigShort)

KIVO_FIELDS(SecretsConfigSelectorGroup) {
  v("group", r.Group);
  v("items", r.Items);
}
KIVO_RECORD_IMPL(SecretsConfigSelectorGroup)

KIVO_FIELDS(SecretsSecretReminder) {
  v("note", r.Note);
  v("repeat_days", r.RepeatDays);
  v("next_at", r.NextAt);
}
KIVO_RECORD_IMPL(SecretsSecretReminder)

KIVO_FIELDS(SecretsSecret) {
  v("id", r.ID);
  v("name", r.Name);
  v("value", r.Value);
  v("fingerprint", r.Fingerprint);
  v("value_type", r.ValueType);
  v("visibility", r.Visibility);
  v("override", r.Override);
  v("note", r.Note);
  v("can_be_converged", r.CanBeConverged);
  v("can_be_promoted", r.CanBePromoted);
  v("reminder", r.Reminder);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
}
KIVO_RECORD_IMPL(SecretsSecret)

KIVO_FIELDS(SecretsConfigLogEntry) {
  v("name", r.Name);
  v("type", r.Type);
  v("old_value", r.OldValue);
  v("new_value", r.NewValue);
  v("restricted", r.Restricted, kOmit);
}
KIVO_RECORD_IMPL(SecretsConfigLogEntry)

KIVO_FIELDS(SecretsConfigLog) {
  v("id", r.ID);
  v("actor", r.Actor);
  v("diff", r.Diff);
  v("change_request_id", r.ChangeRequestID, kOmit);
  v("created_at", r.CreatedAt);
}
KIVO_RECORD_IMPL(SecretsConfigLog)

KIVO_FIELDS(ServiceToken) {
  v("id", r.ID);
  v("description", r.Description);
  v("token", r.Token);
  v("owner", r.Owner, kOmit);
  v("type", r.Type);
  v("access", r.Access);
  v("created_at", r.CreatedAt);
  v("last_used_at", r.LastUsedAt);
  v("expire_at", r.ExpireAt);
}
KIVO_RECORD_IMPL(ServiceToken)

KIVO_FIELDS(SecretsSecretWatch) { v("type", r.Type); }
KIVO_RECORD_IMPL(SecretsSecretWatch)

KIVO_FIELDS(SecretsProjectAddOptions) {
  v("name", r.Name);
  v("slug", r.Slug);
  v("description", r.Description);
}
KIVO_RECORD_IMPL(SecretsProjectAddOptions)

KIVO_FIELDS(SecretsProjectEditOptions) {
  v("name", r.Name);
  v("slug", r.Slug);
  v("description", r.Description);
}
KIVO_RECORD_IMPL(SecretsProjectEditOptions)

KIVO_FIELDS(SecretsEnvironmentAddOptions) {
  v("name", r.Name);
  v("slug", r.Slug);
  v("personal_configs", r.PersonalConfigs);
}
KIVO_RECORD_IMPL(SecretsEnvironmentAddOptions)

KIVO_FIELDS(SecretsEnvironmentEditOptions) {
  v("name", r.Name);
  v("slug", r.Slug);
  v("personal_configs", r.PersonalConfigs);
}
KIVO_RECORD_IMPL(SecretsEnvironmentEditOptions)

KIVO_FIELDS(SecretsConfigAddOptions) {
  v("name", r.Name);
  v("is_locked", r.IsLocked);
}
KIVO_RECORD_IMPL(SecretsConfigAddOptions)

KIVO_FIELDS(SecretsConfigRenameOptions) {
  // config and project travel in the body next to the name, so Rename sends no query; the clone
  // options work the same way.
  v("name", r.Name);
  v("config", r.Config);
  v("project", r.Project);
}
KIVO_RECORD_IMPL(SecretsConfigRenameOptions)

KIVO_FIELDS(SecretsConfigCloneOptions) {
  v("name", r.Name);
  v("config", r.Config);
  v("project", r.Project);
}
KIVO_RECORD_IMPL(SecretsConfigCloneOptions)

KIVO_FIELDS(SecretsSecretChange) {
  // Name, value, visibility and value type each have an original_ partner, so one change can carry
  // both the old and the new state; note has none.
  v("name", r.Name);
  v("note", r.Note);
  v("original_name", r.OriginalName);
  v("value", r.Value);
  v("original_value", r.OriginalValue);
  v("visibility", r.Visibility);
  v("original_visibility", r.OriginalVisibility);
  v("value_type", r.ValueType);
  v("original_value_type", r.OriginalValueType);
  v("should_promote", r.ShouldPromote);
  v("should_delete", r.ShouldDelete);
  v("should_converge", r.ShouldConverge);
}
KIVO_RECORD_IMPL(SecretsSecretChange)

KIVO_FIELDS(SecretsSecretEditOptions) {
  // The scope is part of the body here, so EditConfigSecrets sends no query; the same goes for the
  // upload options below.
  v("project", r.Project);
  v("config", r.Config);
  v("change_requests", r.ChangeRequests);
  v("apply_to_environments", r.ApplyToEnvironments, kOmit);
}
KIVO_RECORD_IMPL(SecretsSecretEditOptions)

KIVO_FIELDS(SecretsSecretUploadOptions) {
  v("project", r.Project);
  v("config", r.Config);
  v("file", r.File);
}
KIVO_RECORD_IMPL(SecretsSecretUploadOptions)

KIVO_FIELDS(ServiceTokenAddOptions) {
  v("description", r.Description);
  v("duration", r.Duration);
  v("access", r.Access);
}
KIVO_RECORD_IMPL(ServiceTokenAddOptions)

namespace {

// Builds the request, sends it and returns the decoded answer. A null q or body means there is
// none. If the request can't be built, that error returns before anything is sent and resp is left
// untouched.
template <class Out>
Result<Out> call(const Client* c, std::string_view method, const std::string& path, const Query* q,
                 const json::Json* body, Response* resp) {
  auto req = c->NewRequest(method, path, q, body);
  if (!req) return Fail(req.error());
  // DoRequest fills out through the Target, so out must stay alive until that call returns; on
  // failure it is dropped, however much was filled in.
  Out out{};
  if (auto s = c->DoRequest(std::move(*req), Target::Into(out), resp); !s) return Fail(s.error());
  return out;
}

// Serves the deletions: the empty Target names no object to decode into, so the caller gets
// success or failure, plus resp.
Status callNoAnswer(const Client* c, std::string_view method, const std::string& path, const Query* q,
                    Response* resp) {
  auto req = c->NewRequest(method, path, q, nullptr);
  if (!req) return Fail(req.error());
  return c->DoRequest(std::move(*req), Target(), resp);
}

template <class R>
json::Json bodyOf(const R& r) {
  json::Json j;
  to_json(j, r);
  return j;
}

// Sees only the ListOptions part of the options, so scope keys such as project have to be added
// afterwards with add.
Query pageQuery(const ListOptions& o) { return ToQuery(o); }
// Appends without looking for an existing key, so adding a key twice leaves two entries, and an
// empty value is still added.
void add(Query& q, const char* key, const std::string& value) { q.emplace_back(key, value); }

Query projectQuery(const ProjectScope& o) { return {{"project", o.Project}}; }
Query envQuery(const EnvironmentScope& o) { return {{"environment", o.Environment}, {"project", o.Project}}; }
Query configQuery(const ConfigScope& o) { return {{"config", o.Config}, {"project", o.Project}}; }

}  // namespace

// ---- projects ----

Result<std::vector<SecretsProject>> SecretsProjectService::List(const ListProjectOptions& opts, Response* resp) {
  auto q = pageQuery(opts);
  return call<std::vector<SecretsProject>>(client, "GET", "v1/secrets/projects", &q, nullptr, resp);
}

Result<SecretsProject> SecretsProjectService::Add(const SecretsProjectAddOptions& body, Response* resp) {
  auto b = bodyOf(body);
  return call<SecretsProject>(client, "POST", "v1/secrets/projects", nullptr, &b, resp);
}

// The path ends in the literal word project and the query tells which one: for app it is
// v1/secrets/projects/project with project=app. Delete and Edit use the same path with the same
// query, and single environments and configs follow this pattern too.
Result<SecretsProject> SecretsProjectService::Get(const GetProjectOptions& opts, Response* resp) {
  auto q = projectQuery(opts);
  return call<SecretsProject>(client, "GET", "v1/secrets/projects/project", &q, nullptr, resp);
}

Status SecretsProjectService::Delete(const DeleteProjectOptions& opts, Response* resp) {
  auto q = projectQuery(opts);
  return callNoAnswer(client, "DELETE", "v1/secrets/projects/project", &q, resp);
}

Result<SecretsProject> SecretsProjectService::Edit(const EditProjectOptions& opts,
                                                   const SecretsProjectEditOptions& body, Response* resp) {
  auto q = projectQuery(opts);
  auto b = bodyOf(body);
  return call<SecretsProject>(client, "POST", "v1/secrets/projects/project", &q, &b, resp);
}

// Sends no paging keys, unlike SecretsConfigService::List, which also takes an environment.
Result<std::vector<SecretsConfig>> SecretsProjectService::ListConfigs(const ListConfigsOptions& opts,
                                                                      Response* resp) {
  auto q = projectQuery(opts);
  return call<std::vector<SecretsConfig>>(client, "GET", "v1/secrets/projects/project/configs", &q, nullptr, resp);
}

// ---- environments ----

Result<std::vector<SecretsEnvironment>> SecretsEnvironmentService::List(const ListEnvironmentOptions& opts,
                                                                        Response* resp) {
  auto q = pageQuery(opts);
  add(q, "project", opts.Project);
  return call<std::vector<SecretsEnvironment>>(client, "GET", "v1/secrets/environments", &q, nullptr, resp);
}

// Only the project goes in the query, since the environment doesn't exist yet; its name and slug
// are in the body.
Result<SecretsEnvironment> SecretsEnvironmentService::Add(const AddEnvironmentOptions& opts,
                                                          const SecretsEnvironmentAddOptions& body, Response* resp) {
  auto q = projectQuery(opts);
  auto b = bodyOf(body);
  return call<SecretsEnvironment>(client, "POST", "v1/secrets/environments", &q, &b, resp);
}

Result<SecretsEnvironment> SecretsEnvironmentService::Get(const GetEnvironmentOptions& opts, Response* resp) {
  auto q = envQuery(opts);
  return call<SecretsEnvironment>(client, "GET", "v1/secrets/environments/environment", &q, nullptr, resp);
}

Status SecretsEnvironmentService::Delete(const DeleteEnvironmentOptions& opts, Response* resp) {
  auto q = envQuery(opts);
  return callNoAnswer(client, "DELETE", "v1/secrets/environments/environment", &q, resp);
}

Result<SecretsEnvironment> SecretsEnvironmentService::Edit(const EditEnvironmentOptions& opts,
                                                           const SecretsEnvironmentEditOptions& body,
                                                           Response* resp) {
  auto q = envQuery(opts);
  auto b = bodyOf(body);
  return call<SecretsEnvironment>(client, "POST", "v1/secrets/environments/environment", &q, &b, resp);
}

// ---- configs ----

Result<std::vector<SecretsConfig>> SecretsConfigService::List(const ListConfigOptions& opts, Response* resp) {
  auto q = pageQuery(opts);
  add(q, "project", opts.Project);
  add(q, "environment", opts.Environment);
  return call<std::vector<SecretsConfig>>(client, "GET", "v1/secrets/configs", &q, nullptr, resp);
}

// The query places the new config in an environment as well as a project. Calls on an existing
// config use configQuery, which leaves the environment out.
Result<SecretsConfig> SecretsConfigService::Add(const AddConfigOptions& opts, const SecretsConfigAddOptions& body,
                                                Response* resp) {
  auto q = envQuery(opts);
  auto b = bodyOf(body);
  return call<SecretsConfig>(client, "POST", "v1/secrets/configs", &q, &b, resp);
}

Result<SecretsConfig> SecretsConfigService::Get(const GetConfigOptions& opts, Response* resp) {
  auto q = configQuery(opts);
  return call<SecretsConfig>(client, "GET", "v1/secrets/configs/config", &q, nullptr, resp);
}

Status SecretsConfigService::Delete(const DeleteConfigOptions& opts, Response* resp) {
  auto q = configQuery(opts);
  return callNoAnswer(client, "DELETE", "v1/secrets/configs/config", &q, resp);
}

Result<SecretsConfig> SecretsConfigService::Rename(const SecretsConfigRenameOptions& body, Response* resp) {
  auto b = bodyOf(body);
  return call<SecretsConfig>(client, "POST", "v1/secrets/configs/config/rename", nullptr, &b, resp);
}

// A POST without a body: the path says what to do and the query says to which config. Unlock
// differs only in its path.
Result<SecretsConfig> SecretsConfigService::Lock(const LockConfigOptions& opts, Response* resp) {
  auto q = configQuery(opts);
  return call<SecretsConfig>(client, "POST", "v1/secrets/configs/config/lock", &q, nullptr, resp);
}

Result<SecretsConfig> SecretsConfigService::Unlock(const LockConfigOptions& opts, Response* resp) {
  auto q = configQuery(opts);
  return call<SecretsConfig>(client, "POST", "v1/secrets/configs/config/unlock", &q, nullptr, resp);
}

Result<SecretsConfig> SecretsConfigService::Clone(const SecretsConfigCloneOptions& body, Response* resp) {
  auto b = bodyOf(body);
  return call<SecretsConfig>(client, "POST", "v1/secrets/configs/config/clone", nullptr, &b, resp);
}

// Shares its path with EditConfigSecrets: GET reads, POST changes, and both decode the answer into
// a SecretsSecretMap.
Result<SecretsSecretMap> SecretsConfigService::GetConfigSecrets(const GetConfigSecretsOptions& opts,
                                                                Response* resp) {
  auto q = configQuery(opts);
  return call<SecretsSecretMap>(client, "GET", "v1/secrets/configs/config/secrets", &q, nullptr, resp);
}

Result<SecretsSecretMap> SecretsConfigService::EditConfigSecrets(const SecretsSecretEditOptions& body,
                                                                 Response* resp) {
  auto b = bodyOf(body);
  return call<SecretsSecretMap>(client, "POST", "v1/secrets/configs/config/secrets", nullptr, &b, resp);
}

// The file travels as a field of the JSON body, not as a multipart form.
Result<SecretsSecretMap> SecretsConfigService::UploadConfigSecrets(const SecretsSecretUploadOptions& body,
                                                                   Response* resp) {
  auto b = bodyOf(body);
  return call<SecretsSecretMap>(client, "POST", "v1/secrets/configs/config/secrets/upload", nullptr, &b, resp);
}

Result<std::vector<std::string>> SecretsConfigService::GetConfigSecretNames(const GetConfigSecretsOptions& opts,
                                                                            Response* resp) {
  auto q = configQuery(opts);
  return call<std::vector<std::string>>(client, "GET", "v1/secrets/configs/config/secrets/names", &q, nullptr,
                                        resp);
}

// Goes round call because the answer is kept as raw text in the requested format instead of being
// decoded into a record.
Result<std::string> SecretsConfigService::DownloadConfigSecrets(const DownloadConfigSecretsOptions& opts,
                                                                Response* resp) {
  Query q = configQuery(opts);
  add(q, "format", opts.Format);
  auto req = client->NewRequest("GET", "v1/secrets/configs/config/secrets/download", &q, nullptr);
  if (!req) return Fail(req.error());
  std::string out;
  // The sink holds out by reference and appends each chunk to it, so out must outlive DoRequest.
  // After a failure, the text gathered so far is dropped.
  auto sink = Target::Sink([&out](std::string_view chunk) { out.append(chunk); });
  if (auto s = client->DoRequest(std::move(*req), sink, resp); !s) return Fail(s.error());
  return out;
}

Result<std::vector<SecretsConfigSelectorGroup>> SecretsConfigService::GetSelector(
    const GetConfigSelectorOptions& opts, Response* resp) {
  auto q = projectQuery(opts);
  return call<std::vector<SecretsConfigSelectorGroup>>(client, "GET", "v1/secrets/configs/selector", &q, nullptr,
                                                       resp);
}

Result<std::vector<SecretsConfigLog>> SecretsConfigService::ListLogs(const ListConfigLogsOptions& opts,
                                                                     Response* resp) {
  auto q = pageQuery(opts);
  add(q, "project", opts.Project);
  add(q, "config", opts.Config);
  return call<std::vector<SecretsConfigLog>>(client, "GET", "v1/secrets/configs/config/logs", &q, nullptr, resp);
}

// ---- the watch stream ----

void WatchEventReader::Feed(std::string_view chunk) {
  // Chunks can break anywhere, so a line is handed on once its newline has arrived. With "da" and
  // then "ta: x\n\n", the first chunk waits in partial_, the second completes "data: x", and the
  // empty line after it ends the event.
  while (!chunk.empty()) {
    size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    if (partial_.empty()) {
      line(chunk.substr(0, lf));
    } else {
      partial_.append(chunk.substr(0, lf));
      std::string whole = std::move(partial_);
      // A moved-from string has an unspecified value, so the explicit clear is what lets the next
      // line start empty.
      partial_.clear();
      line(whole);
    }
    chunk.remove_prefix(lf + 1);
  }
}

// Collects the lines of one event in event_ and emits them when a blank line arrives. Field names
// stay in the text: "data: x" and a blank line emit "data: x\n". Line endings are stripped first,
// or a blank line ending in \r\n wouldn't count as blank.
void WatchEventReader::line(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.empty()) {
    // Repeated blank lines, or one that follows nothing but comments, emit no event.
    if (!event_.empty()) {
      std::string ev = std::move(event_);
      event_.clear();
      emit_(std::move(ev));
    }
    return;
  }
  // A leading colon marks a comment in an event stream, often sent to keep the connection open.
  if (l.front() == ':') return;
  event_.append(l);
  event_.push_back('\n');
}

namespace {

// A few threads that run event handlers, so a flood of events costs no thread per event.
class EventPool {
 public:
  // The detached workers use this for as long as they run, so the pool must never be destroyed;
  // eventPool sees to that.
  explicit EventPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      std::thread([this] { work(); }).detach();
    }
  }
  // Doesn't wait for handlers: the queue has no limit, and workers release mu_ before running one.
  // Notifying after the unlock keeps the woken worker from running straight into a held lock.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so the other worker can take the next event and a handler may
      // itself post. Events leave the queue in order but can overlap or finish out of order. An
      // exception leaving fn would end the process, so handlers must catch their own.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Lives for the rest of the process: handlers may still run after the stream that posted them.
EventPool& eventPool() {
  static EventPool* pool = new EventPool(2);
  return *pool;
}

}  // namespace

// Feeds the stream to reader until DoStream returns, then gives back the HTTP status. Handlers run
// on pool threads and may still be running after the return, so whatever onEvent captures must
// live long enough and allow use from two threads at once.
Result<int> SecretsConfigService::WatchConfigSecrets(const WatchConfigSecretsOptions& opts,
                                                     const std::function<void(std::string)>& onEvent, netutil::Context ctx) {
  Query q = configQuery(opts);
  auto req = client->NewRequest("GET", "v1/secrets/configs/config/secrets/watch", &q, nullptr);
  if (!req) return Fail(req.error());
  req->header.Set("Cache-Control", "no-cache");
  req->header.Set("Accept", "text/event-stream");
  req->header.Set("Connection", "keep-alive");
  // Asks for an uncompressed stream, since Feed looks for newlines in the bytes as they come.
  req->header.Set("Accept-Encoding", "identity");
  req->ctx = std::move(ctx);
  // Copied now because req is moved into DoStream before the error text needs the URL.
  const std::string url = req->url;
  WatchEventReader reader([&onEvent](std::string ev) {
    // onEvent is a reference to the caller's object, so the task takes its own copy; mutable lets
    // it move the event text into the handler.
    eventPool().Post([handler = onEvent, ev = std::move(ev)]() mutable { handler(std::move(ev)); });
  });
  auto resp = client->DoStream(std::move(*req), [&reader](std::string_view chunk) { reader.Feed(chunk); });
  if (!resp) return Fail(resp.error().wrap(fmt::format("Get \"{}\"", url)));
  return resp->status;
}

// ---- service tokens ----

Result<std::vector<ServiceToken>> SecretsServiceTokenService::List(const ListSecretsServiceTokenOptions& opts,
                                                                   Response* resp) {
  auto q = pageQuery(opts);
  add(q, "project", opts.Project);
  add(q, "config", opts.Config);
  return call<std::vector<ServiceToken>>(client, "GET", "v1/secrets/configs/config/service_tokens", &q, nullptr,
                                         resp);
}

// The query names the config the token is made for, and the body holds its description, duration
// and access.
Result<ServiceToken> SecretsServiceTokenService::Add(const SecretsServiceTokenScope& opts,
                                                     const ServiceTokenAddOptions& body, Response* resp) {
  auto q = configQuery(opts);
  auto b = bodyOf(body);
  return call<ServiceToken>(client, "POST", "v1/secrets/configs/config/service_tokens", &q, &b, resp);
}

// The id alone picks the token, so there is no query: id 42 gives
// v1/secrets/configs/config/service_tokens/42.
Status SecretsServiceTokenService::Delete(int64_t id, Response* resp) {
  return callNoAnswer(client, "DELETE", fmt::format("v1/secrets/configs/config/service_tokens/{}", id), nullptr,
                      resp);
}

}  // namespace kivo::api

// The client of the service's REST API: one Client per command, built with New and options; the
// endpoint services below turn each call into one request.
//
//   auto c = api::Client::New(addr, {api::WithUserToken(token), api::WithRetry(), api::WithTimeout(30s)});
//   auto user = (*c)->InternalCli.CurrentUser();
//   if (!user) return Fail(user.error());   // a core::ServerError is findable in the chain
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"
#include "pkg/api/records.hpp"
#include "pkg/api/secrets.hpp"
#include "pkg/api/services.hpp"
#include "pkg/netutil/http.hpp"

namespace kivo::api {

// The service's API address, used when New gets an empty base address.
inline constexpr std::string_view kDefaultBaseURL = "https://api.kivo.sh";

class Client;
using Option = std::function<void(Client&)>;

// X-Kivo-User-Token: the token, unchanged.
Option WithUserToken(std::string token);
// Authorization: "Bearer <key>".
Option WithUserApiKey(std::string key);
// X-User-Certificate: the standard Base64 of the certificate text.
Option WithUserCertificate(std::string certificate);
// Requests go through RetryTransport (429 and 5xx answers are retried).
Option WithRetry();
// A time limit for each call, covering every attempt and the waits between them.
Option WithTimeout(std::chrono::nanoseconds limit);

// Query parameters; encoded with keys sorted and values percent-encoded.
using Query = std::vector<std::pair<std::string, std::string>>;
Query ToQuery(const ListOptions& o);
std::string EncodeQuery(Query q);

// An answer: status and headers (the body has been read), and the pagination headers.
struct Response {
  netutil::HttpResponse http;
  int64_t TotalItems = 0;    // X-Total
  int64_t TotalPages = 0;    // X-Total-Pages
  int64_t ItemsPerPage = 0;  // X-Per-Page
  int64_t CurrentPage = 0;   // X-Page
  int64_t NextPage = 0;      // X-Next-Page
  int64_t PreviousPage = 0;  // X-Prev-Page

  void populatePageValues();
};

// What DoRequest does with the body of a 2xx answer: nothing, copy it to a sink, or decode it
// as JSON into a record.
class Target {
 public:
  Target() = default;
  static Target Sink(std::function<void(std::string_view)> write) {
    Target t;
    t.write_ = std::move(write);
    return t;
  }
  template <class T>
  static Target Into(T& out) {
    Target t;
    t.decode_ = [&out](std::string_view body) { return DecodeInto(body, out); };
    return t;
  }
  const std::function<void(std::string_view)>& write() const { return write_; }
  const std::function<Status(std::string_view)>& decode() const { return decode_; }

 private:
  template <class T>
  static Status DecodeInto(std::string_view body, T& out);
  std::function<void(std::string_view)> write_;
  std::function<Status(std::string_view)> decode_;
};

// Maps an answer outside 200-299 to the service's error (a core::ServerError in the chain), or
// "failed: <body>" when the body is not such a record.
Status checkResponse(const netutil::HttpResponse& resp);

// Base and path joined with exactly one "/".
std::string joinURLPath(std::string_view base, std::string_view path);

class Client {
 public:
  // Builds a client for `base_url` (empty: the service's own address) and applies the options
  // in order.
  static Result<std::unique_ptr<Client>> New(std::string_view base_url, const std::vector<Option>& options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request for base + path with the query (a lone "?" when it encodes to nothing), the JSON
  // body (with a final newline), the user agent and the client's extra headers.
  Result<netutil::HttpRequest> NewRequest(std::string_view method, std::string_view path, const Query* query = nullptr,
                                          const json::Json* body = nullptr) const;
  // Sends the request. A transport failure gives the transport's error and leaves `resp` alone;
  // an answer fills `resp` (when given), then checkResponse and the target decide the result.
  Status DoRequest(netutil::HttpRequest req, const Target& target = {}, Response* resp = nullptr) const;
  // Sends the request once (no redirects, no time limit) and hands the body to `sink` while it
  // arrives; gives the answer's status and headers whatever the status.
  Result<netutil::HttpResponse> DoStream(netutil::HttpRequest req, const netutil::BodySink& sink) const;

  // The certificate header on a client already in use (after a rotation). Must not overlap with
  // NewRequest on the same client.
  void SetUserCertificate(std::string_view certificate);

  const std::string& BaseURL() const { return endpoint_; }

  // Used by the options.
  void SetHeader(const std::string& name, std::string value);
  void SetTransport(std::shared_ptr<netutil::HttpTransport> t) { transport_ = std::move(t); }
  void SetTimeout(std::chrono::nanoseconds limit) { timeout_ = limit; }

  ConnectService Connect{this};
  InternalCliService InternalCli{this};
  SystemService System{this};
  ApiKeyService ApiKey{this};
  DomainService Domain{this};
  EndpointService Endpoint{this};
  TunnelService Tunnel{this};
  SessionService Session{this};
  MonitorService Monitor{this};
  SSHSessionService SSHSession{this};
  BastionService Bastion{this};
  SecretsService Secrets{this};

 private:
  Client() = default;

  std::map<std::string, std::vector<std::string>> headers_;
  std::string endpoint_;
  std::shared_ptr<netutil::HttpTransport> transport_;
  std::shared_ptr<netutil::CookieJar> jar_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

// A transport that repeats a call on 429 and 5xx answers: RETRY_MAX retries (default 2), waits of
// 1 s doubling up to 30 s (or Retry-After on 429/503, at most 60 s), each attempt limited to
// 10 s on a fresh connection.
std::shared_ptr<netutil::HttpTransport> RetryTransport();

// "X-Kivo-User-Token" for "x-kivo-user-token".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kivo::api

#include "pkg/api/codec.hpp"

namespace kivo::api {
template <class T>
Status Target::DecodeInto(std::string_view body, T& out) {
  return codec::Unmarshal(body, out, "");
}
}  // namespace kivo::api

// HTTP transports for clients of the service (libcurl underneath, loaded on first use, kept out of
// this header): every connection is dialled by DialContext and verified against
// TLSConfigWithFallback's roots.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/netutil/dial.hpp"

namespace kivo::netutil {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every earlier value of `name`.
  void Set(const std::string& name, std::string value);
  void Del(const std::string& name);
  // The first value, or nullopt when the header is absent.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// In-memory cookies for the life of one client (public-suffix rules apply).
class CookieJar;
std::shared_ptr<CookieJar> NewCookieJar();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::optional<std::string> body;  // nullopt: no body at all
  Context ctx;                      // cancellation and the time limit of the whole exchange
  std::shared_ptr<CookieJar> jar;   // optional
};

struct HttpResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Headers header;
  std::string body;
};

// Receives the body of a streamed answer piece by piece, as it arrives.
using BodySink = std::function<void(std::string_view chunk)>;

// The kind of error of an answer whose body broke off before its announced end (a chunked or
// sized body cut by the peer).
struct UnexpectedEOF {};
bool IsUnexpectedEOF(const Error& err);
// A body cut short, or a connection closed before any answer came.
bool IsEndOfData(const Error& err);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One exchange. An answer of any status is a success here; errors are transport failures.
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
  // One exchange whose body goes to `sink` while it arrives instead of being kept: the result
  // holds the status and headers with an empty body. A body that breaks off is an error
  // (IsUnexpectedEOF). This default buffers through RoundTrip.
  virtual Result<HttpResponse> RoundTripStream(const HttpRequest& req, const BodySink& sink);
  // Closes the kept connections that no exchange is using. Once none is left the HTTP library
  // may be unloaded, so a process waiting for hours keeps none of it; the next exchange loads it
  // again.
  virtual void CloseIdleConnections() {}
};

// Pooled connections: HTTP/2 where the server offers it, at most 100 idle connections kept for
// 90 s, no proxy.
std::shared_ptr<HttpTransport> NewHTTPTransport();
// A new connection for every request, HTTP/1.1, no time limits of its own, no proxy.
std::shared_ptr<HttpTransport> NewHTTPTransportNoKeepAlive();

// A client's redirect policy, asked before each hop with the next request and the requests
// made so far (the first one included); an error stops the chain with that error.
using RedirectCheck = std::function<Status(const HttpRequest& next, const std::vector<HttpRequest>& via)>;
// At most 10 redirects are followed; the 11th is refused with "stopped after 10 redirects".
Status DefaultRedirectCheck(const HttpRequest& next, const std::vector<HttpRequest>& via);

// One call as an HTTP client makes it: the exchange, then redirects. 301, 302 and 303 continue
// with GET and no body (HEAD stays HEAD); 307 and 308 repeat the method and body. A 3xx answer
// without Location is returned as it is. When a hop leaves the original host and port, the
// credential headers (Authorization, Cookie, X-Kivo-User-Token, X-User-Certificate) are not sent
// on. Failures read `<Method> "<url>": <cause>` with the cause reachable as the error's cause.
Result<HttpResponse> Do(HttpTransport& transport, HttpRequest req, const RedirectCheck& check = DefaultRedirectCheck);

// The standard reason phrase of a status code ("Service Unavailable"); empty when unknown.
std::string_view StatusText(int code);

}  // namespace kivo::netutil

// HTTP transports for clients of the service (libcurl underneath, kept out of this header): every
// connection is dialled by DialContext and verified against TLSConfigWithFallback's roots.
#pragma once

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

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One exchange. An answer of any status is a success here; errors are transport failures.
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
};

// Pooled connections: HTTP/2 where the server offers it, at most 100 idle connections kept for
// 90 s, no proxy.
std::shared_ptr<HttpTransport> NewHTTPTransport();
// A new connection for every request, HTTP/1.1, no time limits of its own, no proxy.
std::shared_ptr<HttpTransport> NewHTTPTransportNoKeepAlive();

// The standard reason phrase of a status code ("Service Unavailable"); empty when unknown.
std::string_view StatusText(int code);

}  // namespace kivo::netutil

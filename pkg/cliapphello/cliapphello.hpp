// The hello-world upstream of `kivo app --hello-world`: a tiny HTTP server on 127.0.0.1 that
// answers every request with one page showing what arrived (the App, the visitor identity headers
// the service's authentication adds, method, path, visitor address, uptime), so a user sees at a
// glance whether a request came through the service's authentication.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::kivoproxy {
class Template;
}
namespace kivo::http {
class Server;
}

namespace kivo::cliapphello {

class Server {
 public:
  // Parses the page; starts nothing.
  static Result<std::unique_ptr<Server>> New(std::string appName);
  ~Server();

  // Listens on 127.0.0.1 with a system-chosen port, serves on its own threads and returns the
  // address ("127.0.0.1:<port>").
  Result<std::string> ListenAndServe();
  // Closes the server and its connections at once; requests in progress are cut.
  void Stop();

  // The page for one request.
  void handleIndex(http::ResponseWriter& w, http::Request& r) const;

 private:
  Server() = default;
  std::string appName_;
  std::chrono::steady_clock::time_point startedAt_;
  std::shared_ptr<const kivoproxy::Template> tpl_;
  std::unique_ptr<http::Server> httpSrv_;
};

// X-Real-IP, else X-Forwarded-For as received, else the peer's host (the whole peer address when
// it has no port).
std::string remoteIP(const http::Request& r);
// "%ds" under a minute, "%dm %ds" under an hour, else "%dh %dm" (no days).
std::string formatUptime(std::chrono::nanoseconds d);

}  // namespace kivo::cliapphello

// The reverse proxy: forwards a request to an upstream through a Transport and copies the answer
// back, as a proxy should (hop-by-hop fields removed both ways, X-Forwarded-For extended, protocol
// upgrades passed through, streamed answers flushed as they arrive).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lib/base/error.hpp"
#include "lib/http/client.hpp"
#include "lib/http/http.hpp"

namespace kivo::http {

struct ReverseProxy {
  // Rewrites the outgoing request (a copy of the incoming one: the incoming request is never
  // changed) before it is sent: scheme, host, path, Host header...
  std::function<void(Request& out)> rewrite;
  std::shared_ptr<Transport> transport;  // null: DefaultTransport()
  // Runs on the upstream's answer before anything is written; an error goes to error_handler.
  std::function<Status(Response&)> modify_response;
  // Called when the upstream cannot be reached, its answer head fails, or modify_response fails;
  // nothing has been written yet then. Default: log the error and answer 502 with no body.
  std::function<void(ResponseWriter&, Request&, const Error&)> error_handler;
  // How often copied body bytes are flushed: zero flushes only when the buffer fills and at the
  // end; negative flushes after every read. Event streams and bodies of unknown length are always
  // flushed after every read.
  std::chrono::milliseconds flush_interval{0};

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;
};

// A proxy to one upstream: the outgoing URL takes the target's scheme and host, the target's path
// joined before the request's path and the target's query before the request's; the incoming Host
// header is kept.
std::shared_ptr<ReverseProxy> NewSingleHostReverseProxy(const URL& target);

}  // namespace kivo::http

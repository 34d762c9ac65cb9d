// A WebDAV server (class 1 and 2) over a directory: PROPFIND, PROPPATCH, MKCOL, GET/HEAD/PUT/DELETE,
// COPY/MOVE with Destination and Overwrite, LOCK/UNLOCK with If-header evaluation. Locks and dead
// properties live in memory for the life of the handler. Nothing outside the directory is ever
// reached, neither through a request path, a Destination header nor a symbolic link.
#pragma once

#include <functional>
#include <memory>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "lib/webdav/fs.hpp"

namespace kivo::webdav {

class Handler {
 public:
  // Called for every request that ended with an error (the visitor only sees a status text).
  using Logger = std::function<void(const http::Request&, const Error&)>;

  explicit Handler(RootDir root, Logger logger = nullptr);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  http::Handler AsHandler() const;

  struct State;  // the lock table and dead properties

 private:
  RootDir root_;
  std::shared_ptr<State> state_;
  Logger logger_;
};

}  // namespace kivo::webdav

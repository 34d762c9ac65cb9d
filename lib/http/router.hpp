// A request router on method and path patterns:
//   "/v1/status"            exact path, any method
//   "GET /v1/history"       exact path, one method (GET also answers HEAD)
//   "/v1/sessions/{id}"     a wildcard segment, read with Request::PathValue("id")
//   "/files/{path...}"      the rest of the path
//   "/static/"              a trailing slash matches the whole subtree
// The most specific pattern wins (more literal segments first, an exact match before a subtree).
// A path that matches only with a trailing slash added is redirected there (301); a path that
// matches a pattern of another method answers 405 with Allow; anything else 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::http {

class Router {
 public:
  Router();
  ~Router();
  // Fails on a malformed pattern or one registered twice.
  Status Handle(std::string_view pattern, Handler h);
  void HandleFunc(std::string_view pattern, Handler h) { (void)Handle(pattern, std::move(h)); }
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (the router must outlive it).
  Handler AsHandler() const;

  struct Route;  // opaque

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

// The process-wide router: what serves when a handler chain is given no final handler. Nothing is
// registered on it by default, so it answers 404.
Router& DefaultRouter();

}  // namespace kivo::http

// URLs as the HTTP layer needs them: parse, print, request targets, and the reverse proxy's
// path and query joining.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::http {

struct URL {
  std::string scheme;    // lower case, empty for a request target in origin form
  std::string userinfo;  // raw, without '@'
  std::string host;      // host or host:port; IPv6 literals keep their brackets
  std::string path;      // decoded
  std::string raw_path;  // the escaped form when it differs from the default escaping of `path`
  std::string raw_query; // without '?'
  std::string fragment;  // decoded, without '#'

  std::string Hostname() const;  // host without port or brackets
  std::string Port() const;      // port text, empty when none
  std::string EscapedPath() const;
  // Path and query as for a request line ("/" when the path is empty).
  std::string RequestURI() const;
  std::string String() const;
};

// Parses an absolute URL ("http://h:1/p?q"), a scheme with a path ("unix:///run/app.sock"), or a
// reference without scheme ("/p?q").
Result<URL> ParseURL(std::string_view text);
// A request-target as it appears on the request line: origin form ("/p?q", always a path, so
// "//a/b" is the path "//a/b"), absolute form (only with a scheme and a host), authority form
// (only for CONNECT) or "*".
Result<URL> ParseRequestTarget(std::string_view target, std::string_view method);

std::string PathEscape(std::string_view decoded);  // escapes for a path (keeps '/')
std::string QueryEscape(std::string_view s);       // form encoding ("a b" -> "a+b")
Result<std::string> PathUnescape(std::string_view raw);

// The reverse proxy's joins: one slash between a target path and a request path, and the target's
// query before the request's, joined with '&' when both are set. Both work on escaped forms.
std::string SingleJoiningSlash(std::string_view a, std::string_view b);
// "/a/../b//c/" -> "/b/c": an absolute slash path without "." and ".." segments (never above "/").
std::string CleanPath(std::string_view p);
std::string JoinQuery(std::string_view target_query, std::string_view request_query);
// Joins the escaped paths of `target` and `req` into `out` (path and raw_path), as forwarding
// a request for `req` to a target URL with a path prefix does.
void JoinURLPath(const URL& target, const URL& req, URL& out);

}  // namespace kivo::http

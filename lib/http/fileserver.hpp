// Static file serving: a file server over a directory (index pages, listings, redirects to the
// canonical slash form), single files, and content with Range and conditional requests.
//
// Nothing outside the root is ever opened: every lookup resolves beneath the root directory
// (symbolic links included, openat2 with RESOLVE_BENEATH), and visitors only see generic failure
// texts, never the file system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::http {

// The media type of a file extension (".css"): a built-in table first, then /etc/mime.types;
// text types get "; charset=utf-8". Empty when unknown.
std::string TypeByExtension(std::string_view ext);

// path.Clean for URL paths: a rooted path without "." or ".." segments or doubled slashes.
std::string CleanURLPath(std::string_view p);

struct FileInfo {
  bool dir = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
};
// Stats `name` (a URL path, cleaned first) beneath `root`. The error carries the errno code
// (ENOENT for a missing file, EXDEV for a link leading out of the root).
Result<FileInfo> StatBeneath(std::string_view root, std::string_view name);

// A file server over the directory `root`.
Handler FileServer(std::string root);

// Serves the file or directory `name` (a path beneath `root`) for any request path, without the
// canonical-slash redirects (a request path ending in "/index.html" is still sent to "./").
void ServeFile(ResponseWriter& w, Request& r, std::string_view root, std::string_view name);

// Serves `size` bytes of the open file `fd` named `name` (for its extension's media type):
// Last-Modified, If-Match/If-None-Match/If-Modified-Since/If-Unmodified-Since/If-Range, single
// and multiple byte ranges, HEAD.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::chrono::system_clock::time_point modtime,
                  int fd, int64_t size);

}  // namespace kivo::http

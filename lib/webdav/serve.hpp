// Static file serving: one file with Range and conditional requests (ServeContent), and a
// directory tree with index pages, listings and canonical-slash redirects (FileServer). Every
// file is opened beneath the root directory.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "lib/webdav/fs.hpp"

namespace kivo::webdav {

// The media type for a file name's extension ("text/html; charset=utf-8"), empty when unknown.
std::string_view TypeByExtension(std::string_view name);

// The entity tag of a file version: modification time and size.
std::string ETagFor(const FileInfo& fi);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPTime(std::time_t t);

// Serves the open regular file `fd`: Content-Type from the name or the content, Last-Modified,
// conditional requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range)
// and Range requests (206, multipart/byteranges, 416). An ETag already set on w.Header() takes
// part in the conditions.
void ServeContent(http::ResponseWriter& w, http::Request& r, std::string_view name, const FileInfo& fi, int fd);

// Answers with a generic text for a file-system error: 404, 403 or 500.
void ServeFSError(http::ResponseWriter& w, const Error& err);

// Serves the tree below `root` by request path: "/" + path cleaned, a directory's index.html or
// its listing, redirects to the canonical slash form, "/index.html" redirected to "./".
http::Handler FileServer(RootDir root);

// Serves the file or directory `name` below `root` as FileServer does, without the redirects that
// depend on the request path.
void ServeFile(http::ResponseWriter& w, http::Request& r, const RootDir& root, std::string_view name);

}  // namespace kivo::webdav

// The local handlers of an HTTP tunnel: WebDAV over a directory, a static file server, a file
// server for single-page applications, or a reverse proxy to the user's application.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "lib/http/url.hpp"
#include "pkg/kivoproxy/template.hpp"

namespace kivo::handler {

// A handler and the address the tunnel announces as its local end.
struct Served {
  http::Handler handler;
  std::string address;
};

// Picks the root handler: WebDAV, then the file server (or single-page app), else the proxy.
Served Root(std::string_view webdav_dir, std::string_view file_server_dir, std::string_view spa_dir,
            const http::URL& local_url, std::shared_ptr<const kivoproxy::Template> tmpl, bool tls_skip_verify,
            std::string_view capture_script_url, std::string_view capture_key, std::string_view target);

// WebDAV class 1 and 2 over `dir`; announced as "webdav://<absolute dir>".
Served NewWebdav(std::string_view dir);

// The static file server over `file_server_dir`, else the single-page-app server over `spa_dir`;
// announced as "fs://<absolute dir>". Both empty: no handler and an empty address.
Served NewFileServer(std::string_view file_server_dir, std::string_view spa_dir);

// Serves files under `static_path`; a path that names nothing gets the directory's index.html.
class FileServerWithSPA {
 public:
  explicit FileServerWithSPA(std::string static_path);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  struct Impl;

 private:
  std::string static_path_;
  std::shared_ptr<Impl> impl_;
};

struct ReverseProxyConfig {
  http::URL LocalURL;
  std::shared_ptr<const kivoproxy::Template> Template;
  bool TLSSkipVerify = false;
  std::string CaptureScriptURL;
  std::string CaptureKey;

  // The proxy's response hook: adds the capture scripts before the head end tag of HTML answers.
  // Bodies above kCaptureLimit stream through unchanged.
  Status modifyResponseForCapture(http::Response& resp) const;
};

inline constexpr std::size_t kCaptureLimit = 25 << 20;

http::Handler NewReverseProxy(const http::URL& local_url, std::shared_ptr<const kivoproxy::Template> tmpl,
                              bool tls_skip_verify, std::string_view capture_script_url,
                              std::string_view capture_key);

}  // namespace kivo::handler

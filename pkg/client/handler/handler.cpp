/*
 * Builds the HTTP handlers that serve a directory over WebDAV, as plain files or as a single-page
 * application, or forward requests to a local server. Root picks one by which arguments are filled
 * and returns it with a text naming what is served. Directories are opened by the first request
 * through LazyRoot, so building a handler does not need the directory to exist. The proxy can add
 * a script to HTML answers on their way back and shows an error page when the local server fails.
 * Handlers share their state through shared pointers captured in lambdas, with mutexes around the
 * parts filled late.
 */
#include "pkg/client/handler/handler.hpp"

#include "lib/text/html.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "lib/http/client.hpp"
#include "lib/http/proxy.hpp"
#include "lib/log/log.hpp"
#include "lib/text/json.hpp"
#include "lib/webdav/fs.hpp"
#include "lib/webdav/serve.hpp"
#include "lib/webdav/webdav.hpp"
#include "pkg/analytics/analytics.hpp"

namespace kivo::handler {
namespace {

// The absolute, clean form of a directory; the text as written when that cannot be computed.
std::string absDir(std::string_view dir) {
  std::error_code ec;
  auto p = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) return std::string(dir);
  // Normalising keeps a trailing slash: "/srv/../www/" becomes "/www/", and the loop below makes
  // it "/www". The size test spares the root "/".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Opens the directory on first use and keeps it; a directory that is missing now may appear later.
class LazyRoot {
 public:
  explicit LazyRoot(std::string dir) : dir_(std::move(dir)) {}
  // A failed open is not stored, so the next request tries again. The lock covers the open itself,
  // which keeps two first requests from both opening the directory.
  Result<webdav::RootDir> Get() {
    std::lock_guard lk(mu_);
    if (root_) return *root_;
    auto r = webdav::RootDir::Open(dir_);
    if (!r) return Fail(r.error());
    root_ = *r;
    return *r;
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::optional<webdav::RootDir> root_;
};


// The key as the inside of a JavaScript string literal: JSON escaping, with < > & escaped too so
// the text can never close the script element.
std::string jsStringContent(std::string_view s) {
  std::string q = json::Marshal(json::Json(std::string(s)));
  // Takes off the quotes that Marshal puts around the text, since the caller writes its own: a"b
  // is marshalled as "a\"b" and returned as a\"b.
  return q.size() >= 2 ? q.substr(1, q.size() - 2) : std::string();
}

// Only the body's character is lowered because the tag is in lower case already, so </HEAD> is
// found too. Gives npos when there is no match.
std::size_t findHeadEnd(std::string_view body) {
  constexpr std::string_view tag = "</head>";
  auto it = std::search(body.begin(), body.end(), tag.begin(), tag.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
}

// The bytes already read, then the rest of the original body.
class PrefixedBody final : public http::Body {
 public:
  PrefixedBody(std::string prefix, std::shared_ptr<http::Body> rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  // Hands out the prefix in pieces of the caller's buffer size and turns to the rest once it is
  // used up. One read does not mix the two, so a short count does not mean the end.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (off_ < prefix_.size()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::copy_n(prefix_.data() + off_, n, buf.data());
      off_ += n;
      return n;
    }
    return rest_->Read(buf);
  }
  void Close() override { rest_->Close(); }

 private:
  std::string prefix_;
  std::size_t off_ = 0;
  std::shared_ptr<http::Body> rest_;
};

}  // namespace

Served NewWebdav(std::string_view dir) {
  analytics::AddFlag("webdav", true);
  std::string abs = absDir(dir);
  auto root = std::make_shared<LazyRoot>(abs);
  auto logger = [](const http::Request& r, const Error& err) {
    if (r.method == "PROPFIND") return;
    log::Error("{} {} error: {}", r.method, r.url.path, err.text());
  };
  // Filled by the first request that finds the directory and not reset afterwards, so the address
  // taken under the lock stays valid after it is released.
  auto dav = std::make_shared<std::optional<webdav::Handler>>();
  auto mu = std::make_shared<std::mutex>();
  http::Handler h = [root, dav, mu, logger](http::ResponseWriter& w, http::Request& r) {
    const webdav::Handler* hp = nullptr;
    {
      // The lock covers only the creation. Serving happens outside it, so a long transfer does not
      // hold up other requests.
      std::lock_guard lk(*mu);
      if (!*dav) {
        auto rd = root->Get();
        // The handler stays unset on this path, so a directory that appears later is picked up by
        // the next request.
        if (!rd) {
          logger(r, rd.error());
          http::PlainError(w, "404 page not found", 404);
          return;
        }
        dav->emplace(*rd, logger);
      }
      hp = &**dav;
    }
    hp->ServeHTTP(w, r);
  };
  return Served{std::move(h), "webdav://" + abs};
}

struct FileServerWithSPA::Impl {
  explicit Impl(std::string dir) : root(std::move(dir)) {}
  LazyRoot root;
};

// impl_ copies the member because the parameter has been moved from by then. This needs
// static_path_ to be declared before impl_ in the class, as members are initialised in that order.
FileServerWithSPA::FileServerWithSPA(std::string static_path)
    : static_path_(std::move(static_path)), impl_(std::make_shared<Impl>(static_path_)) {}

void FileServerWithSPA::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  auto root = impl_->root.Get();
  if (!root) {
    log::Error("{}", root.error().text());
    http::PlainError(w, "500 Internal Server Error", 500);
    return;
  }
  std::string candidate = webdav::CleanPath("/" + r.url.path);
  auto fi = root->Stat(candidate);
  // The lookup decides the route, and an existing path goes to the file server with the request
  // unchanged.
  if (fi) {
    webdav::FileServer(*root)(w, r);
    return;
  }
  // A path with no file behind it, such as /users/5, gets index.html, so the application's own
  // router can handle it after a reload.
  if (webdav::IsNotExist(fi.error())) {
    webdav::ServeFile(w, r, *root, "/index.html");
    return;
  }
  // The visitor gets a generic text; the detail goes to the log.
  log::Error("{}", fi.error().text());
  http::PlainError(w, "500 Internal Server Error", 500);
}

// When both directories are given the plain file server wins. With neither, the returned Served is
// empty and the caller has to expect no handler.
Served NewFileServer(std::string_view file_server_dir, std::string_view spa_dir) {
  if (!file_server_dir.empty()) {
    analytics::AddFlag("file-server", true);
    auto root = std::make_shared<LazyRoot>(std::string(file_server_dir));
    http::Handler h = [root](http::ResponseWriter& w, http::Request& r) {
      auto rd = root->Get();
      if (!rd) {
        webdav::ServeFSError(w, rd.error());
        return;
      }
      webdav::FileServer(*rd)(w, r);
    };
    return Served{std::move(h), "fs://" + absDir(file_server_dir)};
  }
  if (!spa_dir.empty()) {
    analytics::AddFlag("file-server-spa", true);
    auto spa = std::make_shared<FileServerWithSPA>(std::string(spa_dir));
    http::Handler h = [spa](http::ResponseWriter& w, http::Request& r) { spa->ServeHTTP(w, r); };
    return Served{std::move(h), "fs://" + absDir(spa_dir)};
  }
  return Served{};
}

// Inserts the capture script before </head> of an HTML answer. The body must be held in memory for
// that, so one larger than kCaptureLimit passes through without the script.
Status ReverseProxyConfig::modifyResponseForCapture(http::Response& resp) const {
  if (resp.header.Get("Content-Type").find("text/html") == std::string_view::npos) return Ok();
  // Read one byte past the limit to know whether the body fits.
  std::string body;
  std::vector<char> buf(64 * 1024);
  bool over = false;
  while (true) {
    auto n = resp.body->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (body.size() > kCaptureLimit) {
      over = true;
      break;
    }
  }
  if (over) {
    // Puts the bytes already consumed back in front of the unread remainder. Nothing was changed,
    // so the length header still holds.
    resp.body = std::make_shared<PrefixedBody>(std::move(body), resp.body);
    return Ok();
  }
  resp.body->Close();
  // An answer to HEAD, or a 204/304, has no body but describes one: its length stays.
  if (body.empty()) {
    auto cl = resp.header.Get("Content-Length");
    if (resp.status == 204 || resp.status == 304 || (!cl.empty() && cl != "0")) return Ok();
  }
  if (auto pos = findHeadEnd(body); pos != std::string::npos) {
    std::string scripts = "<script>\n    window.reportOptions = {\n        captureKey: \"" + jsStringContent(CaptureKey) +
                          "\"\n    };\n</script>\n<script src=\"" + text::HTMLEscape(CaptureScriptURL) +
                          "\" async></script>\n";
    body.insert(pos, scripts);
  }
  // The inserted script makes the body longer, so field and header both need the new size; with
  // the old one a client would cut the page short. Both are read before the body is moved away.
  resp.content_length = static_cast<int64_t>(body.size());
  resp.header.Set("Content-Length", std::to_string(body.size()));
  resp.body = http::StringBody(std::move(body));
  return Ok();
}

http::Handler NewReverseProxy(const http::URL& local_url, std::shared_ptr<const kivoproxy::Template> tmpl,
                              bool tls_skip_verify, std::string_view capture_script_url, std::string_view capture_key) {
  auto cfg = std::make_shared<ReverseProxyConfig>();
  cfg->LocalURL = local_url;
  cfg->Template = std::move(tmpl);
  cfg->TLSSkipVerify = tls_skip_verify;
  cfg->CaptureScriptURL = std::string(capture_script_url);
  cfg->CaptureKey = std::string(capture_key);

  http::URL target = cfg->LocalURL;
  std::shared_ptr<http::Transport> transport;
  bool is_unix = cfg->LocalURL.scheme == "unix";
  // Takes precedence over the TLS setting: a socket is spoken to in plain http, and "unix" merely
  // fills the place of a host name.
  if (is_unix) {
    // The socket path says where to connect, not which path to ask for.
    target = http::URL{};
    target.scheme = "http";
    target.host = "unix";
    http::TransportOptions opts;
    opts.unix_socket = cfg->LocalURL.path;
    transport = std::make_shared<http::Transport>(opts);
  } else if (cfg->TLSSkipVerify) {
    http::TransportOptions opts;
    opts.tls.insecure_skip_verify = true;
    transport = std::make_shared<http::Transport>(opts);
  }
  auto proxy = http::NewSingleHostReverseProxy(target);
  // Stays null for an ordinary target with certificate checks on, where no special transport is
  // made.
  proxy->transport = transport;
  // Script address and key are both required; with either one missing, answers pass through
  // without being buffered.
  if (!cfg->CaptureScriptURL.empty() && !cfg->CaptureKey.empty())
    proxy->modify_response = [cfg](http::Response& resp) { return cfg->modifyResponseForCapture(resp); };

  std::string port = cfg->LocalURL.Port();
  // Serves only the error page; the target keeps its address as given.
  if (port.empty()) port = "80";
  std::string shown_target = is_unix ? cfg->LocalURL.String() : "localhost:" + port;
  // The status is sent before the page. Without a template the visitor gets a bare 502.
  proxy->error_handler = [cfg, port, shown_target](http::ResponseWriter& w, http::Request& r, const Error& err) {
    w.WriteHeader(502);
    if (!cfg->Template) return;
    std::string page = cfg->Template->Execute({
        {"Port", port},
        {"Target", shown_target},
        {"Method", r.method},
        {"Path", r.url.path},
        {"Error", err.text()},
        {"RequestID", std::string(r.header.Get("X-Request-ID"))},
    });
    (void)w.Write(page);
  };
  return proxy->AsHandler();
}

Served Root(std::string_view webdav_dir, std::string_view file_server_dir, std::string_view spa_dir,
            const http::URL& local_url, std::shared_ptr<const kivoproxy::Template> tmpl, bool tls_skip_verify,
            std::string_view capture_script_url, std::string_view capture_key, std::string_view target) {
  // The first filled argument wins: WebDAV, then the directories, then the proxy. The target text
  // is used by the proxy alone, as the others derive theirs from the directory.
  if (!webdav_dir.empty()) return NewWebdav(webdav_dir);
  if (!file_server_dir.empty() || !spa_dir.empty()) return NewFileServer(file_server_dir, spa_dir);
  return Served{NewReverseProxy(local_url, std::move(tmpl), tls_skip_verify, capture_script_url, capture_key),
                std::string(target)};
}

}  // namespace kivo::handler

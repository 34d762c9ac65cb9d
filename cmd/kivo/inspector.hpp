// The local inspector: a plain-HTTP server (loopback by default) with a small JSON API over what
// the tunnel captured (HTTP exchanges or database sessions), its settings and status, a live
// event feed, replay, and the inspector page fetched from the service's site.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "pkg/api/records.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/core/records.hpp"
#include "pkg/httputil/history.hpp"
#include "pkg/tcputil/history.hpp"

namespace kivo::cmd {

// The tunnel settings a command shares with its inspector: the command completes them after the
// inspector has started, so every read and write goes through one lock.
class SharedTunnelSettings {
 public:
  core::TunnelSettings Get() const {
    std::lock_guard lk(mu_);
    return s_;
  }
  void Update(const std::function<void(core::TunnelSettings&)>& f) {
    std::lock_guard lk(mu_);
    f(s_);
  }

 private:
  mutable std::mutex mu_;
  core::TunnelSettings s_;
};

// The command's current tunnel client: empty until the first one is built, replaced after each.
using CurrentClient = std::atomic<std::shared_ptr<client::Client>>;

struct inspectorOptions {
  std::string Addr;
  std::shared_ptr<httputil::RequestHistoryInterface> RequestHistory;
  std::shared_ptr<SharedTunnelSettings> TunnelSettings;
  std::shared_ptr<const api::ClientSettings> CliSettings;
  std::function<core::TunnelStatus()> Status;
  bool ServeFromFS = false;
};

inline constexpr std::string_view kDefaultInspectorVersion = "v1.4.0";

// "5000" -> 127.0.0.1:5000; "0.0.0.0" -> port 4040; "[::1]:5000"; host names with a port fail.
Result<std::pair<std::string, int64_t>> ParseInspectAddr(std::string_view text);
// The first of 100 ports from the wished one that can be listened on, as host:port (IPv6 bracketed).
Result<std::string> findAvailableInspectAddr(std::string_view wished);

std::pair<std::string, bool> startInspector(const inspectorOptions& o);
void registerInspectorAPI(const inspectorOptions& o);
void registerInspectorUI(const inspectorOptions& o, const std::string& version);

// Task bodies of the http and postgres/redis commands: register, then serve until the process ends.
void runHTTPInspector(std::atomic<bool>& inspectorActive, std::shared_ptr<const api::ClientSettings> cli,
                      std::shared_ptr<SharedTunnelSettings> settings,
                      std::shared_ptr<httputil::RequestHistoryInterface> history,
                      std::shared_ptr<CurrentClient> current, bool fsUI, std::string addr);
void runTCPInspector(std::atomic<bool>& inspectorActive, std::shared_ptr<const api::ClientSettings> cli,
                     std::shared_ptr<SharedTunnelSettings> settings, std::shared_ptr<tcputil::SessionHistory> history,
                     std::shared_ptr<CurrentClient> current, std::string addr);

void APISuccess(http::ResponseWriter& w, const json::Json& value);
void APIError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code, const Error& err);

// Refuses, with a plain 403, a request whose Host is not an IP literal, localhost or the listen
// host, whose Origin is present and not "http://" + that Host, or whose Sec-Fetch-Site says
// cross-site or same-site (pages of other sites and DNS rebinding cannot drive the inspector).
http::Handler guardInspectorOrigin(http::Handler next, std::string listenHost);

}  // namespace kivo::cmd

// The http command's options record, the middleware chain it builds from them, and the one-line
// request log used when no terminal UI shows the requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"
#include "pkg/client/config.hpp"
#include "pkg/client/middleware/capture.hpp"
#include "pkg/httputil/history.hpp"
#include "pkg/quilt/quilt.hpp"
#include "pkg/service/service.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

// The settings map the running tunnel reports as its `configuration`. BuildChain writes
// "http_redirect" itself; every other key is written by its link's constructor while Then runs,
// so the map is complete only after Then has returned. Keys are written in name order.
class ChainSettings {
 public:
  void Set(const std::string& key, json::Json value) { values_[key] = std::move(value); }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  const json::Json& At(const std::string& key) const { return values_.at(key); }
  json::Json ToJson() const;

 private:
  std::map<std::string, json::Json> values_;
};

struct BuiltChain {
  quilt::Chain Chain;
  std::shared_ptr<ChainSettings> Settings;
};

// One record per command object, filled by the flag parser. After that only the run entry
// (policyFileSet, the two service signals) and the run's first step (tunnelToken) write it.
struct httpCommandOptions {
  std::string tuiTitle;
  std::vector<tui::Setting> tuiExtraSettings;
  std::string tunnelToken;      // --token
  std::string tunnelLocation;   // --location
  std::string subdomain;        // --subdomain
  std::string domain;           // --domain
  std::vector<std::string> keyAuthList;    // --key-auth
  std::vector<std::string> basicAuthList;  // --basic-auth, user:password
  std::vector<std::string> cidrAllowList;  // --cidr-allow
  std::vector<std::string> cidrDenyList;   // --cidr-deny
  std::vector<std::string> uaAllowList;    // --ua-allow
  std::vector<std::string> uaDenyList;     // --ua-deny
  std::vector<std::string> requestHeader;  // --request-header, name:value
  std::vector<std::string> responseHeader; // --response-header, name:value
  std::string fileServerDir;     // --file-server
  std::string fileServerSpaDir;  // --file-server-spa
  std::string verifyWebhookProvider;  // --verify-webhook
  std::string verifyWebhookSecret;    // --verify-webhook-secret
  int64_t rateLimitValue = 0;  // --rate-limit; 0 or less: no limit
  bool inspectEnabled = true;  // --inspect
  bool fsUI = false;           // --fs-ui
  bool pprof = false;          // --pprof
  bool tlsSkipVerify = false;  // --tls-skip-verify
  bool httpsRedirect = false;  // --https-redirect
  std::string service;         // --service
  bool cors = false;           // --cors
  std::shared_ptr<service::StopRequest> serviceStopCh;  // made by the run entry under --service
  std::shared_ptr<service::Stopped> serviceStoppedCh;
  std::string webdavDir;       // --webdav
  bool qrCode = false;         // --qr
  std::string policyFile;      // --policy-file
  bool policyFileSet = false;
  std::string policyURL;       // --policy-url
  std::string name;            // --name
  std::string captureKey;      // --capture-key
  std::string protocolHandler;

  // The chain in front of the root handler, and its settings map. `cfg` is the configuration
  // with the policy already merged in; `store` and `observer` feed request capture (unused while
  // inspection is off). Records one analytics flag event per option in use. Never fails: link
  // errors surface from Then of the chain. Reads the record only.
  Result<BuiltChain> BuildChain(const client::Config& cfg, std::shared_ptr<httputil::RequestHistoryInterface> store,
                                middleware::RequestObserver observer) const;
};

// The body size limit of the command's request capture.
inline constexpr int64_t kCaptureBodyLimit = 52428800;

// One info record per finished request: "<method> <path> – <code> <status text>", the status
// coloured by class unless colours are off or standard output is no terminal. The observer of
// request capture while no terminal UI runs.
void logRequest(const httputil::EntryRef& entry);
// The record's message, with the colour decision made by the caller.
std::string requestLogLine(const httputil::Entry& entry, bool colored);

}  // namespace kivo::cmd

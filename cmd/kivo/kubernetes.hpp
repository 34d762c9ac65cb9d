// `kivo kubernetes`: the options record and the pieces of the run that are worth testing alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/timefmt.hpp"
#include "pkg/service/service.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

struct kubernetesCommandOptions {
  std::string tunnelToken;
  std::string tunnelLocation;
  std::string subdomain;
  std::string domain;
  std::string kubeconfig;
  std::string contextName;
  std::string serviceAccount;
  std::string namespace_;
  std::chrono::nanoseconds accessTTL{0};
  std::string preset;
  bool readOnly = false;
  bool denyDelete = false;
  int downloadLimit = 1;
  std::vector<std::string> denySubresources;
  std::vector<std::string> denyResources;
  std::vector<std::string> allowResources;
  bool inspectEnabled = true;
  bool pprof = false;
  std::string service;
  std::shared_ptr<service::StopRequest> serviceStopCh;
  std::shared_ptr<service::Stopped> serviceStoppedCh;
  std::string name;
};

// Merges the named preset into the options: flags and preset add up, the flag's entries first.
Status applyPreset(kubernetesCommandOptions& opts);
// The settings rows describing the granted access; `expiry` is zero when the token never expires.
std::vector<tui::Setting> kubernetesTUISettings(const kubernetesCommandOptions& opts, const text::Time& expiry);
// The link line for DownloadsLeft: below 0 no limit, 1 once, else the count.
std::string downloadLinkLine(int64_t left);

}  // namespace kivo::cmd

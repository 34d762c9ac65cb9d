// The options and run shared by `kivo tcp`, `kivo postgres` and `kivo redis`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "lib/http/url.hpp"
#include "pkg/service/service.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

struct tcpCommandOptions {
  std::string tunnelToken;
  std::string tunnelLocation;
  bool pprof = false;
  std::string port;
  std::string proxyProtocol;
  std::string service;
  bool qrCode = false;
  std::string protocolHandler;  // "", "postgres", "redis"
  bool inspectEnabled = false;
  bool fsUI = false;
  std::vector<std::string> cidrAllowList;
  std::vector<std::string> cidrDenyList;
  std::string name;
  std::shared_ptr<service::StopRequest> serviceStopCh;
  std::shared_ptr<service::Stopped> serviceStoppedCh;

  // The header's settings lines: "Access" (CIDR lists) and "Options" (PROXY protocol).
  std::vector<tui::Setting> tuiSettings() const;
};

// The local address an argument names, before parsing: "5432" -> "<scheme>127.0.0.1:5432",
// "h:5432" -> "<scheme>h:5432", ":5432" -> "<scheme>:5432"; an IPv6 host is bracketed again.
std::string tcpLocalAddress(const std::string& scheme, const std::string& arg);

// The command named `word` ("tcp", "postgres", "redis") with its flags.
std::unique_ptr<cli::Command> tcpFamilyCommand(const std::string& word);

// The body of the three commands: returns once stopped; failures are fatal log records.
Status tcpCommandRun(tcpCommandOptions& opts, const std::string& localAddr, const http::URL& localURL);

}  // namespace kivo::cmd

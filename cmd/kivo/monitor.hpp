// The monitor group's shared pieces: the report of a job's state to the monitoring endpoint, used
// by `monitor ping` and by both reports of `monitor exec`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"

namespace kivo::cmd {

struct monitorPingCommandOptions {
  std::string key;
  std::string state;
  std::string message;
  std::string host;
};

// The whole time one report may take (connection, request and answer).
inline constexpr std::chrono::seconds kMonitorReportLimit{30};

// Sends one report: GET <endpoint>/<key>?host=..&message=..&state=.. Fills in the host (the
// machine's name, else "localhost") and the state ("ping") when empty. Gives the event id the
// answer carries (0 when it carries none), or the failure.
Result<int64_t> monitorPingCommandRun(monitorPingCommandOptions& opts);

// The pieces of a report, exposed for tests.
std::string monitorPingQuery(const monitorPingCommandOptions& opts);
int64_t parseMonitorEventID(const std::optional<std::string>& header);
std::string machineHostName();

// Shell quoting of one word for the command line of `monitor exec`.
std::string quoteShellWord(std::string_view word);

std::unique_ptr<cli::Command> monitorPingCommand();
std::unique_ptr<cli::Command> monitorExecCommand();
std::unique_ptr<cli::Command> monitorStatusCommand();

}  // namespace kivo::cmd

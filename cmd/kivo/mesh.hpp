// Shared pieces of the mesh commands: progress displays, checks of `mesh up` and the formatting
// functions the reports use.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "pkg/kivod/client.hpp"

namespace kivo::cmd {

inline constexpr std::string_view kMeshNotEnrolled = "device is not enrolled in mesh — run 'kivo mesh enroll' first";

bool isCharDevice(FILE* f);
Status withMeshSpinner(std::string_view message, const std::function<Status()>& op);

Status validateSubnetCIDR(std::string_view s);
Status validateExitNodeTarget(std::string_view s);
Status validateFallbackGrace(std::string_view s);
Status validateCountryCode(std::string_view s);
Status validateExtraCIDR(std::string_view s);
std::vector<std::string> normalizeCountryCodes(const std::vector<std::string>& in);

std::string meshPublicState(std::string_view state);
std::string formatMeshAccount(std::string_view team, std::string_view email);
std::string describeDataPlane(std::string_view plane);
std::string formatDataPlaneLine(std::string_view plane, std::string_view mode);
std::string formatMeshDuration(std::chrono::nanoseconds d);
std::string formatMeshError(std::string_view message, std::string_view portal);
// The text lines of `mesh status`; `now` is the moment the fallback age is measured from.
std::string formatMeshStatus(const kivod::StatusResponse& st, std::string_view portal,
                             std::chrono::system_clock::time_point now);
// A record as the mesh commands print it with --json: two-space indent, then a newline.
std::string meshJSON(const json::Json& j);

std::string advertiseSummary(bool exitNode, const std::vector<std::string>& subnets);
std::string peerDisplayName(const kivod::MeshDeviceInfo& d);
void sortMeshDevices(std::vector<kivod::MeshDeviceInfo>& devices);
std::string hopOneLine(const kivod::TraceHop& h);
// Returns the standard output text; warnings go to `err`.
std::string printMeshTrace(const kivod::TraceResponse& t, std::ostream& err);
std::string printMeshDebugTrace(const kivod::DebugACLTraceResponse& r, std::string_view proto, int port);

std::unique_ptr<cli::Command> meshStatusCommand();
void addMeshReportCommands(cli::Command& group);
void addMeshEventsCommand(cli::Command& group);

// The desktop notification body of an event, if it earns one.
std::optional<std::string> meshNotificationBody(std::string_view type, const json::Json& data);
void handleMeshEvent(std::string_view type, const json::Json& data, const text::Time& time, bool notify,
                     std::ostream& out);
// Follows the event stream until `ctx` is cancelled; always succeeds.
Status streamMeshEvents(const kivod::Context& ctx, kivod::Client& client, bool notify, std::ostream& out);
void addMeshEnrollCommands(cli::Command& group);
// The first value of `key` in a query string; empty when absent or the query is malformed (login.cpp).
std::string firstQueryValue(std::string_view raw_query, std::string_view key);

}  // namespace kivo::cmd

// `kivo monitor ping`: one report of a job's state to the monitoring endpoint.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <limits>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/monitor.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/http/url.hpp"
#include "pkg/api/services.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/netutil/http.hpp"

namespace kivo::cmd {

// Turns one job state into a GET request and reads an event id out of the answer.
// monitorPingCommandRun completes the caller's options, joins the escaped key and monitorPingQuery
// into the URL, sends it under kMonitorReportLimit and hands the answer's header to
// parseMonitorEventID. A missing host is taken from machineHostName, which falls back to
// "localhost" on an error or an empty name. The ping command drops the id and passes on only
// success or failure.
std::string machineHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The length passed is one less than the zeroed buffer, so the name stays terminated even when
  // gethostname cuts it short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string monitorPingQuery(const monitorPingCommandOptions& opts) {
  // Keys in byte order; an empty message is left out, an empty host is not.
  std::string q = "host=" + http::QueryEscape(opts.host);
  if (!opts.message.empty()) q += "&message=" + http::QueryEscape(opts.message);
  q += "&state=" + http::QueryEscape(opts.state);
  return q;
}

// Accepts one optional sign followed by decimal digits only. Anything else gives 0, the same as no
// header: "+7" gives 7, while "12abc" and " 12" give 0.
int64_t parseMonitorEventID(const std::optional<std::string>& header) {
  if (!header) return 0;
  std::string_view s = *header;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  // Checked before the conversion, so a negative number too long for 64 bits gives 0 and not the
  // saturated maximum.
  if (negative) return 0;
  uint64_t v = 0;
  // Parsing as unsigned lets 9223372036854775808, one past the signed maximum, convert and be
  // caught by the comparison below.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Beyond the signed range the value saturates at the largest one.
  if (ec == std::errc::result_out_of_range || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return static_cast<int64_t>(v);
}

Result<int64_t> monitorPingCommandRun(monitorPingCommandOptions& opts) {
  // Must come before the query is built, because monitorPingQuery would send an empty host as
  // "host=".
  if (opts.host.empty()) opts.host = machineHostName();
  if (opts.state.empty()) opts.state = "ping";

  auto transport = netutil::NewHTTPTransport();
  netutil::HttpRequest req;
  req.method = "GET";
  req.url = settings().monitor_addr + "/" + api::PathSegmentEscape(opts.key) + "?" + monitorPingQuery(opts);
  req.header.Set("User-Agent", settings().user_agent);
  req.ctx = netutil::Context{}.WithTimeout(kMonitorReportLimit);
  auto resp = netutil::Do(*transport, std::move(req));
  if (!resp) return Fail(resp.error());
  // Statuses 200 to 204 succeed and 205 upwards fails. Success without a usable id returns 0.
  if (resp->status < 205) return parseMonitorEventID(resp->header.Get("X-Kivo-Monitor-Event-Id"));
  std::string status = std::to_string(resp->status);
  if (auto text = netutil::StatusText(resp->status); !text.empty()) status += " " + std::string(text);
  return Fail("Failed, bad response: " + status);
}

std::unique_ptr<cli::Command> monitorPingCommand() {
  auto opts = std::make_shared<monitorPingCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "ping KEY";
  cmd->short_help = "Send a telemetry ping";
  cmd->example =
      "  kivo monitor ping ABCD\n"
      "  kivo monitor ping ABCD --state=ping\n"
      "  kivo monitor ping ABCD --state=ping --host=agent1\n"
      "  kivo monitor ping ABCD --state=fail --message=\"Error: Job was not successful\"\n"
      "  kivo monitor ping ABCD --state=finish";
  cmd->pre_run = analyticsPreRun;
  auto& flags = cmd->PersistentFlags();
  // An explicitly empty state still ends up as "ping", through the fallback in
  // monitorPingCommandRun.
  flags.String(&opts->state, "state", "ping", "Report state").Env("KIVO_MONITOR_STATE");
  flags.String(&opts->message, "message", "", "Report message").Env("KIVO_MONITOR_MESSAGE");
  flags.String(&opts->host, "host", "", "Report host").Env("KIVO_MONITOR_HOST");
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "KEY must be specified"));
    opts->key = args[0];
    auto id = monitorPingCommandRun(*opts);
    if (!id) return Fail(id.error());
    return Ok();
  };
  return cmd;
}

}  // namespace kivo::cmd

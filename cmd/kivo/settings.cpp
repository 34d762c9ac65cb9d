/*
 * Holds the process-wide state of the commands in function-local statics: the settings, the flag
 * values and a few fixed tables, each built on first use. The first call to settings() or
 * setDefaultLocation() reads the environment through readSettings(); later changes to the
 * environment go unnoticed. Both functions reach the same object, so a new default location shows
 * through references handed out earlier. The rest is small text helpers for colour, table cells
 * and documentation addresses.
 */
#include "cmd/kivo/settings.hpp"

#include <fmt/format.h>

#include "pkg/build/build.hpp"
#include "pkg/core/enums.hpp"
#include "pkg/envutil/envutil.hpp"

namespace kivo::cmd {

Settings readSettings() {
  Settings s;
  s.api_addr = envutil::StringOrDef("KIVO_ADDR", "https://api.kivo.sh");
  s.portal_addr = envutil::StringOrDef("KIVO_PORTAL_ADDR", "https://dashboard.kivo.sh");
  s.inspector_addr = envutil::StringOrDef("KIVO_INSPECTOR_ADDR", "https://inspector.kivo.sh");
  s.monitor_addr = envutil::StringOrDef("KIVO_MONITOR_ADDR", "https://monitor.kivo.sh");
  // Must follow the api_addr line: with KIVO_ADDR set and KIVO_ANALYTICS_ADDR unset, analytics
  // goes to the KIVO_ADDR value, not to the built-in one.
  s.analytics_addr = envutil::StringOrDef("KIVO_ANALYTICS_ADDR", s.api_addr);
  s.capture_script_url = envutil::StringOrDef("KIVO_CAPTURE_SCRIPT_URL", "https://reports.kivo.sh/latest/index.js");
  s.default_port = envutil::StringOrDef("KIVO_PORT", "");
  s.user_agent = build::UserAgent();
  s.location_usage = fmt::format("Tunnel server location ({}, {})", core::String(core::Location::Ru),
                                 core::String(core::Location::Nl));
  s.default_location = "ru";
  return s;
}

namespace {

// The writable reference stays inside this file; callers elsewhere get the const one from
// settings() and can change only the default location.
Settings& mutableSettings() {
  static Settings s = readSettings();
  return s;
}

std::string wrap(std::string_view code, std::string_view text) {
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

}  // namespace

std::string docsPage(std::string_view page) { return std::string(kDocsURL) + std::string(page); }

const Settings& settings() { return mutableSettings(); }

void setDefaultLocation(std::string location) { mutableSettings().default_location = std::move(location); }

std::string red(std::string_view text) { return wrap("31", text); }
std::string yellow(std::string_view text) { return wrap("33", text); }
std::string cyan(std::string_view text) { return wrap("36", text); }

std::string escapeTableCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const std::vector<std::string>& serviceTunnelTypes() {
  static const std::vector<std::string> types = {"http",       "tcp", "ssh",   "app",     "postgres", "redis",
                                                 "kubernetes", "1c",  "start", "webhook", "smtp",     "ping"};
  return types;
}

const std::vector<std::string>& configTunnelTypes() {
  // Derived from the service list, so a type added there is accepted here too unless it is
  // excluded by name like ping.
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const auto& t : serviceTunnelTypes()) {
      if (t != "ping") out.push_back(t);
    }
    return out;
  }();
  return types;
}

const std::map<std::string, PathKind>& servicePathFlags() {
  static const std::map<std::string, PathKind> flags = {
      {"config", PathKind::File},
      {"file-server", PathKind::Directory},
      {"file-server-spa", PathKind::Directory},
  };
  return flags;
}

FlagValues& flagValues() {
  static FlagValues v;
  return v;
}

}  // namespace kivo::cmd

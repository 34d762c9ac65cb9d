// Process-wide settings of the entry package and the values its flags are bound to.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::cmd {

// The hosted service's documentation, "<base>" + page such as "guides/completion/".
inline constexpr std::string_view kDocsURL = "https://kivo.sh/docs/";
std::string docsPage(std::string_view page);
// The service's domain name as users know it ("Login to kivo.sh account").
inline constexpr std::string_view kServiceDomain = "kivo.sh";

// Read from the environment once, on first use, before any flag is parsed. A variable that is set,
// even to the empty text, gives its value; only an unset one gives the default.
struct Settings {
  std::string api_addr;            // KIVO_ADDR
  std::string portal_addr;         // KIVO_PORTAL_ADDR
  std::string inspector_addr;      // KIVO_INSPECTOR_ADDR
  std::string monitor_addr;        // KIVO_MONITOR_ADDR
  std::string analytics_addr;      // KIVO_ANALYTICS_ADDR, default the API address as resolved
  std::string capture_script_url;  // KIVO_CAPTURE_SCRIPT_URL
  std::string default_port;        // KIVO_PORT, default empty
  std::string user_agent;          // "Kivo-Client/<version>"
  std::string location_usage;      // "Tunnel server location (ru, nl)"
  std::string default_location;    // "ru" until the per-user configuration file says otherwise
};
// The settings as the environment gives them now; settings() keeps the first result.
Settings readSettings();
const Settings& settings();
// Start-up replaces the default location with the one in the per-user configuration file.
void setDefaultLocation(std::string location);

// Colour printers of the request log line: the text wrapped in SGR 31 / 33 / 36 and a reset.
std::string red(std::string_view text);
std::string yellow(std::string_view text);
std::string cyan(std::string_view text);

// A tab, carriage return or line feed becomes the two characters \t, \r or \n (table output).
std::string escapeTableCell(std::string_view text);

// Command names that `service install` accepts after "kivo".
const std::vector<std::string>& serviceTunnelTypes();
// Tunnel types allowed in a tunnels file: the service types without ping.
const std::vector<std::string>& configTunnelTypes();
// Flags whose value must name an existing absolute path, and what the path must be.
enum class PathKind { File, Directory };
const std::map<std::string, PathKind>& servicePathFlags();

// Values the command line writes into. rootCommand() resets them to their defaults each time it
// builds the tree.
struct FlagValues {
  std::string log_level;        // --log-level, KIVO_LOG_LEVEL, else "info"
  std::string log_format;       // --log-format, KIVO_LOG_FORMAT, else "text"
  std::string log_destination;  // --log, KIVO_LOG, else empty
  bool no_colors = false;       // --no-colors
  // --config, KIVO_CONFIG, else empty. A reader that finds it empty resolves the per-user default
  // path and stores it back here, so every later reader in the run uses the same file.
  std::string config_path;
  std::string api_key;          // the --api-key flags of the API command groups
  std::string secrets_output;   // the secrets group's --output; "json" makes errors print as JSON
};
FlagValues& flagValues();

}  // namespace kivo::cmd

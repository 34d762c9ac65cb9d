// The readers of the configuration file that commands share: the token or API key with its
// precedence, the default location, and the find-and-load step of the commands that change the file.
#pragma once

#include <string>
#include <string_view>

#include "pkg/client/config.hpp"

namespace kivo::cmd {

// The API key when `kind` is "apikey", otherwise the tunnel token. `value` is the command's own
// flag value (which already carries its environment default) and wins when not empty; for API keys
// KIVO_API_KEY comes next; then the configuration file. Empty when nothing is found. When no
// configuration directory can be created the result is empty (a debug record only); any other
// failure to find or load the file is fatal.
std::string ReadSecretFromConfig(std::string_view kind, std::string_view value);

// The configuration file's location, or "ru" when it is empty or the file cannot be found or read.
// Called once at start-up, before flags are parsed.
std::string ReadDefaultLocation();

// The configuration file in use and its record, for commands that read or change it (config,
// login). Failing to find or load the file ends the process with a fatal record.
struct LoadedConfig {
  std::string path;
  client::Config config;
};
LoadedConfig mustLoadConfig();

// The path of the configuration file in use: the --config / KIVO_CONFIG value when set, else the
// per-user default path, which is then stored back so later readers in this run use the same file.
Result<std::string> configPath();

}  // namespace kivo::cmd

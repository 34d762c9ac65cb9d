/*
 * Finds the configuration file and reads a secret, the default location or the whole record from
 * it. The readers get the path from configPath(), which keeps its first success in
 * flagValues().config_path, so later calls skip the search. They differ on failure:
 * ReadDefaultLocation() falls back to "ru", mustLoadConfig() ends the process, and
 * ReadSecretFromConfig() does one or the other depending on the error.
 */
#include "cmd/kivo/config_readers.hpp"

#include <cstdlib>

#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "pkg/pathext/pathext.hpp"

namespace kivo::cmd {

Result<std::string> configPath() {
  std::string& path = flagValues().config_path;
  if (!path.empty()) return path;
  auto resolved = pathext::GetCliConfigPath();
  if (!resolved) return Fail(resolved.error());
  path = *resolved;
  return path;
}

std::string ReadSecretFromConfig(std::string_view kind, std::string_view value) {
  if (!value.empty()) return std::string(value);
  const bool apiKey = kind == "apikey";
  if (apiKey) {
    if (const char* env = std::getenv("KIVO_API_KEY"); env != nullptr && *env != '\0') return env;
  }
  auto path = configPath();
  if (!path) {
    // The decision rests on the error's wording: if that text changes, this case becomes fatal
    // instead of giving an empty secret.
    if (path.error().text().find("could not create") != std::string::npos) {
      log::Debug("Failed to get config path: {}", path.error().text());
      return "";
    }
    log::Fatal("Failed to get config path: {}", path.error().text());
  }
  auto cfg = client::LoadConfigFromFile(*path);
  if (!cfg) log::Fatal("Failed to load configuration: {}", cfg.error().text());
  return apiKey ? cfg->ApiKey : cfg->Token;
}

std::string ReadDefaultLocation() {
  auto path = configPath();
  if (!path) return "ru";
  auto cfg = client::LoadConfigFromFile(*path);
  if (!cfg || cfg->Location.empty()) return "ru";
  return cfg->Location;
}

LoadedConfig mustLoadConfig() {
  auto path = configPath();
  if (!path) log::Fatal("Failed to get config path: {}", path.error().text());
  auto cfg = client::LoadConfigFromFile(*path);
  if (!cfg) log::Fatal("Failed to load configuration: {}", cfg.error().text());
  return LoadedConfig{*path, std::move(*cfg)};
}

}  // namespace kivo::cmd

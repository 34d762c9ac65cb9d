// The configuration file record: the per-user file, the policy file of `http` and the tunnels
// file of `start` share this one YAML form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "pkg/client/config_rules.hpp"
#include "pkg/core/string_slice.hpp"

namespace kivo::client {

// One named tunnel of the `start` command.
struct Tunnel {
  core::StringSlice Tags;  // "tags"
  std::string CommandLine;  // "commandLine"
};

struct SecretsScopedEntry {
  std::string Project;  // "project"
  std::string Config;   // "config"
};

struct SecretsConfig {
  std::map<std::string, SecretsScopedEntry> Scoped;  // "scoped": directory -> entry
};

// Kept so a file that holds it is written back with it; nothing reads the values.
struct OneCConfig {
  std::string Home;
  std::string Platform;
  std::string Name;
  std::string Infobase;
  std::int64_t Port = 0;
};

// The rules-only view that the `http` command reports to the inspector.
struct PublicConfig {
  client::Rules Rules;  // shared with the Config it was made from

  // YAML with only the key `rules`; passwords, webhook secrets and credential-bearing header
  // values appear masked. An encoding failure gives the empty text.
  std::string String() const;
};

struct Config {
  std::string Version;                                    // "version"
  std::string Token;                                      // "token"
  std::string ApiKey;                                     // "apiKey"
  std::string Location;                                   // "location"
  std::string InspectAddr;                                // "inspectAddr"
  std::int64_t InspectSizeLimit = 0;                      // "inspectSizeLimit"
  // Bytes of captured bodies the store keeps (0: the default, 256 MiB; negative: no bound).
  std::int64_t InspectBytesLimit = 0;                     // "inspectBytesLimit", written when set
  std::map<std::string, std::shared_ptr<Tunnel>> Tunnels;  // "tunnels"
  client::Rules Rules;                                    // "rules"
  SecretsConfig Secrets;                                  // "secrets"
  std::shared_ptr<OneCConfig> OneC;                       // "1c", left out when absent

  // Folds a policy or tunnels file in: its tunnels replace same-named ones, its rules run after
  // ours. Nothing else is taken from `other`.
  void Merge(const Config& other);

  // Checks and completes the rules (see CheckRules).
  Status ParseRules() const;

  PublicConfig PublicFormat() const;
};

// Header names whose values carry credentials, masked wherever settings are shown.
bool IsCredentialHeader(std::string_view name);

// Reads the file at `path`. A missing file (or the empty path) gives an empty record. Keys the
// record does not list are ignored.
Result<Config> LoadConfigFromFile(const std::string& path);

// Decodes one YAML document into a record. `strict` refuses every key outside the record's
// policy part (only `rules` at the top, the rule and action keys below it); otherwise unknown keys
// are ignored. A parse or decoding error names the line.
Result<Config> LoadConfigFromString(std::string_view text, bool strict);

// The record's YAML text, keys in field order.
Result<std::string> EncodeConfig(const Config& cfg);

// Sets cfg.Version to "1" and replaces the file at `path` atomically (temporary file, fsync,
// rename), owner-only (0600); missing parent directories are created 0700.
Status SaveConfigToFile(const std::string& path, Config& cfg);

// Downloads a policy document (https, or http to localhost/loopback; redirects checked hop by hop,
// at most 10; at most 1 MiB; 15 s overall). The result holds only Rules. `stop` cancels.
Result<Config> LoadConfigFromURL(std::stop_token stop, const std::string& address);

// The address rule of LoadConfigFromURL, applied to the first address and every redirect target.
Status checkPolicyURL(std::string_view address);

}  // namespace kivo::client

// Handing a config's secrets to a program: its environment, a named pipe it reads, and the
// repository setup file that binds directories to configs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/api/secrets.hpp"

namespace kivo::secrets {

struct PrepareOptions {
  bool OnlySecrets = false;
  bool PreserveAll = false;
  std::vector<std::string> PreserveNames;  // trimmed; empty entries ignored
};

// PATH, PS1 and HOME are never injected (and are removed from `secrets`).
const std::vector<std::string>& ReservedSecretNames();
// Names that change how programs start: a warning, never a refusal.
const std::vector<std::string>& DangerousSecretNames();

// The child's environment as sorted KEY=VALUE texts: secrets over the environment unless
// preserved, or only secrets plus PATH, HOME, PS1, USER, SHELL, TMPDIR.
std::vector<std::string> PrepareSecretsWithOptions(api::SecretsSecretMap& secrets, const std::vector<std::string>& env,
                                                   const PrepareOptions& opts);

// An error listing the dangerous names present, in list order; Ok when none.
Status CheckForDangerousSecretNames(const api::SecretsSecretMap& secrets);

// A named pipe serving `content` to each reader in turn. Every open refuses a symbolic link and
// checks that the opened file is the pipe this mount created; anything else ends the serving.
struct Mount {
  std::string path;               // absolute
  std::function<void()> cleanup;  // removes our pipe (only ours); safe to call more than once
};
Result<Mount> MountSecrets(std::string content, const std::string& path, int max_reads);

struct RepoConfigEntry {
  std::string Project;
  std::string Config;
  std::string Path;
};
struct RepoConfig {
  std::vector<RepoConfigEntry> Setup;
};
inline constexpr const char* kRepoConfigFile = "kivo.yaml";

// kivo.yaml in `dir`: nullopt when there is none; an error when it is broken.
Result<std::optional<RepoConfig>> LoadRepoConfig(const std::string& dir);

}  // namespace kivo::secrets

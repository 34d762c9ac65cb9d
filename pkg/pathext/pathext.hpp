// The program's file locations.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::pathext {

// The home directory: HOME, or "/" when it is unset or empty; read once.
const std::string& HomeDir();

// kivo/kivo.yml under the XDG configuration home (XDG_CONFIG_HOME when absolute, else ~/.config).
// The kivo directory is created owner-only (0700) with its parents when missing; when that fails the
// XDG configuration directories (XDG_CONFIG_DIRS, default /etc/xdg) are tried in order. When none
// works: "could not create any of the following paths: <dir>, <dir>".
Result<std::string> GetCliConfigPath();

// ~/.kivo/records: recorded SSH sessions. Nothing is created.
std::string GetSessionRecordsPath();

// kivo in the user's videos directory (XDG_VIDEOS_DIR, else ~/Videos). Nothing is created.
std::string GetSessionExportPath();

// ~/.kivo/bastion/keys: the bastion key store. Nothing is created.
std::string GetKeysPath();

namespace detail {

// GetCliConfigPath with its inputs given: the home directory and the raw values of
// XDG_CONFIG_HOME and XDG_CONFIG_DIRS (nullptr when unset).
Result<std::string> CliConfigPath(const std::string& home, const char* config_home, const char* config_dirs);

// The videos directory from XDG_VIDEOS_DIR (nullptr when unset), else the user-dirs.dirs file in
// the configuration home, else ~/Videos.
std::string VideosDir(const std::string& home, const char* videos_dir, const char* config_home);

}  // namespace detail

}  // namespace kivo::pathext

// How this executable was installed (container, package manager, install script, by hand), the
// command that upgrades it and the address of the matching update guide.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo::installmethod {

struct Method {
  std::string method;   // docker, brew, apt, apt-rpm, dnf, yum, zypper, pacman, manual, unknown
  std::string upgrade;  // the upgrade command; may be empty
  std::string docs;     // the update guide address

  friend bool operator==(const Method&, const Method&) = default;
};

// Everything detection reads, passed in so that it reads nothing else.
struct Inputs {
  std::string os;          // "linux"
  std::string executable;  // resolved path of the executable; empty when unknown
  bool nightly = false;    // the build version contains "-nightly-"
  std::function<std::optional<std::string>(std::string_view)> getenv;    // nullopt: unset
  std::function<std::optional<std::string>(std::string_view)> readFile;  // nullopt: unreadable
  std::function<bool(std::string_view)> lookPath;                       // found on the search path
};

// The install script's address and the command that runs it.
inline constexpr std::string_view kInstallScriptURL = "https://get.kivo.sh/kivo/get.sh";
std::string installScriptCommand();

// Detection for this process: the executable path with symbolic links followed.
Method Detect();
Method detect(const Inputs& in);
// For a binary at /usr/bin/kivo: the system's package manager.
Method packageMethod(const Inputs& in, std::string docs);
// Lower-case ids and id-likes of /etc/os-release (else /usr/lib/os-release); nullopt when neither
// can be read.
std::optional<std::set<std::string>> osReleaseIDs(
    const std::function<std::optional<std::string>(std::string_view)>& readFile);
// The text as one shell word: unchanged when it holds no shell-special character, else in single
// quotes with each ' written as '\''.
std::string shellQuote(std::string_view s);
// "https://kivo.sh/docs/guides/update?os=<os>", or "?os=docker" in a container.
std::string docsURLFor(std::string_view os, bool in_container);

}  // namespace kivo::installmethod

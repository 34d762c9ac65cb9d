/*
 * Works out which upgrade command fits the running executable and returns it with a docs address.
 * Detect gathers the real environment, file reader, path search and executable path into an
 * Inputs, and detect decides from that value alone, so tests can supply their own. detect tests
 * the container variable first, then the shape of the path, and hands /usr/bin/kivo to
 * packageMethod, which picks a package manager from the ids that osReleaseIDs parses. The first
 * match wins at each stage, so the order of the checks is part of the result.
 */
#include "pkg/installmethod/installmethod.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "pkg/analytics/analytics.hpp"
#include "pkg/build/build.hpp"

namespace kivo::installmethod {

namespace {

constexpr std::string_view kShellSpecial = " '\"$`\\!*?&;|<>()[]{}#~";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

// An empty file gives an empty string, not nullopt; packageMethod relies on this difference when
// the mere presence of a file decides.
std::optional<std::string> readWholeFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    auto pos = rest.find(':');
    std::string_view dir = rest.substr(0, pos);
    // An empty PATH entry means the current directory, as in a shell: "/bin::/usr/bin" tries /bin,
    // then ".", then /usr/bin.
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (pos == std::string_view::npos) return false;
    rest.remove_prefix(pos + 1);
  }
}

}  // namespace

// The inner $(...) sits in double quotes, so the calling shell downloads the script and passes it
// to sh as one argument.
std::string installScriptCommand() { return fmt::format("sh -c \"$(curl -sSLf {})\"", kInstallScriptURL); }

std::string shellQuote(std::string_view s) {
  if (s.find_first_of(kShellSpecial) == std::string_view::npos) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' added
      // and the quote reopened.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string docsURLFor(std::string_view os, bool in_container) {
  return fmt::format("https://kivo.sh/docs/guides/update?os={}", in_container ? std::string_view("docker") : os);
}

std::optional<std::set<std::string>> osReleaseIDs(
    const std::function<std::optional<std::string>(std::string_view)>& readFile) {
  auto text = readFile("/etc/os-release");
  // The second file is a fallback for an unreadable first one, not for one without ids.
  if (!text) text = readFile("/usr/lib/os-release");
  if (!text) return std::nullopt;
  std::set<std::string> ids;
  std::istringstream lines(*text);
  std::string raw;
  while (std::getline(lines, raw)) {
    // line, key and value are views into raw, which the next getline overwrites; the words are
    // copied out before that.
    std::string_view line = trim(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key != "ID" && key != "ID_LIKE") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    std::istringstream words(lower(std::string(value)));
    std::string word;
    while (words >> word) {
      // Variants share one id: "opensuse-tumbleweed" yields both "suse" and itself, so
      // packageMethod needs just one check.
      if (word.find("suse") != std::string::npos) ids.insert("suse");
      ids.insert(word);
    }
  }
  return ids;
}

Method packageMethod(const Inputs& in, std::string docs) {
  std::string pkg = in.nightly ? "kivo-cli-nightly" : "kivo-cli";
  std::string aptRpm = "sudo apt-get update && sudo apt-get install " + pkg;
  // Comes before os-release, so this file decides even when the ids there say ubuntu.
  if (in.readFile("/etc/altlinux-release")) return {"apt-rpm", aptRpm, docs};
  auto ids = osReleaseIDs(in.readFile);
  if (!ids) return {"unknown", "", docs};
  auto has = [&](std::string_view id) { return ids->count(std::string(id)) > 0; };
  // Derived systems match through ID_LIKE: ID=rocky with ID_LIKE="rhel centos fedora" reaches the
  // dnf/yum branch below.
  if (has("debian") || has("ubuntu")) return {"apt", "sudo apt update && sudo apt install --only-upgrade " + pkg, docs};
  if (has("rhel") || has("fedora") || has("centos")) {
    if (in.lookPath("dnf")) return {"dnf", "sudo dnf upgrade -y --refresh " + pkg, docs};
    return {"yum", "sudo yum clean expire-cache && sudo yum update -y " + pkg, docs};
  }
  if (has("suse")) return {"zypper", "sudo zypper refresh && sudo zypper update -y " + pkg, docs};
  if (has("altlinux")) return {"apt-rpm", aptRpm, docs};
  if (has("arch")) return {"pacman", installScriptCommand(), docs};
  return {"unknown", "", docs};
}

Method detect(const Inputs& in) {
  bool docker = in.getenv("KIVO_AS_DOCKER") == std::optional<std::string>("1");
  std::string docs = docsURLFor(in.os, docker);
  if (docker) return {"docker", std::string("docker pull larkspire/kivo:") + (in.nightly ? "nightly" : "latest"), docs};
  const std::string& path = in.executable;
  if (path.empty()) return {"unknown", "", docs};
  if (path.find("/Caskroom/kivo/") != std::string::npos) return {"brew", "brew upgrade larkspire/tap/kivo", docs};
  if (path.find("/Caskroom/kivo@") != std::string::npos) return {"brew", "", docs};
  if (path == "/usr/bin/kivo") return packageMethod(in, docs);
  std::string dir = dirName(path);
  if (dir == "/usr/local/bin") return {"manual", installScriptCommand(), docs};
  // The assignment before sh puts INSTALL_DIR in the script's environment. The directory comes
  // from the path, so it is quoted: /home/u/my tools/kivo gives INSTALL_DIR='/home/u/my tools'.
  return {"manual", "INSTALL_DIR=" + shellQuote(dir) + " " + installScriptCommand(), docs};
}

Method Detect() {
  Inputs in;
  in.os = std::string(analytics::BuildOS());
  in.nightly = build::Version().find("-nightly-") != std::string_view::npos;
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminating zero, so the length comes from n. On failure the path stays empty
  // and detect answers "unknown" unless the container variable is set.
  if (n > 0) in.executable.assign(buf.data(), static_cast<size_t>(n));
  in.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  in.readFile = readWholeFile;
  in.lookPath = findOnPath;
  return detect(in);
}

}  // namespace kivo::installmethod

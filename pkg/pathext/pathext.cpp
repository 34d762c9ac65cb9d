#include "pkg/pathext/pathext.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace kivo::pathext {
namespace {

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every directory it creates.
bool MakeDirs(const std::string& path) {
  if (IsDir(path)) return true;
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && !IsDir(cur)) {
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
      if (!IsDir(cur)) return false;
    }
    pos = next + 1;
  }
  return IsDir(path);
}

std::string ConfigHome(const std::string& home, const char* config_home) {
  if (config_home != nullptr && config_home[0] == '/') return config_home;
  return Join(home, ".config");
}

const char* Env(const char* name) { return std::getenv(name); }

}  // namespace

const std::string& HomeDir() {
  static const std::string home = [] {
    const char* h = std::getenv("HOME");
    return std::string(h != nullptr && h[0] != '\0' ? h : "/");
  }();
  return home;
}

namespace detail {

Result<std::string> CliConfigPath(const std::string& home, const char* config_home, const char* config_dirs) {
  std::vector<std::string> bases{ConfigHome(home, config_home)};
  std::string dirs = config_dirs != nullptr && config_dirs[0] != '\0' ? config_dirs : "/etc/xdg";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t next = dirs.find(':', pos);
    if (next == std::string::npos) next = dirs.size();
    std::string d = dirs.substr(pos, next - pos);
    if (!d.empty() && d[0] == '/') bases.push_back(d);
    pos = next + 1;
  }
  std::string tried;
  for (const auto& base : bases) {
    std::string dir = Join(base, "kivo");
    if (MakeDirs(dir)) return Join(dir, "kivo.yml");
    if (!tried.empty()) tried += ", ";
    tried += dir;
  }
  return Failf("could not create any of the following paths: {}", tried);
}

std::string VideosDir(const std::string& home, const char* videos_dir, const char* config_home) {
  auto expand = [&](std::string v) -> std::string {
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    else if (v.rfind("~", 0) == 0) v = home + v.substr(1);
    return v;
  };
  if (videos_dir != nullptr && videos_dir[0] != '\0') {
    std::string v = expand(videos_dir);
    if (!v.empty() && v[0] == '/') return v;
  }
  // user-dirs.dirs holds lines such as XDG_VIDEOS_DIR="$HOME/Videos".
  std::ifstream in(Join(ConfigHome(home, config_home), "user-dirs.dirs"));
  std::string line;
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string v = line.substr(start + kKey.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    v = expand(v);
    if (!v.empty() && v[0] == '/') return v;
  }
  return Join(home, "Videos");
}

}  // namespace detail

Result<std::string> GetCliConfigPath() {
  return detail::CliConfigPath(HomeDir(), Env("XDG_CONFIG_HOME"), Env("XDG_CONFIG_DIRS"));
}

std::string GetSessionRecordsPath() { return Join(Join(HomeDir(), ".kivo"), "records"); }

std::string GetSessionExportPath() {
  return Join(detail::VideosDir(HomeDir(), Env("XDG_VIDEOS_DIR"), Env("XDG_CONFIG_HOME")), "kivo");
}

std::string GetKeysPath() { return Join(Join(Join(HomeDir(), ".kivo"), "bastion"), "keys"); }

}  // namespace kivo::pathext

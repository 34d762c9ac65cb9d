/*
 * Hands secrets to a child program in two ways, as a merged environment or as a named pipe, and
 * reads the repository's setup file. For the pipe, MountSecrets creates it, records its device and
 * inode, and starts a detached thread that writes the content to one reader after another. That
 * thread and the returned clean-up function share a Pipe, and both check the recorded identity
 * before they write to or unlink the path. The environment functions work on maps alone, and
 * LoadRepoConfig reports an absent file as an empty optional, not as an error.
 */
#include "pkg/secrets/inject.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "lib/text/yaml_read.hpp"
#include "pkg/secrets/format.hpp"

namespace kivo::secrets {

namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Takes the error number as an argument because later calls may overwrite errno. The text reads
// like "open /tmp/x: Permission denied".
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::from(std::error_code(err, std::generic_category()),
                     fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Shared by the serving thread and the clean-up function.
struct Pipe {
  std::string path;
  // Device and inode together identify the pipe itself, so a different file that later appears
  // under the same path can be told apart.
  dev_t dev = 0;
  ino_t ino = 0;
  // Set once and never cleared; the serving loop looks at it before each open.
  std::atomic<bool> removed{false};

  // Unlinks the path only while it is still our pipe.
  void remove() {
    // The exchange lets exactly one caller go on, whether the read limit or the clean-up function
    // gets here first.
    if (removed.exchange(true)) return;
    struct stat st{};
    // lstat looks at the path itself, so a symbolic link put there is not mistaken for its target.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) log::Debug("Failed to remove mount file: {}", sysError("lstat", path, errno).text());
      return;
    }
    if (st.st_dev != dev || st.st_ino != ino) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Debug("Failed to remove mount file: {}", sysError("remove", path, errno).text());
    }
  }
};

void serve(std::shared_ptr<Pipe> pipe, std::shared_ptr<const std::string> content, int max_reads) {
  int reads = 0;
  while (!pipe->removed.load()) {
    // Blocks until some reader opens the pipe, so each pass of the loop serves one opening.
    // O_NOFOLLOW makes the call fail on a symbolic link.
    int fd = ::open(pipe->path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOENT) log::Debug("Failed to open mount file: {}", sysError("open", pipe->path, errno).text());
      return;
    }
    struct stat st{};
    // Checks the opened descriptor, not the path, so what is verified is exactly what gets written
    // to.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != pipe->dev || st.st_ino != pipe->ino) {
      // Something else took the path: write nothing and stop serving.
      ::close(fd);
      log::Debug("Failed to open mount file: {} is no longer the mount's pipe", pipe->path);
      return;
    }
    std::string_view data = *content;
    while (!data.empty()) {
      // A write may accept only part of the data: if 65536 of 100000 bytes go through, the loop
      // continues with the other 34464. With SIGPIPE ignored or handled, a reader that leaves
      // early shows up as EPIPE and ends this pass without a log line.
      ssize_t w = ::write(fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EPIPE) log::Debug("Failed to write mount file: {}", sysError("write", pipe->path, errno).text());
        break;
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    // Closing is what gives the reader its end of file.
    if (::close(fd) != 0 && errno != EPIPE) {
      log::Debug("Failed to close mount file: {}", sysError("close", pipe->path, errno).text());
    }
    // Counts openings, including those the reader broke off before the end. A max_reads of zero or
    // less means no limit.
    ++reads;
    if (max_reads > 0 && reads >= max_reads) {
      log::Debug("Mount reached max reads ({}); removing", max_reads);
      pipe->remove();
      return;
    }
    // Leaves the reader time to see the end of file and close. Without the pause, open could
    // succeed at once against that same reader, which would then receive the content a second
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

const std::vector<std::string>& ReservedSecretNames() {
  static const std::vector<std::string> names = {"PATH", "PS1", "HOME"};
  return names;
}

const std::vector<std::string>& DangerousSecretNames() {
  static const std::vector<std::string> names = {
      "PROMPT_COMMAND", "LD_PRELOAD",     "LD_LIBRARY_PATH", "WINDIR",   "USERPROFILE",
      "DYLD_INSERT_LIBRARIES", "PERL5OPT", "PYTHONWARNINGS", "BROWSER", "HOSTNAME",
      "PHPRC",          "NODE_VERSION",   "NODE_OPTIONS"};
  return names;
}

// Changes the caller's map: reserved names are erased from it before either mode runs, so they can
// only come from env.
std::vector<std::string> PrepareSecretsWithOptions(api::SecretsSecretMap& secrets, const std::vector<std::string>& env,
                                                   const PrepareOptions& opts) {
  for (const auto& name : ReservedSecretNames()) {
    if (secrets.erase(name) > 0) log::Debug("Ignoring reserved secret: {}", name);
  }
  SecretMap environ = ParseEnvStrings(env);
  SecretMap result;
  if (opts.OnlySecrets) {
    // In this mode the preserve options are not consulted. Secrets are written after the base
    // variables, so a secret called USER, SHELL or TMPDIR replaces the inherited value.
    for (const char* base : {"PATH", "HOME", "PS1", "USER", "SHELL", "TMPDIR"}) {
      if (auto it = environ.find(base); it != environ.end()) result[base] = it->second;
    }
    for (const auto& [name, s] : secrets) result[s.Name] = s.Value;
    return MapToEnvFormat(result);
  }
  std::set<std::string> preserve;
  for (const auto& n : opts.PreserveNames) {
    std::string t = trim(n);
    if (!t.empty()) preserve.insert(t);
  }
  // Secrets go in first and the environment fills the gaps. With secret TOKEN=a and environment
  // TOKEN=b the result is TOKEN=a, or TOKEN=b if PreserveAll is set or TOKEN is among the
  // preserved names.
  for (const auto& [name, s] : secrets) result[s.Name] = s.Value;
  for (const auto& [k, v] : environ) {
    auto it = result.find(k);
    if (it == result.end()) {
      result.emplace(k, v);
    } else if (opts.PreserveAll || preserve.count(k)) {
      it->second = v;
    }
  }
  return MapToEnvFormat(result);
}

Status CheckForDangerousSecretNames(const api::SecretsSecretMap& secrets) {
  std::vector<std::string> found;
  for (const auto& n : DangerousSecretNames()) {
    if (secrets.count(n)) found.push_back(n);
  }
  if (found.empty()) return Ok();
  std::string list;
  // The message supplies the first "- ", so the separator goes only between names. They appear in
  // the order of DangerousSecretNames.
  for (size_t i = 0; i < found.size(); ++i) list += (i ? "\n- " : "") + found[i];
  return Failf("Configuration contains the following potentially dangerous secret names:\n- {}", list);
}

Result<Mount> MountSecrets(std::string content, const std::string& path, int max_reads) {
  std::error_code ec;
  // Made absolute so that a later change of working directory affects neither the thread nor the
  // clean-up.
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Error::from(ec, ec.message()));
  std::string p = abs.string();
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    return Fail(
        "mount path already exists: it may be used by another running instance, or left over after an improper "
        "shutdown");
  }
  // mkfifo fails if the path exists, which also covers one that appeared after the stat above.
  // Mode 0600 keeps other users out.
  if (::mkfifo(p.c_str(), 0600) != 0) return Fail(sysError("mkfifo", p, errno));
  if (::lstat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    int err = errno;
    return Fail(sysError("lstat", p, err ? err : EEXIST));
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->path = p;
  pipe->dev = st.st_dev;
  pipe->ino = st.st_ino;
  // Shared ownership keeps the content alive for the detached thread after this function has
  // returned.
  auto shared = std::make_shared<const std::string>(std::move(content));
  // Detached: a thread blocked in open for a reader that never comes ends with the process.
  std::thread(serve, pipe, shared, max_reads).detach();
  // The Pipe lives as long as the thread or this function object holds it, so clean-up still works
  // after serving has ended, and calling it again does nothing.
  return Mount{p, [pipe] { pipe->remove(); }};
}

Result<std::optional<RepoConfig>> LoadRepoConfig(const std::string& dir) {
  std::string file = (std::filesystem::path(dir) / kRepoConfigFile).string();
  bool missing = false;
  auto read = kivo::yaml::ReadFile(file, &missing);
  if (!read) {
    if (missing) return std::optional<RepoConfig>();
    return Fail(read.error());
  }
  RepoConfig cfg;
  auto loaded = kivo::yaml::Load(*read);
  if (!loaded) return Failf("failed to parse {}: {}", kRepoConfigFile, loaded.error().text());
  // Shape errors are thrown as YAML::Exception so that they meet the library's own conversion
  // errors in one handler, with their position in the text. An empty document throws nothing and
  // is caught by the check for missing entries.
  try {
    YAML::Node root = std::move(*loaded);
    if (root.IsDefined() && !root.IsNull()) {
      if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document is not a mapping");
      YAML::Node setup = root["setup"];
      if (setup && !setup.IsNull()) {
        if (!setup.IsSequence()) throw YAML::Exception(setup.Mark(), "setup is not a list");
        for (const auto& item : setup) {
          // A null item, such as a bare "-", still adds an entry with its fields left at their
          // defaults.
          RepoConfigEntry e;
          if (item.IsMap()) {
            if (item["project"]) e.Project = item["project"].as<std::string>();
            if (item["config"]) e.Config = item["config"].as<std::string>();
            if (item["path"]) e.Path = item["path"].as<std::string>();
          } else if (!item.IsNull()) {
            throw YAML::Exception(item.Mark(), "setup entry is not a mapping");
          }
          cfg.Setup.push_back(std::move(e));
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Failf("failed to parse {}: {}", kRepoConfigFile, e.what());
  }
  if (cfg.Setup.empty()) return Failf("{} has no setup entries", kRepoConfigFile);
  // A single entry may leave out its path. With several, each needs one, and duplicates are
  // compared as plain text, so "a" and "./a" count as different.
  if (cfg.Setup.size() > 1) {
    std::set<std::string> seen;
    for (const auto& e : cfg.Setup) {
      if (e.Path.empty()) return Fail("path is required for every setup entry when more than one exists");
      if (!seen.insert(e.Path).second) return Failf("path {} is used more than once", text::Quote(e.Path));
    }
  }
  return std::optional<RepoConfig>(std::move(cfg));
}

}  // namespace kivo::secrets

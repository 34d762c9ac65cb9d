/*
 * Turns a set of logger values into calls on the process-wide logger: format first, then level,
 * then destination. The plain variant runs the same set-up and may then swap the formatter. Global
 * fields take effect only in JSON format, where a hook copies them into records as they are
 * logged.
 */
#include "cmd/kivo/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kivo::cmd {

namespace {

// Creates the missing directories of `dir`, each 0700: log lines can carry request details and
// tokens, so nobody else gets to list or read them. Failures are left for the open to report.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  // Starts at 1 so that a leading slash is not taken as an empty first name: "/a/b" makes "/a",
  // then "/a/b". Directories that already exist are passed over with their mode unchanged.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

// "run.log" gives an empty text, for which MakeDirs does nothing; "/run.log" gives "/", and
// "logs/run.log" gives "logs".
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "open <path>: <reason>", the reason in lower case as the rest of our errors.
std::string OpenErrorText(const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "open " + path + ": " + reason;
}

}  // namespace

bool logOutputIsTerminal(std::string_view destination) {
  // An empty destination is judged as standard error; a file path is never looked at and counts as
  // no terminal.
  if (destination.empty() || destination == "stderr") return ::isatty(2) == 1;
  if (destination == "stdout") return ::isatty(1) == 1;
  return false;
}

void SetupLoggerWith(const LogSettings& settings, std::optional<log::Fields> fields) {
  // 1. Format.
  if (settings.format == "json") {
    log::SetFormatter(log::NewJsonFormatter());
    if (fields) {
      log::Fields kept;
      for (const auto& [key, value] : *fields) {
        // Fields holding an empty string are dropped here, so they do not show up as blank entries
        // in each record.
        if (!value.IsEmptyString()) kept.emplace(key, value);
      }
      log::AddHook(std::make_shared<GlobalFieldsHook>(std::move(kept)));
    }
  } else {
    log::TextOptions options{.clock_time = true, .colors = log::Colors::Auto};
    if (settings.no_colors) {
      options.colors = log::Colors::Never;
    } else if (logOutputIsTerminal(settings.destination)) {
      options.colors = log::Colors::Always;
    }
    log::SetFormatter(log::NewTextFormatter(options));
  }

  // 2. Level.
  if (!settings.level.empty()) {
    auto level = log::ParseLevel(settings.level);
    if (!level) log::Fatal("Failed to parse level: {}", level.error().text());
    log::SetLevel(*level);
  }

  // 3. Destination.
  const std::string& dest = settings.destination;
  if (dest == "stdout") {
    log::SetOutput(log::Stdout());
  } else if (dest == "stderr") {
    log::SetOutput(log::Stderr());
  } else if (!dest.empty()) {
    MakeDirs(ParentDir(dest));
    // 0600 rather than world-readable: request lines may carry tokens.
    int fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) log::Fatal("Failed to open log file: {}", OpenErrorText(dest, errno));
    auto file = log::NewFdWriter(fd, true);
    // Logged before the switch, so this line goes to the previous output and tells the user where
    // the rest will be.
    log::Info("Log output file: {}", dest);
    log::SetOutput(std::move(file));
  }
}

void SetupPlainLoggerWith(const LogSettings& settings) {
  SetupLoggerWith(settings, std::nullopt);
  // Replaces the text formatter that SetupLoggerWith has just installed, so it has to come second.
  if (settings.format != "json" && settings.destination.empty()) log::SetFormatter(log::NewPlainFormatter());
}

std::vector<log::Level> GlobalFieldsHook::Levels() const {
  return std::vector<log::Level>(std::begin(log::kAllLevels), std::end(log::kAllLevels));
}

Status GlobalFieldsHook::Fire(log::Record& record) {
  for (const auto& [key, value] : Fields) record.fields.try_emplace(key, value);
  return Ok();
}

}  // namespace kivo::cmd

// `kivo ssh-session`: the recordings the built-in SSH server leaves in the records directory.
#include "cmd/kivo/ssh_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/ssh_session_export.hpp"
#include "cmd/kivo/ssh_session_upload.hpp"
#include "cmd/kivo/ssh_session_watch.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/sshserver/command.hpp"

namespace kivo::cmd {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a link to a directory counts as one. A path that cannot be examined
// counts as no directory.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names in the directory in byte order; a missing directory is no error but sets *missing.
Result<std::vector<std::string>> readDirNames(const std::string& dir, bool* missing) {
  *missing = false;
  // With an error_code the constructor reports a failed open here instead of throwing, which lets
  // a missing directory be told apart from one that cannot be opened.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      *missing = true;
      return std::vector<std::string>{};
    }
    return Fail("open " + dir + ": " + ec.message());
  }
  std::vector<std::string> names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to give the list command the
  // same output for the same contents.
  std::sort(names.begin(), names.end());
  return names;
}

// Feeds the parser through a callback over the stream. A short read at the end of the file is no
// error: it sets failbit, not badbit, and gcount then gives the bytes that did arrive, down to 0.
Result<asciicast::Header> readHeaderOfFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  return asciicast::ReadHeader([&](std::span<char> b) -> Result<size_t> {
    f.read(b.data(), static_cast<std::streamsize>(b.size()));
    if (f.bad()) return Fail("read " + path);
    return static_cast<size_t>(f.gcount());
  });
}

Status sshSessionListRun() {
  std::string dir = pathext::GetSessionRecordsPath();
  bool missing = false;
  auto names = readDirNames(dir, &missing);
  if (!names) return Fail(names.error());
  if (missing) {
    log::Info("No SSH sessions found");
    return Ok();
  }
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    if (isDir(path)) continue;
    if (name.ends_with(".cast")) {
      auto h = readHeaderOfFile(path);
      // One damaged recording must not stop the listing, so a header that cannot be read only
      // drops its own entry.
      if (!h) continue;
      // Both suffixes, ".cast" and ".meta", are five characters long: "ab12.cast" gives the id
      // "ab12".
      std::string id = name.substr(0, name.size() - 5);
      std::string user = h->KivoUser.empty() ? "unknown" : h->KivoUser;
      std::string status = sshserver::IsSessionActive(dir, id) ? "active" : "finished";
      // Shown only when both sides are positive, with its own leading comma: 80 and 24 give ",
      // 80x24", and anything else leaves the parentheses without a size.
      std::string size = h->Width > 0 && h->Height > 0 ? fmt::format(", {}x{}", h->Width, h->Height) : "";
      log::Info("{}. {} ({}, {}{})", formatRecordTime(h->Timestamp), id, user, status, size);
    } else if (name.ends_with(".meta") && !name.ends_with(".cast.active")) {
      std::string id = name.substr(0, name.size() - 5);
      // A session with both files is listed from its recording. The metadata entry is used only
      // when there is no .cast beside it, so no id appears twice.
      if (exists(dir + "/" + id + ".cast")) continue;
      auto m = readMetaFromFile(path);
      if (!m) continue;
      log::Info("{}. {} ({}, {})", formatStoredTime(m->StartedAt), m->ID, m->User,
                m->Active ? "active" : "finished");
    }
  }
  return Ok();
}

// Both checks must succeed before anything is deleted. An error from either one is returned with
// the records still in place.
Status sshSessionClearRun(const cli::Command& c, bool yes) {
  if (auto st = requireYes(c, yes); !st) return st;
  if (auto st = confirm(yes, "Delete all recorded SSH sessions?"); !st) return st;
  std::error_code ec;
  // Removes the directory itself along with its contents, live sessions included. A path that does
  // not exist is no error for remove_all, so clearing twice succeeds, and a later list takes the
  // missing directory branch.
  fs::remove_all(pathext::GetSessionRecordsPath(), ec);
  if (ec) return Fail("remove " + pathext::GetSessionRecordsPath() + ": " + ec.message());
  log::Info("Done");
  return Ok();
}

// Filled by the flag parser through pointers to the fields. When both all and last are set, all
// wins.
struct UploadOptions {
  bool all = false;
  bool last = false;
  std::string token;
  std::string tunnel;
};

// Takes the ids from the directory with --all or --last, otherwise from the arguments, and uploads
// them one after another. The token is checked first, before the client is made or the directory
// is read.
Status sshSessionUploadRun(const cli::Command& c, const UploadOptions& o, const cli::Args& args) {
  std::string token = ReadSecretFromConfig("token", o.token);
  if (token.empty()) return Fail(cmdutil::UsageErrorf(c, "Token must be specified"));
  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(token), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(60))});
  if (!api) return Fail(api.error());
  std::string dir = pathext::GetSessionRecordsPath();
  std::vector<std::string> ids;
  if (o.all || o.last) {
    auto finished = listFinishedSessions(dir);
    if (!finished) return Fail(finished.error());
    ids = std::move(*finished);
    // The list comes newest first, so keeping one element keeps the last finished session. The
    // emptiness test matters because resize(1) on an empty list would add an empty id.
    if (!o.all && !ids.empty()) ids.resize(1);
    if (ids.empty()) {
      log::Info("No finished sessions to upload");
      return Ok();
    }
  } else {
    // Reached only without --all and --last. With either of them, ids given as arguments are
    // ignored.
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify session IDs, --all, or --last"));
    ids = args;
  }
  for (const auto& id : ids) {
    // A failed upload is logged and the loop goes on with the next id. The command itself still
    // returns Ok, so failures of single sessions show only in the log.
    if (auto st = uploadSession(**api, dir, id, o.tunnel); !st)
      log::Error("Failed to upload session {}: {}", id, st.error().text());
  }
  return Ok();
}

std::unique_ptr<cli::Command> sshSessionClearCommand() {
  auto cmd = std::make_unique<cli::Command>();
  // The flag keeps a raw pointer to this value and is parsed after this function has returned. The
  // copy of the shared pointer captured by run keeps the value alive until then.
  auto yes = std::make_shared<bool>(false);
  cmd->use = "clear [flags]";
  cmd->short_help = "Clear all SSH sessions";
  addYesFlag(*cmd, yes.get());
  cmd->pre_run = analyticsPreRun;
  cmd->run = [yes](cli::Command& c, const cli::Args&) -> Status {
    SetupLogger();
    return sshSessionClearRun(c, *yes);
  };
  return cmd;
}

std::unique_ptr<cli::Command> sshSessionListCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list [flags]";
  cmd->aliases = {"ls"};
  cmd->short_help = "List SSH sessions";
  cmd->pre_run = analyticsPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    SetupLogger();
    return sshSessionListRun();
  };
  return cmd;
}

std::unique_ptr<cli::Command> sshSessionUploadCommand() {
  auto cmd = std::make_unique<cli::Command>();
  // Shared for the same reason as the yes flag of clear: the flags below point into it, and the
  // run closure owns it.
  auto o = std::make_shared<UploadOptions>();
  cmd->use = "upload [session...] [flags]";
  cmd->short_help = "Upload SSH session recordings";
  cmd->example =
      "  kivo ssh-session upload <session_id>\n"
      "  kivo ssh-session upload --all\n"
      "  kivo ssh-session upload --last";
  auto& f = cmd->Flags();
  f.Bool(&o->all, "all", false, "Upload all finished sessions");
  f.Bool(&o->last, "last", false, "Upload the last finished session");
  f.String(&o->token, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  f.String(&o->tunnel, "tunnel", "", "Associate sessions with a tunnel UID");
  cmd->pre_run = analyticsPreRun;
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    return sshSessionUploadRun(c, *o, args);
  };
  return cmd;
}

}  // namespace

// The result depends on the time zone of the process, so the same recording can show different
// times on two machines. A four-digit year takes 19 characters plus the terminator, well within
// the buffer.
std::string formatRecordTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Works on the text alone, with no conversion: "2024-05-06T07:08:09.5+03:00" gives "2024-05-06
// 07:08:09". Whatever follows the seconds is neither checked nor shown.
std::string formatStoredTime(const std::string& rfc3339) {
  // "2006-01-02T15:04:05[.frac](Z|±hh:mm)": the wall clock as written, in its own zone.
  const std::string& s = rfc3339;
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // The length test comes first so that the fixed positions after it exist. Only the shape is
  // checked, not the ranges, so a month of 99 passes.
  if (s.size() >= 19 && digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) && (s[10] == 'T' || s[10] == ' ') &&
      digits(11, 2) && s[13] == ':' && digits(14, 2) && s[16] == ':' && digits(17, 2))
    return s.substr(0, 10) + " " + s.substr(11, 8);
  // Text of another shape, the empty string included, gives this fixed time, so callers need no
  // error path.
  return "0001-01-01 00:00:00";
}

Result<asciicast::SessionMeta> readMetaFromFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return asciicast::ParseSessionMeta(ss.str());
}

// A missing directory gives an empty list, not an error. Directories, live sessions and files that
// can no longer be examined are left out.
Result<std::vector<std::string>> listFinishedSessions(const std::string& dir) {
  bool missing = false;
  auto names = readDirNames(dir, &missing);
  if (!names) return Fail(names.error());
  std::vector<std::pair<struct timespec, std::string>> found;
  for (const auto& name : *names) {
    if (!name.ends_with(".cast")) continue;
    std::string path = dir + "/" + name;
    if (isDir(path)) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (sshserver::IsSessionActive(dir, id)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    found.emplace_back(st.st_mtim, id);
  }
  // Compares seconds first and nanoseconds only on a tie, both descending. Recordings with
  // identical times come in no particular order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    return a.first.tv_nsec > b.first.tv_nsec;
  });
  std::vector<std::string> ids;
  for (auto& [_, id] : found) ids.push_back(std::move(id));
  return ids;
}

std::unique_ptr<cli::Command> sshSessionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "ssh-session";
  cmd->short_help = "Manage your SSH sessions";
  cmd->AddCommand(sshSessionClearCommand());
  cmd->AddCommand(sshSessionListCommand());
  cmd->AddCommand(sshSessionWatchCommand());
  cmd->AddCommand(sshSessionExportCommand());
  cmd->AddCommand(sshSessionUploadCommand());
  return cmd;
}

}  // namespace kivo::cmd

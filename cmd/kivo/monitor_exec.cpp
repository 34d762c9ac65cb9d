// `kivo monitor exec`: runs one command line under the shell with start and finish/fail reports and
// uploads the tail of its combined output. The child handling (its own process group, the signal
// relay to that group, the pipes and their copiers) lives here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/monitor.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/quote.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/api/client.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/netutil/http.hpp"

extern char** environ;

namespace kivo::cmd {

namespace {

constexpr size_t kMaxLogBytes = 100'000'000;
constexpr auto kUploadLimit = std::chrono::seconds(120);
constexpr auto kStartPause = std::chrono::milliseconds(20);

struct monitorExecCommandOptions {
  std::string key;
  std::string host;
  std::string subcommand;
  bool noStdout = false;
};

std::string errnoText(int err) { return std::strerror(err); }

using proc::Fd;

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---- log file ----

struct LogFile {
  Fd fd;
  std::string path;
};

std::string tempDirBase() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// The per-user directory: created 0700 with its parents when missing; an existing one must be a
// real directory of this user that nobody else can enter.
Status ensurePrivateDir(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", partial, errnoText(errno)));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", dir, errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a directory", dir));
  if (st.st_uid != ::geteuid()) return Fail(fmt::format("{} belongs to another user", dir));
  if ((st.st_mode & 077) != 0) return Fail(fmt::format("{} is open to other users", dir));
  return Ok();
}

Result<LogFile> getTempFile(const std::string& key) {
  std::string dir = tempDirBase() + "/kivo-monitor-" + std::to_string(::geteuid());
  if (auto st = ensurePrivateDir(dir); !st) return Fail(st.error().wrap("create temp dir " + text::Quote(dir)));
  std::string pattern = "exec-" + key + "-*.log";
  auto fileError = [&](const std::string& cause) {
    return Error("create temp file in " + text::Quote(dir) + ": " + cause);
  };
  if (pattern.find('/') != std::string::npos) {
    return Fail(fileError("createtemp " + pattern + ": pattern contains path separator"));
  }
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/exec-" + key + "-" + std::to_string(gen()) + ".log";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(fileError("open " + path + ": " + errnoText(errno)));
    }
    LogFile f{Fd(fd), path};
    if (::fchmod(fd, 0600) != 0) {
      int err = errno;
      f.fd.reset();
      ::unlink(path.c_str());
      return Fail("chmod temp file " + text::Quote(path) + ": chmod " + path + ": " + errnoText(err));
    }
    return f;
  }
  return Fail(fileError("createtemp " + dir + "/" + pattern + ": file exists"));
}

Result<int64_t> getFileSize(const LogFile& f) {
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", f.path, errnoText(errno)));
  return static_cast<int64_t>(st.st_size);
}

// The whole log when it is at most 100,000,000 bytes, else its last 100,000,000 bytes.
std::string gatherOutput(const LogFile* f) {
  if (f == nullptr) return {};
  auto size = getFileSize(*f);
  if (!size) return {};
  size_t length = std::min<size_t>(static_cast<size_t>(*size), kMaxLogBytes);
  off_t offset = static_cast<off_t>(static_cast<size_t>(*size) - length);
  std::string buf(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t r = ::pread(f->fd.get(), buf.data() + got, length - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

Status shipLogData(const LogFile* f, const std::string& key, int64_t eventID) {
  if (f == nullptr) return Ok();
  std::string data = gatherOutput(f);
  auto c = api::Client::New(settings().api_addr);
  if (!c) return Fail(c.error());
  auto presign = (*c)->Monitor.LogsPresignURL(key, api::MonitorLogsPresignRequest{eventID});
  if (!presign) return Fail(presign.error());
  if (presign->URL.empty()) return Fail("presign URL not found");

  netutil::HttpRequest put;
  put.method = "PUT";
  put.url = presign->URL;
  put.header.Set("Content-Length", std::to_string(data.size()));
  put.header.Set("User-Agent", settings().user_agent);
  put.body = std::move(data);
  put.ctx = netutil::Context{}.WithTimeout(kUploadLimit);
  auto transport = netutil::NewHTTPTransport();
  // The storage's answer status is not examined.
  if (auto resp = netutil::Do(*transport, std::move(put)); !resp) return Fail(resp.error());

  return (*c)->Monitor.LogsUploadComplete(key, api::MonitorLogsUploadCompleteRequest{eventID});
}

void sendPing(monitorPingCommandOptions opts) {
  if (auto id = monitorPingCommandRun(opts); !id) log::Error("Failed to send ping: {}", id.error().text());
}

void sendPingWithFile(const LogFile* f, monitorPingCommandOptions opts) {
  auto id = monitorPingCommandRun(opts);
  if (!id) {
    log::Error("Failed to send ping: {}", id.error().text());
    return;
  }
  if (*id <= 0) return;
  if (auto st = shipLogData(f, opts.key, *id); !st) log::Error("Failed to ship log data: {}", st.error().text());
}

// ---- signals: a handler writes the signal number into a pipe the main loop polls ----

constexpr int kRelayed[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_signal_pipe{-1};

extern "C" void onRelayedSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

class SignalWatch {
 public:
  SignalWatch() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(p[0]);
    write_.reset(p[1]);
    g_signal_pipe.store(p[1]);
    struct sigaction sa {};
    sa.sa_handler = onRelayedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kRelayed); ++i) ::sigaction(kRelayed[i], &sa, &old_[i]);
    active_ = true;
  }
  ~SignalWatch() { Stop(); }
  int fd() const { return read_.get(); }
  // From here on the signals act with the action they had before.
  void Stop() {
    if (!active_) return;
    for (size_t i = 0; i < std::size(kRelayed); ++i) ::sigaction(kRelayed[i], &old_[i], nullptr);
    g_signal_pipe.store(-1);
    active_ = false;
  }

 private:
  Fd read_, write_;
  struct sigaction old_[std::size(kRelayed)] {};
  bool active_ = false;
};

// ---- the child ----

// The failure text of a wait status, empty for a clean exit.
std::string outcomeText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = ::sigdescr_np(sig);
    std::string name = descr != nullptr ? descr : "signal " + std::to_string(sig);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

struct SubcommandExec {
  std::string shell;  // "bash" or "sh", found through PATH
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

SubcommandExec makeSubcommandExec(const std::string& commandLine) {
  SubcommandExec e;
  struct stat st {};
  e.shell = ::stat("/bin/bash", &st) == 0 ? "bash" : "sh";
  e.argv = {e.shell, "-c", commandLine};
  for (char** p = environ; *p != nullptr; ++p) {
    if (std::string_view(*p).starts_with("KIVO_MONITOR_EXEC=")) continue;
    e.env.emplace_back(*p);
  }
  e.env.emplace_back("KIVO_MONITOR_EXEC=1");
  return e;
}

// Starts the child in a process group of its own with the given standard streams.
Result<proc::Process> startChild(const SubcommandExec& e, int in, int out, int err) {
  proc::Options o;
  // The search path is the program's own, as the shell is looked up before the child exists.
  o.argv = e.argv;
  o.env = e.env;
  o.clear_env = true;
  o.stdin_mode = proc::Input::Inherit;
  o.stdin_fd = in;
  o.stdout_mode = o.stderr_mode = proc::Output::Inherit;
  o.stdout_fd = out;
  o.stderr_fd = err;
  o.new_group = true;
  auto p = proc::Process::Start(o);
  if (!p) {
    const auto* code = p.error().find<std::error_code>();
    return Fail(fmt::format("exec: {}: {}", text::Quote(e.shell), code ? errnoText(code->value()) : p.error().text()));
  }
  return p;
}

// The writing end of the input pipe: the copier writes under the lock; the run's clean-up closes
// it unless the copier is in the middle of a write.
struct InputPipe {
  std::mutex mu;
  int fd = -1;
};

void copyInput(std::shared_ptr<InputPipe> in) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(in->mu);
    if (in->fd < 0) return;
    if (n <= 0 || !writeAll(in->fd, buf, static_cast<size_t>(n))) {
      ::close(in->fd);
      in->fd = -1;
      return;
    }
  }
}

struct Outcome {
  std::mutex mu;
  std::optional<std::string> failure;  // empty text: no failure
  Fd ready;                            // eventfd-like pipe written once the outcome is set
  Fd readyWrite;
  // The started child, for the signal relay. Its group leader stays unreaped until the run has
  // stopped relaying, so a relayed signal never reaches a group that took over its id.
  proc::Process child;
  std::atomic<proc::Process*> started{nullptr};
};

// A job in a background group is stopped by the terminal when it reads it or changes its modes
// (a password prompt, `stty -echo`); only a signal we relay can end it then, so each stop is told.
void logStop(int sig) {
  const char* name = ::sigabbrev_np(sig);
  log::Warn("The command was stopped by SIG{}: it runs in the background of the terminal, which it cannot read "
            "or set; an interrupt ends it",
            name != nullptr ? name : std::to_string(sig));
}

Status monitorExecCommandRun(const monitorExecCommandOptions& opts) {
  log::Info("Running subcommand: {}", opts.subcommand);
  SubcommandExec exec = makeSubcommandExec(opts.subcommand);
  // Writes to a pipe whose reader has gone fail with EPIPE instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);

  std::thread startReport(sendPing, monitorPingCommandOptions{opts.key, "start", "", opts.host});

  // Standard input through a pipe.
  Fd childIn;
  auto input = std::make_shared<InputPipe>();
  int inPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    log::Error("Failed to create stdin pipe: {}", errnoText(errno));
    childIn.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  } else {
    childIn.reset(inPipe[0]);
    input->fd = inPipe[1];
    std::thread(copyInput, input).detach();
  }

  // Output: the log file behind a copier, or standard output itself.
  std::optional<LogFile> logFile;
  if (!opts.noStdout) {
    auto f = getTempFile(opts.key);
    if (!f) {
      log::Error("Failed to create temp file: {}", f.error().text());
    } else {
      logFile = std::move(*f);
    }
  }
  Fd outRead, outWrite;
  if (logFile) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      log::Error("Failed to create temp file: {}", "pipe: " + errnoText(errno));
      logFile.reset();
    } else {
      outRead.reset(p[0]);
      outWrite.reset(p[1]);
    }
  }

  Outcome outcome;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
    outcome.ready.reset(p[0]);
    outcome.readyWrite.reset(p[1]);
  }

  SignalWatch signals;

  std::thread runner([&] {
    std::this_thread::sleep_for(kStartPause);
    int out = outWrite ? outWrite.get() : STDOUT_FILENO;
    auto started = startChild(exec, childIn.get(), out, out);
    childIn.reset();
    outWrite.reset();
    std::string failure;
    if (!started) {
      failure = started.error().text();
    } else {
      outcome.child = std::move(*started);
      proc::Process* child = &outcome.child;
      outcome.started.store(child);
      std::thread copier;
      if (outRead) {
        // Copied to standard output and then the log until the shell is gone; whatever it left
        // running with the pipe is not waited for. Beside the wait, which hears the stops.
        child->Stdout() = std::move(outRead);
        copier = std::thread([&, child] {
          bool toStdout = true;
          proc::ReadOutputs(*child, [&](int, std::string_view d) {
            // A closed standard output does not cost the log its bytes.
            if (toStdout) toStdout = writeAll(STDOUT_FILENO, d.data(), d.size());
            (void)writeAll(logFile->fd.get(), d.data(), d.size());
          });
        });
      }
      auto st = child->Wait(logStop);
      if (copier.joinable()) copier.join();
      auto ws = child->WaitStatus();
      failure = ws ? outcomeText(*ws) : "wait: " + st.error().text();
    }
    {
      std::lock_guard lock(outcome.mu);
      outcome.failure = failure;
    }
    char one = 1;
    (void)!::write(outcome.readyWrite.get(), &one, 1);
  });

  bool watching = signals.fd() >= 0;
  for (;;) {
    pollfd fds[2] = {{outcome.ready.get(), POLLIN, 0}, {watching ? signals.fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      unsigned char sigs[16];
      ssize_t got = ::read(signals.fd(), sigs, sizeof sigs);
      for (ssize_t i = 0; i < got && watching; ++i) {
        // To the whole group, as a terminal would send it had the command been typed there: the
        // script's own commands end with it. SIGCONT after it: a member the terminal stopped
        // would otherwise keep it pending for good.
        proc::Process* child = outcome.started.load();
        bool relayed = child != nullptr && child->SignalGroup(static_cast<int>(sigs[i])).has_value();
        if (relayed) (void)child->SignalGroup(SIGCONT);
        if (!relayed) {
          signals.Stop();
          watching = false;
        }
      }
    }
  }
  runner.join();
  signals.Stop();
  // Nothing is relayed any more: the shell's id may go (what it left running goes on).
  outcome.child.Release();

  std::string failure;
  {
    std::lock_guard lock(outcome.mu);
    failure = outcome.failure.value_or("");
  }
  monitorPingCommandOptions closing{opts.key, failure.empty() ? "finish" : "fail", failure, opts.host};
  const LogFile* shipped = logFile ? &*logFile : nullptr;
  std::thread closingReport(sendPingWithFile, shipped, closing);

  startReport.join();
  closingReport.join();

  if (logFile) {
    logFile->fd.reset();
    ::unlink(logFile->path.c_str());
  }
  {
    std::unique_lock lock(input->mu, std::try_to_lock);
    if (lock.owns_lock() && input->fd >= 0) {
      ::close(input->fd);
      input->fd = -1;
    }
  }
  return Ok();
}

// The option parser of the command part: it knows no options, so a first word that looks like one
// ends the program (status 2, or 0 for a help request) before anything is sent.
void checkCommandWords(const std::vector<std::string>& words) {
  if (words.empty()) return;
  const std::string& s = words[0];
  if (s.size() < 2 || s[0] != '-') return;
  size_t dashes = s[1] == '-' ? 2 : 1;
  std::string name = s.substr(dashes);
  int code = 2;
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    std::cerr << "bad flag syntax: " << s << "\n";
  } else {
    name = name.substr(0, name.find('='));
    if (name == "help" || name == "h") {
      code = 0;
    } else {
      std::cerr << "flag provided but not defined: -" << name << "\n";
    }
  }
  std::cerr << "Usage of exec:\n";
  std::cerr.flush();
  std::cout.flush();
  analytics::ExitNowIfSending(code);
  std::exit(code);
}

}  // namespace

std::string quoteShellWord(std::string_view word) {
  if (word.empty()) return "''";
  if (word.find_first_of(" \t\n") != std::string_view::npos) {
    std::string out;
    size_t start = 0;
    for (;;) {
      size_t q = word.find('\'', start);
      std::string_view piece = word.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
      if (!piece.empty()) out += "'" + std::string(piece) + "'";
      if (q == std::string_view::npos) break;
      out += "\\'";
      start = q + 1;
    }
    return out;
  }
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (std::string_view("\\'\"`${[|&;<>()*?!#").find(c) != std::string_view::npos || (c == '~' && i == 0)) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::unique_ptr<cli::Command> monitorExecCommand() {
  auto opts = std::make_shared<monitorExecCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "exec KEY [flags] -- [COMMAND] [ARGUMENTS]";
  cmd->short_help = "Execute a command with monitoring";
  cmd->example =
      "  kivo monitor exec ABCD -- /path/to/file\n"
      "  kivo monitor exec ABCD --host=agent1 -- /path/to/file\n"
      "  kivo monitor exec ABCD --no-stdout -- /path/to/file --arg1 --arg2 --arg3";
  cmd->pre_run = analyticsPreRun;
  cmd->PersistentFlags().String(&opts->host, "host", "", "Report host").Env("KIVO_MONITOR_HOST");
  cmd->PersistentFlags().Bool(&opts->noStdout, "no-stdout", false, "Disable sending stdout/stderr to Kivo");
  cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty() || (args.size() >= 2 && args[1] == "--")) {
      return Fail(cmdutil::UsageErrorf(c, "KEY must be specified"));
    }
    opts->key = args[0];
    if (args.size() < 2) return Fail(cmdutil::UsageErrorf(c, "COMMAND must be specified"));
    std::vector<std::string> words(args.begin() + 1, args.end());
    checkCommandWords(words);
    if (words.size() == 1) {
      opts->subcommand = words[0];
    } else {
      std::string line;
      for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += quoteShellWord(w);
      }
      opts->subcommand = line;
    }
    return monitorExecCommandRun(*opts);
  };
  return cmd;
}

}  // namespace kivo::cmd

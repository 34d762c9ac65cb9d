/*
 * Turns a service configuration into an installed service, as a systemd unit or a SysV init
 * script, and runs the program side in the foreground. NewSystem validates the service, user and
 * variable names first, and the rendering relies on that where it writes them unquoted. Control
 * maps an action word to a method that writes or removes files and calls the system tools through
 * command, where a Host can supply its own runner. Environment values go into a separate 0600
 * file, which the unit or script refers to by path.
 */
#include "pkg/service/system.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lib/proc/proc.hpp"
#include "lib/sig/sig.hpp"
#include "lib/text/quote.hpp"
#include "pkg/ioext/ioext.hpp"

namespace kivo::service {

namespace {

namespace fs = std::filesystem;

// Plain ASCII comparisons, so the locale has no influence and the bytes of non-ASCII letters are
// refused.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty name means that no user was set and passes. A leading dash is refused because it would
// read as an option, and '$' may only come last: "svc$" passes, "s$vc" does not.
Status checkUserName(std::string_view user) {
  if (user.empty()) return Ok();
  bool ok = user.size() <= 32 && user.front() != '-';
  for (std::size_t i = 0; ok && i < user.size(); ++i) {
    char c = user[i];
    ok = isAlnum(c) || c == '_' || c == '.' || c == '-' || (c == '$' && i + 1 == user.size());
  }
  if (!ok) return Failf("invalid user name {}", text::Quote(user));
  return Ok();
}

Status checkEnvVars(const std::optional<std::map<std::string, std::string>>& vars) {
  if (!vars) return Ok();
  for (const auto& [name, value] : *vars) {
    // The environment file is also read by sh, so a name must be a valid shell variable name: A_1
    // passes, 1A and A-B do not.
    bool ok = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (char c : name) ok = ok && (isAlnum(c) || c == '_');
    if (!ok) return Failf("invalid environment variable name {}", text::Quote(name));
    // Environment strings end at the first NUL, so the value could not arrive whole.
    if (value.find('\0') != std::string::npos) return Failf("environment variable {} holds a NUL byte", name);
  }
  return Ok();
}

// A unit-file value that systemd expands specifiers in.
std::string unitText(std::string_view s) {
  // "50%" becomes "50%%", which systemd reads back as one percent sign. Line breaks become blanks,
  // because a break would end the directive and start another line in the unit.
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%%";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

// A command that ran and failed is a normal result with its exit code; an error means that it
// could not be run. This lets GetStatus interpret non-zero codes itself.
Result<CommandOutput> runReal(const std::vector<std::string>& argv) {
  CommandOutput r;
  proc::Options o{.argv = argv};
  o.stdout_mode = proc::Output::Pipe;
  o.stderr_mode = proc::Output::Pipe;
  auto st = proc::Run(
      o, "", [&](std::string_view line) { r.out.append(line).push_back('\n'); },
      [&](std::string_view line) { r.err.append(line).push_back('\n'); });
  if (st) return r;
  const std::string& t = st.error().text();
  // The exit code is available only in the error text, so it is read after the 12-character
  // prefix: "exit status 3" gives 3.
  if (t.starts_with("exit status ")) {
    r.exit_code = std::atoi(t.c_str() + 12);
    return r;
  }
  if (t.starts_with("signal: ")) {
    // A process ended by a signal has no exit code; -1 makes mustRun treat it as a failure.
    r.exit_code = -1;
    return r;
  }
  return Fail(st.error().wrap(argv.empty() ? std::string() : argv.front()));
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// lstat does not follow links, so a dangling link still counts as existing and blocks an install.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failf("remove {}: {}", path, std::strerror(errno));
  return Ok();
}

const char* kNotInstalled = "the service is not installed";

class Systemd final : public System {
 public:
  using System::System;
  std::string Platform() const override { return "linux-systemd"; }

  std::string unitPath() const { return host_.unit_dir + "/" + cfg_.Name + ".service"; }
  std::string unitName() const { return cfg_.Name + ".service"; }

  std::string Render() const override {
    auto exe = executable();
    // Rendering cannot return an error, so an unknown program path becomes an empty word. Install
    // checks executable first, before it writes the result.
    std::string exec = SystemdQuote(exe ? *exe : std::string());
    for (const auto& a : cfg_.Arguments) exec += " " + SystemdQuote(a);
    std::string u = "[Unit]\n";
    u += "Description=" + unitText(cfg_.Description.empty() ? cfg_.Name : cfg_.Description) + "\n";
    if (exe) u += "ConditionFileIsExecutable=" + unitText(*exe) + "\n";
    // Each entry is a complete directive line, such as After=network.target, and is written
    // without escaping.
    for (const auto& d : cfg_.Dependencies) u += d + "\n";
    u += "\n[Service]\n";
    u += "ExecStart=" + exec + "\n";
    if (!cfg_.UserName.empty()) u += "User=" + cfg_.UserName + "\n";
    // Only the path goes into the unit, which is written with mode 0644; the values stay in the
    // 0600 file.
    if (cfg_.EnvVars && !cfg_.EnvVars->empty()) u += "EnvironmentFile=" + unitText(EnvFilePath()) + "\n";
    if (auto r = cfg_.Option.find("Restart"); r != cfg_.Option.end()) u += "Restart=" + unitText(r->second) + "\n";
    u += "\n[Install]\nWantedBy=multi-user.target\n";
    return u;
  }

  // An existing unit is refused before anything is written. The environment file comes before the
  // unit that names it, and systemctl runs only when both are in place.
  Status Install() override {
    if (exists(unitPath())) return Failf("Init already exists: {}", unitPath());
    if (auto exe = executable(); !exe) return Fail(exe.error());
    if (auto st = writeEnvFile(); !st) return st;
    if (auto st = ioext::WriteFileAtomic(unitPath(), Render(), 0644); !st) return st;
    if (auto st = mustRun({"systemctl", "enable", unitName()}); !st) return st;
    return mustRun({"systemctl", "daemon-reload"});
  }

  Status Uninstall() override {
    if (!exists(unitPath())) return Fail(kNotInstalled);
    // When disabling fails, the unit and its environment file are still there, so the removal can
    // be tried again. The reload comes last, so that systemd drops the deleted unit.
    if (auto st = mustRun({"systemctl", "disable", unitName()}); !st) return st;
    if (auto st = removeFile(unitPath()); !st) return st;
    removeEnvFile();
    return mustRun({"systemctl", "daemon-reload"});
  }

  Status Start() override { return control("start"); }
  Status Stop() override { return control("stop"); }
  Status Restart() override { return control("restart"); }

  Result<ServiceStatus> GetStatus() override {
    if (!exists(unitPath())) return Fail(kNotInstalled);
    auto r = command({"systemctl", "is-active", unitName()});
    if (!r) return Fail(r.error());
    // is-active exits non-zero for a service that is not active, so the printed word decides and
    // the exit code is ignored. The output ends in a newline, which would spoil the comparisons.
    std::string state = trimmed(r->out);
    if (state == "active" || state == "reloading") return ServiceStatus::Running;
    if (state == "inactive" || state == "failed" || state == "deactivating") return ServiceStatus::Stopped;
    // Other words end here, for example "activating".
    return ServiceStatus::Unknown;
  }

 private:
  Status control(const char* verb) {
    if (!exists(unitPath())) return Fail(kNotInstalled);
    return mustRun({"systemctl", verb, unitName()});
  }
};

class SysV final : public System {
 public:
  using System::System;
  std::string Platform() const override { return "unix-systemv"; }

  std::string scriptPath() const { return host_.init_dir + "/" + cfg_.Name; }

  std::string Render() const override {
    auto exe = executable();
    std::string args;
    for (const auto& a : cfg_.Arguments) args += " " + ShellQuote(a);
    // An empty map counts as no variables, as in writeEnvFile; otherwise the script would read a
    // file that was never written.
    bool env = cfg_.EnvVars && !cfg_.EnvVars->empty();
    std::string s = "#!/bin/sh\n";
    s += "### BEGIN INIT INFO\n";
    s += "# Provides:          " + cfg_.Name + "\n";
    s += "# Required-Start:    $local_fs $network $remote_fs $syslog\n";
    s += "# Required-Stop:     $local_fs $network $remote_fs $syslog\n";
    s += "# Default-Start:     2 3 4 5\n";
    s += "# Default-Stop:      0 1 6\n";
    s += "# Short-Description: " + unitText(cfg_.DisplayName.empty() ? cfg_.Name : cfg_.DisplayName) + "\n";
    s += "# Description:       " + unitText(cfg_.Description) + "\n";
    s += "### END INIT INFO\n\n";
    s += "name=" + ShellQuote(cfg_.Name) + "\n";
    s += "exe=" + ShellQuote(exe ? *exe : std::string()) + "\n";
    s += "pid_file=" + ShellQuote(host_.run_dir + "/" + cfg_.Name + ".pid") + "\n";
    s += "log_file=" + ShellQuote(host_.log_dir + "/" + cfg_.Name + ".log") + "\n";
    // Saved before the next line, because set -- replaces the positional parameters and with them
    // the action.
    s += "action=\"$1\"\n";
    // The words go through "$@" so that no quoting is undone on the way to the program.
    s += "set --" + args + "\n\n";
    // kill -0 sends no signal and only tests whether the process can be signalled, so a leftover
    // pid file of a dead process counts as not running.
    s += "is_running() {\n  [ -f \"$pid_file\" ] && kill -0 \"$(cat \"$pid_file\")\" 2>/dev/null\n}\n\n";
    s += "do_start() {\n";
    s += "  if is_running; then\n    echo \"Already started\"\n    return 0\n  fi\n";
    s += "  echo \"Starting $name\"\n";
    if (env) {
      // Variables live in their own 0600 file, read only here as root.
      s += "  set -a\n  . " + ShellQuote(EnvFilePath()) + "\n  set +a\n";
    }
    // The program stays in the foreground by itself, so start-stop-daemon puts it in the
    // background and records its pid for is_running and do_stop.
    s += "  start-stop-daemon --start --background --make-pidfile --pidfile \"$pid_file\" --output \"$log_file\"";
    if (!cfg_.UserName.empty()) s += " --chuid " + ShellQuote(cfg_.UserName);
    // The -- ends the options of start-stop-daemon; the words after it go to the program, even
    // those that begin with a dash.
    s += " --exec \"$exe\" -- \"$@\"\n}\n\n";
    s += "do_stop() {\n";
    s += "  if is_running; then\n";
    s += "    echo \"Stopping $name\"\n";
    // Sends TERM, waits up to 30 seconds, then sends KILL and waits up to 5 more. The pid file
    // goes with the process.
    s += "    start-stop-daemon --stop --pidfile \"$pid_file\" --retry TERM/30/KILL/5 --remove-pidfile >/dev/null\n";
    s += "  else\n    echo \"Not running\"\n  fi\n}\n\n";
    s += "case \"$action\" in\n";
    // Inside a shell function "$@" means the function's own arguments, so the words have to be
    // passed on here.
    s += "  start) do_start \"$@\" ;;\n";
    s += "  stop) do_stop ;;\n";
    s += "  restart)\n    do_stop\n    do_start \"$@\"\n    ;;\n";
    // Exit code 3 for a stopped service is what GetStatus looks for.
    s += "  status)\n    if is_running; then\n      echo \"Running\"\n    else\n      echo \"Stopped\"\n      exit 3\n"
         "    fi\n    ;;\n";
    s += "  *)\n    echo \"Usage: $0 {start|stop|restart|status}\"\n    exit 1\n    ;;\nesac\n";
    return s;
  }

  // Follows the order of the systemd install: refuse an existing script, find the program, write
  // the environment file, then the script. Mode 0755 lets init execute it directly.
  Status Install() override {
    if (exists(scriptPath())) return Failf("Init already exists: {}", scriptPath());
    if (auto exe = executable(); !exe) return Fail(exe.error());
    if (auto st = writeEnvFile(); !st) return st;
    if (auto st = ioext::WriteFileAtomic(scriptPath(), Render(), 0755); !st) return st;
    return mustRun({"update-rc.d", cfg_.Name, "defaults"});
  }

  Status Uninstall() override {
    if (!exists(scriptPath())) return Fail(kNotInstalled);
    // The script goes first because update-rc.d refuses to remove the links while it still exists.
    if (auto st = removeFile(scriptPath()); !st) return st;
    removeEnvFile();
    return mustRun({"update-rc.d", cfg_.Name, "remove"});
  }

  Status Start() override { return script("start"); }
  Status Stop() override { return script("stop"); }
  Status Restart() override { return script("restart"); }

  Result<ServiceStatus> GetStatus() override {
    if (!exists(scriptPath())) return Fail(kNotInstalled);
    // Asks the installed script itself, so the answer rests on the pid file path written at
    // install time.
    auto r = command({"/bin/sh", scriptPath(), "status"});
    if (!r) return Fail(r.error());
    if (r->exit_code == 0) return ServiceStatus::Running;
    if (r->exit_code == 3 || r->exit_code == 1) return ServiceStatus::Stopped;
    return ServiceStatus::Unknown;
  }

 private:
  Status script(const char* verb) {
    if (!exists(scriptPath())) return Fail(kNotInstalled);
    return mustRun({"/bin/sh", scriptPath(), verb});
  }
};

}  // namespace

std::string DetectPlatform() {
  struct stat st {};
  // This directory exists only when systemd is the running init; having systemd merely installed
  // is not enough.
  if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return "linux-systemd";
  return "unix-systemv";
}

// The name becomes part of file paths and is written unquoted into unit and script. Without '/',
// and with a letter or digit in front, it can neither leave its directory nor be taken for an
// option.
Status CheckServiceName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && isAlnum(name.front());
  for (char c : name) ok = ok && (isAlnum(c) || c == '-' || c == '_' || c == '.');
  if (!ok) {
    return Failf("invalid service name {}: a letter or digit, then letters, digits, '-', '_' or '.', at most 64",
                 text::Quote(name));
  }
  return Ok();
}

// Quotes one word for ExecStart. Doubling '%' and '$' keeps systemd from expanding specifiers and
// variables: a$b 5% becomes "a$$b 5%%".
std::string SystemdQuote(std::string_view word) {
  std::string out = "\"";
  // Unsigned, because where char is signed the bytes of UTF-8 text would be negative, fall below
  // 0x20 and be escaped as control characters.
  for (unsigned char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Nothing is special inside single quotes except the quote itself, so the text is closed, an
// escaped quote added and the text reopened: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string System::String() const { return cfg_.DisplayName.empty() ? cfg_.Name : cfg_.DisplayName; }

Status System::Run() {
  // Subscribed before the program starts, so a signal that arrives during start-up is kept for
  // Wait.
  auto sub = sig::Subscribe({SIGINT, SIGTERM});
  // Also set before Start, since a body may end at once. Stopping the subscription makes Wait
  // return without a signal, which is how an unasked end is told from a stop request.
  program_->OnEndedByItself([sub] { sub->Stop(); });
  if (auto st = program_->Start(); !st) {
    program_->OnEndedByItself(nullptr);
    return st;
  }
  auto got = sub->Wait();
  program_->OnEndedByItself(nullptr);
  sub->Stop();
  // A body that ended on its own leaves no tunnel: end with status 1 so the manager restarts it.
  if (!got) return Fail("Service ended without a stop request");
  // Passes the request to the body and returns only when it has reported or ended.
  return program_->Stop();
}

std::string System::EnvFilePath() const { return host_.env_dir + "/" + cfg_.Name + ".env"; }

// Writes one NAME="value" line per variable in name order, in a form that both systemd and sh can
// read. A value a$b is written as a\$b, so neither reader expands it.
std::string System::RenderEnvFile() const {
  std::string out;
  if (!cfg_.EnvVars) return out;
  for (const auto& [name, value] : *cfg_.EnvVars) {
    out += name + "=\"";
    for (char c : value) {
      // The characters both systemd and sh take literally after a backslash inside double quotes.
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

Status System::writeEnvFile() const {
  // Without variables no file is made, matching the renderers, which then leave out the reference
  // to it.
  if (!cfg_.EnvVars || cfg_.EnvVars->empty()) return Ok();
  std::error_code ec;
  fs::create_directories(host_.env_dir, ec);
  if (ec) return Failf("create {}: {}", host_.env_dir, ec.message());
  ::chmod(host_.env_dir.c_str(), 0700);
  return ioext::WriteFileAtomic(EnvFilePath(), RenderEnvFile(), 0600);
}

void System::removeEnvFile() const { (void)removeFile(EnvFilePath()); }

// A runner supplied by the host replaces real processes for all commands issued here.
Result<CommandOutput> System::command(const std::vector<std::string>& argv) const {
  return host_.run ? host_.run(argv) : runReal(argv);
}

Status System::mustRun(const std::vector<std::string>& argv) const {
  auto r = command(argv);
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) {
    std::string words;
    for (const auto& a : argv) words += (words.empty() ? "" : " ") + a;
    // Standard error is preferred as the reason, with standard output as the fallback. A failure
    // reads like "systemctl start x.service: exit status 5: reason", without the last part when
    // nothing was printed.
    std::string why = trimmed(r->err.empty() ? r->out : r->err);
    return Failf("{}: exit status {}{}{}", words, r->exit_code, why.empty() ? "" : ": ", why);
  }
  return Ok();
}

Result<std::string> System::executable() const {
  // A configured path wins. Otherwise the kernel's link to the running program is used, which
  // gives an absolute path whatever the command was called as.
  if (!cfg_.Executable.empty()) return cfg_.Executable;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::from(ec, "find the running program: " + ec.message()));
  return p.string();
}

Result<std::unique_ptr<System>> NewSystem(std::shared_ptr<Program> program, SystemConfig cfg, Host host) {
  // These checks come before any object exists, so the rendering methods can count on valid names.
  if (auto st = CheckServiceName(cfg.Name); !st) return Fail(st.error());
  if (auto st = checkUserName(cfg.UserName); !st) return Fail(st.error());
  if (auto st = checkEnvVars(cfg.EnvVars); !st) return Fail(st.error());
  // Filled in only when the caller left it open, so a host can choose the platform itself. A value
  // other than linux-systemd selects the SysV form.
  if (host.platform.empty()) host.platform = DetectPlatform();
  if (host.platform == "linux-systemd") return std::make_unique<Systemd>(std::move(cfg), std::move(program), std::move(host));
  return std::make_unique<SysV>(std::move(cfg), std::move(program), std::move(host));
}

Status Control(System& s, std::string_view action) {
  Status st;
  if (action == "start") st = s.Start();
  else if (action == "stop") st = s.Stop();
  else if (action == "restart") st = s.Restart();
  else if (action == "install") st = s.Install();
  else if (action == "uninstall") st = s.Uninstall();
  else return Failf("Unknown action {}", action);
  // Puts the action and display name before the cause, as in "Failed to start x: the service is
  // not installed". An unknown action returns earlier, without this wrapping.
  if (!st) return Fail(st.error().wrap_as(fmt::format("Failed to {} {}: {}", action, s.String(), st.error().text())));
  return Ok();
}

}  // namespace kivo::service

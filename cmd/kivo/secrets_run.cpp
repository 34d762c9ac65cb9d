// `secrets run`: a child process with a config's secrets in its environment or behind a named pipe,
// an encrypted fallback copy for when the service is unreachable, signals relayed, its status kept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/secrets.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/analytics/analytics.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/secrets/fallback.hpp"
#include "pkg/secrets/format.hpp"
#include "pkg/secrets/inject.hpp"
#include "pkg/secrets/template.hpp"
#include "pkg/watch/watch.hpp"

extern char** environ;

namespace kivo::cmd {

struct secretsRunCommandOptions {
  secretsScopeOptions scope;
  bool watch = false;
  std::string command;
  std::string preserveEnv;
  bool onlySecrets = false;
  bool forwardSignals = false;
  std::string mount;
  std::string mountFormat;
  std::string mountTemplate;
  int mountMaxReads = 0;
  std::string nameTransformer;
  std::string fallback;
  bool noFallback = false;
  bool fallbackReadonly = false;
  bool fallbackOnly = false;
  bool offline = false;
  std::string fallbackPassphrase;
};

namespace {

std::string joinNames(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// The self-pipe the signal handler writes each caught signal's number into.
int g_signal_pipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Every signal a process may catch, except the faults a program raises on itself.
std::vector<int> catchableSignals() {
  std::vector<int> out;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP || s == SIGSEGV || s == SIGBUS || s == SIGFPE || s == SIGILL ||
        s == SIGTRAP || s == SIGABRT || s == SIGSYS) {
      continue;
    }
    if (s > 31 && s < SIGRTMIN) continue;  // reserved by the C library
    out.push_back(s);
  }
  return out;
}

Status installSignalRelay() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Failf("pipe: {}", std::strerror(errno));
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // The terminal's job-control signals are ignored, not caught: a write to the terminal while a
  // child's group holds it (or `stty tostop` with us in the background) raises SIGTTOU and is
  // restarted after a caught one, again and again; ignored, it goes through. We never read the
  // terminal, and stopping would hand the job back to the shell under the child's feet.
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : catchableSignals()) ::sigaction(s, s == SIGTTOU || s == SIGTTIN ? &ign : &sa, nullptr);
  return Ok();
}

}  // namespace

bool shouldForwardSignal(int sig) { return sig != SIGCHLD && sig != SIGURG; }

std::vector<std::string> buildRunArgv(const secretsRunCommandOptions& opts, const cli::Args& args) {
  if (opts.command.empty()) return args;
  const char* shell = std::getenv("SHELL");
  return {shell && *shell ? shell : "/bin/sh", "-c", opts.command};
}

secrets::PrepareOptions preparePrepareOptions(const secretsRunCommandOptions& opts) {
  secrets::PrepareOptions p;
  p.OnlySecrets = opts.onlySecrets;
  if (opts.preserveEnv.empty() || opts.preserveEnv == "false") return p;
  if (opts.preserveEnv == "true") {
    p.PreserveAll = true;
    return p;
  }
  std::string_view rest = opts.preserveEnv;
  while (true) {
    size_t c = rest.find(',');
    p.PreserveNames.emplace_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return p;
}

Result<api::SecretsSecretMap> transformSecretsMap(const api::SecretsSecretMap& in, const std::string& transformer) {
  if (transformer.empty()) return in;
  api::SecretsSecretMap out;
  for (const auto& [key, rec] : in) {
    auto name = secrets::TransformName(rec.Name, transformer);
    if (!name) return Fail(name.error());
    api::SecretsSecret copy = rec;
    copy.Name = *name;
    out[*name] = std::move(copy);
  }
  return out;
}

Result<std::string> renderMountData(const api::SecretsSecretMap& m, const secretsRunCommandOptions& opts) {
  secrets::SecretMap values;
  std::vector<std::string> restricted;
  for (const auto& [name, s] : m) {
    values[name] = s.Value;
    if (s.Visibility == "restricted" && s.Value.empty()) restricted.push_back(name);
  }
  if (!restricted.empty()) {
    log::Warn("Restricted secrets will have empty values in the mount: {}", joinNames(restricted));
  }
  if (!opts.mountTemplate.empty()) {
    std::ifstream in(opts.mountTemplate, std::ios::binary);
    if (!in) {
      return Fail(Error::from(std::error_code(errno, std::generic_category()),
                              fmt::format("open {}: {}", opts.mountTemplate, std::strerror(errno)))
                      .wrap("Failed to read mount template"));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return secrets::RenderTemplate(values, ss.str());
  }
  return secrets::Render(values, opts.mountFormat);
}

struct childProcess {
  proc::Process p;
};

// With `ownGroup` (children that a restart replaces) the child leads a process group of its own,
// so a restart ends whatever it started too; it then takes over the terminal we are in the
// foreground of, so that it still reads it and the keyboard's signals still reach it.
Result<childProcess> startChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       bool ownGroup = false) {
  if (argv.empty()) return Fail("no command");
  proc::Options o;
  // The program is looked up in kivo's own PATH, not the child's.
  o.argv = argv;
  o.env = env;
  o.clear_env = true;
  o.stdin_mode = proc::Input::Inherit;
  o.stdout_mode = o.stderr_mode = proc::Output::Inherit;
  o.new_group = o.foreground = ownGroup;
  auto started = proc::Process::Start(o);
  if (!started) {
    // The child may have taken the terminal before its exec failed.
    proc::ReclaimTerminal();
    const auto* code = started.error().find<std::error_code>();
    return Failf("exec: \"{}\": {}", argv[0], code ? std::strerror(code->value()) : started.error().text());
  }
  return childProcess{std::move(*started)};
}

int exitCodeFromWaitErr(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 255;
  return 2;
}

// Whether the fresh secrets differ from the current ones: count, names, or a value byte for byte.
// Notes, types and visibility do not count.
bool secretsChanged(const api::SecretsSecretMap& current, const api::SecretsSecretMap& fresh) {
  if (current.size() != fresh.size()) return true;
  for (const auto& [name, s] : fresh) {
    auto it = current.find(name);
    if (it == current.end() || it->second.Value != s.Value) return true;
  }
  return false;
}

// SIGTERM to the child's group, up to 10 s for it to end, then SIGKILL; the child is reaped here.
// The group keeps the terminal until it has ended: a program that sets its terminal modes back on
// SIGTERM (an editor, a REPL) would be stopped by SIGTTOU from the background.
void stopChildProcess(childProcess& c) {
  if (c.p.Pid() <= 0 || c.p.WaitStatus()) return;
  using namespace std::chrono_literals;
  constexpr auto kGrace = 10s;
  bool killed = false;
  (void)c.p.Stop(kGrace, &killed);
  proc::ReclaimTerminal();
  if (killed) log::Debug("Process has not exited; sending SIGKILL to process");
}

namespace {

[[noreturn]] void exitWith(int code) {
  std::cout.flush();
  std::cerr.flush();
  analytics::ExitNowIfSending(code);
  std::fflush(nullptr);
  ::_exit(code);
}

bool isAccessDenied(const api::Response& resp) {
  int s = resp.http.status;
  return s == 401 || s == 403 || s == 404;
}

// The fetch step: service with fallback, or the fallback alone.
Result<api::SecretsSecretMap> fetchSecrets(api::Client& client, const secretsRunCommandOptions& opts,
                                           const std::string& fallback_path, const std::string& passphrase) {
  auto fromFile = [&](const secrets::SecretMap& m) {
    api::SecretsSecretMap out;
    for (const auto& [k, v] : m) {
      api::SecretsSecret s;
      s.Name = k;
      s.Value = v;
      out[k] = std::move(s);
    }
    return out;
  };
  api::SecretsSecretMap fetched;
  if (opts.fallbackOnly) {
    auto m = secrets::ReadFallback(fallback_path, passphrase);
    if (!m) return Fail(m.error().wrap("Failed to read fallback file"));
    log::Info("Loaded secrets from fallback file");
    fetched = fromFile(*m);
  } else {
    api::Response resp;
    auto got = client.Secrets.Config.GetConfigSecrets({{opts.scope.project, opts.scope.config}}, &resp);
    bool use_fallback = !fallback_path.empty();
    if (got) {
      if (use_fallback && !opts.fallbackReadonly) {
        secrets::SecretMap plain;
        for (const auto& [k, s] : *got) plain[s.Name] = s.Value;
        if (auto w = secrets::WriteFallback(fallback_path, passphrase, plain); !w) {
          log::Warn("Failed to write fallback file: {}", w.error().text());
        }
      }
      fetched = std::move(*got);
    } else if (isAccessDenied(resp)) {
      if (use_fallback) secrets::RemoveFallback(fallback_path);
      return Fail(got.error());
    } else {
      if (!use_fallback) return Fail(got.error());
      auto m = secrets::ReadFallback(fallback_path, passphrase);
      if (!m) return Fail(got.error());
      log::Warn("Failed to fetch secrets ({}); using fallback file", got.error().text());
      fetched = fromFile(*m);
    }
  }
  return transformSecretsMap(fetched, opts.nameTransformer);
}

// The live watch: one thread holding the stream open, handlers on the stream's pool, refreshes one
// at a time under the lock, and a one-slot queue (signalled through an eventfd) to the main loop.
class secretsWatch {
 public:
  secretsWatch(api::Client& client, const secretsRunCommandOptions& opts, std::string fallback_path,
               std::string passphrase, api::SecretsSecretMap current)
      : client_(client),
        opts_(opts),
        fallback_path_(std::move(fallback_path)),
        passphrase_(std::move(passphrase)),
        current_(std::move(current)),
        efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  int fd() const { return efd_; }

  // Runs the watch task for the rest of the process.
  void Start() {
    std::thread([this] { loop(); }).detach();
  }

  // The map waiting in the queue, if any.
  std::optional<api::SecretsSecretMap> Take() {
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(efd_, &n, sizeof n);
    std::lock_guard lk(queue_mu_);
    auto out = std::move(pending_);
    pending_.reset();
    return out;
  }

 private:
  void loop() {
    using namespace std::chrono_literals;
    auto handler = [this](std::string event) { onEvent(event); };
    for (;;) {
      auto st = client_.Secrets.Config.WatchConfigSecrets({{opts_.scope.project, opts_.scope.config}}, handler);
      if (!st) {
        if (netutil::IsEndOfData(st.error())) {
          log::Info("Watch connection closed");
        } else {
          log::Warn("Failed to watch secrets: {}", st.error().text());
        }
        std::this_thread::sleep_for(1s);
      } else if (*st == 429) {
        log::Warn("Too many watch requests");
        std::this_thread::sleep_for(5s);
      } else if (*st < 200 || *st > 299) {
        // Any other refusal: as after a failed connection.
        std::this_thread::sleep_for(1s);
      }
    }
  }

  void onEvent(const std::string& event) {
    std::string type = watch::ParseWatchEvent(event);
    if (type.empty() || type == "ping") return;
    if (type == "connected") {
      if (first_connect_.exchange(false)) return;  // the stream opened right after the start's fetch
      log::Debug("Watch reconnected; checking for missed updates");
      refresh();
    } else if (type == "secrets.update") {
      log::Debug("Watch event received: secrets.update");
      refresh();
    } else {
      log::Debug("Watch event received: {}", type);
    }
  }

  void refresh();

  api::Client& client_;
  const secretsRunCommandOptions& opts_;
  const std::string fallback_path_;
  const std::string passphrase_;
  std::mutex refresh_mu_;
  api::SecretsSecretMap current_;  // under refresh_mu_
  std::atomic<bool> first_connect_{true};
  std::mutex queue_mu_;
  std::optional<api::SecretsSecretMap> pending_;
  int efd_;
};

void secretsWatch::refresh() {
  std::lock_guard lk(refresh_mu_);
  auto fresh = fetchSecrets(client_, opts_, fallback_path_, passphrase_);
  if (!fresh) {
    log::Warn("Failed to get secrets: {}", fresh.error().text());
    return;
  }
  if (!secretsChanged(current_, *fresh)) return;
  current_ = *fresh;
  {
    std::lock_guard q(queue_mu_);
    pending_ = std::move(*fresh);  // replaces a map the main loop has not taken yet
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
}

Status secretsRunCommandRun(cli::Command& cmd, secretsRunCommandOptions& opts, const cli::Args& args) {
  std::string api_key = ReadSecretFromConfig("apikey", flagValues().api_key);
  auto client = api::Client::New(settings().api_addr, {api::WithUserApiKey(api_key)});
  if (!client) return Fail(client.error());
  if (auto s = opts.scope.resolve(); !s) return s;

  std::string fallback_path = opts.fallback;
  if (fallback_path.empty() && !opts.noFallback) {
    auto dir = secretsFallbackDir();
    if (!dir) return Fail(dir.error());
    fallback_path = secrets::FallbackFilePath(*dir, settings().api_addr, api_key, opts.scope.project,
                                              opts.scope.config);
  }
  if (opts.noFallback) fallback_path.clear();

  std::string passphrase = opts.fallbackPassphrase;
  if (passphrase.empty()) passphrase = envutil::StringOrDef("KIVO_SECRETS_FALLBACK_PASSPHRASE", "");
  if (passphrase.empty()) passphrase = secrets::DefaultPassphrase(api_key, opts.scope.project, opts.scope.config);

  auto fetched = fetchSecrets(**client, opts, fallback_path, passphrase);
  if (!fetched) {
    return Fail(fetched.error().wrap(fmt::format("Failed to get secrets from {}/{}", opts.scope.project,
                                                 opts.scope.config)));
  }
  if (auto d = secrets::CheckForDangerousSecretNames(*fetched); !d) log::Warn("{}", d.error().text());

  std::vector<std::string> argv = buildRunArgv(opts, args);
  // The watch task runs until the process ends, so its state is never freed.
  secretsWatch* watcher = nullptr;
  if (opts.watch) {
    api::Client* kept = client->release();
    watcher = new secretsWatch(*kept, opts, fallback_path, passphrase, *fetched);
    watcher->Start();
  }
  auto ownEnv = [] {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
  };
  std::vector<std::string> own_env = ownEnv();

  std::vector<std::string> child_env;
  std::function<void()> unmount;
  if (opts.mount.empty()) {
    api::SecretsSecretMap copy = *fetched;
    child_env = secrets::PrepareSecretsWithOptions(copy, own_env, preparePrepareOptions(opts));
  } else {
    auto data = renderMountData(*fetched, opts);
    if (!data) return Fail(data.error());
    auto mounted = secrets::MountSecrets(std::move(*data), opts.mount, opts.mountMaxReads);
    if (!mounted) return Fail(mounted.error().wrap("Failed to mount secrets"));
    unmount = mounted->cleanup;
    // Our entry replaces an inherited one of the same name.
    const std::string key = "KIVO_SECRETS_MOUNT_PATH=";
    for (auto& e : own_env) {
      if (!e.starts_with(key)) child_env.push_back(e);
    }
    child_env.push_back(key + mounted->path);
  }

  if (auto s = installSignalRelay(); !s) {
    if (unmount) unmount();
    return s;
  }
  const bool restarts = watcher != nullptr;
  auto child = startChildProcess(argv, child_env, restarts);
  if (!child) {
    if (unmount) unmount();
    return Fail(child.error());
  }
  (void)cmd;

  while (true) {
    const int pidfd = child->p.PidFd();
    pollfd fds[3] = {{g_signal_pipe[0], POLLIN, 0}, {watcher ? watcher->fd() : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = ::poll(fds, pidfd >= 0 ? 3 : 2, pidfd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      if (auto update = watcher->Take()) {
        log::Info("Secrets changed; restarting process");
        stopChildProcess(*child);
        api::SecretsSecretMap copy = *update;
        auto env = secrets::PrepareSecretsWithOptions(copy, ownEnv(), preparePrepareOptions(opts));
        child = startChildProcess(argv, env, restarts);
        if (!child) return Fail(child.error());
        continue;
      }
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      unsigned char buf[16];
      ssize_t got = ::read(g_signal_pipe[0], buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) {
        int sig = buf[i];
        // A child of its own group gets it with everything it started, as the group that kivo is in
        // would have; otherwise it shares kivo's group and the child alone is meant.
        if (opts.forwardSignals && shouldForwardSignal(sig)) {
          (void)(restarts ? child->p.SignalGroup(sig) : child->p.Signal(sig));
        }
      }
    }
    if (child->p.Ended() || pidfd < 0) {
      int status = 0;
      pid_t w = ::waitpid(child->p.Pid(), &status, WNOHANG);
      if (w == child->p.Pid()) {
        proc::ReclaimTerminal();
        if (unmount) unmount();
        exitWith(exitCodeFromWaitErr(status));
      }
      if (w < 0 && errno != EINTR) {
        proc::ReclaimTerminal();
        if (unmount) unmount();
        log::Error("{}", std::strerror(errno));
        exitWith(2);
      }
    }
  }
  int err = errno;
  proc::ReclaimTerminal();
  if (unmount) unmount();
  log::Error("{}", std::strerror(err));
  exitWith(2);
}

}  // namespace

std::unique_ptr<cli::Command> secretsRunCommand() {
  auto opts = std::make_shared<secretsRunCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "run -- [COMMAND] [ARGUMENTS]";
  cmd->short_help = "Run a command with injected secrets";
  cmd->stop_at_first_positional = true;
  cmd->pre_run = requireApiKeyPreRun;
  auto& f = cmd->PersistentFlags();
  f.String(&opts->scope.config, "config", "", "Configuration name").Short("c").Env("KIVO_SECRETS_CONFIG");
  f.String(&opts->scope.project, "project", "", "Project name").Short("p").Env("KIVO_SECRETS_PROJECT");
  f.String(&opts->scope.scope, "scope", ".", "Directory to scope configuration").Env("KIVO_SECRETS_SCOPE");
  f.Bool(&opts->watch, "watch", envutil::BoolOrDef("KIVO_SECRETS_WATCH", false),
         "Automatically restart the process when secrets change");
  f.String(&opts->command, "command", "",
           "Command to run through the shell, e.g. --command 'echo $HOME && env'");
  f.String(&opts->preserveEnv, "preserve-env", "false",
           "Comma-separated names of secrets whose existing environment value wins; \"true\" keeps every existing "
           "value")
      .NoOptDefault("true");
  f.Bool(&opts->onlySecrets, "only-secrets", false,
         "Pass only secrets to the child process (plus PATH, HOME, PS1, USER, SHELL, TMPDIR)");
  f.Bool(&opts->forwardSignals, "forward-signals", !::isatty(STDOUT_FILENO),
         "Forward signals to the child process (defaults to true when stdout is not a TTY)");
  f.String(&opts->mount, "mount", "",
           "Write secrets to an ephemeral file (named pipe), accessible at KIVO_SECRETS_MOUNT_PATH; secrets are not "
           "injected into the environment");
  f.String(&opts->mountFormat, "mount-format", "env", "Mount file format (env, env-no-quotes, json, yaml or docker)");
  f.String(&opts->mountTemplate, "mount-template", "", "Template file to render into the mount instead of a fixed format");
  f.Int(&opts->mountMaxReads, "mount-max-reads", 0,
        "Maximum number of times the mounted file can be read (0 for unlimited)");
  f.String(&opts->nameTransformer, "name-transformer", "",
           "Transform secret names (upper-camel, camel, lower-snake, lower-kebab, tf-var or dotnet-env)");
  f.String(&opts->fallback, "fallback", "", "Path to the encrypted fallback file (default is derived from the configuration)");
  f.Bool(&opts->noFallback, "no-fallback", false, "Disable reading and writing the fallback file");
  f.Bool(&opts->fallbackReadonly, "fallback-readonly", false, "Disable modifying the fallback file");
  f.Bool(&opts->fallbackOnly, "fallback-only", false, "Read secrets from the fallback file without contacting the API");
  f.Bool(&opts->offline, "offline", false, "Alias for --fallback-only");
  f.String(&opts->fallbackPassphrase, "fallback-passphrase", "",
           "Passphrase for the fallback file, env KIVO_SECRETS_FALLBACK_PASSPHRASE (default is derived from the API "
           "key, project and config)");
  // The argument checks run after the pre-run hooks (API key) and before anything is fetched.
  auto check = [opts](const cli::Command& c, const cli::Args& args) -> Status {
    auto& o = *opts;
    if (args.empty() && o.command.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify command and arguments or use --command"));
    if (!args.empty() && !o.command.empty()) {
      return Fail(cmdutil::UsageErrorf(c, "Positional arguments and --command are mutually exclusive"));
    }
    if (o.onlySecrets && o.preserveEnv != "false") {
      return Fail(cmdutil::UsageErrorf(c, "--only-secrets and --preserve-env are mutually exclusive"));
    }
    if (!o.nameTransformer.empty() && !secrets::IsEnvCompatTransformer(o.nameTransformer)) {
      return Fail(cmdutil::UsageErrorf(c, "Invalid name transformer, use one of: {}",
                                       joinNames(secrets::EnvCompatTransformers())));
    }
    if (o.offline) o.fallbackOnly = true;
    if (o.fallbackOnly) {
      if (o.noFallback) return Fail(cmdutil::UsageErrorf(c, "--fallback-only and --no-fallback are mutually exclusive"));
      if (o.watch) return Fail(cmdutil::UsageErrorf(c, "--fallback-only and --watch are mutually exclusive"));
    }
    if (!o.mount.empty()) {
      if (o.watch) return Fail(cmdutil::UsageErrorf(c, "--mount and --watch are mutually exclusive"));
      if (o.onlySecrets || o.preserveEnv != "false") {
        log::Warn("--preserve-env and --only-secrets have no effect when mounting secrets");
      }
      const auto& formats = secrets::Formats();
      if (std::find(formats.begin(), formats.end(), o.mountFormat) == formats.end()) {
        return Fail(cmdutil::UsageErrorf(c, "Invalid mount format, use one of: {}", joinNames(formats)));
      }
    }
    return Ok();
  };
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [opts, check](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (auto s = check(c, args); !s) return s;
    return secretsRunCommandRun(c, *opts, args);
  };
  cmd->AddCommand(secretsRunCleanCommand());
  return cmd;
}

}  // namespace kivo::cmd

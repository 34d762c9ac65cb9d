// `kivo bastion ssh`, `ssh_config`, `ls` and `status`: what the stored certificates give access to.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/kivo/bastion.hpp"
#include "pkg/ioext/ioext.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/api/client.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/pathext/pathext.hpp"

// Implements the bastion commands that work with certificates already in the key store. `ssh` and
// `ssh_config` resolve one [login]@host argument, read that login's certificate, use it to
// authenticate an API client and look up the node's address; `ssh` then runs the system client
// while a background thread renews the certificate. `ls` and `status` take no target and go
// through the stored certificates instead. Helpers whose names begin with "must" end the process
// on failure, while the others return a Status for the caller to handle.
extern char** environ;

namespace kivo::cmd {

namespace {

using bastion::KeyStore;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// The separator goes only between parts: {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The positional [login]@host, split and checked. Errors are the command's own.
Result<bastion::LoginHost> targetOf(cli::Command& cmd, const cli::Args& args) {
  std::string arg = args.empty() ? "" : args[0];
  if (arg.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Host must be specified"));
  auto target = bastion::splitLoginHost(arg);
  if (!target) return target;
  // Both halves are checked before use: the login goes into a file path and the ssh arguments, and
  // the host is printed into a config block, where a line break would start a new setting.
  // "ops@web1" gives login ops and host web1; plain "web1" takes the current user's name.
  if (auto st = bastion::checkLoginName(target->login); !st) return Fail(st.error());
  if (auto st = bastion::checkHost(target->host); !st) return Fail(cmdutil::UsageErrorf(cmd, "{}", st.error().text()));
  return target;
}

// The certificate of a login, or a fatal record naming what to do.
std::string mustReadCertificate(const KeyStore& store, const std::string& login) {
  bool missing = false;
  std::string path = store.certificate(login);
  auto cert = ioext::ReadFile(path, &missing);
  // Tested before the general error, because a missing file is also a failed read and only this
  // case can be solved by logging in. Both Fatal calls must not return, since the result is
  // dereferenced right after.
  if (missing) log::Fatal("Certificate does not exist, try `kivo bastion login {}` first", login);
  if (!cert) log::Fatal("Failed to read file {}: {}", path, cert.error().text());
  return *cert;
}

std::unique_ptr<api::Client> mustCertificateClient(const std::string& certificate) {
  auto cli = api::Client::New(settings().api_addr, {api::WithUserCertificate(certificate)});
  if (!cli) log::Fatal("Failed to create client: {}", cli.error().text());
  return std::move(*cli);
}

bastion::NodeAddress mustLookupNode(api::Client& cli, const std::string& host) {
  api::InternalClientHostnameLookupOptions opts;
  opts.Hostname = host;
  auto found = cli.Bastion.InternalClient.HostnameLookup(opts);
  if (!found) log::Fatal("Failed to lookup hostname: {}", found.error().text());
  // The service answers with one host:port string: "node1:2222" becomes host "node1" and port
  // "2222". ssh needs the two apart, as the port has its own option.
  auto node = bastion::parseNodeAddress(found->Address);
  if (!node) log::Fatal("Failed to parse node address: {}", node.error().text());
  return *node;
}

// The first executable regular file named `name` in an absolute PATH directory.
std::optional<std::string> lookPath(const std::string& name) {
  // An unset PATH is treated as empty: the loop runs once, finds no absolute directory and returns
  // nullopt. With "/usr/bin::bin:/opt/x" only /usr/bin and /opt/x are searched, in that order.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries (and the empty one, the current directory) are never searched.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + name;
      // stat follows symbolic links, so a link to a regular file qualifies. Directories are ruled
      // out by S_ISREG, because they usually carry execute bits too.
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // substr with npos has already taken the rest of the string, so the last entry is examined
    // before the loop ends here.
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs the program on this process's standard streams and waits for it. It stays in our process
// group: it is the terminal's foreground job as we are.
Status runChild(const std::string& program, const std::vector<std::string>& args) {
  proc::Options o;
  o.program = program;
  // This is argv[0], the name the client sees for itself; the file that is executed is `program`,
  // the full path from lookPath.
  o.argv = {"ssh"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The client starts with no blocked signals and the usual actions, whatever this process set up
  // for itself (lib/proc does that for every child).
  o.stdin_mode = proc::Input::Inherit;
  o.stdout_mode = o.stderr_mode = proc::Output::Inherit;
  auto started = proc::Process::Start(o);
  if (!started) {
    // When the error carries a system error code, only its text is shown, for example "exec
    // /usr/bin/ssh: Permission denied"; otherwise the error's own text is used.
    const auto* code = started.error().find<std::error_code>();
    return Failf("exec {}: {}", program, code ? errnoText(code->value()) : started.error().text());
  }
  return bastion::clientExit(*started);
}

Status bastionSshCommandRun(cli::Command& cmd, const cli::Args& args) {
  auto target = targetOf(cmd, args);
  if (!target) return Fail(target.error());
  const KeyStore store{pathext::GetKeysPath()};
  const std::string certPath = store.certificate(target->login);

  struct stat st{};
  // Only the key's presence is tested, since ssh reads the file itself. Doing it first reports a
  // missing key before any request is made.
  if (::stat(store.privateKey().c_str(), &st) != 0) {
    log::Fatal("Failed to read private key: stat {}: {}", store.privateKey(), errnoText(errno));
  }
  std::string cert = mustReadCertificate(store, target->login);
  auto cli = mustCertificateClient(cert);

  auto status = cli->Bastion.InternalClient.CertificateStatus();
  if (!status) log::Fatal("Failed to get certificate status: {}", status.error().text());
  // Renewal happens before ssh starts, so the session opens with the new certificate. The order
  // matters: the new one is checked against the stored public key, then written, and only then
  // given to the client, so a failed check leaves the old file in place.
  if (status->RotateRequired) {
    log::Debug("Rotating client certificate for {}", target->login);
    auto rotated = cli->Bastion.InternalClient.CertificateRotate();
    if (!rotated) log::Fatal("Failed to rotate certificate: {}", rotated.error().text());
    if (auto chk = bastion::checkStoreCertificate(store, rotated->Certificate); !chk) log::Fatal(chk.error().text());
    if (auto wr = bastion::writeStoreFile(certPath, rotated->Certificate); !wr) {
      log::Fatal("Failed to write file {}: {}", certPath, wr.error().text());
    }
    cli->SetUserCertificate(rotated->Certificate);
  }

  // The rotator keeps a raw pointer to the client and its own copies of the path and store. Period
  // is not given, so its default of 30 minutes applies.
  bastion::certificateRotator rotator{cli.get(), certPath, store};

  // The lookup uses the same client as the rotator, so it must finish before the background thread
  // starts.
  bastion::NodeAddress node = mustLookupNode(*cli, target->host);
  // Each option and value is its own argv element and no shell is involved. The known_hosts file
  // is the store's own, which holds the host CA line written at login. The last element uses the
  // address from the lookup, not the host as typed.
  std::vector<std::string> sshArgs = {"-i",
                                      store.privateKey(),
                                      "-o",
                                      "CertificateFile=" + certPath,
                                      "-o",
                                      "UserKnownHostsFile=" + store.knownHosts(),
                                      "-p",
                                      node.port,
                                      fmt::format("{}@{}", target->login, node.host)};
  // For messages only: the parts are joined by plain spaces without quoting, and the child gets
  // `sshArgs` itself.
  const std::string display = "ssh " + join(sshArgs, " ");
  auto program = lookPath("ssh");
  if (!program) {
    log::Fatal("Failed to find system SSH client, try to configure your client with common used options: {}", display);
  }
  log::Debug("$ {}", display);

  // From here on only the rotator touches the client and the certificate file.
  std::jthread rotating([&rotator](std::stop_token stop) { rotator.BackgroundRotate(stop); });
  // Blocks until ssh ends. The result is computed first; then `rotating` is destroyed, which
  // requests a stop and joins the thread. It is declared after `rotator` and `cli`, so it is gone
  // before the objects it uses; keep that order.
  return runChild(*program, sshArgs);
}

Status bastionSshConfigCommandRun(cli::Command& cmd, const cli::Args& args) {
  auto target = targetOf(cmd, args);
  if (!target) return Fail(target.error());
  const KeyStore store{pathext::GetKeysPath()};
  std::string cert = mustReadCertificate(store, target->login);
  auto cli = mustCertificateClient(cert);
  bastion::NodeAddress node = mustLookupNode(*cli, target->host);
  // Host is the name as typed, so `ssh web1` matches the block, while Hostname and Port come from
  // the lookup and are fixed at the time of printing. Unlike `ssh`, this command neither renews
  // the certificate nor tests for the private key.
  std::cout << fmt::format(
      "Host {}\n    Hostname {}\n    Port {}\n    User {}\n    CertificateFile {}\n    UserKnownHostsFile {}\n"
      "    IdentityFile {}\n",
      target->host, node.host, node.port, target->login, store.certificate(target->login), store.knownHosts(),
      store.privateKey());
  std::cout.flush();
  return Ok();
}

Status tryToListBastionNodes(const std::string& path) {
  auto cert = ioext::ReadFile(path);
  if (!cert) return Fail(cert.error());
  auto cli = api::Client::New(settings().api_addr, {api::WithUserCertificate(*cert)});
  if (!cli) return Fail(cli.error());
  auto nodes = (*cli)->Bastion.InternalClient.ListNodes();
  // Nodes are printed only once the whole list has arrived, so a certificate that fails leaves no
  // partial output before the next one is tried.
  if (!nodes) return Fail(nodes.error());
  for (const auto& node : *nodes) {
    std::vector<std::string> labels;
    for (const auto& [key, value] : node.Labels) {
      // Labels under this prefix are left out of the output. A node web1 with env=prod and one
      // such label prints as "web1 (env=prod)"; with no other label it prints "web1 ()".
      if (key.starts_with("kivo.internal/")) continue;
      labels.push_back(key + "=" + value);
    }
    log::Info("{} ({})", node.Hostname, join(labels, ", "));
  }
  return Ok();
}

Status bastionLsCommandRun() {
  const KeyStore store{pathext::GetKeysPath()};
  auto files = store.certificates();
  if (!files) return Fail(files.error().wrap("failed to list certificates"));
  Status last = Ok();
  for (const auto& path : *files) {
    last = tryToListBastionNodes(path);
    // The first certificate that works ends the search, so nodes visible only to a later one are
    // not shown. If all fail, the last error is returned; with no certificates the loop is skipped
    // and the result is Ok with no output.
    if (last) return Ok();
  }
  return last;
}

Status printsStatusByCertificate(const std::string& login, const std::string& path) {
  auto cert = ioext::ReadFile(path);
  if (!cert) return Fail(cert.error());
  auto cli = api::Client::New(settings().api_addr, {api::WithUserCertificate(*cert)});
  if (!cli) return Fail(cli.error());
  auto status = (*cli)->Bastion.InternalClient.CertificateStatus();
  if (!status) return Fail(status.error());
  std::string line = fmt::format("{} [{}] - Valid until {}", login, join(status->Roles, ", "),
                                 status->ValidBefore.String());
  // The line is the same in both cases; the warning level marks a certificate due for renewal.
  // Nothing is renewed here.
  if (status->RotateRequired) {
    log::Warn(line);
  } else {
    log::Info(line);
  }
  return Ok();
}

Status bastionStatusCommandRun() {
  const KeyStore store{pathext::GetKeysPath()};
  auto files = store.certificates();
  if (!files) return Fail(files.error().wrap("failed to list certificates"));
  for (const auto& path : *files) {
    // The login comes from the file name alone: "ops-cert.pub" in the store gives "ops". A failure
    // is logged under that name and the next certificate follows, so one bad file does not hide
    // the others.
    std::string login = store.loginOf(path);
    if (auto st = printsStatusByCertificate(login, path); !st) {
      log::Error("failed to print {} status: {}", login, st.error().text());
    }
  }
  return Ok();
}

std::unique_ptr<cli::Command> leaf(std::string use, std::string short_help,
                                   std::function<Status(cli::Command&, const cli::Args&)> run) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_help = std::move(short_help);
  cmd->pre_run = analyticsPreRun;
  // The logger is set up when the command runs, before `run` can write its first record. The
  // closure owns `run`, so the callable outlives this function.
  cmd->run = [run = std::move(run)](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    return run(c, args);
  };
  return cmd;
}

}  // namespace

Status bastion::clientExit(proc::Process& client) {
  auto waited = client.Wait();
  if (waited) return Ok();
  auto ws = client.WaitStatus();
  // Without a status the wait itself failed, so its own error is passed on. Otherwise the client
  // did end, and the status tells how: code 255 gives "exit status 255", and death by SIGTERM
  // gives "signal: Terminated".
  if (!ws) return waited;
  if (WIFEXITED(*ws)) return Failf("exit status {}", WEXITSTATUS(*ws));
  return Failf("signal: {}", ::strsignal(WTERMSIG(*ws)));
}

std::vector<std::unique_ptr<cli::Command>> bastion::remoteCommands() {
  std::vector<std::unique_ptr<cli::Command>> out;
  // Kept in a variable first because leaf has no parameter for aliases; the other commands go
  // straight into the list.
  auto ls = leaf("ls", "List remote servers", [](cli::Command&, const cli::Args&) { return bastionLsCommandRun(); });
  ls->aliases = {"list", "servers"};
  out.push_back(std::move(ls));
  out.push_back(leaf("ssh [login]@<host>", "Run shell on a remote server", bastionSshCommandRun));
  out.push_back(leaf("ssh_config [login]@<host>", "Generate config for SSH client", bastionSshConfigCommandRun));
  out.push_back(leaf("status", "View certificate status",
                     [](cli::Command&, const cli::Args&) { return bastionStatusCommandRun(); }));
  return out;
}

}  // namespace kivo::cmd

// `kivo bastion`: the group, `login` (a certificate approved in the browser) and `logout`.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cmd/kivo/bastion.hpp"
#include "pkg/ioext/ioext.hpp"
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/core/enums.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/wardkit/native/native.hpp"

namespace kivo::cmd {

namespace {

using namespace std::chrono_literals;

// Gets a bastion certificate by browser approval and removes stored ones again. Login makes sure a
// key pair exists, sends the public key in a certificate request, prints the page to open and
// polls through waitForApprove. Only after approval does it check the answer and write known_hosts
// and the certificate to the key store. Logout deletes the certificate files alone, so the key
// pair and known_hosts remain for the next login. The group command also takes in the children
// that bastion::remoteCommands builds.
constexpr std::chrono::nanoseconds kDefaultLoginTTL = 15min;

struct bastionLoginCommandOptions {
  std::string login;
  std::chrono::nanoseconds ttl = kDefaultLoginTTL;
};

bool fileExists(const std::string& path) {
  // Any stat failure counts as absent, not only a missing file; a dangling symbolic link is absent
  // too, because stat follows links.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p; directories made here are owner-only, existing ones keep their mode.
void mkdirAll(const std::string& dir) {
  // Parents are made first: for "/a/b/c" the calls go down to "/a" and the directories are created
  // on the way back. The `slash > 0` test stops the recursion at the root.
  if (dir.empty() || fileExists(dir)) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

Result<api::BastionCertificateRequestClient> bastion::waitForApprove(api::Client& cli, std::chrono::nanoseconds ttl,
                                                                    const std::string& id,
                                                                    std::chrono::nanoseconds interval) {
  // The steady clock keeps the limit unaffected by changes of the system time. The deadline is
  // checked only before a poll, so a request begun just in time still counts, and the wait can
  // overrun `ttl` by that request. A zero `ttl` times out without a single poll.
  const auto deadline = std::chrono::steady_clock::now() + ttl;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail("Timed out");
    auto req = cli.Bastion.InternalClient.GetCertificateRequest(id);
    if (!req) return Fail(req.error());
    if (req->Stage == core::String(core::CertificateRequestStage::Approved)) return *req;
    if (req->Stage == core::String(core::CertificateRequestStage::Rejected)) {
      return Failf("certificate reuest {} is rejected", id);
    }
    // Reached for any stage other than approved or rejected. A failed poll does not get here: it
    // ends the wait at once, with no retry at this level.
    std::this_thread::sleep_for(interval);
  }
}

namespace {

Status bastionLoginCommandRun(const bastionLoginCommandOptions& opts) {
  // The buffer is zeroed and gethostname is given one byte less, so the text ends in a null byte
  // even if a long name is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return Failf("failed to get hostname: {}", std::error_code(errno, std::generic_category()).message());
  }
  auto user = bastion::currentUserName();
  if (!user) return Fail(user.error().wrap("failed to get user"));

  const std::string login = opts.login.empty() ? *user : opts.login;
  // The name becomes part of the certificate's file name, so it is checked before any path is
  // built from it.
  if (auto st = bastion::checkLoginName(login); !st) return st;

  const bastion::KeyStore store{pathext::GetKeysPath()};
  // Both files must be present. If only id_rsa is left, a new pair is generated and both files are
  // replaced, so the two halves always match after this branch.
  const bool keysExist = fileExists(store.privateKey()) && fileExists(store.publicKey());
  mkdirAll(store.dir);

  std::string publicKey;
  if (keysExist) {
    // The content is not used here; the read makes an unreadable private key fail before a request
    // is sent.
    auto priv = ioext::ReadFile(store.privateKey());
    if (!priv) log::Fatal("Failed to read private key: {}", priv.error().text());
    auto pub = ioext::ReadFile(store.publicKey());
    if (!pub) log::Fatal("Failed to read public key: {}", pub.error().text());
    publicKey = *pub;
  } else {
    auto pair = wardkit::native::GenerateKeyPair();
    if (!pair) log::Fatal("Failed to generate key pair: {}", pair.error().text());
    if (auto st = bastion::writeStoreFile(store.privateKey(), pair->PrivateKeyPEM); !st) {
      log::Fatal("Failed to write private key: {}", st.error().text());
    }
    if (auto st = bastion::writeStoreFile(store.publicKey(), pair->PublicKey); !st) {
      log::Fatal("Failed to write public key: {}", st.error().text());
    }
    publicKey = pair->PublicKey;
  }

  auto cli = api::Client::New(settings().api_addr);
  if (!cli) log::Fatal("Failed to create client: {}", cli.error().text());

  api::BastionInternalClientCertificateRequestCreateOptions body;
  body.PublicKey = publicKey;
  body.Login = login;
  // The local account, which may differ from Login: `login deploy` run by user dev sends Login
  // "deploy" and InitiatorLogin "dev".
  body.InitiatorLogin = *user;
  body.InitiatorHostname = host;
  body.InitiatorOS = "linux";
  auto request = (*cli)->Bastion.InternalClient.NewCertificateRequest(body);
  if (!request) log::Fatal("Failed to create certificate request: {}", request.error().text());

  log::Info("Open in your browser: {}/bastion_login/{}", settings().portal_addr, request->ID);
  log::Info("Waiting for approval...");
  auto approved = bastion::waitForApprove(**cli, opts.ttl, request->ID);
  if (!approved) log::Fatal(approved.error().text());

  // Both answers are checked before anything is written, so a bad one leaves the store as it was.
  auto knownHosts = bastion::knownHostsLine(approved->HostCA);
  if (!knownHosts) log::Fatal("Failed to write known_hosts: {}", knownHosts.error().text());
  // The certificate is compared with the public key sent in the request, so one issued for another
  // key, or already expired, is not stored.
  if (auto st = bastion::checkCertificate(approved->Certificate, publicKey, static_cast<uint64_t>(::time(nullptr)));
      !st) {
    log::Fatal("invalid certificate: {}", st.error().text());
  }
  if (auto st = bastion::writeStoreFile(store.knownHosts(), *knownHosts); !st) {
    log::Fatal("Failed to write known_hosts: {}", st.error().text());
  }
  // The login is in the file name, so certificates for several logins sit side by side, and
  // logging in again replaces only the one for that name.
  if (auto st = bastion::writeStoreFile(store.certificate(login), approved->Certificate); !st) {
    log::Fatal("Failed to write certificate: {}", st.error().text());
  }
  log::Info("Keys directory: {}", store.dir);
  return Ok();
}

Status bastionLogoutCommandRun() {
  const bastion::KeyStore store{pathext::GetKeysPath()};
  auto files = store.certificates();
  if (!files) return Fail(files.error().wrap("failed to list certificates"));
  if (files->empty()) {
    log::Info("No certificates found");
    return Ok();
  }
  // A file that cannot be removed is logged and the rest are still tried; the command returns Ok
  // either way.
  for (const auto& path : *files) {
    if (::unlink(path.c_str()) != 0) {
      log::Error("Failed to remove file: remove {}: {}", path, std::error_code(errno, std::generic_category()).message());
      continue;
    }
    log::Info("Removed file: {}", path);
  }
  return Ok();
}

std::unique_ptr<cli::Command> bastionLoginCommand() {
  auto opts = std::make_shared<bastionLoginCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "login [login]";
  cmd->short_help = "Login to bastion and retrieve certificate";
  cmd->Flags().Duration(&opts->ttl, "ttl", kDefaultLoginTTL, "TTL for login");
  // Runs before `run`, so the login sees the corrected value. The accepted range is above zero up
  // to and including one hour: 1h is kept, while 2h falls back to 15 minutes without a message.
  cmd->pre_run = [opts](cli::Command& c, const cli::Args& args) -> Status {
    // Zero cannot serve as a deadline, so it counts as out of range too.
    if (opts->ttl <= 0s || opts->ttl > 1h) opts->ttl = kDefaultLoginTTL;
    return analyticsPreRun(c, args);
  };
  cmd->run = [opts](cli::Command&, const cli::Args& args) -> Status {
    SetupLogger();
    opts->login = args.empty() ? "" : args[0];
    return bastionLoginCommandRun(*opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> bastionLogoutCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "logout";
  cmd->short_help = "Remove existed certificates";
  cmd->pre_run = analyticsPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    SetupLogger();
    return bastionLogoutCommandRun();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> bastionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "bastion";
  cmd->short_help = "Bastion operations";
  cmd->AddCommand(bastionLoginCommand());
  cmd->AddCommand(bastionLogoutCommand());
  // The children are unique_ptrs, so each must be moved out of the returned vector.
  for (auto& child : bastion::remoteCommands()) cmd->AddCommand(std::move(child));
  return cmd;
}

}  // namespace kivo::cmd

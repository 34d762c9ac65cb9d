// Shared by the bastion commands: the key store, the checks applied to what the user and the
// service hand us, and the certificate rotator.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "pkg/api/records.hpp"

namespace kivo::api {
class Client;
}
namespace kivo::proc {
class Process;
}

namespace kivo::cmd::bastion {

// Paths of the key store under `dir` (pathext::GetKeysPath()).
struct KeyStore {
  std::string dir;
  std::string privateKey() const { return dir + "/id_rsa"; }
  std::string publicKey() const { return dir + "/id_rsa.pub"; }
  std::string knownHosts() const { return dir + "/known_hosts"; }
  std::string certificate(std::string_view login) const { return dir + "/" + std::string(login) + "-cert.pub"; }
  // The login name a certificate file belongs to: the path without "<dir>/" and "-cert.pub".
  std::string loginOf(std::string_view certificatePath) const;
  // Every "*-cert.pub" file in the store, ascending by name; a missing directory has none.
  Result<std::vector<std::string>> certificates() const;
};

// Writes a key-store file: replaced whole, owner-only.
Status writeStoreFile(const std::string& path, std::string_view data);

// 0-64 letters, digits, '.', '_' or '-', not starting with '-', not "." or "..": "invalid login name %q".
Status checkLoginName(std::string_view login);
// No blank or control character: "invalid host %q".
Status checkHost(std::string_view host);

// [login]@host: exactly one '@' splits; otherwise the current user and the whole argument.
struct LoginHost {
  std::string login;
  std::string host;
};
// "Failed to get current user: %v" when the user name is needed and cannot be found.
Result<LoginHost> splitLoginHost(std::string_view arg);
// The current user's name (getpwuid of the real user id).
Result<std::string> currentUserName();

// host:port, an IPv6 host in brackets; the host a DNS name or IP literal, the port 1-65535.
struct NodeAddress {
  std::string host;
  std::string port;
};
Result<NodeAddress> parseNodeAddress(std::string_view address);

// The known_hosts line for the service's host CA: "@cert-authority * <key> host-ca\n", the key
// trimmed; "invalid host CA key" unless it is one public key on one line.
Result<std::string> knownHostsLine(std::string_view hostCA);

// A certificate may be stored only when it is an OpenSSH user certificate of `publicKeyLine`'s
// key whose validity has not ended at `now` (seconds since the epoch).
Status checkCertificate(std::string_view certificate, std::string_view publicKeyLine, uint64_t now);
// checkCertificate against the store's id_rsa.pub, now; the error reads "invalid certificate: %v".
Status checkStoreCertificate(const KeyStore& store, std::string_view certificate);

// Polls the certificate request every `interval` until it is approved (the record), rejected
// ("certificate reuest <id> is rejected"), a poll fails (its error), or the deadline, looked at
// before each poll, has passed ("Timed out").
Result<api::BastionCertificateRequestClient> waitForApprove(api::Client& cli, std::chrono::nanoseconds ttl,
                                                           const std::string& id,
                                                           std::chrono::nanoseconds interval = std::chrono::seconds(1));

// Waits for the SSH client and says how it ended: none for status 0, "exit status N" or
// "signal: <description>"; when the wait itself failed (no status to read) that failure.
Status clientExit(proc::Process& client);

// ssh, ssh_config, ls and status (bastion_ssh.cpp).
std::vector<std::unique_ptr<cli::Command>> remoteCommands();

// Renews the certificate of one login while `bastion ssh` runs.
struct certificateRotator {
  api::Client* Cli = nullptr;
  std::string CertificateFilename;
  KeyStore Store;
  std::chrono::nanoseconds Period = std::chrono::minutes(30);

  // One check: when the service asks for it, a new certificate replaces the file, then the client's
  // header. A failed step changes nothing.
  Status rotate();
  // rotate() every Period until `stop`; its errors are dropped.
  void BackgroundRotate(std::stop_token stop);
};

}  // namespace kivo::cmd::bastion

// `kivo ssh`: options, the login table, the port search, the instructions and the UI header lines.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/service/service.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

struct sshCommandOptions {
  std::string tunnelToken;
  std::string tunnelLocation;
  std::vector<std::string> authList;
  bool passwordAuth = true;
  std::map<std::string, std::string> sshUsers;  // used only with passwordAuth
  std::set<std::string> generatedLogins;        // logins whose password was generated
  bool pprof = false;
  bool recordSession = true;
  bool uploadSession = false;
  std::string port;
  std::string service;
  std::vector<std::string> cidrAllowList;
  std::vector<std::string> cidrDenyList;
  std::string name;
  bool userShellEnv = true;
  std::shared_ptr<service::StopRequest> serviceStopCh;
  std::shared_ptr<service::Stopped> serviceStoppedCh;

  std::vector<tui::Setting> tuiSettings() const;
};

struct AuthTable {
  std::map<std::string, std::string> users;  // login ("*": any) -> password
  std::set<std::string> generated;
};
// "login:password" entries; an empty password is generated, an empty login is "*"; no usable
// entry gives "*" with a generated password.
Result<AuthTable> ParseAuthList(const std::vector<std::string>& entries);

// The first of KIVO_SSHD_PORT (default 2222) and the 99 ports after it that can be listened on,
// with its listening socket (kept, so the server serves on it).
Result<std::pair<int, int>> findAvailableSSHdPort();

struct SshInstructionInput {
  std::string host, port, public_key;
  bool password_auth = true;
  std::map<std::string, std::string> users;
  std::set<std::string> generated;
  size_t auth_count = 0;
  bool user_keys = false, team_keys = false;
};
std::vector<std::string> sshInstructions(const SshInstructionInput& in);

Status sshCommandRun(sshCommandOptions& opts);

}  // namespace kivo::cmd

// The built-in SSH server: password and public-key logins, shell and exec sessions on a
// pseudo-terminal (recorded when asked) or on pipes, port and agent forwarding, and an event per
// session start, end and refused login.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "pkg/sshserver/event.hpp"

namespace kivo::api {
class Client;
}

namespace kivo::sshserver {

struct ServerImpl;

// Filled in by the caller, then served once.
struct Server {
  api::Client* ServerCli = nullptr;  // asked about offered public keys
  int Port = 0;                      // on 127.0.0.1
  std::string Shell;
  std::string HostKey;  // PEM private key; empty or unparsable: a generated RSA key
  std::optional<std::map<std::string, std::string>> Users;  // absent: no password logins
  bool RecordSession = false;
  std::string HomeDir;
  std::string Username;
  bool UserShellEnv = false;
  int64_t UserID = 0;
  int64_t TeamID = 0;
  std::function<void(const std::string& id)> OnSessionEnd;
  std::function<void(const Event&)> OnEvent;
  // Where recordings go (default: the records directory under the home directory).
  std::string RecordsDir;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:Port and serves until Close(); then "server closed".
  Status ListenAndServe();
  // Serves on a socket that already listens (the caller keeps no other use of it).
  Status Serve(int listening_fd);
  // Closes the listener and every connection at once; nothing to do before serving began.
  Status Close();

 private:
  std::shared_ptr<ServerImpl> impl_;
};

// "=[::::]=" and the welcome line, written to a terminal session before its process starts.
std::string WelcomeBanner();

// The label of a shell or exec session: "login (user value)" when the value is set.
std::string SessionLabel(const std::string& login, const std::string& user_value);

// Login names and commands as they go into log lines: control characters escaped.
std::string LogSafe(std::string_view s);

// The password check: "*" or the login named by the connection's user value, compared in
// constant time; an empty password never matches.
bool PasswordMatches(const std::map<std::string, std::string>& users, const std::string& user_value,
                     const std::string& password);

}  // namespace kivo::sshserver

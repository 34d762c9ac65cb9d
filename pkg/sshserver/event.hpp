// One session event of the built-in SSH server, handed by value to the server's event callback.
#pragma once

#include <string>

namespace kivo::sshserver {

struct Event {
  std::string Type;     // EventType: "start", "end" or "denied"
  std::string ID;       // session id; an "end" repeats its "start"'s; empty for "denied"
  std::string User;     // the login to show
  std::string Kind;     // "pty", "exec", "sftp"; "password" or "public_key" for refused logins
  std::string Command;  // the requested command of an "exec" session
  bool Recorded = false;  // this PTY session is being recorded
  std::string Reason;     // the service's refusal text of a public-key login
};

}  // namespace kivo::sshserver

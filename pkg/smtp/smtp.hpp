// The SMTP side of `trigger smtp`: the settings, the server, the per-connection session that
// checks authentication and collects the envelope, the message variables, and the runner that
// starts the user's command for each accepted message.
//
//   smtp::Config c{.Command = {"/tmp/trigger.sh"}, .ListenAddress = "127.0.0.1:1025"};
//   auto s = smtp::NewServer(c);
//   std::thread t([&] { auto st = s->Start(); ... });   // serves until Stop
//   s->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/proc/proc.hpp"

namespace kivo::smtp {

// Largest message accepted, in bytes (advertised as SIZE).
inline constexpr std::size_t kMaxMessageBytes = 10485760;
// Recipients one transaction may name.
inline constexpr std::size_t kMaxRecipients = 100;
// Longest command line, line end included.
inline constexpr std::size_t kMaxCommandLine = 2000;

struct Config {
  std::vector<std::string> Command;
  std::string ListenAddress;
  std::chrono::milliseconds WriteTimeout{0};  // zero or negative: 10 s
  std::chrono::milliseconds ReadTimeout{0};   // zero or negative: 10 s
  std::string Password;
  std::string Username;

  // A password without a user name never turns authentication on.
  bool IsAuthRequired() const { return !Username.empty(); }
};

// An SMTP reply carried by a session error: sent to the client as it is.
struct Reply {
  int code = 0;
  std::string enhanced;  // "5.7.8"
  std::string text;
};
Error ReplyError(int code, std::string enhanced, std::string text);

// One connection's state. Used by one task only.
class Session {
 public:
  explicit Session(const Config& c);

  Status AuthPlain(std::string_view username, std::string_view password);
  Status Mail(std::string_view from);
  Status Rcpt(std::string_view to);
  // Takes the whole message (dot-unstuffed, line ends as sent), starts the command and returns
  // without waiting for it. A command that cannot start fails the message with a reply (552 when
  // the message's variables are too large for it), so the sender is never told it was accepted.
  Status Data(std::string message);
  void Reset();
  void Logout() {}

  bool Authenticated() const { return auth_; }
  const std::string& From() const { return from_; }
  const std::vector<std::string>& To() const { return to_; }

 private:
  const Config& c_;
  std::string from_;
  std::vector<std::string> to_;
  bool auth_ = false;
};

// Opens one session per connection.
class Backend {
 public:
  explicit Backend(Config c) : c_(std::move(c)) {}
  Session NewSession() const { return Session(c_); }
  const Config& config() const { return c_; }

 private:
  Config c_;
};

// The message variables: KIVO_MAIL_FROM, KIVO_MAIL_TO, then one KIVO_MAIL_HEADER_<NAME> per
// header field name with its decoded values joined by ", " (only the envelope two when the
// header section does not parse).
std::vector<std::string> messageEnv(std::string_view from, const std::vector<std::string>& to,
                                    std::string_view message);

// --- running commands, shared by both triggers ---

// At most this many commands run at once in the process; more are refused, not queued.
inline constexpr int kMaxRunningCommands = 32;

// A place among the running commands, given back when destroyed.
class CommandSlot {
 public:
  CommandSlot(CommandSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  CommandSlot& operator=(CommandSlot&&) = delete;
  CommandSlot(const CommandSlot&) = delete;
  ~CommandSlot();
  // A slot, or none (with a warning logged) when kMaxRunningCommands are running.
  static std::optional<CommandSlot> TryAcquire();
  // Commands running now.
  static int Running();

 private:
  CommandSlot() : held_(true) {}
  bool held_;
};

// What of our environment a command never sees: the secrets that let a sender in. The request
// was checked before the command starts, so it has no use for them.
inline constexpr std::string_view kWithheldVariables[] = {"KIVO_TRIGGER_WEBHOOK_SECRET", "KIVO_TRIGGER_SMTP_PASSWORD"};

// Starts the command without waiting for it: the first word is the program (PATH lookup without a
// slash, no shell), the environment ours less kWithheldVariables followed by `env` (a later name
// wins), standard input a pipe for FinishCommand. Fails when the program cannot be started,
// among others with "argument list too long" (E2BIG) when `env` makes arguments and environment
// larger than the system starts a program with.
Result<proc::Process> StartCommand(const std::vector<std::string>& command, std::vector<std::string> env);

// On a thread of its own, gives `input` to a started command, logs its output lines at debug
// (stdout) and error (stderr) level and a failure as "Failed to run command: <reason>" at error
// level. Returns at once; nothing waits for it.
void FinishCommand(CommandSlot slot, proc::Process p, std::string input);

// StartCommand then FinishCommand, both on a thread of its own: returns at once, and a failure to
// start is only logged.
void RunCommand(CommandSlot slot, std::vector<std::string> command, std::vector<std::string> env,
                std::string input);

// --- the server ---

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on ListenAddress and serves until Stop; the listen or serve error, none after Stop.
  Status Start();
  // Closes the listener and every connection at once.
  Status Stop();
  // The bound address once listening ("127.0.0.1:41234"), else empty.
  std::string Addr() const;

  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(Config c);

}  // namespace kivo::smtp

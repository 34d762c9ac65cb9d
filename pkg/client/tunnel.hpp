// The tunnel client: one tunnel kept alive against the service's tunnel nodes.
//
//   client::Options o{.ServerCli = api.get(), .KivoToken = token, .LocalAddress = "localhost:8080", ...};
//   auto c = client::NewClient(o);              // asks the service for the signed-in user
//   auto sig = (*c)->Run(stop.get_token());    // reconnect loop + readiness watcher
//   for (;;) {
//     auto ev = sig.Next(cmd_stop);             // Ready, Error or Done; nullopt when cmd_stop fires
//     ...
//   }
//   stop.request_stop(); (*c)->Stop(); sig.WaitDone();
//
// Everything network-side runs as coroutines on the package's I/O context; this header keeps
// Asio out so commands can include it cheaply.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/api/client.hpp"
#include "pkg/api/records.hpp"
#include "pkg/client/session_history.hpp"
#include "pkg/client/update.hpp"
#include "pkg/core/records.hpp"
#include "pkg/core/server_error.hpp"

namespace kivo::client {

// ---- errors ----

// Payload of the tunnel-already-active error; the service error it came from stays readable.
struct ErrTunnelAlreadyActive {
  core::ServerError server_error;
  std::string Error() const;
  bool IsPermanentError() const { return server_error.IsPermanentError(); }
};
struct ErrTimedOutKind {};
struct ErrKeepAliveTimeoutKind {};

Error NewErrTunnelAlreadyActive(const core::ServerError& se);
// "Timed out" / "Keepalive timeout"; test with err.has<ErrTimedOutKind>() or the helpers below.
Error ErrTimedOut();
Error ErrKeepAliveTimeout();
bool IsErrTimedOut(const Error& err);
bool IsErrKeepAliveTimeout(const Error& err);

bool IsClosedNetwork(const Error* err);
bool IsClosedNetwork(const Error& err);
bool IsErrTunnelAlreadyActive(const Error& err);
bool IsPermanentError(const Error& err);

// ---- settings ----

struct Options {
  api::Client* ServerCli = nullptr;  // required; must outlive the client
  std::shared_ptr<ISessionHistory> SessionHistory;
  std::function<void(const std::string& reason, const std::string& message)> TerminationNotify;
  std::function<void(std::chrono::nanoseconds left)> SessionExpiringNotify;
  std::function<void(const std::string& public_url)> ReconnectNotify;
  std::function<void(const std::string& kind, const core::AuditEvent& event)> AuditNotify;
  std::string KivoToken;
  std::string LocalAddress;
  std::string AnnounceAddress;
  std::string Location;
  std::string Protocol;
  std::string ProtocolHandler;
  std::string Subdomain;
  std::string Domain;
  std::string PortOrAlias;
  bool GenerateQRCode = false;
  std::string ClientName;
  std::string DesktopIcon;
  std::vector<std::string> CidrAllowList;
  std::vector<std::string> CidrDenyList;
  int ProxyProtocol = 0;
  std::string AppName;
};

// ---- signals of one run ----

class RunSignals {
 public:
  enum class Kind { Ready, Error, Done };
  struct Event {
    Kind kind = Kind::Done;
    kivo::Error error;  // for Kind::Error
  };
  RunSignals() = default;
  // Takes the next hand-over: readiness, an error, or Done once the loop has ended (and on every
  // later call). With a stop token, nullopt when it fires first.
  Event Next();
  std::optional<Event> Next(std::stop_token stop);
  // Waits until the loop has ended; hand-overs still pending are taken and dropped.
  void WaitDone();

  struct State;
  explicit RunSignals(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// ---- the client ----

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the reconnect loop and the readiness watcher; `ctx` is the run's context. Call once.
  RunSignals Run(std::stop_token ctx);
  // Ends the current session (no-op between sessions). Any thread.
  void Stop();

  // (connected, public address); the address stays after a disconnect.
  std::pair<bool, std::string> GetStatus() const;
  std::string GetBanner() const;
  std::string GetAccount() const;
  std::optional<api::MemberSelf> GetMember() const;
  int64_t GetUserID() const;
  int64_t GetTeamID() const;
  std::optional<Update> IsUpdateAvailable() const;
  // "SSH forward <local>-<node>".
  std::string String() const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Completes `o` in place (announce address, client name, default callbacks) and asks the
// service for the signed-in user; the client keeps a reference to `o`.
Result<std::unique_ptr<Client>> NewClient(Options& o);

// ---- helpers shared with the commands and the terminal UI ----

// The QR code of `text` as terminal text (two spaces per module, white on dark; quiet zone 1).
Result<std::string> RenderQRCode(std::string_view text);
Status WriteQRCode(std::FILE* out, std::string_view text);

// The default AuditNotify: one info line per event kind.
void logAudit(const std::string& kind, const core::AuditEvent& event);
// The line logAudit writes for an event, or nullopt when it writes none.
std::optional<std::string> auditLine(const std::string& kind, const core::AuditEvent& event);

// ("unix", path) for "unix://path", otherwise ("tcp", address).
std::pair<std::string, std::string> splitLocalAddress(std::string_view local);

// Control characters of outside text made visible, so a banner or a visitor's query cannot
// drive the terminal. Line feeds are kept when `keep_newlines`.
std::string EscapeControls(std::string_view s, bool keep_newlines);

}  // namespace kivo::client

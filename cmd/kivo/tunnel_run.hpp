// The retry loop the tunnel commands share (http, tcp, postgres, redis, app): one tunnel client
// per attempt, a wait that ends on the command's stop request, a back-off after "Timed out", and
// the shut-down order. What differs between the commands comes in as callbacks.
//
//   TunnelRun run;
//   run.stop = stopQueue;                       // signals and the UI's quit
//   run.serviceStop = opts.serviceStopCh;       // --service only
//   run.serviceStopped = opts.serviceStoppedCh;
//   run.newAttempt = [&] { auto c = build(); holder->store(c); return clientAttempt(c); };
//   run.firstAttempt = [&] { printUpdateNotice(...); log::Info("Account: {}", ...); };
//   run.stopLocal = [&] { server->Shutdown(5s); };
//   run.ui = ui;
//   runTunnelLoop(run);                          // "Bye", or a fatal log of the final error
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "cmd/kivo/tui.hpp"
#include "lib/base/error.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/service/service.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

// What the loop needs of one attempt's tunnel client; clientAttempt adapts the real one.
class TunnelAttempt {
 public:
  virtual ~TunnelAttempt() = default;
  // Starts the client under the attempt's context. Called once.
  virtual void Run(std::stop_token ctx) = 0;
  // The next hand-over (ready, error, done), or nullopt once `wake` fires first.
  virtual std::optional<client::RunSignals::Event> Next(std::stop_token wake) = 0;
  // Ends the client's current session; any number of times.
  virtual void Stop() = 0;
  // Returns once the client's loop has ended (at once when it had already).
  virtual void WaitDone() = 0;
};

std::unique_ptr<TunnelAttempt> clientAttempt(std::shared_ptr<client::Client> c);

// NewClient on options the client owns (it keeps a reference to them for its whole life).
Result<std::shared_ptr<client::Client>> newTunnelClient(client::Options o);

// What ends a single-run command's wait besides the tunnel's own signals: the local server's
// error, a signal, the runner's stop request. Each wakes the wait through one stop source; only
// the first server error is kept.
class WaitEvents {
 public:
  std::stop_token Token() const { return wake_.get_token(); }
  void ServerError(Error err);
  void Wake() { wake_.request_stop(); }
  std::optional<Error> TakeServerError();

 private:
  std::stop_source wake_;
  std::mutex mu_;
  std::optional<Error> server_error_;
};

struct TunnelRun {
  std::shared_ptr<StopQueue> stop;                       // required
  std::shared_ptr<service::StopRequest> serviceStop;     // --service only
  std::shared_ptr<service::Stopped> serviceStopped;      // --service only
  std::chrono::nanoseconds minDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds maxDelay = std::chrono::seconds(15);

  // Builds and publishes the attempt's client; a failure is the command's fatal log. Required.
  std::function<std::unique_ptr<TunnelAttempt>()> newAttempt;
  // After the first client is built, before it runs: the lines shown once per run.
  std::function<void()> firstAttempt;
  // After every Run (postgres/redis empty their history and repeat the Web Interface line).
  std::function<void()> afterRun;
  // Shut-down, after the last client has ended: the local servers, then the UI.
  std::function<void()> stopLocal;
  std::shared_ptr<tui::TUI> ui;

  // The back-off wait: true when the stop queue ended it. Default: the stop queue for `delay`.
  std::function<bool(std::chrono::nanoseconds delay)> backoffWait;
};

// Attempts until a stop request (nullopt) or a final error: the tunnel-already-active error or a
// permanent one. Every attempt's client has ended when it returns.
std::optional<Error> runTunnelAttempts(TunnelRun& run);

// The rest of the shut-down: local servers, UI, then a fatal log of `final` or "Bye" and the
// stopped report.
void finishTunnelRun(TunnelRun& run, const std::optional<Error>& final);

// Both of the above.
void runTunnelLoop(TunnelRun& run);

}  // namespace kivo::cmd

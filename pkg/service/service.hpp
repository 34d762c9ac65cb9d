// The system-service runner: a tunnel command started with --service NAME runs its body under
// it. The service manager's stop request (SIGTERM or SIGINT) reaches the body as a stop request,
// and the process ends only once the body has reported that it stopped.
//
//   auto stop = std::make_shared<service::StopRequest>();
//   auto stopped = std::make_shared<service::Stopped>();
//   auto runner = service::New("kivo", {"trigger", "smtp"}, [&] { return body(stop, stopped); }, stop, stopped);
//   if (!runner) return Fail(runner.error());
//   return (*runner)->Run();
//
// The controller half (Handler) installs and controls such a service for the `service` commands.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/service/system.hpp"

namespace kivo::service {

// The stop request, handed from the runner to the body without a buffer: Give waits until the
// body takes it, unless the body has ended.
class StopRequest {
 public:
  // Runner side. Returns once the body took the request or the body has ended.
  void Give();
  // Body side: `fn` is called when a request is offered (at once when one is pending); it should
  // only wake the body's wait. An empty fn removes the watcher.
  void OnOffer(std::function<void()> fn);
  // Body side: takes an offered request; false when none is offered.
  bool Take();
  // The body has ended: a pending or later Give returns at once.
  void Abandon();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;
  bool taken_ = false;
  bool abandoned_ = false;
  std::function<void()> on_offer_;
};

// The body's report that it has stopped: a one-time signal that stays given; giving never waits.
class Stopped {
 public:
  void Give();
  bool Given() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool given_ = false;
};

using Body = std::function<Status()>;

// The runner's program: the body with the two signals.
class Service final : public Program {
 public:
  Service(Body fn, std::shared_ptr<StopRequest> stop, std::shared_ptr<Stopped> stopped)
      : s_(std::make_shared<State>()), stopped_(std::move(stopped)) {
    s_->fn = std::move(fn);
    s_->stopCh = std::move(stop);
  }
  ~Service() override;

  // Starts the body on its own thread; an error it returns is logged at error level. No error.
  Status Start() override;
  // Gives the stop request and waits until the body reported that it stopped or its thread
  // ended. No error.
  Status Stop() override;
  void OnEndedByItself(std::function<void()> fn) override;

 private:
  // What the body's thread touches. It is shared: after the stopped report the runner may return
  // and this object go while the body is still finishing.
  struct State {
    Body fn;
    std::shared_ptr<StopRequest> stopCh;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    bool stop_requested = false;
    std::function<void()> on_ended;
  };
  static void bodyEnded(State& s);

  std::shared_ptr<State> s_;
  std::shared_ptr<Stopped> stopped_;
  std::thread thread_;
};

// Builds the runner: the service object for the body, named `name`, with the command's own words
// as its arguments. The caller returns the result of its Run.
Result<std::unique_ptr<System>> New(std::string name, std::vector<std::string> words, Body body,
                                    std::shared_ptr<StopRequest> stop, std::shared_ptr<Stopped> stopped);

// Adds flag words to an installed command line, before its "--" separator when it has one: every
// word after "--" belongs to the user's command (trigger hands them all to its program).
void AddFlagWords(std::vector<std::string>& line, std::initializer_list<std::string> words);

// The controller's settings, from the `service` commands.
struct HandlerOptions {
  std::string Name;
  std::string User;
  std::string Password;  // never filled and never passed on
  std::vector<std::string> Arguments;
  std::optional<std::map<std::string, std::string>> EnvVars;
};

// Installs, controls and reports the installed service. One action per process.
class Handler {
 public:
  explicit Handler(HandlerOptions* options, Host host = {}) : Options(options), host_(std::move(host)) {}

  // initService, then the action: "" nothing, "status" runServiceStatus, else controlService.
  // Failures end the process.
  void Handle(std::string_view action);
  // Builds the configuration and the service object for a NullService.
  Status initService();
  // The run-as user always; on systemd also After=network.target and Restart=always.
  void setupOSServiceConfig(SystemConfig& cfg) const;
  // Logs "<name>: <status text>"; ends the process with status 1 unless the service runs.
  void runServiceStatus();
  // One control action; a failure names the action, the cause and the valid actions.
  Status controlService(std::string_view action);

  HandlerOptions* Options;
  std::unique_ptr<System> Svc;  // none until initService

 private:
  Host host_;
};

// The text runServiceStatus logs after the name, and whether the service runs.
std::pair<std::string, bool> StatusText(const Result<ServiceStatus>& status);

}  // namespace kivo::service

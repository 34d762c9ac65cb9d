// The system-service runner: a tunnel command started with --service NAME runs its body under
// it. The service manager's stop request (SIGTERM or SIGINT) reaches the body as a stop request,
// and the process ends only once the body has reported that it stopped.
//
//   auto stop = std::make_shared<service::StopRequest>();
//   auto stopped = std::make_shared<service::Stopped>();
//   auto runner = service::New("kivo", {"trigger", "smtp"}, [&] { return body(stop, stopped); }, stop, stopped);
//   if (!runner) return Fail(runner.error());
//   return (*runner)->Run();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.hpp"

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
class Service {
 public:
  Service(Body fn, std::shared_ptr<StopRequest> stop, std::shared_ptr<Stopped> stopped)
      : fn_(std::move(fn)), stopCh_(std::move(stop)), stopped_(std::move(stopped)) {}
  ~Service();

  // Starts the body on its own thread; an error it returns is logged at error level. No error.
  Status Start();
  // Gives the stop request and waits until the body reported that it stopped or its thread
  // ended. No error.
  Status Stop();

 private:
  void bodyEnded();

  Body fn_;
  std::shared_ptr<StopRequest> stopCh_;
  std::shared_ptr<Stopped> stopped_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// What the runner names: the service and the command words it runs.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Arguments;
};

// The service object the runner hands back: Run starts the program, waits for SIGTERM or SIGINT,
// stops the program and returns its error (a start error at once).
class Runner {
 public:
  Runner(Config cfg, std::unique_ptr<Service> program) : cfg_(std::move(cfg)), program_(std::move(program)) {}
  Status Run();
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  std::unique_ptr<Service> program_;
};

Result<std::unique_ptr<Runner>> New(std::string name, std::vector<std::string> words, Body body,
                                    std::shared_ptr<StopRequest> stop, std::shared_ptr<Stopped> stopped);

}  // namespace kivo::service

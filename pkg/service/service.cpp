/*
 * Runs a command's body on its own thread and carries the stop handshake between it and the
 * runner, and also holds the controller that installs and operates the service. Stopping goes
 * through StopRequest::Give, which blocks until the body takes the request or ends, and then waits
 * for the Stopped report or the end of the thread. The thread shares ownership of its State, so it
 * can outlive the Service object. On the controller side, initService must create Svc before a
 * status query or an action uses it.
 */
#include "pkg/service/service.hpp"

#include <signal.h>

#include <algorithm>

#include "lib/log/line.hpp"
#include "lib/log/log.hpp"
#include "lib/sig/sig.hpp"
#include "lib/text/quote.hpp"

namespace kivo::service {

void StopRequest::Give() {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (abandoned_) return;
    offered_ = true;
    taken_ = false;
    // The watcher is copied under the lock but called after its release, because it may call Take,
    // which locks the same mutex.
    wake = on_offer_;
  }
  if (wake) wake();
  std::unique_lock lock(mu_);
  // Testing the flags in the predicate means that a take made before this wait begins is not
  // missed.
  cv_.wait(lock, [&] { return taken_ || abandoned_; });
  offered_ = false;
}

void StopRequest::OnOffer(std::function<void()> fn) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    on_offer_ = fn;
    // Covers a body that registers after Give has already looked for a watcher: without this check
    // Give would wait for a take that nothing prompts.
    pending = offered_ && !taken_;
  }
  if (pending && fn) fn();
}

// The flag pair makes one offer count once: a second Take returns false until the next Give clears
// taken_.
bool StopRequest::Take() {
  std::lock_guard lock(mu_);
  if (!offered_ || taken_) return false;
  taken_ = true;
  cv_.notify_all();
  return true;
}

void StopRequest::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

void Stopped::Give() {
  std::lock_guard lock(mu_);
  given_ = true;
  cv_.notify_all();
}

bool Stopped::Given() const {
  std::lock_guard lock(mu_);
  return given_;
}

void Stopped::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return given_; });
}

// Joins only when the body has ended, so destruction does not wait for a body that is still busy.
// Without a Start there is no thread to handle.
Service::~Service() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(s_->mu);
  bool ended = s_->ended;
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // still finishing (it keeps its state), or it never stopped: ends with the process
  }
}

void Service::bodyEnded(State& s) {
  // Comes first so that a Give already blocked in Stop is released; otherwise Stop would never
  // reach its wait for ended.
  s.stopCh->Abandon();
  std::function<void()> tell;
  {
    std::lock_guard lock(s.mu);
    s.ended = true;
    s.cv.notify_all();
    // The callback is for a body that ended unasked. It is called outside the lock, so it may use
    // the Service again.
    if (!s.stop_requested) tell = s.on_ended;
  }
  if (tell) tell();
}

void Service::OnEndedByItself(std::function<void()> fn) {
  std::lock_guard lock(s_->mu);
  s_->on_ended = std::move(fn);
}

Status Service::Start() {
  // Captures the shared state and not this, since the object may be destroyed while the body is
  // still finishing.
  thread_ = std::thread([s = s_] {
    auto st = s->fn();
    if (!st) log::Error(st.error().text());
    bodyEnded(*s);
  });
  return Ok();
}

Status Service::Stop() {
  {
    std::lock_guard lock(s_->mu);
    // Set before Give, so a body that ends because of this request is not reported as having ended
    // by itself.
    s_->stop_requested = true;
  }
  s_->stopCh->Give();
  // Until the stopped report, or the end of a body that never gives one.
  std::unique_lock lock(s_->mu);
  while (!s_->ended && !stopped_->Given()) s_->cv.wait_for(lock, std::chrono::milliseconds(20));
  return Ok();
}

Result<std::unique_ptr<System>> New(std::string name, std::vector<std::string> words, Body body,
                                    std::shared_ptr<StopRequest> stop, std::shared_ptr<Stopped> stopped) {
  SystemConfig cfg{.Name = name, .DisplayName = name, .Description = "Kivo Client", .Arguments = std::move(words)};
  auto program = std::make_shared<Service>(std::move(body), std::move(stop), std::move(stopped));
  return NewSystem(std::move(program), std::move(cfg));
}

// An error's own text is shown when it has one; an Unknown status and an error without text share
// the last line.
std::pair<std::string, bool> StatusText(const Result<ServiceStatus>& status) {
  if (status && *status == ServiceStatus::Running) return {"Service is running", true};
  if (status && *status == ServiceStatus::Stopped) return {"Service has stopped", false};
  if (!status && !status.error().text().empty()) return {status.error().text(), false};
  return {"Service status unknown", false};
}

void Handler::Handle(std::string_view action) {
  if (auto st = initService(); !st) {
    log::Plain().Printf("Failed to initialize service: {}", st.error().text());
    log::Exit(1);
  }
  if (action.empty()) return;
  if (action == "status") {
    runServiceStatus();
    return;
  }
  if (auto st = controlService(action); !st) log::Fatal("Failed to control service: {}", st.error().text());
}

void AddFlagWords(std::vector<std::string>& line, std::initializer_list<std::string> words) {
  // find returns end when there is no separator, so the words are then appended. With {"trigger",
  // "--", "prog"} and {"--service", "x"} the result is trigger --service x -- prog.
  auto dash = std::find(line.begin(), line.end(), "--");
  line.insert(dash, words.begin(), words.end());
}

Status Handler::initService() {
  SystemConfig cfg{.Name = Options->Name,
                   .DisplayName = Options->Name,
                   .Description = "Kivo Client",
                   .Arguments = Options->Arguments,
                   .EnvVars = Options->EnvVars};
  // The installed command line carries its own service name, so the started process knows to run
  // under the service runner.
  AddFlagWords(cfg.Arguments, {"--service", Options->Name});
  setupOSServiceConfig(cfg);
  // The controller only manages the installed service, so it passes a placeholder program instead
  // of a body.
  auto svc = NewSystem(std::make_shared<NullService>(), std::move(cfg), host_);
  if (!svc) return Fail(svc.error());
  Svc = std::move(*svc);
  return Ok();
}

void Handler::setupOSServiceConfig(SystemConfig& cfg) const {
  cfg.UserName = Options->User;
  // An empty platform is detected here in the same way as in NewSystem, so the options fit the
  // kind of service that gets built.
  std::string platform = host_.platform.empty() ? DetectPlatform() : host_.platform;
  if (platform == "linux-systemd") {
    cfg.Dependencies = {"After=network.target"};
    cfg.Option["Restart"] = "always";
  }
}

void Handler::runServiceStatus() {
  auto [text, running] = StatusText(Svc->GetStatus());
  log::Info("{}: {}", Options->Name, text);
  if (!running) log::Exit(1);
}

Status Handler::controlService(std::string_view action) {
  if (auto st = Control(*Svc, action); !st) {
    std::string valid;
    for (auto a : ControlAction) valid += (valid.empty() ? "" : " ") + std::string(a);
    return Fail(st.error().wrap_as(
        fmt::format("Control command {} failed with error: {}. Valid commands: [{}]", text::Quote(action), st.error().text(), valid)));
  }
  return Ok();
}

}  // namespace kivo::service

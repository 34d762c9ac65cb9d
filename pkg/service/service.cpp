#include "pkg/service/service.hpp"

#include <signal.h>

#include "lib/log/log.hpp"
#include "lib/sig/sig.hpp"

namespace kivo::service {

void StopRequest::Give() {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (abandoned_) return;
    offered_ = true;
    taken_ = false;
    wake = on_offer_;
  }
  if (wake) wake();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return taken_ || abandoned_; });
  offered_ = false;
}

void StopRequest::OnOffer(std::function<void()> fn) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    on_offer_ = fn;
    pending = offered_ && !taken_;
  }
  if (pending && fn) fn();
}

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

Service::~Service() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mu_);
  bool ended = ended_;
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // a body that never stopped ends with the process
  }
}

void Service::bodyEnded() {
  stopCh_->Abandon();
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Status Service::Start() {
  thread_ = std::thread([this] {
    auto st = fn_();
    if (!st) log::Error(st.error().text());
    bodyEnded();
  });
  return Ok();
}

Status Service::Stop() {
  stopCh_->Give();
  // Until the stopped report, or the end of a body that never gives one.
  std::unique_lock lock(mu_);
  while (!ended_ && !stopped_->Given()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  return Ok();
}

Status Runner::Run() {
  auto sub = sig::Subscribe({SIGINT, SIGTERM});
  if (auto st = program_->Start(); !st) return st;
  sub->Wait();
  return program_->Stop();
}

Result<std::unique_ptr<Runner>> New(std::string name, std::vector<std::string> words, Body body,
                                    std::shared_ptr<StopRequest> stop, std::shared_ptr<Stopped> stopped) {
  if (name.empty()) return Fail("service name must not be empty");
  Config cfg{.Name = name, .DisplayName = name, .Description = "Kivo Client", .Arguments = std::move(words)};
  auto program = std::make_unique<Service>(std::move(body), std::move(stop), std::move(stopped));
  return std::make_unique<Runner>(std::move(cfg), std::move(program));
}

}  // namespace kivo::service

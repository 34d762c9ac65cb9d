#include "pkg/kivnotify/kivnotify.hpp"

#include <memory>
#include <string>
#include <thread>

#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/osext/osext.hpp"

namespace kivo::kivnotify {

namespace {

void send(std::string_view title, std::string_view body) {
  auto path = osext::LookPath("notify-send");
  if (!path) return;
  proc::Options o;
  o.program = *path;
  o.argv = {"notify-send", "--app-name=Kivo", std::string(title), std::string(body)};
  auto p = proc::Process::Start(o);
  if (!p) {
    log::WithError(p.error()).Debug("failed to send desktop notification");
    return;
  }
  // Reaped in the background so no finished child is left behind; the caller does not wait.
  auto child = std::make_shared<proc::Process>(std::move(*p));
  std::thread([child] { (void)child->Wait(); }).detach();
}

}  // namespace

void Send(std::string_view title, std::string_view body) { send(title, body); }

}  // namespace kivo::kivnotify

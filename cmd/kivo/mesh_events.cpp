// `kivo mesh events`: follows the daemon's event stream, prints state changes and raises desktop
// notifications for the ones a user cares about.
#include <csignal>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "cmd/kivo/mesh.hpp"
#include "lib/log/log.hpp"
#include "lib/sig/sig.hpp"
#include "lib/text/json.hpp"
#include "pkg/kivnotify/kivnotify.hpp"

namespace kivo::cmd {

using namespace std::chrono_literals;

namespace {

// A missing key, data that is not an object and a value that is not a string all give an empty
// string, so an odd payload can't throw here: `{"to":7}` reads as "".
std::string textMember(const json::Json& data, const char* key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Waits `d` unless the stop comes first; false when stopped.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  // The mutex and condition variable are local, so nothing ever notifies them. The predicate is
  // constantly false, which leaves the timeout and the stop token as the only ways out of the
  // wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// The order of the tests matters: a termination has a body even when its reason is empty, while a
// state change has one only for the listed transitions. For example, stopped -> running yields
// nothing.
std::optional<std::string> meshNotificationBody(std::string_view type, const json::Json& data) {
  if (type == "session_terminated") return fmt::format("Session terminated: {}", textMember(data, "reason"));
  if (type != "state_changed") return std::nullopt;
  std::string from = textMember(data, "from"), to = textMember(data, "to");
  if (to == "running" && from == "configuring") return "Connected";
  if (to == "running" && from == "reconnecting") return "Reconnected";
  if (to == "reconnecting") return "Connection lost, reconnecting...";
  // A missing `from` reads as "" and still counts as a change, so only an explicit stopped ->
  // stopped is silent.
  if (to == "stopped" && from != "stopped") return "Disconnected";
  return std::nullopt;
}

void handleMeshEvent(std::string_view type, const json::Json& data, const text::Time& time, bool notify,
                     std::ostream& out) {
  if (type == "state_changed") {
    out << fmt::format("[{}] state: {} -> {}\n", time.FormatRFC3339(), textMember(data, "from"),
                       textMember(data, "to"));
  } else if (type == "session_terminated") {
    out << fmt::format("[{}] session terminated: {}\n", time.FormatRFC3339(), textMember(data, "reason"));
  } else {
    return;
  }
  out.flush();
  if (!notify) return;
  if (auto body = meshNotificationBody(type, data)) kivnotify::Send("Kivo Mesh", *body);
}

// Ends only through cancellation, and then with Ok: failed connects, closed streams and bad
// payloads are logged or skipped, and the loop goes on.
Status streamMeshEvents(const kivod::Context& ctx, kivod::Client& client, bool notify, std::ostream& out) {
  auto delay = std::chrono::milliseconds(1s);
  for (;;) {
    if (ctx.cancel.stop_requested()) return Ok();
    // Taken before the connect, so the time spent connecting counts towards the two seconds tested
    // below.
    auto started = std::chrono::steady_clock::now();
    auto stream = client.Events(ctx);
    if (stream) {
      while (auto line = (*stream)->NextLine()) {
        auto ev = kivod::ParseEventLine(*line);
        // There are two levels of result: an empty outer one is skipped silently, an error inside
        // it is logged. Neither ends the stream.
        if (!ev) continue;
        if (!*ev) {
          log::WithError(ev->error()).Debug("mesh events: bad SSE payload");
          continue;
        }
        handleMeshEvent((*ev)->Type, (*ev)->Data, (*ev)->Time, notify, out);
      }
      (*stream)->Close();
      if (ctx.cancel.stop_requested()) return Ok();
      // Only a stream that lasted resets the back-off: a daemon that closes at once must not
      // turn this into a busy loop.
      if (std::chrono::steady_clock::now() - started >= 2s) {
        delay = 1s;
        continue;
      }
    } else {
      log::WithError(stream.error()).Debug("mesh events: connect failed, retrying");
    }
    if (!sleepFor(ctx.cancel, delay)) return Ok();
    // The waits run 1, 2, 4, 8, 16 and 32 seconds, then stay at 32, because the check is made
    // before doubling.
    if (delay < 30s) delay *= 2;
  }
}

void addMeshEventsCommand(cli::Command& group) {
  // Shared with the run callback, which outlives this function; the flag writes through the raw
  // pointer.
  auto notify = std::make_shared<bool>(true);
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "events";
  cmd->short_help = "Stream mesh daemon events (long-running, for DE notifications)";
  cmd->hidden = true;
  cmd->args = cli::ArbitraryArgs();
  cmd->Flags().Bool(notify.get(), "notify", true, "Emit desktop notifications (notify-send) on state changes");
  cmd->run = [notify](cli::Command&, const cli::Args&) -> Status {
    std::stop_source stop;
    auto sub = sig::Subscribe({SIGINT, SIGTERM});
    // The copied stop_source shares its state with the one outside, so a request made in this
    // thread reaches `ctx.cancel`.
    std::thread watcher([sub, stop]() mutable {
      if (sub->Wait()) stop.request_stop();
    });
    auto client = kivod::newMeshClient();
    kivod::Context ctx;
    ctx.cancel = stop.get_token();
    auto st = streamMeshEvents(ctx, *client, *notify, std::cout);
    // Signals go back to their default handling once the command returns.
    sub->Stop();
    // Destroying a std::thread that is still joinable terminates the process, so the join can't be
    // dropped.
    watcher.join();
    return st;
  };
  group.AddCommand(std::move(cmd));
}

}  // namespace kivo::cmd

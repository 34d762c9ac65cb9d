#include "pkg/httputil/sse.hpp"

#include <optional>

#include "lib/log/log.hpp"
#include "pkg/idext/idext.hpp"

namespace kivo::httputil {

struct ServerSideEvents::Watcher {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Item> slot;  // the item on offer, until the watcher takes it
  std::stop_token done;      // the watcher's request is over
  bool left = false;         // the watcher's loop has ended
};

Status sendServerSideEvent(http::ResponseWriter& w, std::string_view event, const json::Json& value) {
  std::string data;
  try {
    data = json::Marshal(value);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  auto n = w.Write(frame);
  if (!n) return Fail(n.error());
  return Ok();
}

std::size_t ServerSideEvents::Watchers() const {
  std::lock_guard lk(clientsLock_);
  return client_.size();
}

void ServerSideEvents::Handle(http::ResponseWriter& w, const http::Request& r) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  if (!http::CanFlush(w)) {
    http::PlainError(w, "Streaming unsupported", 500);
    return;
  }

  std::string id = idext::KSUID();
  auto me = std::make_shared<Watcher>();
  me->done = r.Done();
  log::Debug("Watch client connected: {}", id);
  {
    std::lock_guard lk(clientsLock_);
    client_.emplace(id, me);
  }

  // A frame that cannot be written is lost; one whose write stalls past the limit ends the watcher.
  auto frame = [&](std::string_view event, const json::Json& value) -> bool {
    (void)http::SetWriteDeadline(w, http::Clock::now() + timing_.write_timeout);
    auto st = sendServerSideEvent(w, event, value);
    if (st) st = http::Flush(w);
    return st || !http::IsKind(st.error(), http::ErrorKind::Timeout);
  };

  auto nextPing = std::chrono::steady_clock::now() + timing_.ping;
  for (;;) {
    std::optional<Item> got;
    {
      std::unique_lock lk(me->mu);
      me->cv.wait_until(lk, me->done, nextPing, [&] { return me->slot.has_value(); });
      if (me->done.stop_requested()) break;
      if (me->slot) {
        got = std::move(me->slot);
        me->slot.reset();
        me->cv.notify_all();
      }
    }
    bool ok = true;
    if (got) {
      json::Json value;
      try {
        value = got->encode(got->ref.get());
      } catch (const std::exception&) {
        continue;  // a frame that cannot be encoded is skipped
      }
      ok = frame("request", value);
    } else if (std::chrono::steady_clock::now() >= nextPing) {
      nextPing += timing_.ping;
      ok = frame("ping", nullptr);
    }
    if (!ok) break;
  }

  {
    std::lock_guard lk(me->mu);
    me->left = true;
    me->slot.reset();
    me->cv.notify_all();
  }
  log::Debug("Watch client disconnected: {}", id);
  std::lock_guard lk(clientsLock_);
  client_.erase(id);
}

void ServerSideEvents::sendItem(Item item) {
  std::lock_guard lk(clientsLock_);
  for (auto& entry : client_) {
    // A named pointer, not a structured binding: clang cannot capture bindings in the lambda below.
    auto& wt = entry.second;
    std::unique_lock wl(wt->mu);
    if (wt->left) continue;
    wt->slot = item;
    wt->cv.notify_all();
    wt->cv.wait(wl, wt->done, [&] { return !wt->slot.has_value() || wt->left; });
    wt->slot.reset();  // not taken: the watcher's request ended
  }
}

}  // namespace kivo::httputil

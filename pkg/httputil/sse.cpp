#include "pkg/httputil/sse.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <vector>

#include "lib/http/sync.hpp"
#include "lib/log/log.hpp"
#include "pkg/idext/idext.hpp"

namespace kivo::httputil {

// One capture waiting for a watcher to take its item. It lives on the capture's stack; the watcher
// touches it only under the watcher's lock.
struct ServerSideEvents::Offer {
  Item item;
  http::Event taken;  // set when the watcher took the item, or left
};

// The hand-off between captures and one watcher, without a queue of items: a watcher parked in
// its wait takes an item the moment it is handed over (the capture goes on without waiting for the
// watcher's thread to run); while the watcher is busy writing, each capture waits in `offers`, in
// broadcast order, until the watcher comes back and takes every waiting item at once (a server
// fiber waits without holding its I/O thread).
struct ServerSideEvents::Watcher {
  std::mutex mu;
  // The watcher parks on this descriptor, so a parked watcher holds no I/O thread of the server
  // (a few open pages must not stop it from serving anything else); written to wake it.
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Watcher() {
    http::ForgetFd(wakeFd);
    ::close(wakeFd);
  }
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  std::optional<Item> received;      // taken while parked, not yet written
  std::vector<Offer*> offers;        // captures waiting for this watcher, oldest first
  std::stop_token done;              // the watcher's request is over
  bool parked = false;               // waiting for an item
  bool left = false;                 // the watcher's loop has ended
};

namespace {

// Frames taken together go out in one write while they stay below this size.
constexpr std::size_t kBatchBytes = 64 * 1024;

void appendFrame(std::string& out, std::string_view event, std::string_view data) {
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
}

}  // namespace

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
  std::stop_callback leaving(me->done, [w = me.get()] { w->wake(); });
  {
    std::lock_guard lk(clientsLock_);
    client_.emplace(id, me);
    watchers_.store(client_.size(), std::memory_order_release);
  }
  // Said once the watcher takes broadcasts: a test waits for this line before publishing.
  log::Debug("Watch client connected: {}", id);

  // Frames that cannot be written are lost; a write that stalls past the limit ends the watcher.
  std::string batch;
  auto flushBatch = [&]() -> bool {
    if (batch.empty()) return true;
    (void)http::SetWriteDeadline(w, http::Clock::now() + timing_.write_timeout);
    auto n = w.Write(batch);
    batch.clear();
    Status st = n ? http::Flush(w) : Fail(n.error());
    return st || !http::IsKind(st.error(), http::ErrorKind::Timeout);
  };
  std::string data;
  auto render = [&](const Item& it) {
    data.clear();
    try {
      it.encode(data, it.ref.get());
    } catch (const std::exception&) {
      return;  // a frame that cannot be encoded is skipped
    }
    appendFrame(batch, "request", data);
  };
  // Takes everything handed over, in broadcast order, releasing the captures that waited.
  std::vector<Item> got;
  auto take = [&]() {
    if (me->received) got.push_back(std::move(*me->received));
    me->received.reset();
    for (Offer* o : me->offers) {
      got.push_back(std::move(o->item));
      o->taken.Set();
    }
    me->offers.clear();
  };

  auto nextPing = std::chrono::steady_clock::now() + timing_.ping;
  for (;;) {
    {
      std::unique_lock lk(me->mu);
      while (!me->received && me->offers.empty() && !me->done.stop_requested() &&
             std::chrono::steady_clock::now() < nextPing) {
        me->parked = true;
        lk.unlock();
        (void)http::WaitFd(me->wakeFd, POLLIN, nextPing);
        std::uint64_t n;
        (void)!::read(me->wakeFd, &n, sizeof n);
        lk.lock();
        me->parked = false;
      }
      if (me->done.stop_requested()) break;
      take();
    }
    // Captures that arrive while these render join the same write.
    while (!got.empty()) {
      for (const auto& it : got) render(it);
      got.clear();
      if (batch.size() >= kBatchBytes) break;
      std::lock_guard lk(me->mu);
      take();
    }
    if (std::chrono::steady_clock::now() >= nextPing) {
      nextPing += timing_.ping;
      appendFrame(batch, "ping", "null");
    }
    if (!flushBatch()) break;
  }

  {
    std::lock_guard lk(me->mu);
    me->left = true;
    me->received.reset();
    for (Offer* o : me->offers) o->taken.Set();
    me->offers.clear();
  }
  log::Debug("Watch client disconnected: {}", id);
  std::lock_guard lk(clientsLock_);
  client_.erase(id);
  watchers_.store(client_.size(), std::memory_order_release);
}

void ServerSideEvents::sendItem(Item item) {
  std::forward_list<std::pair<std::shared_ptr<Watcher>, Offer>> waits;
  {
    std::lock_guard lk(clientsLock_);
    for (auto& entry : client_) {
      auto& wt = entry.second;
      std::unique_lock wl(wt->mu);
      if (wt->left) continue;
      if (wt->parked && !wt->received && wt->offers.empty()) {
        // Taken at once: the watcher finds it when its thread runs.
        wt->received = item;
        wt->parked = false;
        wl.unlock();
        wt->wake();
        continue;
      }
      auto& w = waits.emplace_front(std::piecewise_construct, std::forward_as_tuple(wt), std::forward_as_tuple());
      w.second.item = item;
      wt->offers.push_back(&w.second);
      bool parked = wt->parked;
      wl.unlock();
      if (parked) wt->wake();
    }
  }
  // Waits outside the lock, so captures queue behind a busy watcher in broadcast order instead of
  // behind each other; each one still waits until every watcher took its item or left.
  for (auto& [wt, offer] : waits) {
    {
      std::stop_callback leaving(wt->done, [&offer = offer] { offer.taken.Set(); });
      offer.taken.Wait();
    }
    std::lock_guard wl(wt->mu);
    // Not taken (the watcher's request ended): the watcher must not reach it any more.
    std::erase(wt->offers, &offer);
  }
}

}  // namespace kivo::httputil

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
#include "pkg/httputil/body.hpp"
#include "pkg/idext/idext.hpp"

namespace kivo::httputil {

// One capture waiting for room in a watcher's queue. It lives on the capture's stack; the watcher
// touches it only under the broadcaster's lock.
struct ServerSideEvents::Offer {
  Item item;
  http::Event taken;  // set when the watcher took the item, or left
};

// The hand-off between captures and one watcher, under the broadcaster's lock (one lock per
// broadcast, held for a few appends). A capture appends its item to `queue` and goes on. The
// watcher takes the whole queue at once and writes the frames of all its items together; after a
// round that wrote something it naps a moment so that the next round finds many items, and a
// capture wakes it (an eventfd write) only when it parked idle or the queue is filling up. A full
// queue makes captures wait in `offers`, in broadcast order after the queue, until the watcher
// takes their items (a server fiber waits without holding its I/O thread).
struct ServerSideEvents::Watcher {
  // The watcher waits on this descriptor, so a waiting watcher holds no I/O thread of the server
  // (a few open pages must not stop it from serving anything else); written to wake it.
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Watcher() {
    http::ForgetFd(wakeFd);
    ::close(wakeFd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  bool full() const { return !offers.empty() || queue.size() >= kQueueItems; }
  // Whether taking `next` would put the backlog past its bound. The first item of a queue is not
  // backlog: an empty queue takes any item, however large.
  bool overflows(const Item& next) const { return !queue.empty() && queueBytes + next.bytes > kBacklogBytes; }
  // Whether the item just handed over must wake the watcher (at most once per wait).
  bool wakeFor() {
    const bool filling = !offers.empty() || queue.size() >= kWakeItems || queueBytes >= kBacklogBytes / 2;
    if (!parked && !(napping && filling)) return false;
    parked = napping = false;
    return true;
  }
  std::vector<Item> queue;     // handed over, not yet taken, oldest first
  std::size_t queueBytes = 0;  // Item::bytes summed over `queue` but its first item
  std::vector<Offer*> offers;  // captures waiting for room, oldest first
  std::stop_token done;        // the watcher's request is over
  bool parked = false;         // idle: the next item wakes it
  bool napping = false;        // between two busy rounds: only a filling queue wakes it
  bool left = false;           // the watcher's loop has ended
  std::atomic<bool> dropped{false};  // its backlog passed the bound: it ends, taking nothing more
  // A napping watcher is woken once the queue holds this many items (or half its bytes).
  static constexpr std::size_t kWakeItems = kQueueItems / 4;
};

namespace {

// What a watcher takes of the readers' budget: its batch (up to kBatchBytes of whole frames, the
// kBatchBytes a large frame adds before it is spilled and the piece one append may add), the
// server's copy of it, and its two item lists.
constexpr std::size_t kWatcherBytes = 6 * ServerSideEvents::kBatchBytes + 2 * ServerSideEvents::kQueueItems * 48;
// The least time between the starts of two rounds of writes while items keep coming: a write per
// capture or two cost the feed's client and the server more than the captures themselves, and a
// millisecond is nothing to a page that shows them.
constexpr std::chrono::microseconds kRoundGap{1000};

}  // namespace

bool ReaderBudget::take(std::size_t n) {
  std::size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (n > max_ || cur > max_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (cur + n > peak && !peak_.compare_exchange_weak(peak, cur + n, std::memory_order_relaxed)) {
  }
  return true;
}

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
  ReaderShare share(*readers_, kWatcherBytes);
  if (!share) {
    http::PlainError(w, "Too many readers", 503);
    return;
  }

  std::string id = idext::KSUID();
  auto me = std::make_shared<Watcher>();
  me->done = r.Done();
  me->queue.reserve(64);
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
  // A large entry's frame goes out in pieces as it is encoded, so the batch stays near
  // kBatchBytes. False when a write failed for good.
  bool spilled = false;
  const Spill spill = [&](std::string&) {
    spilled = true;
    return flushBatch() && !me->dropped.load(std::memory_order_relaxed);
  };
  auto render = [&](const Item& it) -> bool {
    const std::size_t mark = batch.size();
    batch.append("event: request\ndata: ");
    spilled = false;
    try {
      // Spilled only once the frame itself passes kBatchBytes: a small frame never straddles
      // two writes (a client that reads the raw stream finds each one whole).
      if (!it.encode(batch, it.ref.get(), batch.size() + kBatchBytes, spill)) return false;
    } catch (const std::exception&) {
      if (spilled) return false;  // part of the frame is out: the stream cannot go on
      batch.resize(mark);         // a frame that cannot be encoded is skipped
      return true;
    }
    batch.append("\n\n");
    return true;
  };
  // Takes everything handed over, in broadcast order, releasing the captures that waited. `got`
  // and the queue trade their buffers, so a steady feed allocates nothing.
  std::vector<Item> got;
  got.reserve(64);
  auto take = [&]() {
    got.swap(me->queue);
    me->queueBytes = 0;
    for (Offer* o : me->offers) {
      got.push_back(std::move(o->item));
      o->taken.Set();
    }
    me->offers.clear();
  };
  // Waits on the descriptor until `until` at the latest, as parked (any item wakes it) or napping.
  auto waitWake = [&](std::unique_lock<std::mutex>& lk, bool& state, http::Clock::time_point until) {
    state = true;
    lk.unlock();
    (void)http::WaitFd(me->wakeFd, POLLIN, until);
    std::uint64_t n;
    (void)!::read(me->wakeFd, &n, sizeof n);
    lk.lock();
    me->parked = me->napping = false;
  };

  using Clock = http::Clock;
  auto nextPing = Clock::now() + timing_.ping;
  std::optional<Clock::time_point> busySince;  // the start of the last round that wrote items
  for (;;) {
    {
      std::unique_lock lk(clientsLock_);
      if (busySince) {
        const auto until = std::min(*busySince + kRoundGap, nextPing);
        while (me->offers.empty() && me->queue.size() < Watcher::kWakeItems && me->queueBytes < kBacklogBytes / 2 &&
               !me->done.stop_requested() && !me->dropped.load(std::memory_order_relaxed) && Clock::now() < until) {
          waitWake(lk, me->napping, until);
        }
      }
      while (me->queue.empty() && me->offers.empty() && !me->done.stop_requested() &&
             !me->dropped.load(std::memory_order_relaxed) && Clock::now() < nextPing) {
        waitWake(lk, me->parked, nextPing);
      }
      if (me->done.stop_requested() || me->dropped.load(std::memory_order_relaxed)) break;
      take();
    }
    busySince.reset();
    if (!got.empty()) busySince = Clock::now();
    bool writing = true;
    for (const auto& it : got) {
      if (!(writing = render(it) && !me->dropped.load(std::memory_order_relaxed))) break;
      if (batch.size() >= kBatchBytes && !(writing = flushBatch())) break;
    }
    got.clear();
    if (!writing) break;
    if (Clock::now() >= nextPing) {
      nextPing += timing_.ping;
      batch.append("event: ping\ndata: null\n\n");
    }
    if (!flushBatch()) break;
  }

  {
    std::lock_guard lk(clientsLock_);
    me->left = true;
    me->queue.clear();
    me->queueBytes = 0;
    for (Offer* o : me->offers) o->taken.Set();
    me->offers.clear();
    client_.erase(id);
    watchers_.store(client_.size(), std::memory_order_release);
  }
  if (me->dropped.load(std::memory_order_relaxed)) log::Debug("Watch client dropped: its backlog passed {} bytes", kBacklogBytes);
  log::Debug("Watch client disconnected: {}", id);
  FreedIntoHeaps(kWatcherBytes);
}

void ServerSideEvents::sendItem(Item item) {
  std::forward_list<std::pair<std::shared_ptr<Watcher>, Offer>> waits;
  std::vector<std::shared_ptr<Watcher>> wakes;  // woken after the lock is released
  std::vector<Item> letGo;
  {
    std::lock_guard lk(clientsLock_);
    for (auto& entry : client_) {
      auto& wt = entry.second;
      if (wt->left || wt->dropped.load(std::memory_order_relaxed)) continue;
      if (wt->overflows(item)) {
        // Too far behind: the watcher ends, and the entries it held go now (freed below, after
        // the lock), not when its write in progress ends.
        wt->dropped.store(true, std::memory_order_relaxed);
        for (auto& q : wt->queue) letGo.push_back(std::move(q));
        wt->queue.clear();
        wt->queueBytes = 0;
        for (Offer* o : wt->offers) o->taken.Set();
        wt->offers.clear();
        wt->parked = wt->napping = false;
        wakes.push_back(wt);
        continue;
      }
      if (!wt->full()) {
        if (!wt->queue.empty()) wt->queueBytes += item.bytes;
        wt->queue.push_back(item);
      } else {
        auto& w = waits.emplace_front(std::piecewise_construct, std::forward_as_tuple(wt), std::forward_as_tuple());
        w.second.item = item;
        wt->offers.push_back(&w.second);
      }
      if (wt->wakeFor()) wakes.push_back(wt);
    }
  }
  letGo.clear();
  for (const auto& wt : wakes) wt->wake();
  // Each capture that found a queue full waits until that watcher took its item or left.
  for (auto& [wt, offer] : waits) {
    {
      std::stop_callback leaving(wt->done, [&offer = offer] { offer.taken.Set(); });
      offer.taken.Wait();
    }
    std::lock_guard lk(clientsLock_);
    // Not taken (the watcher's request ended): the watcher must not reach it any more.
    std::erase(wt->offers, &offer);
  }
}

}  // namespace kivo::httputil

// The event-feed broadcaster: every watcher of the feed is one long HTTP request that receives
// each new item as a server-sent event frame. A broadcast puts the item into each watcher's queue
// and goes on; each watcher encodes and writes what its queue holds, many frames per write. The
// queues are bounded: a broadcast that finds one full waits until that watcher takes the item or
// leaves, so a watcher that falls behind holds producers up instead of growing without bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "lib/text/json.hpp"

namespace kivo::httputil {

// What the readers of a store (history answers and feed watchers) hold of their own, together:
// their buffers and lists. The entries they hold are not in it: those stay counted by the store's
// byte bound until they are freed, whoever holds them last.
inline constexpr std::size_t kReaderBytes = std::size_t{64} << 20;

class ReaderBudget {
 public:
  explicit ReaderBudget(std::size_t max = kReaderBytes) : max_(max) {}
  ReaderBudget(const ReaderBudget&) = delete;
  ReaderBudget& operator=(const ReaderBudget&) = delete;
  // False, taking nothing, when n more would pass the max.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most ever taken at once.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t max() const { return max_; }

 private:
  std::size_t max_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

// One reader's share of a budget, given back when it goes; empty when the budget had no room.
class ReaderShare {
 public:
  ReaderShare(ReaderBudget& b, std::size_t n) : b_(&b), n_(b.take(n) ? n : 0) {}
  ReaderShare(const ReaderShare&) = delete;
  ReaderShare& operator=(const ReaderShare&) = delete;
  ~ReaderShare() {
    if (n_) b_->give(n_);
  }
  explicit operator bool() const { return n_ != 0; }

 private:
  ReaderBudget* b_;
  std::size_t n_;
};

inline constexpr std::chrono::seconds pingInterval{10};
// A frame write that makes no progress for this long drops the watcher, so a reader that stopped
// reading holds broadcasts up at most this long.
inline constexpr std::chrono::seconds watcherWriteTimeout{5};

// Writes one frame "event: <name>\ndata: <json>\n\n"; the JSON error when `value` cannot be
// encoded (nothing is written then), else the write error.
Status sendServerSideEvent(http::ResponseWriter& w, std::string_view event, const json::Json& value);

class ServerSideEvents {
 public:
  // Takes the bytes a buffer holds (and empties it); false: stop writing.
  using Spill = std::function<bool(std::string&)>;
  struct Timing {
    std::chrono::milliseconds ping = pingInterval;
    std::chrono::milliseconds write_timeout = watcherWriteTimeout;
  };
  ServerSideEvents() = default;
  // `readers`: the budget the watchers' buffers come from (the feed's own when none).
  explicit ServerSideEvents(Timing t, ReaderBudget* readers = nullptr) : timing_(t), readers_(readers ? readers : &own_) {}
  explicit ServerSideEvents(ReaderBudget* readers) : readers_(readers) {}
  ServerSideEvents(const ServerSideEvents&) = delete;
  ServerSideEvents& operator=(const ServerSideEvents&) = delete;

  // Serves one watcher until its request ends, its frame writes stall or its backlog passes
  // kBacklogBytes. 503 when the readers' budget has no room for its buffers.
  void Handle(http::ResponseWriter& w, const http::Request& r);

  // Hands `item` to every registered watcher; each encodes it on its own request's thread. A record
  // with its own `WriteJSON` (entry.hpp's form) is written by that, in pieces, else through
  // json::Json.
  // `bytes` is what the item holds beyond its own record (bodies). A watcher's queue holds at most
  // kQueueItems items (a broadcast that finds it full waits until the watcher takes one or
  // leaves) and at most kBacklogBytes of bodies besides the item it takes when empty: a watcher
  // that falls that far behind is dropped, and what it held goes.
  template <class T>
  void Send(std::shared_ptr<const T> item, std::size_t bytes = 0) {
    // Nobody watching (the usual case): no lock, no encoder. A watcher that registers meanwhile
    // sees only later items anyway.
    if (watchers_.load(std::memory_order_acquire) == 0) return;
    sendItem(Item{std::move(item), [](std::string& out, const void* p, std::size_t spillAt, const Spill& spill) {
                    const T& v = *static_cast<const T*>(p);
                    if constexpr (requires { WriteJSON(out, v, spillAt, spill); }) {
                      return WriteJSON(out, v, spillAt, spill);
                    } else {
                      out += json::Marshal(json::Json(v));
                      return true;
                    }
                  },
                  bytes});
  }

  std::size_t Watchers() const;

  // A watcher's queue: items handed over and not yet taken by its loop.
  static constexpr std::size_t kQueueItems = 1024;
  static constexpr std::size_t kBacklogBytes = std::size_t{16} << 20;
  // Frames go out in writes of about this size; a large entry's frame is written a piece at a time.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

 private:
  struct Item {
    std::shared_ptr<const void> ref;
    // Appends the JSON text, handing `out` to `spill` whenever it holds `spillAt` bytes (records
    // that can be written in steps); false when `spill` said stop.
    bool (*encode)(std::string& out, const void*, std::size_t spillAt, const Spill& spill) = nullptr;
    std::size_t bytes = 0;
  };
  struct Watcher;
  struct Offer;

  void sendItem(Item item);

  Timing timing_;
  ReaderBudget own_;
  ReaderBudget* readers_ = &own_;
  mutable std::mutex clientsLock_;  // guards client_ and every watcher's queue
  std::map<std::string, std::shared_ptr<Watcher>> client_;
  std::atomic<std::size_t> watchers_{0};  // client_.size(), read without the lock
};

}  // namespace kivo::httputil

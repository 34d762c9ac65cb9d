// The event-feed broadcaster: every watcher of the feed is one long HTTP request that receives
// each new item as a server-sent event frame. A broadcast puts the item into each watcher's queue
// and goes on; each watcher encodes and writes what its queue holds, many frames per write. The
// queues are bounded: a broadcast that finds one full waits until that watcher takes the item or
// leaves, so a watcher that falls behind holds producers up instead of growing without bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "lib/text/json.hpp"

namespace kivo::httputil {

inline constexpr std::chrono::seconds pingInterval{10};
// A frame write that makes no progress for this long drops the watcher, so a reader that stopped
// reading holds broadcasts up at most this long.
inline constexpr std::chrono::seconds watcherWriteTimeout{5};

// Writes one frame "event: <name>\ndata: <json>\n\n"; the JSON error when `value` cannot be
// encoded (nothing is written then), else the write error.
Status sendServerSideEvent(http::ResponseWriter& w, std::string_view event, const json::Json& value);

class ServerSideEvents {
 public:
  struct Timing {
    std::chrono::milliseconds ping = pingInterval;
    std::chrono::milliseconds write_timeout = watcherWriteTimeout;
  };
  ServerSideEvents() = default;
  explicit ServerSideEvents(Timing t) : timing_(t) {}
  ServerSideEvents(const ServerSideEvents&) = delete;
  ServerSideEvents& operator=(const ServerSideEvents&) = delete;

  // Serves one watcher until its request ends (or its frame writes stall).
  void Handle(http::ResponseWriter& w, const http::Request& r);

  // Hands `item` to every registered watcher; each encodes it on its own request's thread. A record
  // with its own `AppendJSON(std::string&, const T&)` is written by that, else through json::Json.
  // `bytes` is what the item holds beyond its own record (bodies): a queue holds at most
  // kQueueBytes of that, besides at most kQueueItems items.
  template <class T>
  void Send(std::shared_ptr<const T> item, std::size_t bytes = 0) {
    // Nobody watching (the usual case): no lock, no encoder. A watcher that registers meanwhile
    // sees only later items anyway.
    if (watchers_.load(std::memory_order_acquire) == 0) return;
    sendItem(Item{std::move(item), [](std::string& out, const void* p) {
                    const T& v = *static_cast<const T*>(p);
                    if constexpr (requires { AppendJSON(out, v); }) {
                      AppendJSON(out, v);
                    } else {
                      out += json::Marshal(json::Json(v));
                    }
                  },
                  bytes});
  }

  std::size_t Watchers() const;

  // A watcher's queue: items handed over and not yet taken by its loop.
  static constexpr std::size_t kQueueItems = 1024;
  static constexpr std::size_t kQueueBytes = std::size_t{16} << 20;

 private:
  struct Item {
    std::shared_ptr<const void> ref;
    void (*encode)(std::string& out, const void*) = nullptr;  // appends the JSON text
    std::size_t bytes = 0;
  };
  struct Watcher;
  struct Offer;

  void sendItem(Item item);

  Timing timing_;
  mutable std::mutex clientsLock_;  // guards client_ and every watcher's queue
  std::map<std::string, std::shared_ptr<Watcher>> client_;
  std::atomic<std::size_t> watchers_{0};  // client_.size(), read without the lock
};

}  // namespace kivo::httputil

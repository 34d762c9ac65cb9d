// The event-feed broadcaster: every watcher of the feed is one long HTTP request that receives
// each new item as a server-sent event frame. A broadcast hands the item to every watcher and
// waits until each has taken it (a hand-off without a queue of items) or has left, so the producer
// is held up by a live watcher only.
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
  template <class T>
  void Send(std::shared_ptr<const T> item) {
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
                  }});
  }

  std::size_t Watchers() const;

 private:
  struct Item {
    std::shared_ptr<const void> ref;
    void (*encode)(std::string& out, const void*) = nullptr;  // appends the JSON text
  };
  struct Watcher;
  struct Offer;

  void sendItem(Item item);

  Timing timing_;
  mutable std::mutex clientsLock_;
  std::map<std::string, std::shared_ptr<Watcher>> client_;
  std::atomic<std::size_t> watchers_{0};  // client_.size(), read without the lock
};

}  // namespace kivo::httputil

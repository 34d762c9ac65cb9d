// The capture stores: a ring of fixed size and an unbounded list, each with its own event feed.
// Both also bound the bytes of the bodies they keep: a visitor decides how large bodies are, and
// 2048 entries of two 50 MiB bodies each would be 200 GiB.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "pkg/httputil/entry.hpp"
#include "pkg/httputil/sse.hpp"

namespace kivo::httputil {

// Body bytes a store keeps when the configuration sets none (inspectBytesLimit).
inline constexpr int64_t kDefaultBodyBytes = int64_t{256} << 20;

// What an entry counts against a store's byte bound: its two rendered bodies.
std::size_t BodyBytes(const Entry& e);

class RequestHistoryInterface {
 public:
  virtual ~RequestHistoryInterface() = default;
  // The newest held entry with this id.
  virtual EntryRef Get(std::string_view id) const = 0;
  // Every held entry, oldest first, in a list of its own.
  virtual std::vector<EntryRef> Read() const = 0;
  virtual void Reset() = 0;
  // Serves one watcher of the store's feed (an HTTP handler).
  virtual void Watch(http::ResponseWriter& w, const http::Request& r) = 0;
  // Hands the entry to the feed's watchers, then keeps it: the oldest entries make room when the
  // bodies held would pass the byte bound. An entry whose bodies alone pass it is not kept.
  virtual void Write(EntryRef e) = 0;
  // Body bytes held (BodyBytes summed over the held entries).
  virtual std::size_t HeldBytes() const = 0;
};

class RequestHistory final : public RequestHistoryInterface {
 public:
  // maxBytes <= 0: no byte bound.
  explicit RequestHistory(int64_t maxBytes = kDefaultBodyBytes);
  RequestHistory(ServerSideEvents::Timing t, int64_t maxBytes = kDefaultBodyBytes);
  EntryRef Get(std::string_view id) const override;
  std::vector<EntryRef> Read() const override;
  void Reset() override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }
  void Write(EntryRef e) override;
  std::size_t HeldBytes() const override;
  ServerSideEvents& Feed() { return sse_; }

 private:
  ServerSideEvents sse_;
  int64_t maxBytes_;
  mutable std::shared_mutex rw_;
  std::deque<EntryRef> data_;
  std::size_t bytes_ = 0;
};

class CircularRequestHistory final : public RequestHistoryInterface {
 public:
  // size must be above 0; maxBytes <= 0: no byte bound.
  explicit CircularRequestHistory(std::size_t size, int64_t maxBytes = kDefaultBodyBytes);
  CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t, int64_t maxBytes = kDefaultBodyBytes);
  EntryRef Get(std::string_view id) const override;
  std::vector<EntryRef> Read() const override;
  void Reset() override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }
  void Write(EntryRef e) override;
  std::size_t HeldBytes() const override;
  ServerSideEvents& Feed() { return sse_; }

 private:
  ServerSideEvents sse_;
  std::vector<EntryRef> data_;
  std::size_t size_;
  std::size_t count_ = 0;
  std::size_t start_ = 0;
  std::size_t next_ = 0;
  int64_t maxBytes_;
  std::size_t bytes_ = 0;
  mutable std::shared_mutex rw_;
};

std::shared_ptr<RequestHistoryInterface> NewRequestHistory(int64_t maxBytes = kDefaultBodyBytes);
std::shared_ptr<RequestHistoryInterface> NewCircularRequestHistory(std::size_t size, int64_t maxBytes = kDefaultBodyBytes);
// A ring of `size` slots when size > 0, else the unbounded store; either keeps at most `maxBytes`
// of bodies (none when maxBytes <= 0).
std::shared_ptr<RequestHistoryInterface> NewRequestHistoryWithSize(int64_t size, int64_t maxBytes = kDefaultBodyBytes);

}  // namespace kivo::httputil

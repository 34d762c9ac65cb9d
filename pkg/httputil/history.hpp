// The capture stores: a ring of fixed size and an unbounded list, each with its own event feed.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "pkg/httputil/entry.hpp"
#include "pkg/httputil/sse.hpp"

namespace kivo::httputil {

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
  // Hands the entry to the feed's watchers, then keeps it.
  virtual void Write(EntryRef e) = 0;
};

class RequestHistory final : public RequestHistoryInterface {
 public:
  RequestHistory() = default;
  explicit RequestHistory(ServerSideEvents::Timing t) : sse_(t) {}
  EntryRef Get(std::string_view id) const override;
  std::vector<EntryRef> Read() const override;
  void Reset() override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }
  void Write(EntryRef e) override;
  ServerSideEvents& Feed() { return sse_; }

 private:
  ServerSideEvents sse_;
  mutable std::shared_mutex rw_;
  std::vector<EntryRef> data_;
};

class CircularRequestHistory final : public RequestHistoryInterface {
 public:
  // size must be above 0.
  explicit CircularRequestHistory(std::size_t size);
  CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t);
  EntryRef Get(std::string_view id) const override;
  std::vector<EntryRef> Read() const override;
  void Reset() override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }
  void Write(EntryRef e) override;
  ServerSideEvents& Feed() { return sse_; }

 private:
  ServerSideEvents sse_;
  std::vector<EntryRef> data_;
  std::size_t size_;
  std::size_t count_ = 0;
  std::size_t start_ = 0;
  std::size_t next_ = 0;
  mutable std::shared_mutex rw_;
};

std::shared_ptr<RequestHistoryInterface> NewRequestHistory();
std::shared_ptr<RequestHistoryInterface> NewCircularRequestHistory(std::size_t size);
// A ring of `size` slots when size > 0, else the unbounded store.
std::shared_ptr<RequestHistoryInterface> NewRequestHistoryWithSize(int64_t size);

}  // namespace kivo::httputil

// The capture stores: a ring of fixed size and an unbounded list, each with its own event feed.
// Both also bound the bytes of the bodies they keep: a visitor decides how large bodies are, and
// 2048 entries of two 50 MiB bodies each would be 200 GiB. The same bound covers the bodies still
// being captured for the store, which reserve their bytes as they come: twenty slow uploads would
// otherwise keep their 50 MiB each, whatever the store holds. An entry the store lets go while a
// reader (a history answer, a watcher, the terminal UI) still holds it stays counted until that
// reader lets go too: readers add only their own buffers, from the store's ReaderBudget.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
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
  // Every held entry, oldest first, in a list of its own. The list holds them all: a reader that
  // takes its time uses Snapshot.
  virtual std::vector<EntryRef> Read() const = 0;
  // Every held entry, oldest first, as references that do not keep them: an entry the store lets
  // go meanwhile is gone for the reader too. Pin gives one of them while the store holds it.
  virtual std::vector<std::weak_ptr<const Entry>> Snapshot() const = 0;
  virtual EntryRef Pin(const std::weak_ptr<const Entry>& e) const = 0;
  virtual void Reset() = 0;
  // Serves one watcher of the store's feed (an HTTP handler).
  virtual void Watch(http::ResponseWriter& w, const http::Request& r) = 0;
  // Keeps the entry and hands it to the feed's watchers: the oldest entries make room when the
  // bodies held would pass the byte bound. An entry whose bodies alone pass it is not kept.
  // `reserved`: bytes taken with Reserve for this entry's bodies, which now pass to the entry (the
  // difference to its BodyBytes is taken or given back; all of it goes back when it is not kept).
  // Gives the entry as the store hands it out (counted while anyone holds it), or `e` itself when
  // it was not kept.
  virtual EntryRef Write(EntryRef e, std::size_t reserved = 0) = 0;
  // Takes `n` bytes of the byte bound for a body still being captured, dropping the oldest held
  // entries when needed; false, taking nothing, when bodies in flight hold the rest of the bound.
  virtual bool Reserve(std::size_t n) = 0;
  // Gives back bytes taken with Reserve and not handed to Write.
  virtual void Release(std::size_t n) = 0;
  // Body bytes held (BodyBytes summed over the held entries).
  virtual std::size_t HeldBytes() const = 0;
  // Held bytes plus the bytes reserved for bodies in flight and those of entries let go that a
  // reader still holds: at most the byte bound.
  virtual std::size_t CountedBytes() const = 0;
  // The byte bound (<= 0: none).
  virtual int64_t ByteLimit() const = 0;
  // What the store's readers hold of their own.
  virtual ReaderBudget& Readers() = 0;
};

// The history answer: every held entry, oldest first, as one JSON array followed by a line feed
// (application/json, 200), written entry by entry as the visitor takes it, never built whole. An
// entry the store lets go before its turn is left out. 503 when the readers' budget has no room.
void ServeHistory(http::ResponseWriter& w, RequestHistoryInterface& store);
// The bytes one history answer takes of the readers' budget for `entries` entries: its list, its
// buffer (with the piece past kHistorySpillBytes that one append may add) and the server's copy.
inline constexpr std::size_t kHistorySpillBytes = 64 * 1024;
std::size_t HistoryReaderBytes(std::size_t entries);

// Bytes of a store's bound taken by a body being captured, given back when it goes unless they
// were handed to the store's Write.
class BodyReservation {
 public:
  explicit BodyReservation(RequestHistoryInterface& store) : store_(&store) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() {
    if (bytes_ > 0) store_->Release(bytes_);
  }
  bool Grow(std::size_t n) {
    if (n == 0) return true;
    if (!store_->Reserve(n)) return false;
    bytes_ += n;
    return true;
  }
  std::size_t Bytes() const { return bytes_; }
  // The bytes leave this reservation, for Write.
  std::size_t HandOver() { return std::exchange(bytes_, 0); }

 private:
  RequestHistoryInterface* store_;
  std::size_t bytes_ = 0;
};

// A store's byte bound as one count shared by held entries and reservations.
class ByteBound {
 public:
  // max <= 0: no bound (the count is still kept).
  explicit ByteBound(int64_t max) : max_(max) {}
  bool bounded() const { return max_ > 0; }
  int64_t max() const { return max_; }
  bool fitsAlone(std::size_t n) const { return roomBesides(0, n); }
  // Whether n more bytes fit next to `inUse`.
  bool roomBesides(std::size_t inUse, std::size_t n) const {
    return !bounded() || (n <= static_cast<std::size_t>(max_) && inUse <= static_cast<std::size_t>(max_) - n);
  }
  // Takes n bytes when they fit.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  int64_t max_;
  std::atomic<std::size_t> used_{0};
};

// A held entry with its share of the store's bound, given back when the last holder lets go
// (or by the store at once, when nobody else holds it).
struct CountedEntry;
using CountedRef = std::shared_ptr<CountedEntry>;

class RequestHistory final : public RequestHistoryInterface {
 public:
  // maxBytes <= 0: no byte bound.
  explicit RequestHistory(int64_t maxBytes = kDefaultBodyBytes);
  RequestHistory(ServerSideEvents::Timing t, int64_t maxBytes = kDefaultBodyBytes);
  EntryRef Get(std::string_view id) const override;
  std::vector<EntryRef> Read() const override;
  std::vector<std::weak_ptr<const Entry>> Snapshot() const override;
  EntryRef Pin(const std::weak_ptr<const Entry>& e) const override;
  void Reset() override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }
  EntryRef Write(EntryRef e, std::size_t reserved = 0) override;
  bool Reserve(std::size_t n) override;
  void Release(std::size_t n) override { bound_->give(n); }
  std::size_t HeldBytes() const override;
  std::size_t CountedBytes() const override { return bound_->used(); }
  int64_t ByteLimit() const override { return bound_->max(); }
  ReaderBudget& Readers() override { return readers_; }
  ServerSideEvents& Feed() { return sse_; }

 private:
  CountedRef popOldest();  // under the exclusive lock; none when empty

  ReaderBudget readers_;
  ServerSideEvents sse_;
  std::shared_ptr<ByteBound> bound_;
  mutable std::shared_mutex rw_;
  std::deque<CountedRef> data_;
  std::size_t bytes_ = 0;
};

class CircularRequestHistory final : public RequestHistoryInterface {
 public:
  // size must be above 0; maxBytes <= 0: no byte bound.
  explicit CircularRequestHistory(std::size_t size, int64_t maxBytes = kDefaultBodyBytes);
  CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t, int64_t maxBytes = kDefaultBodyBytes);
  EntryRef Get(std::string_view id) const override;
  std::vector<EntryRef> Read() const override;
  std::vector<std::weak_ptr<const Entry>> Snapshot() const override;
  EntryRef Pin(const std::weak_ptr<const Entry>& e) const override;
  void Reset() override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }
  EntryRef Write(EntryRef e, std::size_t reserved = 0) override;
  bool Reserve(std::size_t n) override;
  void Release(std::size_t n) override { bound_->give(n); }
  std::size_t HeldBytes() const override;
  std::size_t CountedBytes() const override { return bound_->used(); }
  int64_t ByteLimit() const override { return bound_->max(); }
  ReaderBudget& Readers() override { return readers_; }
  ServerSideEvents& Feed() { return sse_; }

 private:
  CountedRef popOldest();  // under the exclusive lock; none when empty

  ReaderBudget readers_;
  ServerSideEvents sse_;
  std::vector<CountedRef> data_;
  std::size_t size_;
  std::size_t count_ = 0;
  std::size_t start_ = 0;
  std::size_t next_ = 0;
  std::shared_ptr<ByteBound> bound_;
  std::size_t bytes_ = 0;
  mutable std::shared_mutex rw_;
};

std::shared_ptr<RequestHistoryInterface> NewRequestHistory(int64_t maxBytes = kDefaultBodyBytes);
std::shared_ptr<RequestHistoryInterface> NewCircularRequestHistory(std::size_t size, int64_t maxBytes = kDefaultBodyBytes);
// A ring of `size` slots when size > 0, else the unbounded store; either keeps at most `maxBytes`
// of bodies (none when maxBytes <= 0).
std::shared_ptr<RequestHistoryInterface> NewRequestHistoryWithSize(int64_t size, int64_t maxBytes = kDefaultBodyBytes);

}  // namespace kivo::httputil

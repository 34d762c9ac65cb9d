#include "pkg/httputil/history.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace kivo::httputil {

struct CountedEntry {
  CountedEntry(EntryRef e, std::size_t b, std::shared_ptr<ByteBound> bd)
      : entry(std::move(e)), bytes(b), bound(std::move(bd)) {}
  CountedEntry(const CountedEntry&) = delete;
  CountedEntry& operator=(const CountedEntry&) = delete;
  ~CountedEntry() {
    if (!settled) bound->give(bytes);
  }
  EntryRef entry;
  std::size_t bytes;
  std::shared_ptr<ByteBound> bound;
  bool settled = false;  // the store gave the bytes back already
};

namespace {

// What readers get: the entry, sharing the ownership of its count.
EntryRef viewOf(const CountedRef& c) { return EntryRef(c, c->entry.get()); }

// Entries taken out under the store lock, freed after it is released: freeing large bodies takes
// a while, and other captures wait on the lock.
class Dropped {
 public:
  void add(CountedRef e) {
    if (!first_) {
      first_ = std::move(e);
    } else {
      more_.push_back(std::move(e));
    }
  }

 private:
  CountedRef first_;  // most writes drop at most one: no list to allocate
  std::vector<CountedRef> more_;
};

// The bytes of an entry's bodies that live in the heaps (the others go back when it is freed).
std::size_t heapBytes(const Entry& e) {
  std::size_t n = 0;
  for (const BodyString* b : {&e.Request.Body, &e.Response.Body})
    if (b->capacity() < kOwnMappingBytes) n += b->size();
  return n;
}

// Under a store's exclusive lock: an entry taken out of the store. Its bytes go back to the bound
// now when the store held it alone; otherwise they stay counted until its last reader lets go.
// Readers get entries only from the store, under its lock, or from a reader that holds one: the
// count cannot grow while the lock is held exclusively.
void drop(CountedRef e, std::size_t& held, Dropped& dropped, std::size_t& heap) {
  held -= e->bytes;
  if (e.use_count() == 1) {
    e->bound->give(e->bytes);
    e->settled = true;
    heap += heapBytes(*e->entry);
  }
  dropped.add(std::move(e));
}

// Under a store's exclusive lock, with `held` its body bytes: takes n bytes of the bound, dropping
// the oldest entries (`pop` gives none once the store is empty) while they do not fit. Nothing more
// is dropped once the bytes the store does not hold (bodies in flight, entries readers still hold)
// alone leave no room for n.
template <class Pop>
bool takeDropping(ByteBound& bound, std::size_t n, std::size_t& held, Dropped& dropped, std::size_t& heap, Pop pop) {
  while (!bound.take(n)) {
    if (!bound.roomBesides(bound.used() - held, n)) return false;
    CountedRef e = pop();
    if (!e) return false;
    drop(std::move(e), held, dropped, heap);
  }
  return true;
}

// Under a store's exclusive lock: the bound's share of an entry of b body bytes, of which
// `reserved` were taken while it was captured. False, with the reservation given back, when the
// entry cannot be kept.
template <class Pop>
bool takeForEntry(ByteBound& bound, std::size_t b, std::size_t reserved, std::size_t& held, Dropped& dropped,
                  std::size_t& heap, Pop pop) {
  if (b <= reserved) {
    bound.give(reserved - b);
    return true;
  }
  if (bound.fitsAlone(b) && takeDropping(bound, b - reserved, held, dropped, heap, pop)) return true;
  bound.give(reserved);
  return false;
}

// Reserve of both stores: the bound's count alone while there is room, else under the store's lock.
template <class Pop>
bool reserve(ByteBound& bound, std::size_t n, std::shared_mutex& rw, std::size_t& held, Pop pop) {
  if (bound.take(n)) return true;
  std::size_t heap = 0;
  bool ok;
  {
    Dropped dropped;
    std::unique_lock lk(rw);
    ok = takeDropping(bound, n, held, dropped, heap, pop);
    lk.unlock();
  }
  FreedIntoHeaps(heap);
  return ok;
}

// Reset of both stores, under the exclusive lock: every entry taken out as by drop.
template <class Pop>
void dropAll(std::size_t& held, Dropped& dropped, Pop pop) {
  std::size_t heap = 0;
  while (CountedRef e = pop()) drop(std::move(e), held, dropped, heap);
}

}  // namespace

bool ByteBound::take(std::size_t n) {
  if (!bounded()) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  std::size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (!roomBesides(cur, n)) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

std::size_t BodyBytes(const Entry& e) { return e.Request.Body.size() + e.Response.Body.size(); }

RequestHistory::RequestHistory(int64_t maxBytes) : sse_(&readers_), bound_(std::make_shared<ByteBound>(maxBytes)) {}
RequestHistory::RequestHistory(ServerSideEvents::Timing t, int64_t maxBytes)
    : sse_(t, &readers_), bound_(std::make_shared<ByteBound>(maxBytes)) {}

EntryRef RequestHistory::Get(std::string_view id) const {
  std::shared_lock lk(rw_);
  for (auto it = data_.rbegin(); it != data_.rend(); ++it) {
    if ((*it)->entry->ID == id) return viewOf(*it);
  }
  return nullptr;
}

std::vector<EntryRef> RequestHistory::Read() const {
  std::shared_lock lk(rw_);
  std::vector<EntryRef> out;
  out.reserve(data_.size());
  for (const auto& c : data_) out.push_back(viewOf(c));
  return out;
}

std::vector<std::weak_ptr<const Entry>> RequestHistory::Snapshot() const {
  std::shared_lock lk(rw_);
  std::vector<std::weak_ptr<const Entry>> out;
  out.reserve(data_.size());
  for (const auto& c : data_) out.push_back(viewOf(c));
  return out;
}

EntryRef RequestHistory::Pin(const std::weak_ptr<const Entry>& e) const {
  std::shared_lock lk(rw_);
  return e.lock();
}

void RequestHistory::Reset() {
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    dropAll(bytes_, dropped, [this] { return popOldest(); });
    lk.unlock();
  }
  TrimHeaps();
}

CountedRef RequestHistory::popOldest() {
  if (data_.empty()) return nullptr;
  CountedRef oldest = std::move(data_.front());
  data_.pop_front();
  return oldest;
}

EntryRef RequestHistory::Write(EntryRef e, std::size_t reserved) {
  const std::size_t b = BodyBytes(*e);
  std::size_t heap = 0;
  EntryRef out;
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    if (takeForEntry(*bound_, b, reserved, bytes_, dropped, heap, [this] { return popOldest(); })) {
      auto c = std::make_shared<CountedEntry>(std::move(e), b, bound_);
      out = viewOf(c);
      data_.push_back(std::move(c));
      bytes_ += b;
    } else {
      out = std::move(e);
    }
    lk.unlock();
  }
  FreedIntoHeaps(heap);
  sse_.Send(out, b);
  return out;
}

bool RequestHistory::Reserve(std::size_t n) {
  return reserve(*bound_, n, rw_, bytes_, [this] { return popOldest(); });
}

std::size_t RequestHistory::HeldBytes() const {
  std::shared_lock lk(rw_);
  return bytes_;
}

CircularRequestHistory::CircularRequestHistory(std::size_t size, int64_t maxBytes)
    : sse_(&readers_), data_(size), size_(size), bound_(std::make_shared<ByteBound>(maxBytes)) {}
CircularRequestHistory::CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t, int64_t maxBytes)
    : sse_(t, &readers_), data_(size), size_(size), bound_(std::make_shared<ByteBound>(maxBytes)) {}

EntryRef CircularRequestHistory::Get(std::string_view id) const {
  std::shared_lock lk(rw_);
  for (std::size_t i = count_; i-- > 0;) {
    const auto& c = data_[(start_ + i) % size_];
    if (c->entry->ID == id) return viewOf(c);
  }
  return nullptr;
}

std::vector<EntryRef> CircularRequestHistory::Read() const {
  std::shared_lock lk(rw_);
  std::vector<EntryRef> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(viewOf(data_[(start_ + i) % size_]));
  return out;
}

std::vector<std::weak_ptr<const Entry>> CircularRequestHistory::Snapshot() const {
  std::shared_lock lk(rw_);
  std::vector<std::weak_ptr<const Entry>> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(viewOf(data_[(start_ + i) % size_]));
  return out;
}

EntryRef CircularRequestHistory::Pin(const std::weak_ptr<const Entry>& e) const {
  std::shared_lock lk(rw_);
  return e.lock();
}

void CircularRequestHistory::Reset() {
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    dropAll(bytes_, dropped, [this] { return popOldest(); });
    start_ = count_ = next_ = 0;
    lk.unlock();
  }
  TrimHeaps();
}

CountedRef CircularRequestHistory::popOldest() {
  if (count_ == 0) return nullptr;
  CountedRef oldest = std::move(data_[start_]);
  start_ = (start_ + 1) % size_;
  --count_;
  return oldest;
}

EntryRef CircularRequestHistory::Write(EntryRef e, std::size_t reserved) {
  const std::size_t b = BodyBytes(*e);
  std::size_t heap = 0;
  EntryRef out;
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    auto pop = [this] { return popOldest(); };
    if (takeForEntry(*bound_, b, reserved, bytes_, dropped, heap, pop)) {
      // Every slot taken: the ring overwrites the oldest entry; `next` stays start + count.
      if (count_ == size_) drop(pop(), bytes_, dropped, heap);
      auto c = std::make_shared<CountedEntry>(std::move(e), b, bound_);
      out = viewOf(c);
      data_[next_] = std::move(c);
      next_ = (next_ + 1) % size_;
      ++count_;
      bytes_ += b;
    } else {
      out = std::move(e);
    }
    lk.unlock();
  }
  FreedIntoHeaps(heap);
  sse_.Send(out, b);
  return out;
}

bool CircularRequestHistory::Reserve(std::size_t n) {
  return reserve(*bound_, n, rw_, bytes_, [this] { return popOldest(); });
}

std::size_t CircularRequestHistory::HeldBytes() const {
  std::shared_lock lk(rw_);
  return bytes_;
}

std::shared_ptr<RequestHistoryInterface> NewRequestHistory(int64_t maxBytes) {
  return std::make_shared<RequestHistory>(maxBytes);
}

std::shared_ptr<RequestHistoryInterface> NewCircularRequestHistory(std::size_t size, int64_t maxBytes) {
  return std::make_shared<CircularRequestHistory>(size, maxBytes);
}

std::shared_ptr<RequestHistoryInterface> NewRequestHistoryWithSize(int64_t size, int64_t maxBytes) {
  if (size > 0) return NewCircularRequestHistory(static_cast<std::size_t>(size), maxBytes);
  return NewRequestHistory(maxBytes);
}

std::size_t HistoryReaderBytes(std::size_t entries) {
  return entries * sizeof(std::weak_ptr<const Entry>) + 4 * kHistorySpillBytes;
}

namespace {

// The answer's entries, oldest first, a piece at a time; an entry let go since the list was taken
// is left out. Stops when a write fails.
void writeHistory(http::ResponseWriter& w, RequestHistoryInterface& store, std::vector<std::weak_ptr<const Entry>>& list) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string buf;
  buf.reserve(2 * kHistorySpillBytes);
  const JSONSpill spill = [&](std::string& b) {
    const bool ok = static_cast<bool>(w.Write(b));
    b.clear();
    return ok;
  };
  buf += '[';
  bool first = true;
  for (auto& weak : list) {
    EntryRef e = store.Pin(weak);
    weak.reset();
    if (!e) continue;
    if (!first) buf += ',';
    first = false;
    if (!WriteJSON(buf, *e, kHistorySpillBytes, spill)) return;
    e.reset();
    if (buf.size() >= kHistorySpillBytes && !spill(buf)) return;
  }
  buf += "]\n";
  (void)spill(buf);
}

}  // namespace

void ServeHistory(http::ResponseWriter& w, RequestHistoryInterface& store) {
  auto list = store.Snapshot();
  const std::size_t bytes = HistoryReaderBytes(list.size());
  {
    ReaderShare share(store.Readers(), bytes);
    if (!share) {
      http::PlainError(w, "Too many readers", 503);
      return;
    }
    writeHistory(w, store, list);
    std::vector<std::weak_ptr<const Entry>>().swap(list);
  }
  FreedIntoHeaps(bytes);
}

}  // namespace kivo::httputil

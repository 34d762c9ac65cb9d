#include "pkg/httputil/history.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace kivo::httputil {

namespace {

// Entries taken out under the store lock, freed after it is released: freeing large bodies takes
// a while, and other captures wait on the lock.
class Dropped {
 public:
  void add(EntryRef e) {
    if (!first_) {
      first_ = std::move(e);
    } else {
      more_.push_back(std::move(e));
    }
  }

 private:
  EntryRef first_;  // most writes drop at most one: no list to allocate
  std::vector<EntryRef> more_;
};

// Bodies from this size up get mappings of their own, which go back to the system the moment the
// store lets them go. By default the allocator raises this threshold to the size of each such block
// freed, after which large bodies land in the heaps of the request threads and freed ones stay
// there: under repeated filling the process grew to several times what the store held.
constexpr int kOwnMappingBytes = 64 * 1024;

void largeBodiesInOwnMappings() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); });
}

// Smaller bodies are freed into the heaps; after a reset, or once this much was dropped, the free
// pages of every heap go back to the system.
constexpr std::size_t kTrimAfterBytes = 64 << 20;

class Trimmer {
 public:
  void dropped(std::size_t bytes) {
    if (bytes == 0) return;
    if (since_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kTrimAfterBytes) now();
  }
  void now() {
    since_.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
  }

 private:
  std::atomic<std::size_t> since_{0};
};

Trimmer& trimmer() {
  static Trimmer t;
  return t;
}

// The bytes of an entry's bodies that live in the heaps (the others went back when it was freed).
std::size_t heapBytes(const Entry& e) {
  std::size_t n = 0;
  for (const std::string* b : {&e.Request.Body, &e.Response.Body})
    if (b->capacity() < static_cast<std::size_t>(kOwnMappingBytes)) n += b->size();
  return n;
}

// Under a store's exclusive lock: an entry taken out, its bytes given back to the bound.
void drop(EntryRef e, ByteBound& bound, std::size_t& held, Dropped& dropped, std::size_t& heap) {
  const std::size_t b = BodyBytes(*e);
  held -= b;
  bound.give(b);
  heap += heapBytes(*e);
  dropped.add(std::move(e));
}

// Under a store's exclusive lock, with `held` its body bytes: takes n bytes of the bound, dropping
// the oldest entries (`pop` gives none once the store is empty) while they do not fit. Nothing is
// dropped when the bodies in flight alone leave no room for n.
template <class Pop>
bool takeDropping(ByteBound& bound, std::size_t n, std::size_t& held, Dropped& dropped, std::size_t& heap, Pop pop) {
  if (bound.take(n)) return true;
  if (!bound.roomBesides(bound.used() - held, n)) return false;
  while (!bound.take(n)) {
    EntryRef e = pop();
    if (!e) return false;
    drop(std::move(e), bound, held, dropped, heap);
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
  trimmer().dropped(heap);
  return ok;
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

EntryRef RequestHistory::Get(std::string_view id) const {
  std::shared_lock lk(rw_);
  for (auto it = data_.rbegin(); it != data_.rend(); ++it) {
    if ((*it)->ID == id) return *it;
  }
  return nullptr;
}

std::vector<EntryRef> RequestHistory::Read() const {
  std::unique_lock lk(rw_);
  return {data_.begin(), data_.end()};
}

void RequestHistory::Reset() {
  {
    std::deque<EntryRef> old;
    std::unique_lock lk(rw_);
    old.swap(data_);
    bound_.give(std::exchange(bytes_, 0));
    lk.unlock();
  }
  trimmer().now();
}

EntryRef RequestHistory::popOldest() {
  if (data_.empty()) return nullptr;
  EntryRef oldest = std::move(data_.front());
  data_.pop_front();
  return oldest;
}

void RequestHistory::Write(EntryRef e, std::size_t reserved) {
  const std::size_t b = BodyBytes(*e);
  sse_.Send(e, b);
  std::size_t heap = 0;
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    if (takeForEntry(bound_, b, reserved, bytes_, dropped, heap, [this] { return popOldest(); })) {
      data_.push_back(std::move(e));
      bytes_ += b;
    }
    lk.unlock();
  }
  trimmer().dropped(heap);
}

bool RequestHistory::Reserve(std::size_t n) {
  return reserve(bound_, n, rw_, bytes_, [this] { return popOldest(); });
}

std::size_t RequestHistory::HeldBytes() const {
  std::shared_lock lk(rw_);
  return bytes_;
}

RequestHistory::RequestHistory(int64_t maxBytes) : bound_(maxBytes) { largeBodiesInOwnMappings(); }
RequestHistory::RequestHistory(ServerSideEvents::Timing t, int64_t maxBytes) : sse_(t), bound_(maxBytes) {
  largeBodiesInOwnMappings();
}

CircularRequestHistory::CircularRequestHistory(std::size_t size, int64_t maxBytes)
    : data_(size), size_(size), bound_(maxBytes) {
  largeBodiesInOwnMappings();
}
CircularRequestHistory::CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t, int64_t maxBytes)
    : sse_(t), data_(size), size_(size), bound_(maxBytes) {
  largeBodiesInOwnMappings();
}

EntryRef CircularRequestHistory::Get(std::string_view id) const {
  std::shared_lock lk(rw_);
  for (std::size_t i = count_; i-- > 0;) {
    const auto& e = data_[(start_ + i) % size_];
    if (e->ID == id) return e;
  }
  return nullptr;
}

std::vector<EntryRef> CircularRequestHistory::Read() const {
  std::shared_lock lk(rw_);
  std::vector<EntryRef> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(data_[(start_ + i) % size_]);
  return out;
}

void CircularRequestHistory::Reset() {
  {
    std::vector<EntryRef> old;
    std::unique_lock lk(rw_);
    old.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) old.push_back(std::move(data_[(start_ + i) % size_]));
    start_ = count_ = next_ = 0;
    bound_.give(std::exchange(bytes_, 0));
    lk.unlock();
  }
  trimmer().now();
}

EntryRef CircularRequestHistory::popOldest() {
  if (count_ == 0) return nullptr;
  EntryRef oldest = std::move(data_[start_]);
  start_ = (start_ + 1) % size_;
  --count_;
  return oldest;
}

void CircularRequestHistory::Write(EntryRef e, std::size_t reserved) {
  const std::size_t b = BodyBytes(*e);
  sse_.Send(e, b);
  std::size_t heap = 0;
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    auto pop = [this] { return popOldest(); };
    if (takeForEntry(bound_, b, reserved, bytes_, dropped, heap, pop)) {
      // Every slot taken: the ring overwrites the oldest entry; `next` stays start + count.
      if (count_ == size_) drop(pop(), bound_, bytes_, dropped, heap);
      data_[next_] = std::move(e);
      next_ = (next_ + 1) % size_;
      ++count_;
      bytes_ += b;
    }
    lk.unlock();
  }
  trimmer().dropped(heap);
}

bool CircularRequestHistory::Reserve(std::size_t n) {
  return reserve(bound_, n, rw_, bytes_, [this] { return popOldest(); });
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

}  // namespace kivo::httputil

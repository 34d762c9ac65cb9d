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

bool fits(int64_t maxBytes, std::size_t held, std::size_t adding) {
  return maxBytes <= 0 || held + adding <= static_cast<std::size_t>(maxBytes);
}

}  // namespace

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
    bytes_ = 0;
    lk.unlock();
  }
  trimmer().now();
}

void RequestHistory::Write(EntryRef e) {
  const std::size_t b = BodyBytes(*e);
  sse_.Send(e, b);
  if (!fits(maxBytes_, 0, b)) return;
  std::size_t freed = 0, heap = 0;
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    while (!data_.empty() && !fits(maxBytes_, bytes_ - freed, b)) {
      freed += BodyBytes(*data_.front());
      heap += heapBytes(*data_.front());
      dropped.add(std::move(data_.front()));
      data_.pop_front();
    }
    bytes_ -= freed;
    data_.push_back(std::move(e));
    bytes_ += b;
    lk.unlock();
  }
  trimmer().dropped(heap);
}

std::size_t RequestHistory::HeldBytes() const {
  std::shared_lock lk(rw_);
  return bytes_;
}

RequestHistory::RequestHistory(int64_t maxBytes) : maxBytes_(maxBytes) { largeBodiesInOwnMappings(); }
RequestHistory::RequestHistory(ServerSideEvents::Timing t, int64_t maxBytes) : sse_(t), maxBytes_(maxBytes) {
  largeBodiesInOwnMappings();
}

CircularRequestHistory::CircularRequestHistory(std::size_t size, int64_t maxBytes)
    : data_(size), size_(size), maxBytes_(maxBytes) {
  largeBodiesInOwnMappings();
}
CircularRequestHistory::CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t, int64_t maxBytes)
    : sse_(t), data_(size), size_(size), maxBytes_(maxBytes) {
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
    bytes_ = 0;
    lk.unlock();
  }
  trimmer().now();
}

void CircularRequestHistory::Write(EntryRef e) {
  const std::size_t b = BodyBytes(*e);
  sse_.Send(e, b);
  if (!fits(maxBytes_, 0, b)) return;
  std::size_t freed = 0, heap = 0;
  {
    Dropped dropped;
    std::unique_lock lk(rw_);
    // The oldest entry goes when every slot is taken (the ring overwrites it) and while the bodies
    // would pass the bound; `next` stays start + count.
    while (count_ > 0 && (count_ == size_ || !fits(maxBytes_, bytes_ - freed, b))) {
      auto& oldest = data_[start_];
      freed += BodyBytes(*oldest);
      heap += heapBytes(*oldest);
      dropped.add(std::move(oldest));
      start_ = (start_ + 1) % size_;
      --count_;
    }
    bytes_ -= freed;
    data_[next_] = std::move(e);
    next_ = (next_ + 1) % size_;
    ++count_;
    bytes_ += b;
    lk.unlock();
  }
  trimmer().dropped(heap);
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

#include "pkg/httputil/history.hpp"

#include <mutex>
#include <utility>

namespace kivo::httputil {

EntryRef RequestHistory::Get(std::string_view id) const {
  std::shared_lock lk(rw_);
  for (auto it = data_.rbegin(); it != data_.rend(); ++it) {
    if ((*it)->ID == id) return *it;
  }
  return nullptr;
}

std::vector<EntryRef> RequestHistory::Read() const {
  std::unique_lock lk(rw_);
  return data_;
}

void RequestHistory::Reset() {
  std::unique_lock lk(rw_);
  data_ = {};
}

void RequestHistory::Write(EntryRef e) {
  sse_.Send(e);
  std::unique_lock lk(rw_);
  data_.push_back(std::move(e));
}

CircularRequestHistory::CircularRequestHistory(std::size_t size) : data_(size), size_(size) {}
CircularRequestHistory::CircularRequestHistory(std::size_t size, ServerSideEvents::Timing t)
    : sse_(t), data_(size), size_(size) {}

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
  std::unique_lock lk(rw_);
  for (std::size_t i = 0; i < count_; ++i) data_[(start_ + i) % size_].reset();
  start_ = count_ = next_ = 0;
}

void CircularRequestHistory::Write(EntryRef e) {
  sse_.Send(e);
  EntryRef overwritten;  // freed after the lock is released: other captures wait on it
  std::unique_lock lk(rw_);
  overwritten = std::exchange(data_[next_], std::move(e));
  next_ = (next_ + 1) % size_;
  if (count_ < size_) {
    ++count_;
  } else {
    start_ = (start_ + 1) % size_;
  }
  lk.unlock();
}

std::shared_ptr<RequestHistoryInterface> NewRequestHistory() { return std::make_shared<RequestHistory>(); }

std::shared_ptr<RequestHistoryInterface> NewCircularRequestHistory(std::size_t size) {
  return std::make_shared<CircularRequestHistory>(size);
}

std::shared_ptr<RequestHistoryInterface> NewRequestHistoryWithSize(int64_t size) {
  if (size > 0) return NewCircularRequestHistory(static_cast<std::size_t>(size));
  return NewRequestHistory();
}

}  // namespace kivo::httputil

// A growable byte buffer for bulk data. Unlike std::string it grows without zero-filling what is
// about to be overwritten, and large buffers live in their own mapping: growing moves pages instead
// of copying bytes, and release() gives the memory back to the system at once (a freed heap block
// would stay resident).
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::ssh {

class Bytes {
 public:
  Bytes() = default;
  ~Bytes() { release(); }
  Bytes(Bytes&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) { o.p_ = nullptr, o.size_ = o.cap_ = 0; }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_, size_ = o.size_, cap_ = o.cap_;
      o.p_ = nullptr, o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  char* data() { return p_; }
  const char* data() const { return p_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_, size_}; }
  void clear() { size_ = 0; }
  // Appends n bytes left for the caller to fill; returns where they start.
  char* grow(size_t n) {
    if (cap_ - size_ < n) reserve(size_ + n);
    char* at = p_ + size_;
    size_ += n;
    return at;
  }
  void append(std::string_view s);
  // Drops the last n bytes.
  void shrink(size_t n) { size_ -= n; }
  // Drops the first n bytes (moves the rest to the front).
  void erase_front(size_t n);
  // Room for at least cap bytes in all (grows by doubling at least).
  void reserve(size_t cap);
  // Frees the storage (the content is gone).
  void release();
  void swap(Bytes& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  char* p_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

}  // namespace kivo::ssh

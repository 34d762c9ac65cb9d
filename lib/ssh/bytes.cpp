#include "lib/ssh/bytes.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kivo::ssh {
namespace {
// From here on a buffer has a mapping of its own.
constexpr size_t kMapped = 128 * 1024;
constexpr size_t kPage = 4096;

bool mapped(size_t cap) { return cap >= kMapped; }
}  // namespace

void Bytes::append(std::string_view s) {
  if (!s.empty()) std::memcpy(grow(s.size()), s.data(), s.size());
}

void Bytes::erase_front(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(p_, p_ + n, size_ - n);
  size_ -= n;
}

void Bytes::reserve(size_t want) {
  if (want <= cap_) return;
  size_t cap = std::max({want, cap_ * 2, size_t{256}});
  if (mapped(cap)) {
    cap = (cap + kPage - 1) & ~(kPage - 1);
    void* p;
    if (mapped(cap_)) {
      // The kernel moves the pages: no copy, and pages not yet touched cost nothing.
      p = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
    } else {
      p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED && size_) std::memcpy(p, p_, size_);
      if (p != MAP_FAILED) std::free(p_);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
  } else {
    void* p = std::realloc(p_, cap);  // not zero-filled
    if (!p) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
  }
  cap_ = cap;
}

void Bytes::release() {
  if (!p_) return;
  if (mapped(cap_)) ::munmap(p_, cap_);
  else std::free(p_);
  p_ = nullptr;
  size_ = cap_ = 0;
}

}  // namespace kivo::ssh

/*
 * Takes body memory from the heap below kOwnMappingBytes and from a page-rounded mapping at or
 * above it. Freeing repeats the size test, so it must be given the size that was allocated. Bytes
 * reported as freed into heaps are counted until a trim is due.
 */
#include "pkg/httputil/body.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace kivo::httputil {

namespace {

std::size_t pageRounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

std::atomic<std::size_t> freedSinceTrim{0};

}  // namespace

void FreedIntoHeaps(std::size_t bytes) {
  if (bytes == 0) return;
  // fetch_add returns the count before the addition, hence the second `+ bytes`.
  if (freedSinceTrim.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kTrimAfterBytes) TrimHeaps();
}

void TrimHeaps() {
  freedSinceTrim.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

void* AllocateBodyBytes(std::size_t n) {
  if (n < kOwnMappingBytes) return ::operator new(n);
  void* p = ::mmap(nullptr, pageRounded(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void FreeBodyBytes(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (n < kOwnMappingBytes) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, pageRounded(n));
}

}  // namespace kivo::httputil

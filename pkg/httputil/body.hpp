// The bytes of a captured body. A store keeps hundreds of MiB of them and lets them go as new
// ones come; large ones live in mappings of their own, so that a body let go is given back to the
// system at once rather than left in a heap that only grows. Only bodies get this: the rest of the
// process keeps the allocator's defaults.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

namespace kivo::httputil {

// Blocks from this size up are mappings of their own.
inline constexpr std::size_t kOwnMappingBytes = 64 * 1024;

void* AllocateBodyBytes(std::size_t n);
void FreeBodyBytes(void* p, std::size_t n) noexcept;

// Smaller bodies, and the buffers of the store's readers, are freed into the heaps: once this
// many bytes were freed so, the free pages of every heap go back to the system.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{64} << 20;
void FreedIntoHeaps(std::size_t bytes);
// The same at once (after a reset of a store).
void TrimHeaps();

template <class T>
struct BodyAllocator {
  using value_type = T;
  BodyAllocator() noexcept = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateBodyBytes(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeBodyBytes(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BodyAllocator<U>&) const noexcept {
    return true;
  }
};

using BodyString = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

inline BodyString ToBody(std::string_view s) { return BodyString(s.data(), s.size()); }
// Compared with plain strings as text (found through the allocator's namespace).
inline bool operator==(const BodyString& a, const std::string& b) { return std::string_view(a) == std::string_view(b); }

}  // namespace kivo::httputil

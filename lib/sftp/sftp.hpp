// An SFTP version 3 server over byte packets, with the OpenSSH extensions its sftp and scp use
// (posix-rename, statvfs, fstatvfs, hardlink, fsync, limits, expand-path, users-groups-by-id). It serves the local
// file system with this process's rights; relative paths start at the home directory.
//
// Feed it the client's bytes in any chunks; it answers every complete request in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::sftp {

// Bytes that grow without being zeroed first: a download's data is read straight into them.
template <class T>
struct NoInit : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Buffer = std::vector<char, NoInit<char>>;

inline constexpr uint32_t kMaxPacket = 256 * 1024;
inline constexpr uint32_t kMaxData = kMaxPacket - 1024;

class Server {
 public:
  explicit Server(std::string home);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes client bytes and appends the answers to the complete requests among them to `out`.
  // Once `out` holds out_limit bytes the remaining requests wait for the next call (HasRequest),
  // so a long download is read and sent in slices. Fails on a malformed stream (a packet over the
  // limit, a request before INIT).
  Status Feed(std::string_view in, Buffer& out, size_t out_limit = SIZE_MAX);
  // Whether a complete request is waiting for a call to Feed.
  bool HasRequest() const;

 private:
  struct Handle;
  std::string Handle1(std::string_view packet);
  Status Answer(std::string_view packet, Buffer& out);
  void Read(std::string_view packet, Buffer& out);
  std::string Resolve(std::string_view path) const;

  std::string home_;
  std::string pending_;
  bool initialized_ = false;
  uint64_t next_handle_ = 1;
  std::map<std::string, std::unique_ptr<Handle>, std::less<>> handles_;
};

}  // namespace kivo::sftp

// A directory tree that can only be reached beneath its root: every lookup resolves with
// RESOLVE_BENEATH, so neither ".." nor a symbolic link (absolute or relative) leads outside.
// Names are slash paths relative to the root ("/", "/a/b"); callers clean them first.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/url.hpp"

namespace kivo::webdav {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

struct FileInfo {
  std::string name;  // base name
  bool is_dir = false;
  int64_t size = 0;
  timespec mtime{};
  mode_t mode = 0;
};

// The errno behind a file-system error, 0 when there is none.
int Errno(const Error& e);
bool IsNotExist(const Error& e);  // ENOENT, ENOTDIR, and links that would leave the root
bool IsExist(const Error& e);

using http::CleanPath;
// Parent directory and base name of a clean name ("/a/b" -> "/a", "b").
std::string ParentOf(std::string_view name);
std::string BaseOf(std::string_view name);

class RootDir {
 public:
  // Opens `dir` (as the user wrote it) as the root.
  static Result<RootDir> Open(std::string_view dir);
  RootDir() = default;

  Result<Fd> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  Result<FileInfo> Stat(std::string_view name) const;
  // Entries of a directory (links not followed), unsorted.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) const;
  Status Mkdir(std::string_view name, mode_t mode = 0777) const;
  // Removes a file, or a directory with everything in it. The root itself cannot be removed.
  Status RemoveAll(std::string_view name) const;
  // Renames within the tree; fails when `to` exists and is a non-empty directory, or, without
  // `replace`, when it exists at all.
  Status Rename(std::string_view from, std::string_view to, bool replace = true) const;
  // The name below the root that `name` leads to once its links are followed.
  Result<std::string> RealName(std::string_view name) const;
  int fd() const { return root_ ? root_->get() : -1; }

 private:
  std::shared_ptr<const Fd> root_;  // shared by copies; opened O_PATH
};

Result<FileInfo> StatFd(int fd, std::string_view name);

}  // namespace kivo::webdav

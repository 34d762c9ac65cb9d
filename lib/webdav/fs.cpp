/*
 * Carries out file operations on names taken relative to one root directory, held as an open
 * descriptor. Names are resolved by openBeneath, where the kernel applies the root limit during
 * the lookup itself. Calls that change a directory entry have no such limit of their own, so
 * Mkdir, RemoveAll and Rename open the parent that way and pass only the last part of the name to
 * an *at call. Failures carry the errno value as a std::error_code, which Errno reads back for
 * IsNotExist and IsExist.
 */
#include "lib/webdav/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace kivo::webdav {
namespace {

// The generic category matters: Errno returns 0 for an error code of another category.
Error sysError(int err, std::string_view op, std::string_view name) {
  std::error_code ec(err, std::generic_category());
  return Error::from(ec, fmt::format("{} {}: {}", op, name, ec.message()));
}

// The name as openat2 wants it below the root: no leading slash, "." for the root.
std::string relName(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Under RESOLVE_BENEATH an absolute path fails with EXDEV, and an empty one fails with ENOENT,
  // so "/a/b" becomes "a/b" and "/" becomes ".".
  return name.empty() ? std::string(".") : std::string(name);
}

// Returns a descriptor the caller must close, or -1 with the reason in errno.
int openBeneath(int root, std::string_view name, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Symbolic links that stay below the root are still followed; a lookup that would leave it fails
  // with EXDEV. Magic links, such as those in /proc/self/fd, are refused with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string rel = relName(name);
  for (;;) {
    long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    // EAGAIN means a rename or mount elsewhere raced with a ".." step and the kernel couldn't rule
    // out an escape; the lookup is simply repeated.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

}  // namespace

// The old descriptor is closed before the new one is taken over. Without the self check, assigning
// an Fd to itself would close the descriptor it goes on holding.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives 0 when the error holds no errno value, which matches none of the codes tested below.
int Errno(const Error& e) {
  auto* ec = e.find<std::error_code>();
  return ec && ec->category() == std::generic_category() ? ec->value() : 0;
}

// EXDEV is what RESOLVE_BENEATH reports for a path that would leave the root: to the caller
// such a name simply does not exist here.
bool IsNotExist(const Error& e) {
  int n = Errno(e);
  // ENOTDIR arises when a path runs through a plain file, ELOOP from a link cycle or a refused
  // link.
  return n == ENOENT || n == ENOTDIR || n == EXDEV || n == ELOOP;
}

bool IsExist(const Error& e) {
  int n = Errno(e);
  return n == EEXIST || n == ENOTEMPTY;
}

// "/a/b" gives "/a"; "/a" and a bare "a" both give "/".
std::string ParentOf(std::string_view name) {
  auto pos = name.rfind('/');
  if (pos == std::string_view::npos || pos == 0) return "/";
  return std::string(name.substr(0, pos));
}

// "/a/b" gives "b"; the root "/" gives an empty text.
std::string BaseOf(std::string_view name) {
  auto pos = name.rfind('/');
  return std::string(pos == std::string_view::npos ? name : name.substr(pos + 1));
}

// The name is the last part of what was asked for, even if a link led elsewhere; the other fields
// describe the opened file.
Result<FileInfo> StatFd(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(sysError(errno, "stat", name));
  FileInfo fi;
  fi.name = BaseOf(name);
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  fi.mtime = st.st_mtim;
  fi.mode = st.st_mode;
  return fi;
}

Result<RootDir> RootDir::Open(std::string_view dir) {
  std::string d(dir.empty() ? "." : dir);
  // O_PATH gives a descriptor that serves as a starting point for lookups and can't be used to
  // read. Links in `dir` itself are followed, as this is a plain open.
  int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError(errno, "open", d));
  RootDir r;
  r.root_ = std::make_shared<const Fd>(fd);
  return r;
}

Result<Fd> RootDir::OpenFile(std::string_view name, int flags, mode_t mode) const {
  int fd = openBeneath(this->fd(), name, flags, mode);
  if (fd < 0) return Fail(sysError(errno, "open", name));
  return Fd(fd);
}

// O_PATH needs no read permission on the file. A final link is followed, so its target is
// described, unlike in ReadDir.
Result<FileInfo> RootDir::Stat(std::string_view name) const {
  auto f = OpenFile(name, O_PATH);
  if (!f) return Fail(f.error());
  return StatFd(f->get(), name);
}

Result<std::vector<FileInfo>> RootDir::ReadDir(std::string_view name) const {
  auto f = OpenFile(name, O_RDONLY | O_DIRECTORY);
  if (!f) return Fail(f.error());
  DIR* d = ::fdopendir(f->get());
  if (!d) return Fail(sysError(errno, "readdir", name));
  // On success the DIR owns the descriptor and closedir closes it, so the Fd must let go or it
  // would be closed twice. Releasing only now lets the Fd close it if fdopendir fails.
  int dfd = f->release();
  std::vector<FileInfo> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // A link is described as itself, so a link to a directory has is_dir false.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileInfo fi;
    fi.name = std::string(n);
    fi.is_dir = S_ISDIR(st.st_mode);
    fi.size = st.st_size;
    fi.mtime = st.st_mtim;
    fi.mode = st.st_mode;
    out.push_back(std::move(fi));
  }
  // Saved first because closedir may set errno too.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(sysError(err, "readdir", name));
  return out;
}

Status RootDir::Mkdir(std::string_view name, mode_t mode) const {
  // The root is already there; EEXIST lets IsExist recognise this like any other taken name.
  if (name == "/") return Fail(sysError(EEXIST, "mkdir", name));
  auto parent = OpenFile(ParentOf(name), O_PATH | O_DIRECTORY);
  if (!parent) return Fail(parent.error());
  if (::mkdirat(parent->get(), BaseOf(name).c_str(), mode) != 0) return Fail(sysError(errno, "mkdir", name));
  return Ok();
}

namespace {

// Removes everything inside the directory `dfd` (which it closes).
bool removeContents(int dfd) {
  // From here the DIR owns dfd, which stays usable for the *at calls until closedir.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Tried on every entry without a stat: files and links go at once, and a link's target is left
    // alone.
    if (::unlinkat(dfd, e->d_name, 0) == 0) continue;
    // Linux reports EISDIR for unlinking a directory, POSIX names EPERM; either one leads to the
    // attempt to enter it.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    // O_NOFOLLOW keeps the descent from entering a link that has taken the directory's place
    // meanwhile.
    int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The recursive call closes sub. A failure is noted and the loop goes on, so as much as
    // possible is removed.
    if (sub < 0 || !removeContents(sub) || ::unlinkat(dfd, e->d_name, AT_REMOVEDIR) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

Status RootDir::RemoveAll(std::string_view name) const {
  if (name == "/") return Fail(sysError(EPERM, "remove", name));
  auto parent = OpenFile(ParentOf(name), O_PATH | O_DIRECTORY);
  if (!parent) return Fail(parent.error());
  std::string base = BaseOf(name);
  if (::unlinkat(parent->get(), base.c_str(), 0) == 0) return Ok();
  if (errno != EISDIR && errno != EPERM) return Fail(sysError(errno, "remove", name));
  int sub = ::openat(parent->get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return Fail(sysError(errno, "remove", name));
  // The result can be ignored: anything left inside makes the removal below fail with ENOTEMPTY.
  removeContents(sub);
  if (::unlinkat(parent->get(), base.c_str(), AT_REMOVEDIR) != 0) return Fail(sysError(errno, "remove", name));
  return Ok();
}

Status RootDir::Rename(std::string_view from, std::string_view to, bool replace) const {
  if (from == "/" || to == "/") return Fail(sysError(EPERM, "rename", from));
  auto fp = OpenFile(ParentOf(from), O_PATH | O_DIRECTORY);
  if (!fp) return Fail(fp.error());
  auto tp = OpenFile(ParentOf(to), O_PATH | O_DIRECTORY);
  if (!tp) return Fail(tp.error());
  std::string f = BaseOf(from), t = BaseOf(to);
  int rc;
  if (replace) {
    // An existing file is replaced in one step; an existing directory only if it is empty and a
    // directory is being moved.
    rc = ::renameat(fp->get(), f.c_str(), tp->get(), t.c_str());
  } else {
    // The kernel checks and renames in one step, failing with EEXIST if the target is there.
    rc = ::renameat2(fp->get(), f.c_str(), tp->get(), t.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: the names taken this way are random and never handed out.
    if (rc != 0 && errno == EINVAL) rc = ::renameat(fp->get(), f.c_str(), tp->get(), t.c_str());
  }
  if (rc != 0) return Fail(sysError(errno, "rename", from));
  return Ok();
}

namespace {

Result<std::string> fdPath(int fd, std::string_view name) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string out(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  // readlink cuts a long path short without an error and adds no final zero, so a completely
  // filled buffer counts as too long.
  if (n < 0 || static_cast<std::size_t>(n) >= out.size()) return Fail(sysError(n < 0 ? errno : ENAMETOOLONG, "readlink", name));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Gives the name with links resolved, by asking the kernel for the paths of the opened file and
// the root and cutting the second off the first.
Result<std::string> RootDir::RealName(std::string_view name) const {
  auto f = OpenFile(name, O_PATH);
  if (!f) return Fail(f.error());
  auto real = fdPath(f->get(), name);
  if (!real) return Fail(real.error());
  auto root = fdPath(fd(), "/");
  if (!root) return Fail(root.error());
  // Handled apart because the prefix test below would look for "//".
  if (*root == "/") return *real;
  if (*real == *root) return std::string("/");
  // The added slash keeps a sibling out: with root /srv/a, /srv/ab/x doesn't match, while /srv/a/b
  // gives "/b".
  if (!real->starts_with(*root + "/")) return Fail(sysError(EXDEV, "resolve", name));
  return real->substr(root->size());
}

}  // namespace kivo::webdav

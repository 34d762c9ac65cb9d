/*
 * Provides a byte-limited writer, whole-file reading and atomic file replacement on plain POSIX
 * calls. The file functions turn a failed call into an Error through errnoError, naming the path
 * the caller gave rather than the temporary or resolved one. LimitWriter carries its count from
 * one Write to the next, so one instance serves one output.
 */
#include "pkg/ioext/ioext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace kivo::ioext {

Writer StringWriter(std::string& out) {
  return [&out](std::string_view p) {
    out.append(p);
    return WriteResult{static_cast<int64_t>(p.size()), std::nullopt};
  };
}

WriteResult LimitWriter::Write(std::string_view p) {
  auto offered = static_cast<int64_t>(p.size());
  TotalSize += offered;
  int64_t room = N - wrote_;
  if (room <= 0) return WriteResult{offered, std::nullopt};
  // With N = 10, "abcd" leaves room for 6, so "efghijkl" is cut to "efghij" and reported as 6
  // while TotalSize reaches 12.
  if (offered > room) p = p.substr(0, static_cast<size_t>(room));
  WriteResult r = W(p);
  wrote_ += r.n;
  return r;
}

namespace {

Error errnoError(int err, const std::string& op, const std::string& path) {
  std::error_code ec(err, std::generic_category());
  return Error::from(ec, fmt::format("{} {}: {}", op, path, ec.message()));
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string target = path;
  // A path that cannot be resolved, such as a new file's, is used as given. realpath allocates the
  // result, hence the free.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const std::string dir = parentOf(target);
  // Kept in the target's directory because rename cannot cross file systems: /a/f gives
  // /a/.f.tmp-XXXXXX. mkostemp writes the final name back into tmpl.
  std::string tmpl = dir + "/." + target.substr(target.find_last_of('/') + 1) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoError(errno, "open", path));
  // err is passed by value so that close and unlink cannot overwrite errno before it is reported.
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(errnoError(err, op, path));
  };
  // fchmod is not subject to the umask, so the file gets exactly the requested mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno, "sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(errnoError(err, "close", path));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(errnoError(err, "rename", path));
  }
  // The replacement is already visible here, so a failure to sync the directory is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing) *missing = true;
    return Fail(errnoError(errno, "open", path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(errnoError(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kivo::ioext

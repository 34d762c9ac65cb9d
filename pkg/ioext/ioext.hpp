// A writer that keeps only the first N bytes while counting everything offered, and the one way
// private files are replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::ioext {

// What a write reports: the bytes taken and, when it stopped early, why.
struct WriteResult {
  int64_t n = 0;
  std::optional<Error> error;
};

using Writer = std::function<WriteResult(std::string_view)>;

// A Writer appending to `out` (which must outlive it).
Writer StringWriter(std::string& out);

struct LimitWriter {
  Writer W;               // receives the kept bytes
  int64_t N = 0;          // how many bytes to keep
  int64_t TotalSize = 0;  // bytes offered so far, kept or not

  LimitWriter(Writer w, int64_t n) : W(std::move(w)), N(n) {}

  // Past the limit nothing is passed on and the whole write is reported as taken, without error.
  // Otherwise the first N - wrote bytes are passed on, and what W took is reported with W's error.
  WriteResult Write(std::string_view p);
  bool IsTruncated() const { return TotalSize > N; }
  int64_t Written() const { return wrote_; }

 private:
  int64_t wrote_ = 0;
};

// Replaces the file at `path` with `data` so that a reader sees the old content or the new, never
// a part: a temporary file beside it with `mode` (group/other bits of the old file are not kept),
// fsync, rename over the target, fsync of the directory. A symbolic link at `path` is followed, so
// the file it names is replaced. The directory must exist. Errors read "<op> <path>: <reason>".
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// The whole file. When `missing` is given it tells a file that does not exist (ENOENT) from other
// failures. Errors read "<op> <path>: <reason>" and carry the errno.
Result<std::string> ReadFile(const std::string& path, bool* missing = nullptr);

}  // namespace kivo::ioext

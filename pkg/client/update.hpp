// The update comparison: is the version the service announces newer than the running one?
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::client {

// A semantic version (2.0.0) read leniently: an optional leading "v", and a missing minor or
// patch number counts as 0.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string metadata;          // build metadata, ignored by comparisons

  static Result<SemVer> Parse(std::string_view text);
  // "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5": never a leading "v".
  std::string String() const;
};
// Precedence: <0, 0, >0. Pre-releases come before their release; metadata is ignored.
int Compare(const SemVer& a, const SemVer& b);

struct Update {
  std::string Current;  // normalised
  std::string Latest;   // normalised
};

// An Update when `latest` is newer than `current`; none when it is not. A version that does not
// parse gives its parse error (current first).
Result<std::optional<Update>> AvailableUpdate(std::string_view current, std::string_view latest);

}  // namespace kivo::client

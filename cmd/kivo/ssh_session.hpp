// Helpers of the ssh-session commands shared with their tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/asciicast/asciicast.hpp"

namespace kivo::cmd {

// Finished recordings (<id>.cast without a live marker), newest modification first.
Result<std::vector<std::string>> listFinishedSessions(const std::string& dir);
Result<asciicast::SessionMeta> readMetaFromFile(const std::string& path);
// "YYYY-MM-DD HH:MM:SS" in the local zone.
std::string formatRecordTime(int64_t unix_seconds);
// The same layout for a stored RFC 3339 time, in the zone it was stored with.
std::string formatStoredTime(const std::string& rfc3339);

}  // namespace kivo::cmd

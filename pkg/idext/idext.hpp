// K-sortable unique ids (KSUID): a 32-bit time stamp in seconds since 2014-05-13T16:53:20Z followed
// by 16 random bytes, written as 27 base-62 characters. Ids of later seconds sort after earlier
// ones as text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::idext {

inline constexpr int64_t kKsuidEpoch = 1400000000;  // Unix seconds of the format's epoch

// A new id for the current second.
std::string KSUID();

// The id for a given Unix time and payload (what KSUID() builds from the clock and random bytes).
std::string KSUIDFrom(int64_t unix_seconds, const std::array<uint8_t, 16>& payload);

// The 20 bytes of a 27-character id, for checks and tests.
Result<std::array<uint8_t, 20>> ParseKSUID(std::string_view id);

// Unix seconds of an id's time stamp.
int64_t KSUIDTime(const std::array<uint8_t, 20>& raw);

}  // namespace kivo::idext

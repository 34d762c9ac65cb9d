/*
 * Checks the id encoder and parser against each other and against fixed strings, then ids drawn
 * from the clock and random source. Encoded values are parsed back to recover both time and
 * payload. The last test feeds the parser text it must refuse.
 */
#include "pkg/idext/idext.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace kivo::idext {
namespace {

// Payloads of one repeated byte give the extremes: 0x00 sorts lowest and 0xFF highest within a
// second.
std::array<uint8_t, 16> Bytes(uint8_t fill) {
  std::array<uint8_t, 16> b;
  b.fill(fill);
  return b;
}

// Known encodings of the format: the smallest and largest ids, and the reference example.
TEST(KSUID, EncodesKnownValues) {
  struct Case {
    int64_t unix;
    std::array<uint8_t, 16> payload;
    std::string want;
  } cases[] = {
      {kKsuidEpoch, Bytes(0), "000000000000000000000000000"},
      {kKsuidEpoch + 0xFFFFFFFFll, Bytes(0xFF), "aWgEPTl1tmebfsQzFP4bxwgy80V"},
      {kKsuidEpoch + 107608047,
       {0xB5, 0xA1, 0xCD, 0x34, 0xB5, 0xF9, 0x9D, 0x11, 0x54, 0xFB, 0x68, 0x53, 0x34, 0x5C, 0x97, 0x35},
       "0ujtsYcgvSTl8PAuAdqWYSMnLOv"},
  };
  for (const auto& c : cases) {
    std::string id = KSUIDFrom(c.unix, c.payload);
    EXPECT_EQ(id, c.want);
    auto raw = ParseKSUID(id);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(KSUIDTime(*raw), c.unix);
    // The first four raw bytes are the time stamp, so the payload starts at offset 4.
    EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), raw->begin() + 4));
  }
}

TEST(KSUID, NewIdsAreCurrentUniqueAndSortByTime) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<std::string> seen;
  // KSUID() draws random bytes for sixteen ids at a time, so a thousand ids cross many refills.
  for (int i = 0; i < 1000; i++) {
    std::string id = KSUID();
    ASSERT_EQ(id.size(), 27u);
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The smallest id carries the earliest second of the run, hence the narrow tolerance.
  auto raw = ParseKSUID(*seen.begin());
  ASSERT_TRUE(raw.has_value());
  EXPECT_LE(std::abs(KSUIDTime(*raw) - now), 2);
  // Any id of a later second sorts after every id of an earlier one.
  EXPECT_LT(KSUIDFrom(now, Bytes(0xFF)), KSUIDFrom(now + 1, Bytes(0)));
  EXPECT_LT(KSUIDFrom(kKsuidEpoch + 5, Bytes(0x7F)), KSUIDFrom(kKsuidEpoch + 6, Bytes(0x00)));
}

// One input per rejection: wrong length, a character outside the alphabet at full length, and a
// value that overflows 160 bits.
TEST(KSUID, ParseRejects) {
  EXPECT_FALSE(ParseKSUID("short").has_value());
  EXPECT_FALSE(ParseKSUID("00000000000000000000000000-").has_value());
  EXPECT_FALSE(ParseKSUID("zzzzzzzzzzzzzzzzzzzzzzzzzzz").has_value());  // above 2^160
}

}  // namespace
}  // namespace kivo::idext

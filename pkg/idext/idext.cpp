#include "pkg/idext/idext.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kivo::idext {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kEncodedLen = 27;

void FillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no usable random source: an id must never be predictable
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string KSUIDFrom(int64_t unix_seconds, const std::array<uint8_t, 16>& payload) {
  uint32_t ts = static_cast<uint32_t>(unix_seconds - kKsuidEpoch);
  // The 160-bit number as five big-endian 32-bit words, divided by 62^5 repeatedly: five digits
  // per pass over the words (every request without an id of its own gets one).
  uint32_t words[5] = {ts, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    words[i + 1] = uint32_t{payload[4 * i]} << 24 | uint32_t{payload[4 * i + 1]} << 16 |
                   uint32_t{payload[4 * i + 2]} << 8 | uint32_t{payload[4 * i + 3]};
  }
  constexpr uint64_t k62to5 = 62ull * 62 * 62 * 62 * 62;
  std::string out(kEncodedLen, '0');
  size_t pos = kEncodedLen;
  for (int pass = 0; pass < 5; ++pass) {
    uint64_t rem = 0;
    for (uint32_t& w : words) {
      uint64_t cur = rem << 32 | w;
      w = static_cast<uint32_t>(cur / k62to5);
      rem = cur % k62to5;
    }
    for (int d = 0; d < 5; ++d) {
      out[--pos] = kAlphabet[rem % 62];
      rem /= 62;
    }
  }
  // What is left is below 62^2 (2^160 < 62^27).
  uint32_t last = words[4];
  out[--pos] = kAlphabet[last % 62];
  out[--pos] = kAlphabet[last / 62];
  return out;
}

std::string KSUID() {
  // Random bytes come from the system a batch at a time, each thread its own: one call for every
  // sixteen ids instead of one per id.
  thread_local std::array<uint8_t, 256> pool;
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    FillRandom(pool.data(), pool.size());
    used = 0;
  }
  std::array<uint8_t, 16> payload;
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), payload.size(), payload.begin());
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), payload.size(), uint8_t{0});  // used once
  used += payload.size();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return KSUIDFrom(now.count(), payload);
}

Result<std::array<uint8_t, 20>> ParseKSUID(std::string_view id) {
  if (id.size() != kEncodedLen) return Failf("valid KSUIDs are {} characters", kEncodedLen);
  uint32_t words[5] = {0, 0, 0, 0, 0};
  for (char c : id) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 36;
    else return Fail("invalid character in KSUID");
    // words = words * 62 + v, from the least significant word up.
    uint64_t carry = static_cast<uint64_t>(v);
    for (int i = 4; i >= 0; i--) {
      uint64_t cur = uint64_t{words[i]} * 62 + carry;
      words[i] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry != 0) return Fail("KSUID out of range");
  }
  std::array<uint8_t, 20> raw;
  for (int i = 0; i < 5; i++) {
    raw[4 * i] = static_cast<uint8_t>(words[i] >> 24);
    raw[4 * i + 1] = static_cast<uint8_t>(words[i] >> 16);
    raw[4 * i + 2] = static_cast<uint8_t>(words[i] >> 8);
    raw[4 * i + 3] = static_cast<uint8_t>(words[i]);
  }
  return raw;
}

int64_t KSUIDTime(const std::array<uint8_t, 20>& raw) {
  uint32_t ts = uint32_t{raw[0]} << 24 | uint32_t{raw[1]} << 16 | uint32_t{raw[2]} << 8 | raw[3];
  return int64_t{ts} + kKsuidEpoch;
}

}  // namespace kivo::idext

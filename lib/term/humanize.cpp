#include "lib/term/humanize.hpp"

#include <fmt/format.h>

namespace kivo::term {

std::string HumanBytes(std::uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 10) return fmt::format("{} B", n);
  int e = 0;
  std::uint64_t p = 1;
  while (e < 6 && n / p >= 1000) {
    p *= 1000;
    ++e;
  }
  // Tenths of the unit, half rounded up; in 128 bits so the largest counts cannot overflow.
  const auto tenths = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 10 + p / 2) / p);
  if (tenths < 100) return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[e]);
  std::uint64_t whole = tenths / 10;
  const std::uint64_t rest = tenths % 10;
  if (rest > 5 || (rest == 5 && whole % 2 == 1)) ++whole;
  return fmt::format("{} {}", whole, kUnits[e]);
}

}  // namespace kivo::term

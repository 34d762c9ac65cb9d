// Byte counts as short human text with decimal (SI) units.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::term {

// "999 B", "1.2 kB", "66 kB", "1.0 MB": below 10 the count and " B"; above, the value in the largest
// power of 1000 not above it, rounded to one decimal (half up), written with that decimal below 10
// and as a whole number (half to even) from 10 up.
std::string HumanBytes(std::uint64_t n);

}  // namespace kivo::term

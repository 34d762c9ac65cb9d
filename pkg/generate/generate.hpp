// Random identifiers from the operating system's cryptographic random source.
#pragma once

#include <string>

#include "lib/base/error.hpp"

namespace kivo::generate {

// `n` characters, each uniform over "0123456789abcdefghijklmnopqrstuvwxyz".
Result<std::string> GetRandomString(size_t n);

}  // namespace kivo::generate

// Build information, fixed when the program is built.
#pragma once

#include <string>
#include <string_view>

namespace kivo::build {

// "0.38.0"; a nightly build's version contains "-nightly-".
std::string_view Version();
// Abbreviated commit hash of the source (13 hexadecimal digits), or "" when built outside git.
std::string_view Commit();
// UTC time stamp of the build, such as 2026-10-22T08:53:17Z.
std::string_view BuildTime();
// Who or what made the build.
std::string_view BuildUser();

// "Kivo-Client/<version>".
std::string UserAgent();

}  // namespace kivo::build

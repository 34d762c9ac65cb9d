/*
 * Returns the build values that come in through kivo_build_info.hpp, and forms the user agent from
 * the version among them.
 */
#include "pkg/build/build.hpp"

#include "kivo_build_info.hpp"

namespace kivo::build {

std::string_view Version() { return KIVO_BUILD_VERSION; }
std::string_view Commit() { return KIVO_BUILD_COMMIT; }
std::string_view BuildTime() { return KIVO_BUILD_TIME; }
std::string_view BuildUser() { return KIVO_BUILD_USER; }

std::string UserAgent() {
  std::string ua = "Kivo-Client/";
  ua += Version();
  return ua;
}

}  // namespace kivo::build

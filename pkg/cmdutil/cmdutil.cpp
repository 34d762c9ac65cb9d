/*
 * Builds the usage error text, with the message first and the help hint second.
 */
#include "pkg/cmdutil/cmdutil.hpp"

namespace kivo::cmdutil {

Error UsageError(std::string_view command_path, std::string_view message) {
  return Error(fmt::format("{}\nSee '{} -h' for help and examples", message, command_path));
}

}  // namespace kivo::cmdutil

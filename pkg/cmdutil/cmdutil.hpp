// The usage error of commands: the message, then a pointer to the command's help.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/base/error.hpp"

namespace kivo::cmdutil {

// "<message>\nSee '<command path> -h' for help and examples".
Error UsageError(std::string_view command_path, std::string_view message);

// Formats the message, then builds the usage error for the command named by its full path
// ("kivo http").
template <class... Args>
Error UsageErrorf(std::string_view command_path, fmt::format_string<Args...> f, Args&&... args) {
  return UsageError(command_path, fmt::format(f, std::forward<Args>(args)...));
}

// The same for any command object that knows its path (cli::Command::CommandPath()).
template <class Command, class... Args>
  requires requires(const Command& c) { std::string(c.CommandPath()); }
Error UsageErrorf(const Command& cmd, fmt::format_string<Args...> f, Args&&... args) {
  return UsageError(cmd.CommandPath(), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kivo::cmdutil

// `kivo ssh-session export`: a recording replayed through a terminal emulator into an animated GIF.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"

namespace kivo::cmd {

inline constexpr int kExportFrameLimit = 5000;
inline constexpr int kExportFrameWarning = 2000;

// Display time in hundredths of a second of a frame whose successor came `gap` seconds later:
// capped at maxIdle, divided by speed, cut to a whole number, at least 2.
int frameDelay(double gap, double maxIdle, double speed);
// "COLSxROWS" of a resize event.
Result<std::pair<int, int>> parseResizeData(std::string_view data);

Status exportSessionToGIF(const std::string& session, const std::string& output, double speed, double fontSize,
                          double maxIdle);
Status exportSessionToGIFFromPath(const std::string& path, const std::string& output, double speed,
                                  double fontSize, double maxIdle);
std::unique_ptr<cli::Command> sshSessionExportCommand();

}  // namespace kivo::cmd

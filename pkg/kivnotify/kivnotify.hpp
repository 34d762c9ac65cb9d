// Desktop notifications through the desktop's own `notify-send`.
#pragma once

#include <string_view>

namespace kivo::kivnotify {

// Asks the desktop to show a notification. Never waits for it and never fails: without
// `notify-send` on PATH nothing happens, and a failed start is only a debug record.
void Send(std::string_view title, std::string_view body);

}  // namespace kivo::kivnotify

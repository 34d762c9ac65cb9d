// `kivo http`: the parts of the command that are worth testing on their own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/kivo/http_options.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::cmd {

// The terminal UI's settings lines: "Access" (keys, pairs, networks, User-Agent filters, webhook
// provider, policy rules) and "Options" (rate limit, redirect, cors, header overrides,
// directories, report capture), each left out when it has nothing to show.
std::vector<tui::Setting> tuiSettings(const httpCommandOptions& opts, std::size_t rules);

// The capture-script address for the root handler: the service's when it names one, else ours.
std::string captureScriptAddress(const std::string& service_url, const std::string& configured);

// The protocol handler named to the service: the record's own, else "file-server" or "webdav"
// after the directory flags, else none. With both kinds of directory, what the root handler
// serves (WebDAV) decides.
std::string httpProtocolHandler(const httpCommandOptions& opts);

}  // namespace kivo::cmd

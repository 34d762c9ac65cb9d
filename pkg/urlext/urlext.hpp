// The target address of the http command.
#pragma once

#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/url.hpp"

namespace kivo::urlext {

// "8080" -> http://127.0.0.1:8080; "host:port" -> http://host:port; any scheme other than http,
// https and unix becomes http. The result is scheme plus host (with port and user information),
// without path, query or fragment; or, for unix:///path, the socket path.
Result<http::URL> ParseHttpAddr(std::string_view addr);

}  // namespace kivo::urlext

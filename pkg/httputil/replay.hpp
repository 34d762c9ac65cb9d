// Building the request that replays a captured (or edited) exchange against the tunnel's address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "pkg/httputil/entry.hpp"

namespace kivo::httputil {

// `address` is the tunnel's public base address (scheme and host, no trailing slash).
Result<std::unique_ptr<http::Request>> NewRequestFromReplayOptions(std::string_view address, const ReplayOptions& o);

struct DataURI {
  std::string mediaType;
  std::string payload;
};
// "data:[<type>][;base64],<payload>"; nothing when the text is not one or its base64 is bad.
std::optional<DataURI> parseDataURI(std::string_view text);

// Compresses with "gzip", "deflate" (raw), "br" or "zstd" (trimmed, any case).
Result<std::string> compressBody(std::string_view data, std::string_view encoding);

}  // namespace kivo::httputil

// The capture link: records every HTTP exchange that passes it as one Entry (request and response
// lines, headers, both bodies rendered for display), writes it to the capture store and then hands
// it to the per-request observer, on the request's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "pkg/httputil/history.hpp"

namespace kivo::middleware {

using RequestObserver = std::function<void(const httputil::EntryRef&)>;

// `sizeLimit`: bytes of each body kept, and the size above which media bodies are not kept.
// The error is always empty (the chain's link constructors share this form).
Result<http::Handler> NewRequestHistory(http::Handler next, int64_t sizeLimit,
                                        std::shared_ptr<httputil::RequestHistoryInterface> history,
                                        RequestObserver onRequest);

// Media type tests: trimmed, lower-cased, cut at the first ';'.
bool isImageContentType(std::string_view t);
bool isVideoContentType(std::string_view t);
bool isAudioContentType(std::string_view t);
bool isPdfContentType(std::string_view t);
bool isTextContentType(std::string_view t);
std::string describeBinaryContentType(std::string_view t);
bool isDataURI(std::string_view text);
std::string toDataURI(std::string_view data, std::string_view mediaType);
// The decoded text of a compressed text body (at most 10 MiB); the input and false otherwise.
std::pair<std::string, bool> decompressBody(std::string_view data, std::string_view encoding, std::string_view mediaType);

struct RenderedBody {
  httputil::BodyString Body;
  std::string OriginalEncoding;
  bool BodyWasConvertedToDataURI = false;
};
// One body for display: media type T, content encoding E, kept bytes B, size S, limit L.
RenderedBody renderBody(std::string_view T, std::string_view E, std::string_view B, int64_t S, int64_t L);

}  // namespace kivo::middleware

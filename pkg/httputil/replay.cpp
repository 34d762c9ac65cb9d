/*
 * Rebuilds an HTTP request from recorded options. The body is first unwrapped from its data URI,
 * then compressed again with its original encoding, and only then measured and attached. Headers
 * are copied last, because which of them still hold depends on what happened to the body.
 */
#include "pkg/httputil/replay.hpp"

#include <algorithm>

#include "lib/http/codec.hpp"
#include "pkg/httputil/base64.hpp"

namespace kivo::httputil {

namespace {

// The size check comes first because std::equal is given no end for b and would otherwise read
// past it.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// For "data:image/png;base64,AAAA" the comma is at 21, so meta is the 16 characters
// "image/png;base64", and dropping 7 leaves "image/png". A missing prefix or comma, or a failed
// decode, yields nullopt.
std::optional<DataURI> parseDataURI(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = text.substr(5, comma - 5);
  bool b64 = false;
  if (meta.size() >= 7 && meta.ends_with(";base64")) {
    b64 = true;
    meta.remove_suffix(7);
  }
  DataURI out;
  out.mediaType = meta.empty() ? "text/plain" : std::string(meta);
  std::string_view payload = text.substr(comma + 1);
  if (b64) {
    auto decoded = Base64Decode(payload);
    if (!decoded) return std::nullopt;
    out.payload = std::move(*decoded);
  } else {
    out.payload.assign(payload);
  }
  return out;
}

// Blanks and case are ignored, so " GZIP " selects gzip, but a list such as "gzip, br" matches no
// branch and fails.
Result<std::string> compressBody(std::string_view data, std::string_view encoding) {
  std::string e(encoding);
  auto b = e.find_first_not_of(" \t\r\n\v\f");
  auto last = e.find_last_not_of(" \t\r\n\v\f");
  e = b == std::string::npos ? std::string() : e.substr(b, last - b + 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  if (e == "gzip") return http::Compress(http::Coding::Gzip, data);
  if (e == "deflate") return http::Compress(http::Coding::Deflate, data);
  if (e == "br") return http::Compress(http::Coding::Brotli, data, 6);
  if (e == "zstd") return http::Compress(http::Coding::Zstd, data);
  return Failf("unsupported encoding: {}", encoding);
}

Result<std::unique_ptr<http::Request>> NewRequestFromReplayOptions(std::string_view address, const ReplayOptions& o) {
  if (address.empty()) return Fail("address is empty");
  std::optional<std::string> body;
  std::optional<std::string> dataType;
  bool recompressed = false;
  if (!o.Body.empty()) {
    body = o.Body;
    if (o.BodyWasConvertedToDataURI) {
      // When the text does not parse as a data URI, the body stays as recorded and no media type
      // is forced.
      if (auto d = parseDataURI(o.Body)) {
        body = std::move(d->payload);
        dataType = std::move(d->mediaType);
      }
    }
    if (!o.OriginalEncoding.empty()) {
      // A failed compression is not an error here: the plain body is sent, and recompressed stays
      // false so that the header loop drops Content-Encoding.
      if (auto c = compressBody(*body, o.OriginalEncoding)) {
        body = std::move(*c);
        recompressed = true;
      }
    }
  }
  std::string path = o.Path;
  if (!path.empty() && path[0] != '/') path.insert(0, "/");
  std::string url = std::string(address) + path;
  std::shared_ptr<http::Body> b;
  if (body) b = http::StringBody(*body);
  auto req = http::NewRequest(o.Method.empty() ? "GET" : o.Method, url, b);
  if (!req) return Fail(req.error());
  // Taken from the final bytes, which is why a recorded Content-Length is skipped below.
  if (body) (*req)->content_length = static_cast<int64_t>(body->size());
  if (o.Headers) {
    for (const auto& [name, values] : *o.Headers) {
      if (equalFold(name, "Content-Length")) continue;
      if (equalFold(name, "Content-Encoding") && !recompressed) continue;
      if (values.empty()) continue;  // nothing to send
      if (equalFold(name, "Host")) continue;  // the replay goes to the tunnel's own address
      (*req)->header.Set(name, values.front());
    }
  }
  // Set after the loop so that the data URI's media type wins over a recorded Content-Type.
  if (dataType) (*req)->header.Set("Content-Type", *dataType);
  return req;
}

}  // namespace kivo::httputil

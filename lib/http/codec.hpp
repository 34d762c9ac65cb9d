// Streaming compression codecs for HTTP content codings: gzip, raw deflate, brotli and zstd.
// Decoders are size-capped so a small hostile body cannot inflate without bound. Standalone: no
// Boost here, so the compression writer and capture can use it without the server's weight.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::http {

enum class Coding { Gzip, Deflate, Brotli, Zstd };

// "gzip", "deflate", "br", "zstd" (trimmed, any letter case); anything else gives nothing.
std::optional<Coding> ParseCoding(std::string_view name);
// The token used in Content-Encoding: "gzip", "deflate", "br", "zstd".
std::string_view CodingName(Coding c);

// Marker payload of the error a decoder gives when the output would pass its cap.
struct DecodedTooLarge {};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses `in`, appending whatever output is ready to `out`.
  virtual Status Write(std::string_view in, std::string& out) = 0;
  // Emits everything buffered so far so the peer can decode it now (SSE through compression).
  virtual Status Flush(std::string& out) = 0;
  // Ends the stream; no Write after this.
  virtual Status Finish(std::string& out) = 0;
  // Drops any stream in progress and starts a new one with the same settings, so an encoder (whose
  // state is large) can be pooled and reused.
  virtual Status Reset() = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes `in`, appending to `out`. Fails with a DecodedTooLarge error once the total output
  // would exceed the cap, or with the codec's error on corrupt input.
  virtual Status Write(std::string_view in, std::string& out) = 0;
  // Succeeds only when the compressed stream ended properly.
  virtual Status Finish(std::string& out) = 0;
};

// level < 0: the codec's default level.
std::unique_ptr<Encoder> NewEncoder(Coding c, int level = -1);
std::unique_ptr<Decoder> NewDecoder(Coding c, std::size_t max_output);

// One-shot forms.
Result<std::string> Compress(Coding c, std::string_view data, int level = -1);
Result<std::string> Decompress(Coding c, std::string_view data, std::size_t max_output);

}  // namespace kivo::http

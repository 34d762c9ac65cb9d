// Response compression for the compress_response action: a writer wrapper that negotiates a
// content coding from Accept-Encoding and the offered codings, decides at the final status
// whether the answer is worth compressing, and streams it through a pooled encoder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/codec.hpp"
#include "lib/http/http.hpp"

namespace kivo::exprext {

// The offered codings of an action that names none, in preference order.
const std::vector<std::string>& supportedCompressAlgorithms();

// One entry of Accept-Encoding: lower-case name, weight in [0, 1], place among the kept entries.
struct encodingPref {
  std::string name;
  double q = 1;
  int pos = 0;
  friend bool operator==(const encodingPref&, const encodingPref&) = default;
};

std::vector<encodingPref> parseAcceptEncoding(std::string_view header);
// The offered coding to use, "" for none. Named codings rank by weight then place in the header;
// codings reached only through "*" come after named ones of the same weight, in offered order.
std::string negotiateEncoding(std::string_view accept_encoding, const std::vector<std::string>& offered);
// False for images (except SVG), video, audio, woff fonts and already-compressed archive types.
bool isCompressibleContentType(std::string_view content_type);

// A pooled encoder, reset and ready for a new stream. Release it when the stream is done.
std::unique_ptr<http::Encoder> acquireCompressor(std::string_view coding);
void releaseCompressor(std::string_view coding, std::unique_ptr<http::Encoder> enc);

class compressResponseWriter final : public http::ResponseWriter {
 public:
  compressResponseWriter(http::ResponseWriter& inner, std::string method, std::string encoding);
  ~compressResponseWriter() override;

  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override;
  Result<std::size_t> Write(std::string_view data) override;
  // Takes the decision first when no status was written, so flushed headers match the body.
  Status Flush() override;
  Result<http::Hijacked> Hijack() override;
  http::ResponseWriter* Unwrap() override { return &inner_; }
  // Ends the compressed stream (an empty one when a status but no body was written). Later
  // writes pass through; a second Close does nothing.
  Status Close();

  const std::string& Encoding() const { return encoding_; }

 private:
  Status Emit();

  http::ResponseWriter& inner_;
  std::string method_;
  std::string encoding_;
  std::unique_ptr<http::Encoder> enc_;
  std::string out_;  // compressed bytes waiting to be written
  bool wrote_header_ = false;
  bool skip_ = false;
  bool hijacked_ = false;
};

// The writer to use from now on: `w` itself (already compressing, or no coding agreed with
// Accept-Encoding), or a new compressing writer around it, owned by `keep`. Call CloseWriter on
// the result on every way out.
http::ResponseWriter& WrapCompress(http::ResponseWriter& w, const http::Request& r,
                                   const std::vector<std::string>& offered,
                                   std::vector<std::unique_ptr<http::ResponseWriter>>& keep);

// Ends the stream of a compressing writer (the error is dropped); other writers are left alone.
void CloseWriter(http::ResponseWriter& w);

}  // namespace kivo::exprext

// libFuzzer target: the header-section parser and the encoded-word decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/mail/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto h = kivo::mail::ReadHeader(in)) {
    for (const auto& name : h->Names()) {
      for (const auto& v : h->Values(name)) (void)kivo::mail::DecodeHeaderValue(v);
    }
  }
  std::string out = kivo::mail::DecodeHeaderValue(in);
  // Text without an encoded-word opener passes through unchanged.
  if (in.find("=?") == std::string_view::npos && out != in) std::abort();
  return 0;
}

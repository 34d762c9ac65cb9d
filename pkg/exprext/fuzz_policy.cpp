// libFuzzer entry: load each input as a policy document; run what loads against one request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/http.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/exprext/policy.hpp"

namespace {
// Drops everything: the fuzzer only looks for crashes and sanitizer reports.
class NullWriter final : public kivo::http::ResponseWriter {
 public:
  kivo::http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  kivo::Result<std::size_t> Write(std::string_view d) override { return d.size(); }

 private:
  kivo::http::Header h_;
};

bool hasNetworkAction(const kivo::exprext::RuleList& rules) {
  for (const auto& r : rules) {
    for (const auto& a : r->Actions) {
      if (a->Type == kivo::exprext::kReverseProxy) return true;
    }
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  auto cfg = exprext::LoadConfigFromString(std::string_view(reinterpret_cast<const char*>(data), size), false);
  if (!cfg) return 0;
  (void)cfg->String();
  // A proxy would dial whatever the input names; everything else runs.
  if (hasNetworkAction(cfg->Rules)) return 0;
  http::Request r;
  r.method = "POST";
  r.url = *http::ParseRequestTarget("/old/a?q=1", "POST");
  r.host = "example.test";
  r.remote_addr = "192.0.2.1:4000";
  r.header.Add("User-Agent", "fuzz/1.0");
  r.header.Add("X-Forwarded-For", "10.0.0.5");
  r.header.Add("Authorization", "Basic dTpw");
  r.header.Add("Accept-Encoding", "br, gzip");
  r.body = http::StringBody("{}");
  r.content_length = 2;
  NullWriter w;
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  auto res = exprext::ProcessRequest(w, r, cfg->Rules, false, true, keep);
  exprext::CloseWriter(*res.writer);
  return 0;
}

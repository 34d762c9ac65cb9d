// The traffic policy in front of an echo handler, for the end-to-end tests:
//   policy_serve POLICY_FILE
// Loads the file as the configuration loader does, serves on 127.0.0.1 (port 0), prints
// {"port":N} on stdout, then serves until stdin closes. A request that no action answers reaches
// the echo handler, which answers with the request as JSON (method, path, query, headers, body).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/http/server.hpp"
#include "lib/text/json.hpp"
#include "pkg/client/config.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/exprext/policy.hpp"

using namespace kivo;

namespace {
// Ends a compressed stream however the handler leaves.
struct CloseOnExit {
  http::ResponseWriter** w;
  ~CloseOnExit() { exprext::CloseWriter(**w); }
};

void echo(http::ResponseWriter& w, http::Request& r) {
  json::Json doc = json::Json::object();
  doc["method"] = r.method;
  doc["path"] = r.url.path;
  doc["query"] = r.url.raw_query;
  json::Json headers = json::Json::object();
  for (const auto& [name, values] : r.header.Map()) headers[name] = values;
  doc["headers"] = std::move(headers);
  auto body = http::ReadAll(*r.body, 1 << 20);
  doc["body"] = body ? *body : std::string("<unreadable>");
  w.Header().Set("Content-Type", "application/json");
  // Padded with blanks (still valid JSON) so the compression writer finds it worth compressing.
  (void)w.Write(doc.dump() + std::string(2048, ' '));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: policy_serve POLICY_FILE\n";
    return 2;
  }
  auto cfg = client::LoadConfigFromFile(argv[1]);
  if (!cfg) {
    std::cerr << "Failed to load configuration: " << cfg.error().text() << "\n";
    return 1;
  }
  const client::Rules rules = cfg->Rules;
  http::Server srv([&rules](http::ResponseWriter& w, http::Request& r) {
    std::vector<std::unique_ptr<http::ResponseWriter>> keep;
    http::ResponseWriter* out = &w;
    CloseOnExit guard{&out};
    auto res = exprext::ProcessRequest(w, r, rules, /*strict=*/false, /*inline_proxy=*/true, keep);
    out = res.writer;
    if (res.halted) return;
    echo(*out, r);
  });
  if (auto st = srv.Listen("127.0.0.1:0"); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  std::string addr = srv.Addr();
  std::printf("{\"port\":%s}\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  srv.Start();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)srv.Shutdown(std::chrono::seconds(1));
  return 0;
}

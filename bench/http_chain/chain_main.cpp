// The http command's whole middleware chain in front of its reverse proxy, for the wrk comparison
// in run.sh:
//   http_chain_bench <listen addr> <upstream URL> <policy file>
// Every link is on (CORS, CIDR allow 127.0.0.0/8, a user-agent deny that never matches, a rate
// limit far above the load, key and basic authentication, the policy file's rules, a request and
// a response header) and capture keeps a ring of 2048 entries. Prints the bound address, then the
// address of the capture feed; serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "cmd/kivo/http_options.hpp"
#include "lib/http/server.hpp"
#include "pkg/client/handler/handler.hpp"
#include "pkg/kivoproxy/template.hpp"

using namespace kivo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen addr> <upstream URL> <policy file>\n", argv[0]);
    return 2;
  }
  auto target = http::ParseURL(argv[2]);
  if (!target) {
    std::fprintf(stderr, "bad upstream: %s\n", target.error().text().c_str());
    return 2;
  }
  auto cfg = client::LoadConfigFromFile(argv[3]);
  if (!cfg || cfg->Rules.empty()) {
    std::fprintf(stderr, "policy: %s\n", cfg ? "no rules" : cfg.error().text().c_str());
    return 2;
  }
  cmd::httpCommandOptions o;
  o.cors = true;
  o.cidrAllowList = {"127.0.0.0/8"};
  o.uaDenyList = {"^never-matches-this-agent$"};
  o.rateLimitValue = 100000000;
  o.keyAuthList = {"bench-key-0123456789"};
  o.basicAuthList = {"bench:pass:word"};
  o.requestHeader = {"X-From-Chain:1"};
  o.responseHeader = {"X-Served-By:kivo"};
  auto store = httputil::NewRequestHistoryWithSize(2048);
  auto built = o.BuildChain(*cfg, store, nullptr);
  if (!built) return 1;
  auto root = handler::NewReverseProxy(*target, kivoproxy::loadTemplate("502.html"), false, "", "");
  auto h = built->Chain.Then(root);
  if (!h) {
    std::fprintf(stderr, "Failed to build: %s\n", h.error().text().c_str());
    return 1;
  }
  http::Server feed([store](http::ResponseWriter& w, http::Request& r) { store->Watch(w, r); });
  if (auto st = feed.Listen("127.0.0.1:0"); !st) return 1;
  feed.Start();
  http::Server server(*h);
  if (auto st = server.Listen(argv[1]); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  server.Start();
  std::printf("%s\n%s\n", server.Addr().c_str(), feed.Addr().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server.Shutdown(std::chrono::seconds(1));
  feed.Close();
  return 0;
}

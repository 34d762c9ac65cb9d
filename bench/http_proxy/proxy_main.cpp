// Runs lib/http's reverse proxy in front of one upstream for the wrk comparison in run.sh.
//   http_proxy_bench <listen addr> <upstream URL> [capture]
// Prints the bound address on stdout, serves until stdin closes. With "capture", request capture
// (a ring of 2048 entries within the default byte bound) sits in front of the proxy, as in the
// http command, and the store's event feed is served on a second address, printed on the second
// line.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "lib/http/proxy.hpp"
#include "lib/http/server.hpp"
#include "pkg/client/middleware/capture.hpp"

int main(int argc, char** argv) {
  using namespace kivo::http;
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "capture")) {
    std::fprintf(stderr, "usage: %s <listen addr> <upstream URL> [capture]\n", argv[0]);
    return 2;
  }
  auto target = ParseURL(argv[2]);
  if (!target) {
    std::fprintf(stderr, "bad upstream: %s\n", target.error().text().c_str());
    return 2;
  }
  auto proxy = NewSingleHostReverseProxy(*target);
  // Upstream keep-alive sized like nginx's in run.sh ("keepalive 1024"), so neither proxy opens a
  // connection per request at -c1000.
  TransportOptions topts;
  topts.max_idle_conns = 1024;
  topts.max_idle_conns_per_host = 1024;
  proxy->transport = std::make_shared<Transport>(topts);
  Handler handler = proxy->AsHandler();
  std::shared_ptr<kivo::httputil::RequestHistoryInterface> store;
  std::unique_ptr<Server> feed;
  if (argc == 4) {
    auto ring = std::make_shared<kivo::httputil::CircularRequestHistory>(2048);
    store = ring;
    handler = *kivo::middleware::NewRequestHistory(handler, 50 << 20, store, nullptr);
    // The feed, and for the memory rounds: DELETE /v1/history empties the store, GET /held gives
    // "<entries> <body bytes held> <watchers>".
    feed = std::make_unique<Server>([ring](ResponseWriter& w, Request& r) {
      if (r.url.path == "/v1/history" && r.method == "DELETE") {
        ring->Reset();
        w.WriteHeader(204);
      } else if (r.url.path == "/held") {
        (void)w.Write(std::to_string(ring->Read().size()) + " " + std::to_string(ring->HeldBytes()) + " " +
                       std::to_string(ring->Feed().Watchers()) + "\n");
      } else {
        ring->Watch(w, r);
      }
    });
    if (auto st = feed->Listen("127.0.0.1:0"); !st) return 1;
    feed->Start();
  }
  Server server(handler);
  if (auto st = server.Listen(argv[1]); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  server.Start();
  std::printf("%s\n", server.Addr().c_str());
  if (feed) std::printf("%s\n", feed->Addr().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server.Shutdown(std::chrono::seconds(1));
  if (feed) feed->Close();
  return 0;
}

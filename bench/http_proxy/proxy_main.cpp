// Runs lib/http's reverse proxy in front of one upstream for the wrk comparison in run.sh.
//   http_proxy_bench <listen addr> <upstream URL>
// Prints the bound address on stdout, serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "lib/http/proxy.hpp"
#include "lib/http/server.hpp"

int main(int argc, char** argv) {
  using namespace kivo::http;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen addr> <upstream URL>\n", argv[0]);
    return 2;
  }
  auto target = ParseURL(argv[2]);
  if (!target) {
    std::fprintf(stderr, "bad upstream: %s\n", target.error().text().c_str());
    return 2;
  }
  auto proxy = NewSingleHostReverseProxy(*target);
  Server server(proxy->AsHandler());
  if (auto st = server.Listen(argv[1]); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  server.Start();
  std::printf("%s\n", server.Addr().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server.Shutdown(std::chrono::seconds(1));
  return 0;
}

// The response compression writer in front of a reverse proxy, for the end-to-end tests and the
// benchmark:
//   compress_serve UPSTREAM_URL [CODING...]     (no codings: the default list)
// Serves on 127.0.0.1 (port 0), prints {"port":N} on stdout, then serves until stdin closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/http/proxy.hpp"
#include "lib/http/server.hpp"
#include "lib/http/url.hpp"
#include "pkg/exprext/compress.hpp"

using namespace kivo;

namespace {
// Ends the compressed stream however the handler leaves.
struct CloseOnExit {
  http::ResponseWriter* w;
  ~CloseOnExit() { exprext::CloseWriter(*w); }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: compress_serve UPSTREAM_URL [CODING...]\n";
    return 2;
  }
  auto target = http::ParseURL(argv[1]);
  if (!target) {
    std::cerr << target.error().text() << "\n";
    return 2;
  }
  std::vector<std::string> offered(argv + 2, argv + argc);
  if (offered.empty()) offered = exprext::supportedCompressAlgorithms();
  auto proxy = http::NewSingleHostReverseProxy(*target);
  http::Server srv([&](http::ResponseWriter& w, http::Request& r) {
    std::vector<std::unique_ptr<http::ResponseWriter>> keep;
    http::ResponseWriter& out = exprext::WrapCompress(w, r, offered, keep);
    CloseOnExit guard{&out};
    proxy->ServeHTTP(out, r);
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

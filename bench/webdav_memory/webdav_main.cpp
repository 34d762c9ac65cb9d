// The http command's WebDAV handler alone on a local listener, as `kivo http --webdav DIR` serves
// it behind the tunnel: prints the bound address, serves until stdin closes.
//   webdav_bench DIR
#include <unistd.h>

#include <cstdio>

#include "lib/http/server.hpp"
#include "pkg/client/handler/handler.hpp"

using namespace kivo;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  http::Server server(handler::NewWebdav(argv[1]).handler);
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", server.Addr().c_str());
  std::fflush(stdout);
  server.Start();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)server.Shutdown(std::chrono::seconds(1));
  return 0;
}

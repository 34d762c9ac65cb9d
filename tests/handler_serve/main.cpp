// Serves one local handler of the http command on 127.0.0.1 (port 0) for the end-to-end tests:
//   handler_serve webdav DIR | fs DIR | spa DIR | proxy URL [--capture SCRIPT_URL KEY] [--tls-skip-verify]
// Prints {"port":N} on stdout, then serves until stdin closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/http/server.hpp"
#include "lib/http/url.hpp"
#include "pkg/client/handler/handler.hpp"
#include "pkg/kivoproxy/template.hpp"

using namespace kivo;

// Turns the mode word into one filled-in argument of handler::Root, serves the handler that comes
// back, and reports the chosen port so the parent process can connect.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: handler_serve webdav|fs|spa|proxy ARG [--capture URL KEY] [--tls-skip-verify]\n";
    return 2;
  }
  std::string webdav, fs, spa, script, key;
  bool skip_verify = false;
  // Stays default-constructed unless the mode is proxy.
  http::URL local;
  const std::string& mode = args[0];
  if (mode == "webdav") webdav = args[1];
  if (mode == "fs") fs = args[1];
  if (mode == "spa") spa = args[1];
  if (mode == "proxy") {
    auto u = http::ParseURL(args[1]);
    if (!u) {
      std::cerr << u.error().text() << "\n";
      return 2;
    }
    local = *u;
  }
  for (std::size_t i = 2; i < args.size(); ++i) {
    // Needs two more words after the flag. With "proxy URL --capture S K" i is 2 and the size 5,
    // so 4 < 5 holds; i then skips both values.
    if (args[i] == "--capture" && i + 2 < args.size()) {
      script = args[i + 1];
      key = args[i + 2];
      i += 2;
    } else if (args[i] == "--tls-skip-verify") {
      skip_verify = true;
    }
  }
  auto served = handler::Root(webdav, fs, spa, local, kivoproxy::loadTemplate("502.html"), skip_verify, script, key,
                              mode == "proxy" ? args[1] : "");
  http::Server srv(served.handler);
  if (auto st = srv.Listen("127.0.0.1:0"); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  std::string addr = srv.Addr();
  std::printf("{\"port\":%s,\"address\":\"%s\"}\n", addr.substr(addr.rfind(':') + 1).c_str(), served.address.c_str());
  // Stdout to a pipe is block-buffered, so without the flush a waiting parent wouldn't see the
  // line.
  std::fflush(stdout);
  srv.Start();
  char c;
  // Blocks while stdin is open and discards its bytes; end of file or a read error ends the loop.
  while (::read(0, &c, 1) > 0) {
  }
  (void)srv.Shutdown(std::chrono::seconds(1));
  return 0;
}

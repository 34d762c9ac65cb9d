// The guarded proxy alone for the benchmark: `kubeproxy_bench SERVER CA_FILE NAMESPACE [inspect]`
// serves it on 127.0.0.1:0 with a static upstream token, prints its address and a guest token (one
// line each), and runs until standard input closes. With "inspect", request capture sits in front
// of it as in the kubernetes command with inspection on (a ring of 2048 entries, bodies up to
// 50 MiB), without the terminal UI or a request log line.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lib/http/server.hpp"
#include "pkg/client/middleware/capture.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

int main(int argc, char** argv) {
  using namespace kivo;
  const bool inspect = argc == 5 && std::string(argv[4]) == "inspect";
  if (argc != 4 && !inspect) {
    std::cerr << "usage: kubeproxy_bench SERVER CA_FILE NAMESPACE [inspect]\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream ca;
  ca << in.rdbuf();
  kubeproxy::Config cfg;
  cfg.Kube.Name = "bench";
  cfg.Kube.Server = argv[1];
  cfg.Kube.Token = "bench-admin-token";
  cfg.Kube.TLS.root_cas_pem = ca.str();
  cfg.Namespace = argv[3];
  auto proxy = kubeproxy::Proxy::New(cfg);
  if (!proxy) {
    std::cerr << proxy.error().text() << "\n";
    return 1;
  }
  if (auto st = (*proxy)->Start({}); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  auto token = (*proxy)->IssueGuestToken();
  http::Handler handler = (*proxy)->AsHandler();
  std::shared_ptr<httputil::RequestHistoryInterface> store;
  if (inspect) {
    store = httputil::NewRequestHistoryWithSize(2048);
    handler = *middleware::NewRequestHistory(handler, 52428800, store, nullptr);
  }
  http::Server server(handler, http::ServerOptions{.read_header_timeout = std::chrono::seconds(10)});
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  server.Start();
  std::cout << server.Addr() << "\n" << token->Token << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Close();
  return 0;
}

// The built-in SSH server alone on 127.0.0.1:PORT, every login with PASSWORD, files from HOME.
//   sshd_bench_driver PORT PASSWORD HOME
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/sshserver/server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT PASSWORD HOME\n", argv[0]);
    return 2;
  }
  kivo::sshserver::Server s;
  s.Port = std::atoi(argv[1]);
  s.Users = std::map<std::string, std::string>{{"*", argv[2]}};
  s.Shell = "sh";
  s.HomeDir = argv[3];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    s.Close();
  });
  auto st = s.ListenAndServe();
  stopper.detach();
  if (!st && st.error().text() != "server closed") {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

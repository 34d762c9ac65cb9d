// Writes and reads back a fallback file of N secrets, `rounds` times; prints wall and CPU seconds.
//   secrets_fallback_bench_driver <dir> <secrets> <rounds>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/secrets/fallback.hpp"

namespace {
double cpuSeconds() {
  // Covers every thread of the process, user and system time together, so work handed to another
  // thread would be counted.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <secrets> <rounds>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int n = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);
  kivo::secrets::SecretMap m;
  // Entry 7 is SECRET_7 with "value-7" and 40 x's, 47 characters in all.
  for (int i = 0; i < n; ++i) m["SECRET_" + std::to_string(i)] = "value-" + std::to_string(i) + std::string(40, 'x');
  std::string path = dir + "/.secrets-bench.json";
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  // Every round writes to the same path, so from the second on a file from the previous round is
  // already there.
  for (int r = 0; r < rounds; ++r) {
    if (auto s = kivo::secrets::WriteFallback(path, "key:project:config", m); !s) {
      std::fprintf(stderr, "write: %s\n", s.error().text().c_str());
      return 1;
    }
    auto back = kivo::secrets::ReadFallback(path, "key:project:config");
    // Only the number of entries is compared, not their contents; a wrong count ends the run like
    // a failed read.
    if (!back || back->size() != m.size()) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.4f %.4f\n", wall, cpuSeconds() - c0);
  return 0;
}

// Scratch files and folders of tests, removed when the test process ends: also when a test leaves
// through exit() (death tests) or a fixture forgets, so nothing piles up under /tmp. Only the
// process that registered a path removes it: a forked child that exits leaves its parent's alone.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kivo::scratch {

inline void RemoveAtExit(const std::string& path) {
  struct Registry {
    std::mutex mu;
    std::vector<std::string> paths;
    pid_t owner = ::getpid();
    ~Registry() {
      if (::getpid() != owner) return;
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    }
  };
  static Registry registry;
  std::lock_guard lock(registry.mu);
  registry.paths.push_back(path);
}

}  // namespace kivo::scratch

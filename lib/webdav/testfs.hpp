// A temporary tree for the tests: a root directory and an "outside" directory beside it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::webdav::testing {

struct TempTree {
  TempTree() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/webdav_test_XXXXXX";
    base = mkdtemp(tmpl);
    root = base + "/root";
    outside = base + "/outside";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    Write(outside + "/secret.txt", "secret");
  }
  ~TempTree() { std::filesystem::remove_all(base); }
  // Makes missing parent directories first, so a test can write a nested file in one call; an
  // existing file is replaced.
  static void Write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // A missing file reads as an empty string, not as an error.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string base, root, outside;
};

}  // namespace kivo::webdav::testing

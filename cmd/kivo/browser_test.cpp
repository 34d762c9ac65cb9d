/*
 * Tests openBrowser without a real browser by pointing PATH at a temporary directory, first empty,
 * then holding an xdg-open script that records its arguments and where its output goes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/kivo/commands.hpp"

namespace kivo::cmd {
namespace {

namespace fs = std::filesystem;

// PATH belongs to the whole process, so the destructor puts it back even when an ASSERT leaves the
// test early.
struct PathGuard {
  std::string old;
  explicit PathGuard(const std::string& path) {
    const char* p = std::getenv("PATH");
    old = p ? p : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(OpenBrowser, MissingOpenerIsTheError) {
  fs::path dir = fs::temp_directory_path() / ("kivo-browser-empty-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  PathGuard guard(dir.string());
  Status st = openBrowser("https://portal.example.test/x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("xdg-open"), std::string::npos) << st.error().text();
  fs::remove_all(dir);
}

TEST(OpenBrowser, StartsTheOpenerWithTheAddressAlone) {
  fs::path dir = fs::temp_directory_path() / ("kivo-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "args";
  fs::path script = dir / "xdg-open";
  {
    std::ofstream f(script);
    // Records its arguments, one per line, and where its standard output goes.
    f << "#!/bin/sh\no=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
      << "{ for a in \"$@\"; do echo \"$a\"; done; echo \"$o\"; echo \"$e\"; } > " << out.string() << ".tmp\n"
      << "mv " << out.string() << ".tmp " << out.string() << "\n";
  }
  ::chmod(script.c_str(), 0755);
  // The system directories stay on the path because the script itself needs readlink and mv.
  PathGuard guard(dir.string() + ":/usr/bin:/bin");
  // A shell would split or expand the space, '&' and $(id); arriving unchanged shows the address
  // is passed as one plain argument.
  const std::string address = "https://portal.example.test/a b?x=1&y=$(id)";
  ASSERT_TRUE(openBrowser(address));
  // openBrowser returns without waiting, so this polls for up to 4 seconds. The script renames its
  // finished file into place, so once out exists it is complete.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string arg, fd1, fd2;
  std::getline(ss, arg);
  std::getline(ss, fd1);
  std::getline(ss, fd2);
  EXPECT_EQ(arg, address);
  // Standard output is our standard error.
  char self_err[4096] = {};
  // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
  ssize_t n = ::readlink("/proc/self/fd/2", self_err, sizeof self_err - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(fd1, std::string(self_err));
  EXPECT_EQ(fd2, std::string(self_err));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivo::cmd

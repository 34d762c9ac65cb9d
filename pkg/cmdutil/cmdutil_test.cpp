/*
 * Checks the finished usage error text for both forms of UsageErrorf, the one taking a path and
 * the one taking a command object.
 */
#include "pkg/cmdutil/cmdutil.hpp"

#include <gtest/gtest.h>

namespace kivo::cmdutil {
namespace {

// The smallest type that meets the template's constraint: a const CommandPath() whose result
// converts to a string.
struct FakeCommand {
  std::string path;
  std::string CommandPath() const { return path; }
};

TEST(UsageErrorf, FormatsMessageAndHelpPointer) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {UsageErrorf("kivo http", "unknown port {}", 80), "unknown port 80\nSee 'kivo http -h' for help and examples"},
      {UsageErrorf("kivo", "no arguments"), "no arguments\nSee 'kivo -h' for help and examples"},
      {UsageErrorf(FakeCommand{"kivo secrets run"}, "{} and {} conflict", "--a", "--b"),
       "--a and --b conflict\nSee 'kivo secrets run -h' for help and examples"},
      // Braces in an argument are not a format.
      {UsageErrorf("kivo tcp", "bad value {}", "{}"), "bad value {}\nSee 'kivo tcp -h' for help and examples"},
  };
  // The errors were already built while the table was initialised.
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.want);
}

}  // namespace
}  // namespace kivo::cmdutil

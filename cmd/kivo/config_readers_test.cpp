/*
 * Checks which source the configuration readers take a secret or location from, and what they do
 * when the file is missing, broken or has no possible directory. The fixture points the XDG
 * variables into a fresh temporary directory, so the user's own file stays out of the tests. It
 * also resets flagValues() around each test, because configPath() keeps the resolved path there
 * and would otherwise carry it into the next one.
 */
#include "cmd/kivo/config_readers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/kivo/settings.hpp"

namespace kivo::cmd {
namespace {

namespace fs = std::filesystem;

// A private XDG configuration home and a clean configuration path value for each test.
class ConfigReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kivo-readers-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so it needs the writable tmpl.data().
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_ + "/no-such-file/xdg").c_str(), 1);
    ::unsetenv("KIVO_API_KEY");
    flagValues() = FlagValues{};
  }
  void TearDown() override {
    ::unsetenv("KIVO_API_KEY");
    flagValues() = FlagValues{};
    fs::remove_all(dir_);
  }
  std::string userFile() const { return dir_ + "/kivo/kivo.yml"; }
  void writeUserFile(const std::string& text) const {
    fs::create_directories(dir_ + "/kivo");
    std::ofstream(userFile()) << text;
  }

  std::string dir_;
};

TEST_F(ConfigReaders, SecretPrecedence) {
  // Both values are in the file and differ from the flag and environment ones, so each result
  // shows which source won.
  writeUserFile("token: file-token\napiKey: file-key\n");
  EXPECT_EQ(ReadSecretFromConfig("apikey", "flag-key"), "flag-key");
  EXPECT_EQ(ReadSecretFromConfig("apikey", ""), "file-key");
  EXPECT_EQ(ReadSecretFromConfig("token", ""), "file-token");
  EXPECT_EQ(ReadSecretFromConfig("anything-else", ""), "file-token");
  ::setenv("KIVO_API_KEY", "env-key", 1);
  EXPECT_EQ(ReadSecretFromConfig("apikey", ""), "env-key");
  EXPECT_EQ(ReadSecretFromConfig("apikey", "flag-key"), "flag-key");
  EXPECT_EQ(ReadSecretFromConfig("token", ""), "file-token") << "KIVO_API_KEY is never a token";
  ::setenv("KIVO_API_KEY", "", 1);
  EXPECT_EQ(ReadSecretFromConfig("apikey", ""), "file-key") << "an empty variable does not count";
}

TEST_F(ConfigReaders, ResolvedPathIsStoredBack) {
  // Nothing has been written yet: a missing file gives an empty secret, not a fatal end, while the
  // lookup already creates the directory.
  EXPECT_EQ(ReadSecretFromConfig("token", ""), "");
  EXPECT_EQ(flagValues().config_path, userFile());
  EXPECT_TRUE(fs::is_directory(dir_ + "/kivo"));

  // An explicit path is used unchanged and need not exist.
  const std::string other = dir_ + "/other.yml";
  flagValues().config_path = other;
  EXPECT_EQ(ReadSecretFromConfig("apikey", ""), "");
  EXPECT_EQ(flagValues().config_path, other);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(ConfigReaders, NoCreatableDirectoryGivesEmptySecret) {
  // A regular file stands where a parent directory is needed, so creating anything below it fails
  // even for root, which permission bits would not ensure.
  std::ofstream(dir_ + "/blocker") << "";
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/blocker/cfg").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir_ + "/blocker/xdg").c_str(), 1);
  EXPECT_EQ(ReadSecretFromConfig("token", ""), "");
  // A failed lookup stores nothing, so the next reader searches again.
  EXPECT_EQ(flagValues().config_path, "");
  EXPECT_EQ(ReadDefaultLocation(), "ru");
}

TEST_F(ConfigReaders, BrokenFileIsFatalForSecrets) {
  writeUserFile("rules: [null]\n");
  // EXPECT_EXIT runs the call in a child process, so the fatal end does not stop the test run and
  // the path stored there does not reach this process.
  EXPECT_EXIT(ReadSecretFromConfig("token", ""), ::testing::ExitedWithCode(1),
              "Failed to load configuration: rule is nil");
  EXPECT_EXIT(mustLoadConfig(), ::testing::ExitedWithCode(1), "Failed to load configuration: rule is nil");
  EXPECT_EQ(ReadSecretFromConfig("token", "given"), "given") << "a flag value never reads the file";
}

TEST_F(ConfigReaders, DefaultLocationIgnoresConfigVariable) {
  // At start-up no flag is bound yet, so KIVO_CONFIG does not name the file read here.
  const std::string other = dir_ + "/other.yml";
  std::ofstream(other) << "location: nl\n";
  ::setenv("KIVO_CONFIG", other.c_str(), 1);
  EXPECT_EQ(ReadDefaultLocation(), "ru");
  // The read above stored the default path; clearing it makes the next read resolve the path
  // again, as at start-up.
  flagValues() = FlagValues{};
  writeUserFile("location: nl\n");
  EXPECT_EQ(ReadDefaultLocation(), "nl");
  ::unsetenv("KIVO_CONFIG");
}

TEST_F(ConfigReaders, DefaultLocation) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* want;
  };
  // The last two files fail to load, one through its rules although its location is fine, the
  // other as malformed YAML. Both give "ru": a location is not salvaged from a broken file.
  const Case cases[] = {
      {nullptr, "ru"},
      {"token: t\n", "ru"},
      {"location: nl\n", "nl"},
      {"location: NL\n", "NL"},  // returned as written, no case folding
      {"location: nl\nrules: [null]\n", "ru"},
      {"location: [\n", "ru"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file; otherwise a case without one would read old content.
    fs::remove_all(dir_ + "/kivo");
    if (c.file != nullptr) writeUserFile(c.file);
    flagValues() = FlagValues{};
    EXPECT_EQ(ReadDefaultLocation(), c.want) << (c.file ? c.file : "(none)");
  }
}

}  // namespace
}  // namespace kivo::cmd

/*
 * Checks how the config path, the videos directory and the fixed per-user paths are derived.
 * Fixture tests work in a fresh directory under /tmp that SetUp makes and TearDown removes. Most
 * call the detail functions, which take the home directory and XDG values as arguments, so the
 * machine's own settings stay out of the result. A regular file standing where a directory is
 * needed provokes the failure cases.
 */
#include "pkg/pathext/pathext.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kivo::pathext {
namespace {

namespace fs = std::filesystem;

class PathextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/pathext_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A regular file where a directory would have to be, so creating below it fails even as root.
  std::string Blocker(const std::string& name) {
    std::string p = root_ + "/" + name;
    std::ofstream(p) << "x";
    return p;
  }

  // The 07777 mask drops the file type bits, so the result compares directly with an octal mode
  // such as 0700.
  static unsigned Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string root_;
};

TEST_F(PathextTest, ConfigPathUnderHomeConfigCreatesOwnerOnlyDirs) {
  auto p = detail::CliConfigPath(root_, nullptr, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p, root_ + "/.config/kivo/kivo.yml");
  EXPECT_EQ(Mode(root_ + "/.config"), 0700u);
  EXPECT_EQ(Mode(root_ + "/.config/kivo"), 0700u);
  EXPECT_FALSE(fs::exists(*p));  // only the directory is made
}

TEST_F(PathextTest, ConfigHomeMustBeAbsolute) {
  struct Case {
    const char* config_home;
    std::string want;
  } cases[] = {
      {"relative/dir", root_ + "/.config/kivo/kivo.yml"},
      {"", root_ + "/.config/kivo/kivo.yml"},
      {nullptr, root_ + "/.config/kivo/kivo.yml"},
  };
  for (const auto& c : cases) {
    auto p = detail::CliConfigPath(root_, c.config_home, nullptr);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(*p, c.want);
  }
  std::string abs = root_ + "/xdg";
  auto p = detail::CliConfigPath(root_, abs.c_str(), nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, abs + "/kivo/kivo.yml");
}

TEST_F(PathextTest, ExistingDirectoryKeepsItsMode) {
  // The mode create_directories gives depends on the umask, so 0755 is set explicitly before the
  // call under test.
  fs::create_directories(root_ + "/cfg/kivo");
  ::chmod((root_ + "/cfg/kivo").c_str(), 0755);
  std::string home = root_ + "/cfg";
  auto p = detail::CliConfigPath(root_, home.c_str(), nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Mode(root_ + "/cfg/kivo"), 0755u);
}

TEST_F(PathextTest, FallsBackToConfigDirsInOrder) {
  std::string blocked = Blocker("blocked");
  std::string second = root_ + "/second";
  // The config home and the first entry are a regular file and the second entry is relative, which
  // leaves the third to give the result.
  std::string dirs = blocked + ":relative:" + second;
  auto p = detail::CliConfigPath(root_, blocked.c_str(), dirs.c_str());
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p, second + "/kivo/kivo.yml");
}

TEST_F(PathextTest, NamesEveryTriedDirectoryWhenNoneWorks) {
  std::string a = Blocker("a");
  std::string b = Blocker("b");
  std::string dirs = b;
  auto p = detail::CliConfigPath(root_, a.c_str(), dirs.c_str());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "could not create any of the following paths: " + a + "/kivo, " + b + "/kivo");
}

TEST_F(PathextTest, PublicConfigPathReadsXdgConfigHome) {
  std::string cfg = root_ + "/env-config";
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  auto p = GetCliConfigPath();
  ::unsetenv("XDG_CONFIG_HOME");
  // The variable is already cleared here, so an assertion that returns early cannot leave it set
  // for later tests.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, cfg + "/kivo/kivo.yml");
}

TEST_F(PathextTest, VideosDir) {
  EXPECT_EQ(detail::VideosDir("/home/u", "/media/films", nullptr), "/media/films");
  EXPECT_EQ(detail::VideosDir("/home/u", "$HOME/Clips", nullptr), "/home/u/Clips");
  EXPECT_EQ(detail::VideosDir("/home/u", nullptr, "/nonexistent-config"), "/home/u/Videos");
  fs::create_directories(root_ + "/c");
  std::ofstream(root_ + "/c/user-dirs.dirs") << "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  std::string c = root_ + "/c";
  EXPECT_EQ(detail::VideosDir("/home/u", nullptr, c.c_str()), "/home/u/Filme");
}

TEST(Paths, UnderHome) {
  const std::string& home = HomeDir();
  // With home "/", plain joining would give "//.kivo/records"; dropping the home gives
  // "/.kivo/records".
  auto join = [&](std::string_view rest) { return (home == "/" ? "" : home) + std::string(rest); };
  EXPECT_EQ(GetSessionRecordsPath(), join("/.kivo/records"));
  EXPECT_EQ(GetKeysPath(), join("/.kivo/bastion/keys"));
  // The videos directory depends on the user's settings, so just the last component is checked.
  std::string exp = GetSessionExportPath();
  EXPECT_EQ(fs::path(exp).filename(), "kivo");
}

}  // namespace
}  // namespace kivo::pathext

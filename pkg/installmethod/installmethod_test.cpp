/*
 * Checks the detection rules against made-up systems, then once against the real process. Each
 * table row describes a World, which inputs() turns into the callbacks that detect reads, so those
 * rows touch neither the real environment nor the disk. Further tests cover shell quoting and the
 * parsing of os-release ids directly. The last test changes KIVO_AS_DOCKER in its own process and
 * leaves it unset.
 */
#include "pkg/installmethod/installmethod.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace kivo::installmethod {
namespace {

// The x delimiter is needed because the text itself ends in )" and would close a plain raw string
// too early.
const std::string kScript = R"x(sh -c "$(curl -sSLf https://get.kivo.sh/kivo/get.sh)")x";
const std::string kDocs = "https://kivo.sh/docs/guides/update?os=linux";
const std::string kDockerDocs = "https://kivo.sh/docs/guides/update?os=docker";

// The table fills these fields by position, so a new field belongs at the end, or the rows must
// change with it.
struct World {
  std::string exe;
  bool nightly = false;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  bool dnf = false;
};

Inputs inputs(const World& w) {
  Inputs in;
  in.os = "linux";
  in.executable = w.exe;
  in.nightly = w.nightly;
  // The maps are copied into the lambdas, so the returned Inputs stays usable after the World is
  // gone.
  in.getenv = [env = w.env](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  in.readFile = [files = w.files](std::string_view k) -> std::optional<std::string> {
    auto it = files.find(std::string(k));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  // No program other than dnf can be found, which is enough to choose between the dnf and yum
  // branches.
  in.lookPath = [dnf = w.dnf](std::string_view name) { return dnf && name == "dnf"; };
  return in;
}

TEST(Detect, Table) {
  struct Case {
    const char* name;
    World world;
    Method want;
  };
  // Several rows set two rules against each other to pin their order: the docker row also has the
  // package path, the nightly docker row has no path at all, and the altlinux row carries an
  // ubuntu id that must lose. Rows that leave out trailing fields get the defaults of World.
  const Case cases[] = {
      {"docker", {"/usr/bin/kivo", false, {{"KIVO_AS_DOCKER", "1"}}}, {"docker", "docker pull larkspire/kivo:latest", kDockerDocs}},
      {"docker nightly", {"", true, {{"KIVO_AS_DOCKER", "1"}}}, {"docker", "docker pull larkspire/kivo:nightly", kDockerDocs}},
      {"docker true does not count", {"/opt/kivo/kivo", false, {{"KIVO_AS_DOCKER", "true"}}},
       {"manual", "INSTALL_DIR=/opt/kivo " + kScript, kDocs}},
      {"no path", {""}, {"unknown", "", kDocs}},
      {"brew cask", {"/opt/homebrew/Caskroom/kivo/0.38.0/kivo"}, {"brew", "brew upgrade larkspire/tap/kivo", kDocs}},
      {"brew versioned cask", {"/opt/homebrew/Caskroom/kivo@0.37/0.37.1/kivo"}, {"brew", "", kDocs}},
      {"usr local bin", {"/usr/local/bin/kivo"}, {"manual", kScript, kDocs}},
      {"usr local bin subdir", {"/usr/local/bin/x/kivo"}, {"manual", "INSTALL_DIR=/usr/local/bin/x " + kScript, kDocs}},
      {"blank in dir", {"/home/u/my tools/kivo"}, {"manual", "INSTALL_DIR='/home/u/my tools' " + kScript, kDocs}},
      {"apostrophe in dir", {"/home/u/it's/kivo"}, {"manual", R"(INSTALL_DIR='/home/u/it'\''s' )" + kScript, kDocs}},
      {"ubuntu", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "NAME=Ubuntu\nID=ubuntu\nID_LIKE=debian\n"}}},
       {"apt", "sudo apt update && sudo apt install --only-upgrade kivo-cli", kDocs}},
      {"debian nightly via usr lib", {"/usr/bin/kivo", true, {}, {{"/usr/lib/os-release", "ID=debian"}}},
       {"apt", "sudo apt update && sudo apt install --only-upgrade kivo-cli-nightly", kDocs}},
      {"rhel like without dnf", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"}}},
       {"yum", "sudo yum clean expire-cache && sudo yum update -y kivo-cli", kDocs}},
      {"fedora with dnf", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "ID=fedora\n"}}, true},
       {"dnf", "sudo dnf upgrade -y --refresh kivo-cli", kDocs}},
      {"opensuse", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "ID=opensuse-tumbleweed\n"}}},
       {"zypper", "sudo zypper refresh && sudo zypper update -y kivo-cli", kDocs}},
      {"altlinux release file", {"/usr/bin/kivo", false, {}, {{"/etc/altlinux-release", "ALT"}, {"/etc/os-release", "ID=ubuntu"}}},
       {"apt-rpm", "sudo apt-get update && sudo apt-get install kivo-cli", kDocs}},
      {"altlinux id", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "ID=altlinux"}}},
       {"apt-rpm", "sudo apt-get update && sudo apt-get install kivo-cli", kDocs}},
      {"arch", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "  ID=arch  \n"}}}, {"pacman", kScript, kDocs}},
      {"unknown id", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "ID=plan9\n"}}}, {"unknown", "", kDocs}},
      {"no release file", {"/usr/bin/kivo"}, {"unknown", "", kDocs}},
      {"upper case id", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "ID='Debian'\n"}}},
       {"apt", "sudo apt update && sudo apt install --only-upgrade kivo-cli", kDocs}},
      {"ID prefix key is not ID", {"/usr/bin/kivo", false, {}, {{"/etc/os-release", "VERSION_ID=ubuntu\nIDX=debian\n"}}},
       {"unknown", "", kDocs}},
  };
  for (const auto& c : cases) {
    // Compares method, command and docs address together through the defaulted operator==; the
    // name tells which row failed.
    EXPECT_EQ(detect(inputs(c.world)), c.want) << c.name;
  }
}

TEST(ShellQuote, Table) {
  EXPECT_EQ(shellQuote("/usr/opt/bin"), "/usr/opt/bin");
  // Characters such as %, = and : are not in the special set, so the text comes back bare.
  EXPECT_EQ(shellQuote("a-b_c.d:e,f=g+h%"), "a-b_c.d:e,f=g+h%");
  EXPECT_EQ(shellQuote(""), "");
  // Tries each special character alone between two letters, so dropping one from the set fails
  // here. Only the ends are compared, because a single quote is also rewritten in the middle.
  for (char c : std::string(" '\"$`\\!*?&;|<>()[]{}#~")) {
    std::string s = std::string("a") + c + "b";
    std::string got = shellQuote(s);
    EXPECT_EQ(got.front(), '\'') << s;
    EXPECT_EQ(got.back(), '\'') << s;
  }
  // Traced: the opening quote, it, then '\'' for the apostrophe, then s and the closing quote.
  EXPECT_EQ(shellQuote("it's"), R"('it'\''s')");
  EXPECT_EQ(shellQuote("$(rm -rf ~)"), "'$(rm -rf ~)'");
}

TEST(OsReleaseIDs, SuseAndMissing) {
  auto none = osReleaseIDs([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_FALSE(none.has_value());
  auto ids = osReleaseIDs([](std::string_view p) -> std::optional<std::string> {
    // "sles" does not contain "suse", so that id has to come from ID_LIKE. There "openSUSE" is
    // lowered to "opensuse" and adds "suse" as well; the separate word "suse" is then a duplicate
    // the set absorbs. NAME is ignored.
    if (p == "/etc/os-release") return "ID=\"sles\"\nID_LIKE=\"openSUSE suse\"\nNAME=x\n";
    return std::nullopt;
  });
  ASSERT_TRUE(ids.has_value());
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*ids, (std::set<std::string>{"sles", "opensuse", "suse"}));
}

TEST(Detect, ThisProcess) {
  // The test binary sits in the build tree: installed by hand into that directory.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  ::unsetenv("KIVO_AS_DOCKER");
  // The variable must be unset first, since it would win over the path. The expected text holds as
  // long as the test binary is not run from a directory with a rule of its own, such as
  // /usr/local/bin.
  EXPECT_EQ(Detect(), (Method{"manual", "INSTALL_DIR=" + shellQuote(dir) + " " + kScript, kDocs}));
  ::setenv("KIVO_AS_DOCKER", "1", 1);
  // Only the method is compared, because the image tag depends on whether the build version is a
  // nightly one.
  EXPECT_EQ(Detect().method, "docker");
  ::unsetenv("KIVO_AS_DOCKER");
}

}  // namespace
}  // namespace kivo::installmethod

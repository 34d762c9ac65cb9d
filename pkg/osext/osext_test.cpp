#include "pkg/osext/osext.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace kivo::osext {
namespace {

struct Case {
  const char* name;
  std::string shell_env;
  std::string passwd;  // file content
  std::set<std::string> files;
  std::map<std::string, std::string> path;  // program -> found path
  std::string want;                         // empty: ErrNoShell
};

TEST(GetShell, Cases) {
  const std::string dev_zsh = "dev:x:1000:1000::/home/dev:/bin/zsh\n";
  const Case cases[] = {
      {"nologin $SHELL falls back to passwd", "/usr/sbin/nologin", dev_zsh, {"/bin/zsh"}, {}, "/bin/zsh"},
      {"$SHELL wins unchecked", "/no/such/shell", dev_zsh, {"/bin/zsh"}, {}, "/no/such/shell"},
      {"false in passwd: bash from PATH", "", "dev:x:1:1::/h:/bin/false\n", {}, {{"bash", "/usr/bin/bash"}, {"sh", "/bin/sh"}},
       "/usr/bin/bash"},
      {"false in passwd, no bash: sh", "", "dev:x:1:1::/h:/bin/false\n", {}, {{"sh", "/bin/sh"}}, "/bin/sh"},
      {"nothing at all", "", "dev:x:1:1::/h:/bin/false\n", {}, {}, ""},
      {"six fields skipped, a later line counts", "", "dev:x:1:1::/bin/ksh\ndev:x:1:1::/h:/bin/dash\n", {"/bin/dash"}, {},
       "/bin/dash"},
      {"comment lines skipped", "", "#dev:x:1:1::/h:/bin/csh\ndev:x:1:1::/h:/bin/tcsh\n", {"/bin/csh", "/bin/tcsh"}, {},
       "/bin/tcsh"},
      {"missing passwd shell", "", dev_zsh, {}, {{"sh", "/bin/sh"}}, "/bin/sh"},
      {"NOLOGIN in any case", "/sbin/NoLogin", "", {}, {{"sh", "/bin/sh"}}, "/bin/sh"},
      {"first matching line only", "", "dev:x:1:1::/h:/bin/nologin\ndev:x:1:1::/h:/bin/zsh\n", {"/bin/zsh"},
       {{"sh", "/bin/sh"}}, "/bin/sh"},
  };
  char tmpl[] = "/tmp/kivo-osext-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string passwd = std::string(tmpl) + "/passwd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(passwd, std::ios::trunc) << c.passwd;
    Lookup l;
    l.getenv = [&](const char* n) { return std::string(n) == "SHELL" ? c.shell_env : std::string(); };
    l.passwd = passwd;
    l.username = "dev";
    l.look_path = [&](std::string_view p) -> std::optional<std::string> {
      auto it = c.path.find(std::string(p));
      if (it == c.path.end()) return std::nullopt;
      return it->second;
    };
    l.exists = [&](const std::string& p) -> Status { return c.files.count(p) ? Ok() : Fail("missing"); };
    auto got = GetShell(l);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), ErrNoShell().text());
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  std::remove(passwd.c_str());
  rmdir(tmpl);
}

TEST(ShellNames, Table) {
  struct Row {
    std::string path, name;
    bool pwsh, fish;
  } rows[] = {
      {"/bin/bash", "bash", false, false},
      {"fish", "fish", false, true},
      {"/usr/bin/FISH", "FISH", false, true},
      {"/usr/bin/powershell", "powershell", false, false},
      {"/usr/local/bin/PWSH.EXE", "PWSH.EXE", true, false},
      {"/opt/pwsh", "pwsh", true, false},
      {"/usr/bin/", "", false, false},
  };
  for (auto& r : rows) {
    EXPECT_EQ(ShellName(r.path), r.name) << r.path;
    EXPECT_EQ(IsShellPowerShell(r.path), r.pwsh) << r.path;
    EXPECT_EQ(IsShellFish(r.path), r.fish) << r.path;
  }
  EXPECT_EQ(LoginShellArg("/bin/bash"), "-bash");
}

TEST(UserInfo, CurrentAccount) {
  auto u = GetUserInfo();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_FALSE(u->Username.empty());
  EXPECT_FALSE(u->HomeDir.empty());
  EXPECT_FALSE(u->Shell.empty());
}

}  // namespace
}  // namespace kivo::osext

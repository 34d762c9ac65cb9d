/*
 * Checks the secret-to-environment merge, the dangerous-name list, the named pipe and the
 * setup-file loader through their public functions. The table tests build a fresh input per case,
 * because the merge edits the map it receives. Pipe and loader tests use real files inside a
 * TempDir, which is deleted with its contents when the test scope ends. The pipe is served
 * concurrently with the test body, so some checks have to poll or sleep before looking at the
 * disk.
 */
#include "pkg/secrets/inject.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::secrets {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place and returns the same buffer, so it needs a writable
    // string; the path copies the result before that string goes.
    std::string t = (fs::temp_directory_path() / "inject-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Keys each record by its own name, so key and Name agree. A repeated name keeps the last value.
api::SecretsSecretMap secretsOf(std::vector<std::pair<std::string, std::string>> kv) {
  api::SecretsSecretMap m;
  for (auto& [k, v] : kv) {
    api::SecretsSecret s;
    s.Name = k;
    s.Value = v;
    m[k] = s;
  }
  return m;
}

using Env = std::vector<std::string>;

// In the first case API_KEY=new replaces the old value, the PATH secret is dropped so /bin stays,
// and TZ passes through. The expected lists are in sorted order and compared exactly.
TEST(PrepareSecrets, Table) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> secrets;
    Env env;
    // Written in field order: OnlySecrets, PreserveAll, PreserveNames. The "only secrets" case
    // sets all three and still expects no TZ and USER=svc, so OnlySecrets outranks both preserve
    // settings.
    PrepareOptions opts;
    Env want;
  } cases[] = {
      {"secret wins, reserved dropped", {{"PATH", "/evil"}, {"API_KEY", "new"}}, {"PATH=/bin", "API_KEY=old", "TZ=UTC"},
       {}, {"API_KEY=new", "PATH=/bin", "TZ=UTC"}},
      {"preserved name with blanks", {{"PATH", "/evil"}, {"API_KEY", "new"}}, {"PATH=/bin", "API_KEY=old", "TZ=UTC"},
       {false, false, {" API_KEY ", "", "  "}}, {"API_KEY=old", "PATH=/bin", "TZ=UTC"}},
      {"preserve all", {{"API_KEY", "new"}, {"NEW", "n"}}, {"API_KEY=old", "TZ=UTC"}, {false, true, {}},
       {"API_KEY=old", "NEW=n", "TZ=UTC"}},
      {"only secrets", {{"USER", "svc"}, {"TOKEN", "t"}}, {"PATH=/bin", "TZ=UTC", "USER=u"}, {true, true, {"TZ"}},
       {"PATH=/bin", "TOKEN=t", "USER=svc"}},
      {"texts without '=' dropped, later duplicate wins", {}, {"NOEQ", "A=b=c", "X=1", "X=2"}, {},
       {"A=b=c", "X=2"}},
      {"HOME and PS1 never injected", {{"HOME", "/x"}, {"PS1", "$"}}, {"HOME=/h"}, {true, false, {}}, {"HOME=/h"}},
  };
  for (auto& c : cases) {
    auto m = secretsOf(c.secrets);
    EXPECT_EQ(PrepareSecretsWithOptions(m, c.env, c.opts), c.want) << c.name;
    // Reserved names must leave the caller's map too, not just the returned list.
    for (const char* r : {"PATH", "PS1", "HOME"}) EXPECT_EQ(m.count(r), 0u) << c.name;
  }
}

TEST(PrepareSecrets, UsesTheRecordNameNotTheKey) {
  api::SecretsSecretMap m = secretsOf({{"db-host", "h"}});
  // The name is passed on as it is: neither the case nor the dash changes.
  EXPECT_EQ(PrepareSecretsWithOptions(m, {}, {}), Env{"db-host=h"});
  m["OTHER"] = m["db-host"];  // key differs from the record's name
  m.erase("db-host");
  EXPECT_EQ(PrepareSecretsWithOptions(m, {}, {}), Env{"db-host=h"});
}

TEST(DangerousNames, ListOrderAndCase) {
  // Matching is case-sensitive, so the lower-case spelling passes.
  EXPECT_TRUE(CheckForDangerousSecretNames(secretsOf({{"ld_preload", "x"}, {"A", "b"}})));
  // BROWSER is given first but reported second: the message follows the order of the list, not of
  // the input.
  auto s = CheckForDangerousSecretNames(secretsOf({{"BROWSER", "x"}, {"LD_PRELOAD", "y"}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Configuration contains the following potentially dangerous secret names:\n- LD_PRELOAD\n- BROWSER");
}

// Opening a pipe for reading blocks until a writer opens it, and a read of 0 means that the
// writers have closed, so one call collects one serving. A failed open returns a marker text that
// cannot be mistaken for empty content.
std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<open failed>";
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(MountSecrets, EveryReaderGetsTheWholeContent) {
  TempDir t;
  // A max_reads of 0 does not end the serving after a read: both reads below get the full text.
  auto m = MountSecrets("A=1\n", (t.path / "m").string(), 0);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(fs::path(m->path).is_absolute());
  struct stat st{};
  ASSERT_EQ(::lstat(m->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The mask keeps the group and other bits: mode 0600 gives 0, while 0640 would give 0040 and
  // fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(readAll(m->path), "A=1\n");
  EXPECT_EQ(readAll(m->path), "A=1\n");
  m->cleanup();
  // The second call finds the pipe already gone and must do nothing.
  m->cleanup();
  EXPECT_FALSE(fs::exists(m->path));
}

TEST(MountSecrets, MaxReadsRemovesThePipe) {
  TempDir t;
  auto m = MountSecrets("x", (t.path / "m").string(), 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(readAll(m->path), "x");
  // The reader can return before the serving side has removed the pipe, so this polls for up to
  // 200 × 10 ms, about two seconds. symlink_status looks at the name itself and follows no link.
  for (int i = 0; i < 200 && fs::exists(fs::symlink_status(m->path)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(m->path)));
}

TEST(MountSecrets, ExistingPathsAreRefusedUntouched) {
  TempDir t;
  std::ofstream(t.path / "file") << "keep";
  fs::create_directory(t.path / "dir");
  ::mkfifo((t.path / "fifo").c_str(), 0600);
  fs::create_symlink(t.path / "file", t.path / "link");
  // One name per kind of existing entry; each must give the same error, including a pipe that this
  // call did not create.
  for (const char* name : {"file", "dir", "fifo", "link"}) {
    auto m = MountSecrets("x", (t.path / name).string(), 0);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().text(),
              "mount path already exists: it may be used by another running instance, or left over after an "
              "improper shutdown");
  }
  // This covers the link as well, since it points to the same file.
  EXPECT_EQ(readAll((t.path / "file").string()), "keep");
  // A missing parent directory is an error too; its text is left open here.
  EXPECT_FALSE(MountSecrets("x", (t.path / "no" / "such").string(), 0));
}

TEST(MountSecrets, ASwappedPathGetsNothing) {
  TempDir t;
  auto m = MountSecrets("SECRET", (t.path / "m").string(), 0);
  ASSERT_TRUE(m);
  // A complete read first shows that serving works before the path is swapped.
  EXPECT_EQ(readAll(m->path), "SECRET");
  // Replace the pipe by a symbolic link to a file: the server must not follow it.
  std::ofstream(t.path / "target") << "";
  // The link is made under another name and renamed over the pipe, so the path is replaced in one
  // step and never missing in between.
  fs::create_symlink(t.path / "target", t.path / "swap");
  fs::rename(t.path / "swap", m->path);
  // Leaves the serving side time to open the path again; had it followed the link, the target
  // would now hold SECRET.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readAll((t.path / "target").string()), "");
  m->cleanup();
  EXPECT_TRUE(fs::is_symlink(m->path));  // not ours: left alone
}

TEST(LoadRepoConfig, Table) {
  struct Case {
    // An empty error means that loading must succeed, and only then is entries compared. The "two
    // entries" case also shows that an unknown top-level key is accepted.
    std::string name, yaml, error;
    size_t entries;
  } cases[] = {
      {"one entry without path", "setup:\n  - project: p\n    config: dev\n", "", 1},
      {"two entries", "setup:\n  - {project: p1, config: dev, path: api}\n  - {project: p2, config: dev, path: web}\nx: 1\n",
       "", 2},
      {"two without path", "setup:\n  - {project: p1, config: dev}\n  - {project: p2, config: dev}\n",
       "path is required for every setup entry when more than one exists", 0},
      {"repeated path", "setup:\n  - {path: a}\n  - {path: \"b\\t\"}\n  - {path: \"b\\t\"}\n", "path \"b\\t\" is used more than once", 0},
      {"empty list", "setup: []\n", "kivo.yaml has no setup entries", 0},
      {"no list", "other: 1\n", "kivo.yaml has no setup entries", 0},
      {"empty file", "", "kivo.yaml has no setup entries", 0},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::ofstream(t.path / "kivo.yaml") << c.yaml;
    auto got = LoadRepoConfig(t.path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->Setup.size(), c.entries) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

// No file is a success without a value, unlike the empty file in the table above, which is an
// error.
TEST(LoadRepoConfig, MissingAndBrokenFiles) {
  TempDir t;
  auto none = LoadRepoConfig(t.path.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::ofstream(t.path / "kivo.yaml") << "setup: [\n";
  auto bad = LoadRepoConfig(t.path.string());
  ASSERT_FALSE(bad);
  // Only the prefix is compared, which leaves the wording of the cause open.
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("failed to parse kivo.yaml: "));
}

}  // namespace
}  // namespace kivo::secrets

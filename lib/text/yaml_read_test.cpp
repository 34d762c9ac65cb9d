/*
 * Checks the two entry points of the YAML reader: Load, which parses text under bounds on alias
 * growth and nesting depth, and ReadFile, which takes in a regular file up to a size limit. Small
 * builders generate documents on either side of a bound, and tables pair inputs with the exact
 * error text, an empty one meaning success. The file tests share a fixture that gives a test its
 * own temporary directory and deletes it afterwards.
 */
#include "lib/text/yaml_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "lib/base/scratch.hpp"

namespace kivo::yaml {
namespace {

// `levels` anchored lists, each holding `fanout` aliases of the one before; the first holds texts.
std::string Bomb(int levels, int fanout) {
  // Bomb(2, 2) gives "l0: &l0 [lol, lol]" and "l1: &l1 [*l0, *l0]". Expanded, the last list holds
  // fanout to the power of levels texts: 1,000 for Bomb(3, 10), a billion for Bomb(9, 10).
  std::string doc;
  for (int l = 0; l < levels; ++l) {
    doc += "l" + std::to_string(l) + ": &l" + std::to_string(l) + " [";
    for (int i = 0; i < fanout; ++i) {
      if (i) doc += ", ";
      doc += l == 0 ? std::string("lol") : "*l" + std::to_string(l - 1);
    }
    doc += "]\n";
  }
  return doc;
}

// A list of `items` texts under `&a`, then a list of `aliases` aliases of it.
std::string Repeated(int items, int aliases) {
  std::string doc = "a: &a [";
  for (int i = 0; i < items; ++i) doc += i ? ", x" : "x";
  doc += "]\nb: [";
  for (int i = 0; i < aliases; ++i) doc += i ? ", *a" : "*a";
  return doc + "]\n";
}

// Nested(2, "x") is "[[x]]". The inner text counts as a level too, so 99 lists around "x" make the
// 100 levels that still load.
std::string Nested(int lists, const std::string& inner) {
  return std::string(static_cast<size_t>(lists), '[') + inner + std::string(static_cast<size_t>(lists), ']');
}

TEST(YamlLoad, BoundsWhatAliasesAndNestingProduce) {
  struct Case {
    const char* name;
    std::string doc;
    const char* error;  // empty: loads
    bool limit;         // refused by a bound rather than by the syntax
  };
  // Ten aliases of a 10,000-node list add exactly 100,000 nodes and load; eleven do not. In the
  // alias depth case neither value is too deep as written: b passes 100 because its 45 lists are
  // followed by the 60 that *a stands for.
  const Case cases[] = {
      {"billion laughs", Bomb(9, 10), "yaml: aliases expand to more than 100000 nodes", true},
      {"a few repeats", Bomb(3, 10), "", false},
      // The anchored list is 10,000 nodes (the list and its 9,999 texts).
      {"aliases adding exactly the bound", Repeated(9999, 10), "", false},
      {"aliases adding one list more", Repeated(9999, 11), "yaml: aliases expand to more than 100000 nodes", true},
      {"100 levels", Nested(99, "x"), "", false},
      {"101 levels", Nested(100, "x"), "yaml: nested more than 100 levels deep", true},
      {"depth an alias brings in", "a: &a " + Nested(60, "x") + "\nb: " + Nested(45, "*a"),
       "yaml: nested more than 100 levels deep", true},
      {"alias inside its own anchor", "a: &a [x, *a]\n", "yaml: line 1: an alias refers to the node that contains it",
       true},
      {"syntax error", "a: [x\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found", false},
      {"undefined alias", "a: *nope\n", "yaml-cpp: error at line 1, column 4: the referenced anchor is not defined",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load(c.doc);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    // Callers can tell a refused bound from broken syntax by LimitError, so the kind is checked as
    // well as the text.
    EXPECT_EQ(got.error().has<LimitError>(), c.limit);
  }
}

TEST(YamlLoad, KeepsWhatItLoads) {
  auto small = Load(Bomb(3, 10));
  ASSERT_TRUE(small.has_value());
  // Goes through two aliases, l1 and then l0, before it reaches a text.
  EXPECT_EQ((*small)["l2"][9][9][9].as<std::string>(), "lol");
  // Nodes written out count against no bound: only what aliases add does.
  std::string big = "list:\n";
  for (int i = 0; i < 110000; ++i) big += "  - v\n";
  auto loaded = Load(big);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ((*loaded)["list"].size(), 110000u);
}

class YamlReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/yaml_read_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    scratch::RemoveAtExit(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(YamlReadFile, ReadsRegularFilesAndRefusesEverythingElse) {
  // The temporary stream closes at the end of the statement, so the text is flushed before
  // ReadFile looks.
  std::ofstream(Path("config.yml")) << "token: abc\n";
  std::filesystem::create_symlink(Path("config.yml"), Path("link.yml"));
  std::filesystem::create_symlink("/dev/urandom", Path("random.yml"));
  std::filesystem::create_directory(Path("dir.yml"));
  // Sparse files: the size is what counts, no disk is used.
  auto sized = [&](const std::string& name, off_t size) {
    int fd = ::open(Path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sized("limit.yml", kMaxFileBytes);
  sized("over.yml", kMaxFileBytes + 1);

  struct Case {
    std::string path;
    std::string error;  // empty: read
    bool missing = false;
  };
  const Case cases[] = {
      {Path("config.yml"), ""},
      {Path("link.yml"), ""},
      {Path("limit.yml"), ""},
      {Path("over.yml"), Path("over.yml") + ": file too large (more than 16777216 bytes)"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {Path("random.yml"), Path("random.yml") + ": not a regular file"},
      {Path("dir.yml"), "read " + Path("dir.yml") + ": is a directory"},
      {Path("nope.yml"), "open " + Path("nope.yml") + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as the opposite of the expected value, so the check fails if ReadFile leaves the flag
    // untouched.
    bool missing = !c.missing;
    auto got = ReadFile(c.path, &missing);
    EXPECT_EQ(missing, c.missing);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->size(), static_cast<size_t>(std::filesystem::file_size(c.path)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_EQ(*ReadFile(Path("config.yml")), "token: abc\n");
}

TEST_F(YamlReadFile, NeverWaitsOnAFifo) {
  const std::string fifo = Path("config.yml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that the wait can time out. A future from std::async blocks in its
  // destructor until the thread ends, so a stuck read has to be released before FAIL returns.
  auto read = std::async(std::launch::async, [&] { return ReadFile(fifo); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Blocked in open or read: a writer that goes away at once releases it before failing.
    int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
    FAIL() << "reading the FIFO waited for a writer";
  }
  auto got = read.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), fifo + ": not a regular file");
}

}  // namespace
}  // namespace kivo::yaml

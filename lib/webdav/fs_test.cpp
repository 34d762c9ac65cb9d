/*
 * Checks path cleaning on plain strings, and RootDir against a temporary tree on the real file
 * system with a second directory beside it that holds secret.txt. The tests plant files and links
 * with direct calls, act through RootDir, then mostly look at the disk directly, so the class is
 * not judged by its own answers alone.
 */
#include "lib/webdav/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "lib/webdav/testfs.hpp"

namespace kivo::webdav {
namespace {

TEST(CleanPath, NeverClimbsAboveRoot) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},        {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../../etc", "/etc"}, {"..", "/"},
      {"/a/b/../../..", "/"}, {"/.../x", "/.../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(RootDir, LinksThatLeaveTheRootDoNotResolve) {
  testing::TempTree t;
  testing::TempTree::Write(t.root + "/in.txt", "inside");
  ASSERT_EQ(symlink((t.outside + "/secret.txt").c_str(), (t.root + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret.txt", (t.root + "/rel").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (t.root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("in.txt", (t.root + "/ok").c_str()), 0);
  auto root = RootDir::Open(t.root);
  ASSERT_TRUE(root);
  // OpenFile gets the last name uncleaned, so the refusal has to come from the lookup itself and
  // not from CleanPath.
  for (const char* name : {"/abs", "/rel", "/dirlink/secret.txt", "/../outside/secret.txt"}) {
    auto f = root->OpenFile(name, O_RDONLY);
    ASSERT_FALSE(f) << name;
    EXPECT_TRUE(IsNotExist(f.error())) << name << ": " << f.error().text();
  }
  // Creating through a link to outside fails too.
  EXPECT_FALSE(root->OpenFile("/dirlink/new.txt", O_WRONLY | O_CREAT, 0644));
  // An open with O_CREAT could fail and still leave a file, so the disk is checked as well.
  EXPECT_FALSE(std::filesystem::exists(t.outside + "/new.txt"));
  EXPECT_FALSE(root->Mkdir("/dirlink/newdir"));
  EXPECT_FALSE(std::filesystem::exists(t.outside + "/newdir"));
  // A link that stays inside works.
  auto ok = root->Stat("/ok");
  ASSERT_TRUE(ok);
  // 6 is the length of "inside": Stat reports the target of the link, not the link.
  EXPECT_EQ(ok->size, 6);
}

TEST(RootDir, RemoveAllRemovesLinksNotTheirTargets) {
  testing::TempTree t;
  testing::TempTree::Write(t.root + "/d/x/y.txt", "y");
  // The link sits inside the directory to be removed; a removal that followed it would delete
  // secret.txt.
  ASSERT_EQ(symlink(t.outside.c_str(), (t.root + "/d/out").c_str()), 0);
  auto root = RootDir::Open(t.root);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->RemoveAll("/d"));
  EXPECT_FALSE(std::filesystem::exists(t.root + "/d"));
  EXPECT_EQ(testing::TempTree::Read(t.outside + "/secret.txt"), "secret");
  EXPECT_FALSE(root->RemoveAll("/"));
}

TEST(RootDir, RenameAndReadDir) {
  testing::TempTree t;
  testing::TempTree::Write(t.root + "/a/f.txt", "f");
  auto root = RootDir::Open(t.root);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->Mkdir("/b"));
  ASSERT_TRUE(root->Rename("/a/f.txt", "/b/g.txt"));
  auto entries = root->ReadDir("/b");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "g.txt");
  // A missing parent and a name already taken must stay distinguishable to callers.
  auto missing = root->Mkdir("/nope/c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto exists = root->Mkdir("/b");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsExist(exists.error()));
}

}  // namespace
}  // namespace kivo::webdav

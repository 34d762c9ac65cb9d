/*
 * Checks loading and unloading against the process's own memory map, so the result does not rest
 * on the library's user count alone. The tests expect that no handle is alive when they start, and
 * they drop their own at the end of scope. They read /proc, so they need Linux.
 */
#include "lib/curl/curl.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kivo::curl {
namespace {

std::string maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches anywhere in the map; the slash in "/libcurl" ties the match to the start of a path
// component.
bool mapped(const std::string& name) { return maps().find(name) != std::string::npos; }

// Parses through the loaded entry points, so a wrongly resolved one shows here.
std::string hostOf(const char* text) {
  CURLU* u = url();
  std::string host;
  if (url_set(u, CURLUPART_URL, text, 0) == CURLUE_OK) {
    char* h = nullptr;
    if (url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    // The host string was allocated by libcurl and must go back through its own free. If the
    // look-up failed, h is still null, which curl_free accepts.
    curl::free(h);
  }
  url_cleanup(u);
  return host;
}

TEST(CurlLibrary, LoadedOnFirstUseAndUnloadedWithTheLastHandle) {
  ASSERT_FALSE(Loaded());
  ASSERT_FALSE(mapped("/libcurl")) << "linked at start-up";

  auto first = Load();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(mapped("/libcurl"));
  EXPECT_EQ(hostOf("https://example.com:8443/a?b"), "example.com");
  auto second = Load();
  ASSERT_TRUE(second);
  // The arrow reaches through the Result to the Handle, so this drops the first user while the
  // second remains.
  first->reset();
  EXPECT_TRUE(Loaded()) << "a second holder keeps it";
  EXPECT_EQ(hostOf("http://127.0.0.1/"), "127.0.0.1");
  second->reset();
  EXPECT_FALSE(Loaded());
  EXPECT_FALSE(mapped("/libcurl"));

  // Loaded again after an unload, with entry points and global set-up made afresh.
  auto again = Load();
  ASSERT_TRUE(again);
  CURL* h = easy_init();
  ASSERT_NE(h, nullptr);
  // Only stores the option; no request is sent.
  EXPECT_EQ(easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  easy_cleanup(h);
}

// The first name cannot be opened at all. The second opens but lacks curl's functions, so it fails
// at the first look-up.
TEST(CurlLibrary, MissingLibraryOrEntryPointIsAnError) {
  struct Case {
    const char* soname;
    const char* says;
  } cases[] = {
      {"libkivo-no-such-library.so.0", "libkivo-no-such-library.so.0: cannot open shared object file"},
      {"libz.so.1", "libz.so.1 has no curl_easy_init"},
  };
  for (const auto& c : cases) {
    auto h = detail::LoadFrom(c.soname);
    ASSERT_FALSE(h) << c.soname;
    EXPECT_NE(h.error().message().find("cannot load the HTTP client library: "), std::string::npos)
        << h.error().message();
    EXPECT_NE(h.error().message().find(c.says), std::string::npos) << h.error().message();
    // A failed load must not count as a user.
    EXPECT_FALSE(Loaded());
  }
}

}  // namespace
}  // namespace kivo::curl

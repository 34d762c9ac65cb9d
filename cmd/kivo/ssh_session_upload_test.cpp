/*
 * Runs readCastMetadata over a table of recordings, each written to the same temporary file, and
 * compares either the duration or the exact error text.
 */
#include "cmd/kivo/ssh_session_upload.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace kivo::cmd {
namespace {

// The first row has times 0.5, 2.25 and 1.0, so the answer comes from an input event in the
// middle.
TEST(ReadCastMetadata, DurationIsTheGreatestTimeAndBadLinesAreSkipped) {
  char tmpl[] = "/tmp/kivo-cast-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Row {
    std::string content, error;
    double duration;
  } rows[] = {
      {"{\"version\":2,\"width\":80,\"height\":24,\"kivo_user\":\"dev\"}\n[0.5,\"o\",\"a\"]\n  \nnot json\n[2.25,\"i\",\"b\"]\n"
       "[1.0,\"o\",\"c\"]",
       "", 2.25},
      {"{\"version\":2}\n", "", 0},
      {"{\"version\":2}", "failed to read header: unexpected EOF", 0},
      {"{\"version\":3}\n", "failed to parse header: asciicast: unsupported version 3, expected 2", 0},
  };
  for (auto& r : rows) {
    // Truncation removes the previous row, and the stream closes before the read.
    std::ofstream(tmpl, std::ios::trunc) << r.content;
    auto m = readCastMetadata(tmpl);
    if (!r.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_DOUBLE_EQ(m->duration, r.duration);
  }
  unlink(tmpl);
}

}  // namespace
}  // namespace kivo::cmd

/*
 * Sends lines through level sinks into a capturing writer and checks the JSON records that come
 * out. The logger's output, formatter and level are process-wide, so the test resets them before
 * and after use.
 */
#include "lib/log/levelwriter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::log {
namespace {

class Capture : public Writer {
 public:
  Status Write(std::string_view record) override {
    got.emplace_back(record);
    return Ok();
  }
  std::vector<std::string> got;
};

TEST(LevelWriter, OneRecordPerLineAtItsLevel) {
  ResetForTesting();
  auto w = std::make_shared<Capture>();
  SetOutput(w);
  SetFormatter(NewJsonFormatter());
  SetLevel(Level::Info);
  auto debug = LevelWriter(Level::Debug);
  auto error = LevelWriter(Level::Error);
  // Dropped at Info, yet the same sink logs later: the level is checked per line, not when the
  // sink is made.
  debug("hidden at info");
  error("a {brace} stays");
  SetLevel(Level::Debug);
  debug("shown at debug");
  LevelWriter(Level::Fatal)("never exits");
  // Placed before the ASSERT, whose failure would return early and skip it.
  ResetForTesting();
  ASSERT_EQ(w->got.size(), 3u);
  EXPECT_NE(w->got[0].find(R"("level":"error","msg":"a {brace} stays")"), std::string::npos) << w->got[0];
  EXPECT_NE(w->got[1].find(R"("level":"debug","msg":"shown at debug")"), std::string::npos) << w->got[1];
  EXPECT_NE(w->got[2].find(R"("level":"error","msg":"never exits")"), std::string::npos) << w->got[2];
}

}  // namespace
}  // namespace kivo::log

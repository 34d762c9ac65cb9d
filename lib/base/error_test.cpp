/*
 * Checks that wrapping extends the text while typed payloads and error codes deeper in the chain
 * stay findable, and that Result holds either a value or an error.
 */
#include "lib/base/error.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

struct Permanent {
  int code;
};

TEST(Error, WrapKeepsCauseReachableThroughEveryLayer) {
  Error inner = Error::with("quota reached", Permanent{402});
  Error outer = inner.wrap("Failed to connect").wrap("tunnel");
  EXPECT_EQ(outer.text(), "tunnel: Failed to connect: quota reached");
  ASSERT_NE(outer.find<Permanent>(), nullptr);
  EXPECT_EQ(outer.find<Permanent>()->code, 402);
  // The text is a plain member, not a payload, so looking for a string walks all three layers and
  // ends in null.
  EXPECT_EQ(outer.find<std::string>(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->text(), "quota reached");
}

TEST(Error, ErrorCodeIsSearchable) {
  // The new text replaces the code's message, yet the code is still found one cause down.
  Error e = Error::from(std::make_error_code(std::errc::connection_refused)).wrap_as("dial tcp: refused, giving up");
  EXPECT_TRUE(e.is_code(std::errc::connection_refused));
  EXPECT_FALSE(e.is_code(std::errc::timed_out));
  EXPECT_EQ(e.text(), "dial tcp: refused, giving up");
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Failf("negative: {}", v);
    return v * 2;
  };
  EXPECT_EQ(parse(4).value(), 8);
  EXPECT_EQ(parse(-1).error().text(), "negative: -1");
}

}  // namespace
}  // namespace kivo

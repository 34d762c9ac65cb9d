/*
 * Writes one value of each kind in a chain and reads them back in the same order; the mpint has
 * its top bit set, so the sign byte is added and removed.
 */
#include "lib/ssh/wire.hpp"

#include <gtest/gtest.h>

namespace kivo::ssh {
namespace {

TEST(Wire, RoundTrip) {
  Writer w;
  w.u8(7).boolean(true).u32(0xdeadbeef).u64(0x0102030405060708ull).string("abc").mpint(std::string("\x80\x01", 2))
      .name_list({"a", "bc"});
  Reader r(w.data());
  EXPECT_EQ(r.u8(), 7);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.string(), "abc");
  EXPECT_EQ(r.mpint(), std::string("\x80\x01", 2));
  EXPECT_EQ(r.name_list(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(r.done());
}

}  // namespace
}  // namespace kivo::ssh

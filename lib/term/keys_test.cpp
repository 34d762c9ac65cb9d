/*
 * Drives KeyDecoder from the outside: raw terminal bytes go in through Feed or Flush, and the
 * resulting keys are compared by the names String gives them. One table covers input that arrives
 * whole, a second covers sequences cut between reads or ended by a time-out, and a seeded random
 * run covers mixtures nobody listed. The last test separates a key's binding name from the text it
 * types.
 */
#include "lib/term/keys.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kivo::term {
namespace {

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.String());
  return out;
}

using V = std::vector<std::string>;

// In the modifier rows the number after the semicolon is one more than a bit set of shift 1, alt 2
// and ctrl 4. So 5 is 1 + 4, ctrl, and 6 is 1 + 1 + 4, ctrl with shift. The zero-byte row passes
// an explicit length because a plain literal would end at the NUL and test empty input.
TEST(KeyDecoder, DecodesTextControlAndNamedKeys) {
  struct Case {
    std::string bytes;
    V names;
  } cases[] = {
      {"a", {"a"}},
      {"aQ/", {"a", "Q", "/"}},
      {"\xc3\xa9\xe6\x97\xa5", {"é", "日"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"backspace"}},
      {" ", {"space"}},
      {"\x03", {"ctrl+c"}},
      {"\x01\x1a", {"ctrl+a", "ctrl+z"}},
      {std::string("\x00", 1), {"ctrl+@"}},
      {"\x1c\x1f", {"ctrl+\\", "ctrl+_"}},
      {"\n", {"ctrl+j"}},
      // arrows in CSI and SS3 forms
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
      // home and end in every form terminals send
      {"\x1b[H\x1bOH\x1b[1~\x1b[7~", {"home", "home", "home", "home"}},
      {"\x1b[F\x1bOF\x1b[4~\x1b[8~", {"end", "end", "end", "end"}},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {"pgup", "pgdown", "insert", "delete"}},
      {"\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      // modifiers
      {"\x1b[1;5A", {"ctrl+up"}},
      {"\x1b[1;2B", {"shift+down"}},
      {"\x1b[1;3C", {"alt+right"}},
      {"\x1b[1;6D", {"ctrl+shift+left"}},
      {"\x1b[5;5~", {"ctrl+pgup"}},
      {"\x1b[1;5H", {"ctrl+home"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b\r", {"alt+enter"}},
      {"\x1b\x03", {"ctrl+alt+c"}},
      // unknown sequences are swallowed whole, the text around them survives
      {"\x1b[200~hi\x1b[201~", {"h", "i"}},
      {"\x1b[<0;10;20M", {}},
      {"\x1b[?1;2c", {}},
      {"\x1b[99~", {}},
      {"a\x1b[Xb", {"a", "b"}},
      {"\x1bOz", {}},
      {"\xff\xfe", {}},
      {"\xc3x", {"x"}},         // a lead byte without its continuation
      {"\xc2\x9b", {}},         // C1 control typed as UTF-8
      {"\x1bO99999999999A", {}},  // parameters too large for any key
      {"\x1b[99999999999~", {}},
  };
  for (const auto& c : cases) {
    // A fresh decoder for each row, so bytes kept from one row cannot change the next.
    KeyDecoder d;
    auto keys = d.Feed(c.bytes);
    EXPECT_EQ(Names(keys), c.names) << testing::PrintToString(c.bytes);
    // Each row is complete input, so even a swallowed sequence must leave no bytes waiting.
    EXPECT_FALSE(d.Pending()) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, WaitsForSplitSequencesAndTimesOutALoneEsc) {
  struct Step {
    std::string feed;  // empty: the escape time-out passed (Flush)
    V names;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"csi split after ESC", {{"\x1b", {}}, {"[A", {"up"}}}},
      {"csi split in the parameters", {{"\x1b[1;", {}}, {"5A", {"ctrl+up"}}}},
      {"ss3 split", {{"\x1bO", {}}, {"H", {"home"}}}},
      {"utf-8 split", {{"\xe6\x97", {}}, {"\xa5", {"日"}}}},
      {"lone esc", {{"\x1b", {}}, {"", {"esc"}}}},
      {"esc esc", {{"\x1b\x1b", {}}, {"", {"alt+esc"}}}},
      {"split csi times out and is swallowed", {{"\x1b[1;", {}}, {"", {}}, {"a", {"a"}}}},
      {"text then a pending esc", {{"q\x1b", {"q"}}, {"", {"esc"}}}},
  };
  for (const auto& c : cases) {
    // One decoder serves all steps of a case, since the bytes kept between steps are what is being
    // tested.
    KeyDecoder d;
    for (const auto& s : c.steps) {
      auto keys = s.feed.empty() ? d.Flush() : d.Feed(s.feed);
      EXPECT_EQ(Names(keys), s.names) << c.what << " at " << testing::PrintToString(s.feed);
    }
    EXPECT_FALSE(d.Pending()) << c.what;
  }
}

// Whatever arrives, in whatever pieces, decoding never fails and leaves nothing behind after a
// time-out.
TEST(KeyDecoder, SurvivesArbitraryInput) {
  // The fixed seed repeats the same byte sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  static constexpr char kAlphabet[] = "\x1b[O;0123456789~ABCDHFZPab\r\t\x7f\x03 \xc3\xa9\xe6\x97\xa5\xff<?M";
  // Drops the literal's terminating NUL, which would otherwise become one more letter of the
  // alphabet.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  KeyDecoder d;
  size_t keys = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string chunk;
    for (size_t n = rng() % 8; n > 0; --n) chunk += alphabet[rng() % alphabet.size()];
    keys += d.Feed(chunk).size();
    // About one round in five acts as a time-out; in the others an unfinished sequence runs on
    // into the next chunk.
    if (rng() % 5 == 0) {
      keys += d.Flush().size();
      ASSERT_FALSE(d.Pending());
    }
  }
  // Guards against a decoder that passes by swallowing nearly everything.
  EXPECT_GT(keys, 1000u);
}

TEST(KeyMsg, BindingNameIsTypedTextOrKeystrokeName) {
  KeyDecoder d;
  auto keys = d.Feed("q \x1bq");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].String(), "q");
  EXPECT_EQ(keys[0].text, "q");
  EXPECT_EQ(keys[1].String(), "space");  // a blank goes by its name...
  EXPECT_EQ(keys[1].text, " ");          // ...and still types a blank
  EXPECT_EQ(keys[2].String(), "alt+q");
  EXPECT_EQ(keys[2].text, "q");
  auto ctrl = d.Feed("\x03");
  ASSERT_EQ(ctrl.size(), 1u);
  EXPECT_TRUE(ctrl[0].text.empty());  // a control key types nothing
}

}  // namespace
}  // namespace kivo::term

/*
 * Checks header reading and encoded-word decoding on literal inputs, with non-ASCII results
 * written out as UTF-8 bytes. Accepted and rejected header sections have separate tests, and most
 * decoding cases are rows of one table, each an independent call.
 */
#include "lib/mail/mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::mail {
namespace {

using ::testing::ElementsAre;

// The two spellings of Received test both name rules: Values finds both for "RECEIVED", while
// Names lists one, in the first spelling. The blanks around Hello and before the colon of Date
// must be dropped.
TEST(ReadHeader, ParsesUnfoldsAndStopsAtTheBody) {
  auto h = ReadHeader(
      "Received: from a\r\n\tby b\r\n"
      "Subject:  Hello  \r\n"
      "received: from c\r\n"
      "X-Empty:\r\n"
      "Date : Mon, 1 Jan 2024\r\n"
      "\r\n"
      "Body: not a header\r\n");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_THAT(h->Values("RECEIVED"), ElementsAre("from a by b", "from c"));
  EXPECT_THAT(h->Values("subject"), ElementsAre("Hello"));
  EXPECT_THAT(h->Values("x-empty"), ElementsAre(""));
  EXPECT_THAT(h->Values("Date"), ElementsAre("Mon, 1 Jan 2024"));
  EXPECT_TRUE(h->Values("Body").empty());
  EXPECT_THAT(h->Names(), ElementsAre("Received", "Subject", "X-Empty", "Date"));
}

// The folded B value stops at the end of the input with no line feed, and that last line must
// still be read. An input that starts with an empty line is a success with no fields, not an
// error.
TEST(ReadHeader, BareLineFeedsAndNoBody) {
  auto h = ReadHeader("A: 1\nB: 2\n c");
  ASSERT_TRUE(h.has_value());
  EXPECT_THAT(h->Values("b"), ElementsAre("2 c"));
  auto empty = ReadHeader("\r\nbody only");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Fields().empty());
}

TEST(ReadHeader, Unparsable) {
  // The literal with \xa4 is split before "d" because d is a hex digit and would otherwise be read
  // as part of the escape.
  const char* cases[] = {
      "Subject: a\r\nthis line has no colon\r\n\r\n",
      " leading continuation\r\nSubject: a\r\n\r\n",
      ": empty name\r\n\r\n",
      "Bad Name: space inside\r\n\r\n",
      "Bad\x01" "Name: control\r\n\r\n",
      "B\xc3\xa4" "d: not ascii\r\n\r\n",
  };
  for (const char* c : cases) EXPECT_FALSE(ReadHeader(c).has_value()) << c;
}

TEST(DecodeHeaderValue, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?0J/RgNC40LLQtdGC?=", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "caf\xc3\xa9 au lait"},
      {"=?ISO-8859-1?Q?caf=E9?=", "caf\xc3\xa9"},
      {"=?iso-8859-1?b?Y2Fm6Q==?=", "caf\xc3\xa9"},
      {"=?US-ASCII?Q?a=3Db?=", "a=b"},
      {"=?utf-8*en?Q?hi?=", "hi"},
      // blanks between adjacent words vanish, blanks next to text stay
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\t =?utf-8?q?b?= c", "ab c"},
      {"x =?utf-8?q?a?= y", "x a y"},
      // another charset anywhere: the whole value as it is
      {"=?utf-8?q?a?= =?KOI8-R?B?8NLJ18XU?=", "=?utf-8?q?a?= =?KOI8-R?B?8NLJ18XU?="},
      // malformed words stay, the rest is decoded
      {"=?utf-8?X?abc?= =?utf-8?q?ok?=", "=?utf-8?X?abc?= ok"},
      {"=?utf-8?B?not*base64?= =?utf-8?q?ok?=", "=?utf-8?B?not*base64?= ok"},
      {"=?utf-8?B?YQ?= end", "=?utf-8?B?YQ?= end"},
      {"=?utf-8?q?bad=Z1?= end", "=?utf-8?q?bad=Z1?= end"},
      {"=?utf-8?q?cut=4?=", "=?utf-8?q?cut=4?="},
      // not an encoded word at all
      {"=?utf-8?q?never closed", "=?utf-8?q?never closed"},
      {"=??q?x?=", "=??q?x?="},
      {"a = ? b", "a = ? b"},
      // what decodes is only text: no shell meaning is added or removed
      {"=?utf-8?q?=24=28touch_M=29?=", "$(touch M)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderValue(c.in), c.want) << c.in;
}

TEST(DecodeHeaderValue, AsciiWordWithHighBytesGivesReplacement) {
  EXPECT_EQ(DecodeHeaderValue("=?us-ascii?q?a=FFb?="), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace kivo::mail

/*
 * Checks the codecs through their public functions. The parameterised suite runs the same
 * round-trip, flush, cap, corruption and reset checks against all four codings, while the plain
 * tests pin down name parsing and the gzip and deflate wire formats. Output strings are appended
 * to, so several checks read one buffer that has grown over successive calls.
 */
#include "lib/http/codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <zlib.h>

namespace kivo::http {
namespace {

// The fixed seed gives the same text on every run, so a shorter sample is a prefix of a longer
// one. Five repeating words keep it compressible, and the final resize cuts the last word to land
// on exactly n bytes.
std::string sample(std::size_t n) {
  std::string s;
  std::mt19937 rng(7);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "{\"k\":1} "};
  while (s.size() < n) s += words[rng() % 5];
  s.resize(n);
  return s;
}

class CodecRoundTrip : public ::testing::TestWithParam<Coding> {};

TEST_P(CodecRoundTrip, OneShotAndStreamingAgree) {
  Coding c = GetParam();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
    std::string data = sample(n);
    auto packed = Compress(c, data);
    ASSERT_TRUE(packed) << packed.error().text();
    // Only the large sample must shrink: framing outweighs any saving on 0 or 1 byte.
    if (n == 100000) {
      EXPECT_LT(packed->size(), data.size() / 3);
    }
    auto back = Decompress(c, *packed, data.size());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data);

    // Feed the compressed stream one byte at a time.
    auto dec = NewDecoder(c, data.size());
    std::string out;
    // The view points at the loop variable, so the decoder must carry partial input over in its
    // own state.
    for (char ch : *packed) ASSERT_TRUE(dec->Write(std::string_view(&ch, 1), out));
    ASSERT_TRUE(dec->Finish(out));
    EXPECT_EQ(out, data);
  }
}

TEST_P(CodecRoundTrip, FlushMakesEarlierBytesDecodable) {
  Coding c = GetParam();
  auto enc = NewEncoder(c);
  std::string wire;
  ASSERT_TRUE(enc->Write("data: first event\n\n", wire));
  ASSERT_TRUE(enc->Flush(wire));
  auto dec = NewDecoder(c, 1 << 20);
  std::string out;
  ASSERT_TRUE(dec->Write(wire, out));
  // No Finish has run yet, so these bytes can only have come through the flush.
  EXPECT_EQ(out, "data: first event\n\n");  // readable before the stream ends
  std::string more;
  ASSERT_TRUE(enc->Write("data: second\n\n", more));
  ASSERT_TRUE(enc->Finish(more));
  ASSERT_TRUE(dec->Write(more, out));
  ASSERT_TRUE(dec->Finish(out));
  EXPECT_EQ(out, "data: first event\n\ndata: second\n\n");
}

TEST_P(CodecRoundTrip, CapStopsInflation) {
  Coding c = GetParam();
  std::string big(1 << 20, 'a');
  auto packed = Compress(c, big);
  ASSERT_TRUE(packed);
  // The cap is inclusive: 1048576 bytes pass a cap of 1048576 and fail one of 1048575.
  auto exact = Decompress(c, *packed, big.size());
  EXPECT_TRUE(exact);
  auto over = Decompress(c, *packed, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().has<DecodedTooLarge>());
}

TEST_P(CodecRoundTrip, CorruptOrTruncatedInputFails) {
  Coding c = GetParam();
  auto packed = Compress(c, sample(5000));
  ASSERT_TRUE(packed);
  // The first half is valid as far as it goes, so what must be caught is the missing end.
  auto truncated = Decompress(c, packed->substr(0, packed->size() / 2), 1 << 20);
  EXPECT_FALSE(truncated);
  auto garbage = Decompress(c, "this is not compressed at all, not even a little", 1 << 20);
  EXPECT_FALSE(garbage);
}

// A reset encoder starts a fresh, complete stream, whether the old one was finished, half
// written or flushed.
TEST_P(CodecRoundTrip, ResetStartsANewStream) {
  Coding c = GetParam();
  auto enc = NewEncoder(c);
  const std::string first = sample(5000), second = sample(7000);
  // Round 0 abandons a stream after a write, round 1 after a flush, round 2 after a finish.
  for (int state = 0; state < 3; ++state) {
    // The previous round finished its stream: a reset makes the encoder writable again.
    if (state > 0) ASSERT_TRUE(enc->Reset());
    std::string junk;
    ASSERT_TRUE(enc->Write(first, junk));
    if (state == 1) ASSERT_TRUE(enc->Flush(junk));
    if (state == 2) ASSERT_TRUE(enc->Finish(junk));
    ASSERT_TRUE(enc->Reset());
    std::string out;
    ASSERT_TRUE(enc->Write(second, out));
    ASSERT_TRUE(enc->Finish(out));
    // With the cap at exactly 7000 bytes, anything left over from the first stream would overrun
    // it.
    auto back = Decompress(c, out, second.size());
    ASSERT_TRUE(back) << "state " << state << ": " << back.error().text();
    EXPECT_EQ(*back, second);
  }
}

INSTANTIATE_TEST_SUITE_P(All, CodecRoundTrip,
                         ::testing::Values(Coding::Gzip, Coding::Deflate, Coding::Brotli, Coding::Zstd),
                         [](const auto& info) { return std::string(CodingName(info.param) == "br" ? "br" : CodingName(info.param)); });

TEST(Codec, ParseCoding) {
  EXPECT_EQ(ParseCoding(" GZIP "), Coding::Gzip);
  EXPECT_EQ(ParseCoding("br"), Coding::Brotli);
  EXPECT_EQ(ParseCoding("zstd"), Coding::Zstd);
  EXPECT_EQ(ParseCoding("deflate"), Coding::Deflate);
  EXPECT_FALSE(ParseCoding("identity"));
  EXPECT_FALSE(ParseCoding("x-gzip"));
}

TEST(Codec, GzipIsRealGzipAndDeflateIsRaw) {
  auto gz = Compress(Coding::Gzip, "hello");
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  // The cast matters where char is signed: 0x8b would otherwise compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);

  // A zlib-wrapped stream is not raw deflate.
  std::string zlibbed(128, '\0');
  uLongf len = zlibbed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlibbed.data()), &len, reinterpret_cast<const Bytef*>("hello"), 5), Z_OK);
  // Drops the unused zero bytes, so the rejection is not owed to trailing padding.
  zlibbed.resize(len);
  EXPECT_FALSE(Decompress(Coding::Deflate, zlibbed, 1 << 20));
}

TEST(Codec, ConcatenatedGzipMembers) {
  auto a = Compress(Coding::Gzip, "first,");
  auto b = Compress(Coding::Gzip, "second");
  ASSERT_TRUE(a && b);
  // Decoding must carry on past the first member's end; the cap covers both, 12 bytes here.
  auto out = Decompress(Coding::Gzip, *a + *b, 100);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "first,second");
}

}  // namespace
}  // namespace kivo::http

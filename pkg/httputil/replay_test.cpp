/*
 * Pins the replay helpers with tables of cases, each test looping over its own table and naming
 * the failing input where it can. Data URI parsing and body compression are checked alone first,
 * then the building of a whole request from options. Success is asserted before a result is
 * dereferenced or, in a refused case, before its error is read. Compressed output is judged by
 * decompressing it again, so no test depends on the exact bytes a compressor emits.
 */
#include "pkg/httputil/replay.hpp"

#include <gtest/gtest.h>

#include "lib/http/codec.hpp"

namespace kivo::httputil {
namespace {

// A missing type becomes text/plain, and percent escapes stay as they are: "%3Cb%3E" is not turned
// into "<b>". In "data:base64,aGVsbG8=" the word has no semicolon before it, so it counts as the
// media type and the payload is left encoded.
TEST(Replay, ParseDataURI) {
  struct Case {
    std::string in;
    bool ok;
    std::string type, payload;
  } cases[] = {
      {"data:image/png;base64,aGVsbG8=", true, "image/png", "hello"},
      {"data:;base64,aGVsbG8=", true, "text/plain", "hello"},
      {"data:,hello", true, "text/plain", "hello"},
      {"data:text/html,%3Cb%3E", true, "text/html", "%3Cb%3E"},
      {"data:;base64", false},
      {"data:image/png;base64,***", false},
      {"image/png;base64,aGVsbG8=", false},
      {"data:base64,aGVsbG8=", true, "base64", "aGVsbG8="},
  };
  for (const auto& c : cases) {
    auto d = parseDataURI(c.in);
    ASSERT_EQ(d.has_value(), c.ok) << c.in;
    // Refused inputs leave `type` and `payload` empty in the table, and `d` holds nothing to
    // dereference.
    if (!c.ok) continue;
    EXPECT_EQ(d->mediaType, c.type) << c.in;
    EXPECT_EQ(d->payload, c.payload) << c.in;
  }
}

TEST(Replay, CompressBodyRoundTrips) {
  // A thousand equal bytes shrink under every coding listed, which the size check below relies on.
  std::string text(1000, 'a');
  struct Case {
    std::string enc;
    // nullopt marks a name that must be refused.
    std::optional<http::Coding> coding;
  } cases[] = {{"gzip", http::Coding::Gzip}, {" GZIP ", http::Coding::Gzip}, {"deflate", http::Coding::Deflate},
               {"br", http::Coding::Brotli},  {"Zstd", http::Coding::Zstd},   {"identity", std::nullopt},
               {" x ", std::nullopt}};
  for (const auto& c : cases) {
    auto out = compressBody(text, c.enc);
    if (!c.coding) {
      ASSERT_FALSE(out);
      // The message quotes the name as given: " x " keeps its spaces although matching ignores
      // them.
      EXPECT_EQ(out.error().text(), "unsupported encoding: " + c.enc);
      continue;
    }
    ASSERT_TRUE(out) << c.enc;
    EXPECT_LT(out->size(), text.size());
    auto back = http::Decompress(*c.coding, *out, 1 << 20);
    ASSERT_TRUE(back) << c.enc;
    EXPECT_EQ(*back, text);
  }
}

// Markers keep an absent body apart from an empty one, which would give "".
std::string bodyOf(http::Request& r) {
  if (!r.body) return "<none>";
  auto b = http::ReadAll(*r.body);
  return b ? *b : "<error>";
}

TEST(Replay, RequestFromOptions) {
  const std::string base = "https://t.example";
  struct Case {
    ReplayOptions o;
    std::string method, url, body, contentType, contentEncoding;
  } cases[] = {
      {{.Path = "api/items?x=1"}, "GET", base + "/api/items?x=1", "<none>", "", ""},
      {{}, "GET", base, "<none>", "", ""},
      {{.Method = "POST", .Path = "/p", .Body = "data:image/png;base64,aGVsbG8=",
        .Headers = HeaderMap{{"content-type", {"text/plain"}}, {"Content-Length", {"99"}}},
        .BodyWasConvertedToDataURI = true},
       "POST", base + "/p", "hello", "image/png", ""},
      {{.Method = "PUT", .Body = "data:,hello", .BodyWasConvertedToDataURI = true}, "PUT", base, "hello", "text/plain", ""},
      // Not a data URI after all: sent as the text it is, Content-Type untouched.
      {{.Method = "PUT", .Body = "data:image/png;base64,!!", .Headers = HeaderMap{{"Content-Type", {"a/b"}}},
        .BodyWasConvertedToDataURI = true},
       "PUT", base, "data:image/png;base64,!!", "a/b", ""},
      // Unknown coding: sent plain, no Content-Encoding, no error.
      {{.Method = "POST", .Body = "plain", .Headers = HeaderMap{{"Content-Encoding", {"identity"}}},
        .OriginalEncoding = "identity"},
       "POST", base, "plain", "", ""},
      {{.Method = "POST", .Body = "x", .Headers = HeaderMap{{"X-Multi", {"1", "2"}}, {"X-Empty", {}}}},
       "POST", base, "x", "", ""},
  };
  for (const auto& c : cases) {
    auto r = NewRequestFromReplayOptions(base, c.o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->method, c.method);
    EXPECT_EQ((*r)->url.String(), c.url);
    EXPECT_EQ((*r)->header.Get("Content-Type"), c.contentType) << c.url;
    EXPECT_EQ((*r)->header.Get("Content-Encoding"), c.contentEncoding);
    EXPECT_FALSE((*r)->header.Has("Content-Length"));
    // Read once into a variable, since both checks below need the text.
    std::string body = bodyOf(**r);
    EXPECT_EQ(body, c.body);
    // The length follows the body really sent: the data URI row passes a Content-Length of 99, yet
    // "hello" must give 5.
    if (body != "<none>") EXPECT_EQ((*r)->content_length, static_cast<int64_t>(body.size()));
  }
  // Index 6 is the X-Multi row, so a row inserted before it shifts this. The loop has already
  // asserted that these options succeed.
  auto multi = NewRequestFromReplayOptions(base, cases[6].o);
  EXPECT_EQ((*multi)->header.Values("X-Multi"), std::vector<std::string>{"1"});
  EXPECT_FALSE((*multi)->header.Has("X-Empty"));

  // " GZIP " re-compresses and keeps the options' Content-Encoding.
  ReplayOptions gz{.Method = "POST", .Body = "{\"a\":1}", .Headers = HeaderMap{{"Content-Encoding", {"gzip"}}},
                   .OriginalEncoding = " GZIP "};
  auto r = NewRequestFromReplayOptions(base, gz);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->header.Get("Content-Encoding"), "gzip");
  // bodyOf returns the compressed bytes here.
  auto plain = http::Decompress(http::Coding::Gzip, bodyOf(**r), 1 << 20);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\"a\":1}");

  auto empty = NewRequestFromReplayOptions("", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "address is empty");
  EXPECT_FALSE(NewRequestFromReplayOptions(base, {.Method = "BAD METHOD"}));
}

}  // namespace
}  // namespace kivo::httputil

/*
 * Pins down the observable behaviour of the header list, name canonicaliser, token search, status
 * phrases and content sniffer, using public functions alone. Each test builds its own data, so
 * they can run in any order. The table tests check with EXPECT, so a failing row prints its input
 * and later rows still run.
 */
#include "lib/http/header.hpp"

#include <gtest/gtest.h>

namespace kivo::http {
namespace {

// A hyphen starts a new word even at the front, so "-foo-" gives "-Foo-". An underscore is a valid
// token character but starts no word, hence "User_agent".
TEST(Header, CanonicalNames) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"x-request-id", "X-Request-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"-foo-", "-Foo-"},
      {"a", "A"},
      {"", ""},
      {"foo bar", "foo bar"},     // invalid byte: left alone
      {"hé-llo", "hé-llo"},       // non-ASCII: left alone
      {"user_agent", "User_agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Header, SetAddGetDel) {
  Header h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  h.Add("x-one", "1");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("accept", "c");
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"c"});
  // Before Set the order was Accept, Accept, X-One. Deleting and appending would have put X-One at
  // index 0.
  EXPECT_EQ(h.Fields()[0].first, "Accept");  // Set keeps the first position
  h.Del("X-ONE");
  EXPECT_FALSE(h.Has("x-one"));
  // An empty result also fits a field with an empty value; only Has tells the two apart.
  EXPECT_EQ(h.Get("missing"), "");
  auto m = h.Map();
  // Set folded two Accept values into one and Del removed X-One, so one name is left.
  EXPECT_EQ(m.size(), 1u);
}

TEST(Header, ConnectionTokens) {
  Header h;
  h.Add("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(HeaderValuesContainToken(h, "connection", "upgrade"));
  EXPECT_TRUE(HeaderValuesContainToken(h, "Connection", "Keep-Alive"));
  EXPECT_FALSE(HeaderValuesContainToken(h, "Connection", "close"));
}

TEST(Header, StatusText) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  // The comparison is exact, so the newer wording "Content Too Large" would fail here.
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(599), "");
}

// Rows with zero bytes need the sv suffix: a plain literal converts only up to its first zero,
// which would leave the font/ttf row empty. Literals are split where the next letter is a hex
// digit, as in "\x00" "asm", or the escape would swallow it.
TEST(Sniff, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},   // needs a space or '>' after the tag
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi"sv, "text/plain; charset=utf-8"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"sv, "video/avi"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4"},
      {"wOFF....", "font/woff"},
      {"wOF2....", "font/woff2"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"sv, "application/wasm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << "input: " << c.data;
}

TEST(Sniff, OnlyFirst512BytesCount) {
  std::string data(512, 'a');
  // The 512 letters fill indexes 0 to 511, so this byte lands at index 512, the first one ignored.
  data += '\x01';  // a binary byte past the window does not make it binary
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
  // Index 100 lies inside the window, so one control byte among letters is enough to change the
  // answer.
  data[100] = '\x02';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace kivo::http

/*
 * Checks the coding negotiation helpers against tables of inputs, then drives
 * compressResponseWriter over an in-memory writer and decodes what arrives there. Sink stands in
 * for the connection: it copies the header at the moment the final status comes, so a test sees
 * what a client would have been sent and not what the header became later. Most writer tests
 * follow the same path: set headers on the sink, wrap it, write or flush, Close, then compare.
 * Close has to come before a whole body is decoded, because the stream has no end until then.
 */
#include "pkg/exprext/compress.hpp"

#include <gtest/gtest.h>

#include "lib/http/conn.hpp"

namespace kivo::exprext {
namespace {

// Records what reaches the wrapped writer: interim codes, the final status with the header as it
// was at that moment, body bytes and flushes.
class Sink : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    // Interim codes are noted without touching status or sent, so a 103 followed by 200 leaves
    // status at 200 with the header as it was for the 200.
    if (code >= 100 && code <= 199) {
      interim.push_back(code);
      return;
    }
    // The first final status wins. A second one must not replace sent, which has to stay the
    // header that went out.
    if (status != 0) return;
    status = code;
    sent = header;
  }
  Result<std::size_t> Write(std::string_view d) override {
    // A body byte with no status stands for 200, and sent is filled before the byte is stored.
    if (status == 0) WriteHeader(200);
    body.append(d);
    return d.size();
  }
  Status Flush() override {
    if (status == 0) WriteHeader(200);
    ++flushes;
    flushed_at.push_back(body.size());
    return Ok();
  }
  Result<http::Hijacked> Hijack() override {
    // The base class supplies the refusal, and the Hijack test compares its text.
    if (!hijackable) return http::ResponseWriter::Hijack();
    return http::Hijacked{};
  }
  // header stays live and can be edited at any time, while sent is frozen at the final status.
  // Tests of what the client received look at sent.
  http::Header header, sent;
  std::vector<int> interim;
  int status = 0;
  std::string body;
  int flushes = 0;
  std::vector<std::size_t> flushed_at;
  bool hijackable = false;
};

// The coding name must be one that ParseCoding knows, as its result is dereferenced unchecked.
// Data that does not decode fails the expectation and yields a marker text, so the caller's
// comparison fails too and the test goes on to its next case.
std::string Decode(std::string_view coding, std::string_view data) {
  auto out = http::Decompress(*http::ParseCoding(coding), data, 1 << 24);
  EXPECT_TRUE(out.has_value()) << coding << ": " << out.error().text();
  return out.value_or("<undecodable>");
}

// A weight that is malformed or outside [0, 1] is ignored and leaves the one before it:
// "q=0.2;q=9" stays 0.2, while "q=0.2;q=0.7" ends at 0.7. An entry with no name is dropped and
// uses up no place, so in ";q=0.5, br" br has place 0.
TEST(ParseAcceptEncoding, Table) {
  struct Case {
    const char* in;
    std::vector<encodingPref> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"gzip", {{"gzip", 1, 0}}},
      {"GZIP ;Q=0.5, br", {{"gzip", 0.5, 0}, {"br", 1, 1}}},
      {"gzip;q=1.5", {{"gzip", 1, 0}}},
      {"gzip;q=abc", {{"gzip", 1, 0}}},
      {"gzip;q=-0.1", {{"gzip", 1, 0}}},
      {"gzip;q=0.2;q=0.7", {{"gzip", 0.7, 0}}},
      {"gzip;q=0.2;q=9", {{"gzip", 0.2, 0}}},
      {"gzip;level=1;q=0", {{"gzip", 0, 0}}},
      {";q=0.5, br", {{"br", 1, 0}}},
      {"*;q=0.1, identity", {{"*", 0.1, 0}, {"identity", 1, 1}}},
      {"br;q", {{"br", 1, 0}}},
      {"br;q= 0.3 ", {{"br", 0.3, 0}}},
  };
  // Weights are compared as exact doubles, so the parser must give the same value as the literal
  // in the table.
  for (const auto& c : cases) EXPECT_EQ(parseAcceptEncoding(c.in), c.want) << c.in;
}

// Weight is compared first: in "*;q=0.8, deflate;q=0.5" gzip is reached through the wildcard at
// 0.8 and beats deflate. A name with weight 0 is also shut out of the wildcard, which is why
// "gzip;q=0, *;q=0.3" moves on to deflate. Between named codings of equal weight the header's
// order decides, not the offered order: "zstd, br" gives zstd although br is offered first.
TEST(NegotiateEncoding, Table) {
  const auto& all = supportedCompressAlgorithms();
  struct Case {
    const char* accept;
    std::vector<std::string> offered;
    const char* want;
  };
  const Case cases[] = {
      {"gzip;q=0.5, br", all, "br"},
      {"gzip, br", all, "gzip"},
      {"br, gzip", all, "br"},
      {"*", all, "gzip"},
      {"br;q=0, *", all, "gzip"},
      {"gzip;q=0", all, ""},
      {"", all, ""},
      {"identity", all, ""},
      {"compress, identity", all, ""},
      {"gzip;q=1.5, br;q=0.9", all, "gzip"},
      {"gzip;q=abc, br;q=0.9", all, "gzip"},
      {"zstd, br", {"br", "zstd"}, "zstd"},
      {"*;q=0.5, deflate;q=0.5", all, "deflate"},  // named beats wildcard at equal weight
      {"*;q=0.8, deflate;q=0.5", all, "gzip"},
      {"*", {"zstd", "br"}, "zstd"},
      {"gzip", {"br"}, ""},
      {"GZIP", {"gzip"}, "gzip"},
      {"*;q=0", all, ""},
      {"gzip;q=0, *;q=0.3", all, "deflate"},
      {"br, br;q=0", all, "br"},  // the first entry of a name wins
  };
  for (const auto& c : cases) EXPECT_EQ(negotiateEncoding(c.accept, c.offered), c.want) << c.accept;
}

// Case and outer spaces do not matter, and a missing type counts as compressible. The last two
// rows fix that an archive name is found anywhere in the value, parameters included.
TEST(IsCompressibleContentType, Table) {
  struct Case {
    const char* ct;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"text/html; charset=utf-8", true},
      {"application/json", true},
      {"image/svg+xml", true},
      {" IMAGE/SVG+XML ", true},
      {"image/png", false},
      {"Image/PNG", false},
      {"video/mp4", false},
      {"audio/ogg", false},
      {"font/woff2", false},
      {"font/ttf", true},
      {"application/zip", false},
      {"application/x-compress", false},
      {"application/zstd", false},
      {"application/x-brotli", false},
      {"application/x-bzip2", false},
      {"application/x-lzma", false},
      {"application/x-xz", false},
      {"application/vnd.rar", false},
      {"application/gzip", false},  // "zip" inside the name
      {"text/plain; name=zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCompressibleContentType(c.ct), c.want) << c.ct;
}

// An empty accept leaves the header out altogether instead of setting it to an empty value.
http::Request Req(std::string method, std::string accept) {
  http::Request r;
  r.method = std::move(method);
  if (!accept.empty()) r.header.Set("Accept-Encoding", accept);
  return r;
}

TEST(WrapCompress, WrapsOnlyWhenACodingIsAgreed) {
  Sink sink;
  // Declared after sink so that it is destroyed first: the wrappers it owns hold a reference to
  // sink.
  std::vector<std::unique_ptr<http::ResponseWriter>> keep;
  auto none = Req("GET", "");
  EXPECT_EQ(&WrapCompress(sink, none, supportedCompressAlgorithms(), keep), &sink);
  auto identity = Req("GET", "identity");
  EXPECT_EQ(&WrapCompress(sink, identity, supportedCompressAlgorithms(), keep), &sink);
  EXPECT_TRUE(keep.empty());
  auto gz = Req("GET", "gzip");
  auto& w = WrapCompress(sink, gz, supportedCompressAlgorithms(), keep);
  ASSERT_NE(&w, &sink);
  EXPECT_EQ(w.Unwrap(), &sink);
  // The request now asks for br, but the writer already compresses with gzip. Wrapping again would
  // encode the body twice, so the same writer comes back and keep does not grow.
  auto br = Req("GET", "br");
  EXPECT_EQ(&WrapCompress(w, br, supportedCompressAlgorithms(), keep), &w) << "a second action changes nothing";
  EXPECT_EQ(keep.size(), 1u);
  CloseWriter(sink);  // not a compressing writer: nothing happens
  EXPECT_EQ(sink.status, 0);
}

// Each case runs with each of the four codings, since the decision must not depend on the encoder
// in use.
TEST(CompressWriter, Decisions) {
  struct Case {
    const char* name;
    const char* method;
    int status;
    std::vector<std::pair<const char*, const char*>> header;
    bool compressed;
  };
  const Case cases[] = {
      {"html", "GET", 200, {{"Content-Type", "text/html"}}, true},
      {"no type", "GET", 200, {}, true},
      {"svg", "GET", 200, {{"Content-Type", "image/svg+xml"}}, true},
      {"error page", "GET", 404, {{"Content-Type", "text/plain"}}, true},
      {"png", "GET", 200, {{"Content-Type", "image/png"}}, false},
      {"zip", "GET", 200, {{"Content-Type", "application/zip"}}, false},
      {"HEAD", "HEAD", 200, {{"Content-Type", "text/html"}}, false},
      {"204", "GET", 204, {}, false},
      {"304", "GET", 304, {}, false},
      {"encoded", "GET", 200, {{"Content-Encoding", "x-custom"}}, false},
      {"range", "GET", 206, {{"Content-Range", "bytes 0-3/10"}}, false},
  };
  for (const auto& c : cases) {
    for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
      Sink sink;
      for (auto [k, v] : c.header) sink.header.Set(k, v);
      // Both headers describe the plain body: "hello world" is 11 bytes long. They are set in
      // every case, so their absence from sent shows that the answer was compressed and their
      // presence that it was left alone.
      sink.header.Set("Content-Length", "11");
      sink.header.Set("Accept-Ranges", "bytes");
      compressResponseWriter w(sink, c.method, coding);
      w.WriteHeader(c.status);
      // 204 and 304 have no body, so nothing is written for them. HEAD does write one, and the
      // bytes must reach the sink unchanged.
      std::string body = c.status == 204 || c.status == 304 ? "" : "hello world";
      if (!body.empty()) {
        ASSERT_TRUE(w.Write(body).has_value());
      }
      ASSERT_TRUE(w.Close().has_value());
      EXPECT_EQ(sink.status, c.status) << c.name;
      if (c.compressed) {
        EXPECT_EQ(sink.sent.Get("Content-Encoding"), coding) << c.name;
        EXPECT_FALSE(sink.sent.Has("Content-Length")) << c.name;
        EXPECT_FALSE(sink.sent.Has("Accept-Ranges")) << c.name;
        EXPECT_EQ(sink.sent.Values("Vary"), std::vector<std::string>{"Accept-Encoding"}) << c.name;
        EXPECT_EQ(Decode(coding, sink.body), body) << c.name << " " << coding;
      } else {
        EXPECT_EQ(sink.sent.Get("Content-Length"), "11") << c.name;
        EXPECT_EQ(sink.sent.Get("Accept-Ranges"), "bytes") << c.name;
        // Compared with the coding instead of tested for absence, because the "encoded" case keeps
        // its own x-custom value.
        EXPECT_NE(sink.sent.Get("Content-Encoding"), coding) << c.name;
        EXPECT_FALSE(sink.sent.Has("Vary")) << c.name;
        EXPECT_EQ(sink.body, body) << c.name;
      }
    }
  }
}

// A strong ETag names exact bytes, which compression changes, so it becomes weak. One that is
// already weak stays as it is, and a missing one is not invented. Vary gains its value even when
// it is already listed, hence the doubled entry in the second case.
TEST(CompressWriter, HeaderRewrites) {
  struct Case {
    const char* etag;
    std::vector<std::string> vary;
    const char* want_etag;
    std::vector<std::string> want_vary;
  };
  const Case cases[] = {
      {"\"v1\"", {}, "W/\"v1\"", {"Accept-Encoding"}},
      {"W/\"v1\"", {"Accept-Encoding"}, "W/\"v1\"", {"Accept-Encoding", "Accept-Encoding"}},
      {nullptr, {"Origin"}, nullptr, {"Origin", "Accept-Encoding"}},
  };
  for (const auto& c : cases) {
    Sink sink;
    if (c.etag) sink.header.Set("ETag", c.etag);
    for (const auto& v : c.vary) sink.header.Add("Vary", v);
    compressResponseWriter w(sink, "GET", "gzip");
    // No WriteHeader comes first, so the header changes must also happen when the first Write
    // implies the status.
    ASSERT_TRUE(w.Write("x").has_value());
    ASSERT_TRUE(w.Close().has_value());
    if (c.want_etag) {
      EXPECT_EQ(sink.sent.Get("ETag"), c.want_etag);
    } else {
      EXPECT_FALSE(sink.sent.Has("ETag"));
    }
    EXPECT_EQ(sink.sent.Values("Vary"), c.want_vary);
  }
}

TEST(CompressWriter, EmptyBodies) {
  for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    // Nothing written: no status, no coding headers, no bytes.
    Sink idle;
    compressResponseWriter untouched(idle, "GET", coding);
    ASSERT_TRUE(untouched.Close().has_value());
    EXPECT_EQ(idle.status, 0);
    EXPECT_FALSE(idle.header.Has("Content-Encoding"));
    EXPECT_TRUE(idle.body.empty());

    // Status only: a complete empty stream of the coding.
    Sink sink;
    compressResponseWriter w(sink, "GET", coding);
    w.WriteHeader(200);
    ASSERT_TRUE(w.Close().has_value());
    // Even an empty stream has framing bytes in these codings, and a client told of the coding
    // needs them to decode the body.
    EXPECT_FALSE(sink.body.empty()) << coding;
    EXPECT_EQ(Decode(coding, sink.body), "") << coding;
    // Closed: a second Close does nothing, later bytes pass through.
    std::size_t before = sink.body.size();
    ASSERT_TRUE(w.Close().has_value());
    EXPECT_EQ(sink.body.size(), before);
    ASSERT_TRUE(w.Write("raw").has_value());
    // Looks only at the bytes past the finished stream, which must be the plain text as written.
    EXPECT_EQ(sink.body.substr(before), "raw");
  }
}

// The type becomes image/png only after the 103. A decision taken at the interim status would have
// seen no type, which counts as compressible, and the image would have been encoded.
TEST(CompressWriter, InterimStatusPassesAndFinalDecides) {
  Sink sink;
  compressResponseWriter w(sink, "GET", "br");
  sink.header.Set("Link", "</a.css>; rel=preload");
  w.WriteHeader(103);
  sink.header.Set("Content-Type", "image/png");
  w.WriteHeader(200);
  ASSERT_TRUE(w.Write("PNGDATA").has_value());
  ASSERT_TRUE(w.Close().has_value());
  EXPECT_EQ(sink.interim, std::vector<int>{103});
  EXPECT_FALSE(sink.sent.Has("Content-Encoding"));
  EXPECT_EQ(sink.body, "PNGDATA");
}

TEST(CompressWriter, FlushDecidesFirstAndMakesBytesDecodable) {
  for (const std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    Sink sink;
    compressResponseWriter w(sink, "GET", coding);
    ASSERT_TRUE(w.Flush().has_value());
    EXPECT_EQ(sink.sent.Get("Content-Encoding"), coding) << "the flushed headers carry the coding";
    ASSERT_TRUE(w.Write("data: one\n\n").has_value());
    ASSERT_TRUE(w.Flush().has_value());
    // What reached the sink so far decodes to the first event without the stream's end.
    auto dec = http::NewDecoder(*http::ParseCoding(coding), 1 << 20);
    std::string got;
    // A new decoder gets only the bytes sent so far. It can give back the whole event only if
    // Flush also pushed out what the encoder was holding, which a stream of events relies on.
    ASSERT_TRUE(dec->Write(sink.body, got).has_value());
    EXPECT_EQ(got, "data: one\n\n") << coding;
    ASSERT_TRUE(w.Write("data: two\n\n").has_value());
    ASSERT_TRUE(w.Close().has_value());
    EXPECT_EQ(Decode(coding, sink.body), "data: one\n\ndata: two\n\n") << coding;
    // Both flushes reach the sink, and Close adds none of its own.
    EXPECT_EQ(sink.flushes, 2);
  }
}

TEST(CompressWriter, Hijack) {
  Sink plain;
  compressResponseWriter w(plain, "GET", "gzip");
  auto h = w.Hijack();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "underlying ResponseWriter does not support hijacking");

  Sink conn;
  conn.hijackable = true;
  compressResponseWriter w2(conn, "GET", "gzip");
  ASSERT_TRUE(w2.Hijack().has_value());
  // After a hijack everything passes through and Close writes nothing.
  w2.WriteHeader(101);
  ASSERT_TRUE(w2.Close().has_value());
  EXPECT_TRUE(conn.body.empty());
  EXPECT_FALSE(conn.header.Has("Content-Encoding"));
}

// Several rounds are needed so that an encoder given back in one round can be taken up again in a
// later one.
TEST(CompressWriter, PooledEncodersStartClean) {
  // A writer dropped half-way returns its encoder mid-stream; the next user still gets a clean one.
  for (int round = 0; round < 3; ++round) {
    Sink a;
    {
      compressResponseWriter w(a, "GET", "br");
      // The block ends without Close, so the destructor gives the encoder back in the middle of a
      // stream.
      ASSERT_TRUE(w.Write(std::string(10000, 'a')).has_value());
    }
    Sink b;
    compressResponseWriter w(b, "GET", "br");
    ASSERT_TRUE(w.Write("second").has_value());
    ASSERT_TRUE(w.Close().has_value());
    EXPECT_EQ(Decode("br", b.body), "second");
  }
}

}  // namespace
}  // namespace kivo::exprext

/*
 * Tests the capture link in two layers. The pure rendering functions are checked first against
 * tables and size edges; then whole exchanges are sent through a link built around small handlers,
 * and the recorded Entry is compared with what the handler and the visitor saw. The later tests
 * share one idea: the store bounds the bytes of finished entries and of exchanges in flight
 * together, so bodies reserve room as they grow. There, CountedBytes equal to HeldBytes means that
 * no reservation is left open. Gate and VisitorBody shape how an upload arrives, stalls or breaks.
 */
#include "pkg/client/middleware/capture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/http/codec.hpp"
#include "lib/http/testutil.hpp"

namespace kivo::middleware {
namespace {

std::string gz(std::string_view s) { return *http::Compress(http::Coding::Gzip, s); }

// Rows fall into groups: media that becomes a data URI, media replaced by a placeholder, text that
// is decompressed or passed through, and binary types that get only a description. An empty media
// type is shown as raw text, even when an encoding is named.
TEST(Render, Table) {
  const std::string png10 = "\x89PNG\r\n\x1a\n\0\0";
  // One call of renderBody and its three results.
  struct Case {
    std::string T, E, B;
    // S is given apart from B because the kept bytes can be fewer than the body had. The limit is
    // inclusive: the PDF row with S = 4 and L = 4 is rendered, while S = 11 against L = 10 gives
    // the too-large text. With L = -1 even an empty image is over the limit.
    int64_t S, L;
    std::string want;
    // Filled only when the body was really decompressed, and then with the header value as it
    // came, so " GZip " keeps its spaces and case. A body that fails to decompress, or names a
    // coding such as compress, is shown unchanged and leaves this empty.
    std::string enc;
    // True only when rendering made the URI itself; a body that already arrived as a data URI is
    // passed through and stays false.
    bool dataURI;
  } cases[] = {
      {"image/png", "", "0123456789", 10, 100, "data:image/png;base64,MDEyMzQ1Njc4OQ==", "", true},
      {" Image/PNG ; q=1", "", "", 0, 100, "data:Image/PNG;base64,", "", true},
      {"image/png", "gzip", "0123456789", 10, 100, "<compressed image data>", "", false},
      {"image/png", "identity", "0123456789", 10, 100, "<compressed image data>", "", false},
      {"image/png", "", "0123456789", 11, 10, "<image too large: 11 bytes, limit 10 bytes>", "", false},
      {"image/png", "", "data:image/png;base64,AA==", 26, 100, "data:image/png;base64,AA==", "", false},
      {"image/svg+xml", "", "<svg/>", 6, 100, "data:image/svg+xml;base64,PHN2Zy8+", "", true},
      {"video/mp4", "", "x", 5, 4, "<video too large: 5 bytes, limit 4 bytes>", "", false},
      {"audio/ogg", "br", "x", 1, 4, "<compressed audio data>", "", false},
      {"application/pdf", "", "%PDF", 4, 4, "data:application/pdf;base64,JVBERg==", "", true},
      {"image/gif", "", "", 0, -1, "<image too large: 0 bytes, limit -1 bytes>", "", false},
      {"application/json", "gzip", gz("{\"a\":1}"), 20, 100, "{\"a\":1}", "gzip", false},
      {"application/json", " GZip ", gz("[1]"), 20, 100, "[1]", " GZip ", false},
      {"application/jsonl", "", "{}\n", 3, 100, "{}\n", "", false},
      {"application/vnd.x+json", "", "{}", 2, 100, "{}", "", false},
      {"text/plain", "gzip", "not gzip", 8, 100, "not gzip", "", false},
      {"text/plain", "deflate", *http::Compress(http::Coding::Deflate, "raw"), 5, 100, "raw", "deflate", false},
      {"text/plain", "compress", "x", 1, 100, "x", "", false},
      {"application/zip", "", "PK", 2, 100, "<archive data>", "", false},
      {"font/woff2", "gzip", "x", 1, 100, "<compressed font data>", "", false},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "", "x", 1, 100, "<document data>", "", false},
      {"application/x-elf", "", "x", 1, 100, "<executable data>", "", false},
      {"application/wasm", "", "x", 1, 100, "<wasm module>", "", false},
      {"application/x-protobuf", "", "x", 1, 100, "<protobuf data>", "", false},
      {"application/octet-stream", "", "x", 1, 100, "<binary data>", "", false},
      {"", "", "raw bytes", 9, 100, "raw bytes", "", false},
      {"", "gzip", "raw bytes", 9, 100, "raw bytes", "", false},
  };
  for (const auto& c : cases) {
    auto r = renderBody(c.T, c.E, c.B, c.S, c.L);
    EXPECT_EQ(r.Body, c.want) << c.T << " / " << c.E;
    EXPECT_EQ(r.OriginalEncoding, c.enc) << c.T << " / " << c.E;
    EXPECT_EQ(r.BodyWasConvertedToDataURI, c.dataURI) << c.T << " / " << c.E;
  }
}

// On refusal decompressBody hands back its input together with false, so a caller can show the
// first value without looking at the flag.
TEST(Render, DecompressLimitAndZlibHeader) {
  // One byte over the 10 MiB cap on the decoded size. The compressed input is far smaller, so the
  // cap has to be applied to the output.
  std::string big(10 * 1024 * 1024 + 1, 'a');
  auto bomb = gz(big);
  auto [out, ok] = decompressBody(bomb, "gzip", "text/plain");
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, bomb);
  // Exactly 10 MiB still passes, which makes the cap inclusive.
  std::string exact(10 * 1024 * 1024, 'a');
  EXPECT_TRUE(decompressBody(gz(exact), "gzip", "text/plain").second);
  // A deflate body with a zlib header is not raw DEFLATE.
  std::string zlibWrapped("\x78\x9c\x2b\x4a\x2c\x07\x00\x02\x82\x01\x45", 11);
  auto [z, zok] = decompressBody(zlibWrapped, "deflate", "text/plain");
  EXPECT_FALSE(zok);
  EXPECT_EQ(z, zlibWrapped);
  // Valid gzip, yet refused: the media type is tested as well as the encoding, and
  // application/octet-stream is not text.
  EXPECT_FALSE(decompressBody(gz("x"), "gzip", "application/octet-stream").second);
}

TEST(Render, DataURIDetection) {
  EXPECT_TRUE(isDataURI("data:,"));
  // The prefix "data:" takes indexes 0 to 4 and the 95 letters 5 to 99, so the comma sits at index
  // 100, the last place where it is still accepted.
  EXPECT_TRUE(isDataURI("data:" + std::string(95, 'a') + ",x"));   // comma at 100
  EXPECT_FALSE(isDataURI("data:" + std::string(96, 'a') + ",x"));  // comma at 101
  // The scheme is matched with its case, unlike the media type tests, which lower-case their
  // input.
  EXPECT_FALSE(isDataURI("Data:,x"));
  // The media type is trimmed and cut at the semicolon but keeps its case, hence text/Plain in the
  // result.
  EXPECT_EQ(toDataURI("hi", " text/Plain ; charset=utf-8"), "data:text/Plain;base64,aGk=");
}

// Capture around handlers, with an in-memory writer.
struct Capturer {
  std::shared_ptr<httputil::RequestHistoryInterface> store = httputil::NewRequestHistory();
  std::vector<httputil::EntryRef> observed;
  // Store size read inside the observer. It shows the order of the two steps: the entry must
  // already be readable from the store when the observer is told of it.
  std::size_t storedWhenObserved = 0;
  http::testing::Recorder w;

  // Sends one request through a fresh link. Use a new Capturer for each exchange: the store and
  // the observed list carry over, so a second call would find two entries and fail the checks for
  // one.
  httputil::EntryRef operator()(http::Request& r, http::Handler h, int64_t limit = 100) {
    auto link = NewRequestHistory(std::move(h), limit, store, [this](const httputil::EntryRef& e) {
      storedWhenObserved = store->Read().size();
      observed.push_back(e);
    });
    EXPECT_TRUE(link);
    (*link)(w, r);
    EXPECT_EQ(observed.size(), 1u);
    EXPECT_EQ(storedWhenObserved, 1u);
    // Null when the observer did not run, so that the failed check above is reported without
    // reading from an empty vector.
    return observed.empty() ? nullptr : observed.back();
  }
};

// The ID has to be the same in three places: the header the handler reads, Entry.ID, and the
// recorded request headers. With no ID given, the link makes one of 27 characters and sets it
// before calling the handler.
TEST(Capture, RequestIdKeptOrMadeAndSeenInside) {
  for (std::string given : {"given-id", ""}) {
    Capturer run;
    auto r = http::testing::MakeRequest("GET", "/a%20b?x=1");
    r.host = "example.com";
    r.remote_addr = "10.1.2.3:5555";
    if (!given.empty()) r.header.Set("X-Request-ID", given);
    std::string seen;
    auto e = run(r, [&](http::ResponseWriter& w, http::Request& in) {
      seen = std::string(in.header.Get("X-Request-ID"));
      w.WriteHeader(404);
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ID, seen);
    if (!given.empty()) EXPECT_EQ(e->ID, given);
    else EXPECT_EQ(e->ID.size(), 27u);
    // Path is the decoded form, while RequestURI keeps the escape and the query as they were sent.
    EXPECT_EQ(e->Request.Path, "/a b");
    EXPECT_EQ(e->Request.RequestURI, "/a%20b?x=1");
    EXPECT_EQ(e->Request.RawQuery, "x=1");
    EXPECT_EQ(e->Request.RemoteAddr, "10.1.2.3");
    EXPECT_EQ(e->Response.StatusCode, 404);
    EXPECT_EQ(e->Response.Status, "Not Found");
    // The header was set as X-Request-ID but is looked up under its canonical spelling, which is
    // how the recorded map is keyed. A single value also shows that the ID was not added twice.
    EXPECT_EQ(e->Request.Headers->at("X-Request-Id"), std::vector<std::string>{e->ID});
  }
}

// Upgrades and event streams take ways of their own, chosen by exact header values: "upgrade" in
// lower case, "keep-alive, Upgrade" and an Accept list with a second type all get the ordinary
// capture. On the special ways the response headers and body are not recorded, so the size stays 0
// even when "hello" was written.
TEST(Capture, WaysByConnectionAndAccept) {
  struct Case {
    std::string connection, accept;
    int wrote;  // status written by the handler; 0: a body without status; -1: nothing at all
    // An upgrade whose handler writes nothing is recorded as 101, one that writes only a body as
    // 200. An event stream is recorded as 200 even though the handler here sent 500.
    int wantStatus;
    bool wantRespHeaders;
    int64_t wantBodySize;
  } cases[] = {
      {"Upgrade", "", -1, 101, false, 0},
      {"Upgrade", "", 0, 200, false, 0},
      {"Upgrade", "", 400, 400, false, 0},
      {"keep-alive, Upgrade", "", 0, 200, true, 5},
      {"upgrade", "", 0, 200, true, 5},
      {"", "text/event-stream", 500, 200, false, 0},
      {"", "text/event-stream, */*", 0, 200, true, 5},
  };
  for (const auto& c : cases) {
    Capturer run;
    auto r = http::testing::MakeRequest("GET", "/");
    if (!c.connection.empty()) r.header.Set("Connection", c.connection);
    if (!c.accept.empty()) r.header.Set("Accept", c.accept);
    auto e = run(r, [&](http::ResponseWriter& w, http::Request&) {
      if (c.wrote > 0) w.WriteHeader(c.wrote);
      else if (c.wrote == 0) (void)w.Write("hello");
    });
    EXPECT_EQ(e->Response.StatusCode, c.wantStatus) << c.connection << c.accept;
    EXPECT_EQ(e->Response.Headers.has_value(), c.wantRespHeaders) << c.connection << c.accept;
    EXPECT_EQ(e->Response.BodySize, c.wantBodySize) << c.connection << c.accept;
    // Request headers are recorded on the special ways too; only the response side is left out.
    EXPECT_TRUE(e->Request.Headers);
  }
}

// A second WriteHeader replaces the recorded status, so 202 is expected. The size counts what was
// written, 150 + 4 = 154, while the kept body stops at the limit of 100 and the client's copy is
// not cut at all.
TEST(Capture, StatusAndBodyOfTheResponse) {
  Capturer run;
  auto r = http::testing::MakeRequest("GET", "/");
  auto e = run(r, [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    w.WriteHeader(202);
    (void)w.Write(std::string(150, 'x'));
    (void)w.Write("tail");
  });
  EXPECT_EQ(e->Response.StatusCode, 202);
  EXPECT_EQ(e->Response.BodySize, 154);
  EXPECT_EQ(e->Response.Body, std::string(100, 'x'));
  EXPECT_EQ(e->Response.Headers->at("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(run.w.body.size(), 154u);  // the client got everything
}

// The handler never touches the body, so the link reads it afterwards, but no further than one
// byte past the limit. That byte is enough to tell "too large" from "just fits": 300 undeclared
// bytes are recorded as 101 against a limit of 100. With a declared length of 300, the recorded
// size is 300.
TEST(Capture, UnreadBodyIsDrainedUpToLimitPlusOne) {
  struct Case {
    std::string body;
    int64_t declared;
    std::string type;
    int64_t wantSize;
    std::string wantBody;
  } cases[] = {
      {"hello", -1, "text/plain", 5, "hello"},
      {std::string(300, 'z'), -1, "text/plain", 101, std::string(100, 'z')},
      {std::string(300, 'z'), -1, "image/png", 101, "<image too large: 101 bytes, limit 100 bytes>"},
      {std::string(300, 'z'), 300, "image/png", 300, "<image too large: 300 bytes, limit 100 bytes>"},
  };
  for (const auto& c : cases) {
    Capturer run;
    auto r = http::testing::MakeRequest("POST", "/upload");
    r.body = http::StringBody(c.body);
    r.content_length = c.declared;
    r.header.Set("Content-Type", c.type);
    auto e = run(r, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
    EXPECT_EQ(e->Request.BodySize, c.wantSize) << c.type << c.declared;
    EXPECT_EQ(e->Request.Body, c.wantBody) << c.type << c.declared;
  }
}

TEST(Capture, HandlerReadsTheBodyWhileItIsCopied) {
  Capturer run;
  auto r = http::testing::MakeRequest("POST", "/");
  r.body = http::StringBody("{\"k\":\"v\"}");
  r.header.Set("Content-Type", "application/json");
  std::string got;
  // Reading through in.body is what fills the record here: the handler must get the same bytes as
  // without the link, and the entry keeps a copy of them.
  auto e = run(r, [&](http::ResponseWriter&, http::Request& in) { got = *http::ReadAll(*in.body); });
  EXPECT_EQ(got, "{\"k\":\"v\"}");
  EXPECT_EQ(e->Request.Body, got);
  EXPECT_EQ(e->Request.BodySize, 9);
}

// A visitor's body: at most `chunk` bytes per read, then, with a gate, a wait until the gate opens
// before the end (a stalled upload), or an error instead of the end (a visitor gone).
class Gate {
 public:
  // Counts the caller in, then blocks it until open(). The notify is for waitArrived; other
  // threads parked here wake as well, find open_ still false and go back to sleep.
  void arriveAndWait() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // True once at least n threads are parked or have passed, false if the time runs out first.
  bool waitArrived(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return arrived_ >= n; });  // catches a hang only
  }
  // The gate stays open for good, so a thread arriving later passes without waiting.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // This count and open_ are guarded by mu_; both wait conditions read them under that lock.
  int arrived_ = 0;
  bool open_ = false;
};

class VisitorBody final : public http::Body {
 public:
  // The gate is borrowed, not owned, and must outlive the body.
  VisitorBody(std::string data, std::size_t chunk, Gate* gate = nullptr, bool fails = false)
      : data_(std::move(data)), chunk_(chunk), gate_(gate), fails_(fails) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (off_ < data_.size()) {
      // The smallest of the reader's buffer, the chunk and what is left. With 300 bytes and a
      // chunk of 60, a large enough buffer sees five reads of 60 before the end.
      std::size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
      std::copy_n(data_.data() + off_, n, buf.data());
      off_ += n;
      return n;
    }
    // Tested before the gate, so a failing body reports its error without ever waiting. The data
    // has been delivered in full by then.
    if (fails_) return Fail("connection reset by peer");
    // The pointer is cleared before the wait, so the body arrives at the gate once, even if the
    // end is read again. Otherwise the count of parked exchanges would be wrong.
    if (gate_) std::exchange(gate_, nullptr)->arriveAndWait();
    return std::size_t{0};
  }

 private:
  std::string data_;
  std::size_t off_ = 0;
  std::size_t chunk_;
  Gate* gate_;
  bool fails_;
};

// An entry whose request body alone takes the given number of bytes in the store.
httputil::EntryRef sizedEntry(std::size_t bytes) {
  auto e = std::make_shared<httputil::Entry>();
  e->ID = "old";
  e->Request.Body.assign(bytes, 'o');
  return e;
}

// Uploads and answers in flight keep their bytes within the store's bound whatever their number:
// ten exchanges of 256 KiB each, all held open at once, against a bound of 1 MiB (the store's
// older entry makes room). Each recorded size stays right; the bodies cut keep their first bytes.
TEST(Capture, ExchangesInFlightStayWithinTheStoreBound) {
  constexpr int64_t kBound = 1 << 20;
  constexpr std::size_t kBody = 256 * 1024;
  constexpr int kExchanges = 10;
  auto store = httputil::NewRequestHistory(kBound);
  // Half of the bound is taken before the first exchange starts.
  store->Write(sizedEntry(512 * 1024));
  Gate gate;
  std::mutex mu;
  std::vector<httputil::EntryRef> observed;
  const std::string up(kBody, 'u'), down(kBody, 'd');
  // The per-body limit passed below is 50 MiB, far above the bound of 1 MiB, so only the store's
  // bound can cut a body here.
  auto link = NewRequestHistory(
      [&](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Type", "text/plain");
        if (r.method == "POST") {
          auto got = http::ReadAll(*r.body);  // a proxy passing the upload on as it comes
          // The handler must receive the full upload even when the recorded copy is cut.
          EXPECT_TRUE(got && got->size() == kBody);
          w.WriteHeader(204);
          return;
        }
        for (std::size_t off = 0; off < kBody; off += 16384) (void)w.Write(std::string_view(down).substr(off, 16384));
        // Waiting after the last write keeps the exchange open with its captured bytes still
        // reserved. Uploads park in VisitorBody instead, after their data and before the end, so
        // each of the ten exchanges arrives once.
        gate.arriveAndWait();  // the visitor reads the answer slowly
      },
      52428800, store, [&](const httputil::EntryRef& e) {
        // The observer runs on each request's own thread, so the shared vector needs the lock.
        std::lock_guard lk(mu);
        observed.push_back(e);
      });
  ASSERT_TRUE(link);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExchanges; ++i) {
    threads.emplace_back([&, i] {
      http::testing::Recorder w;
      auto r = http::testing::MakeRequest(i % 2 ? "GET" : "POST", "/" + std::to_string(i));
      if (i % 2 == 0) {
        r.header.Set("Content-Type", "text/plain");
        // Of the uploads, 2 and 6 declare their length and 0, 4 and 8 do not, so the reserving is
        // tried both with and without a known size.
        r.content_length = i % 4 ? static_cast<int64_t>(kBody) : -1;
        r.body = std::make_shared<VisitorBody>(up, 16384, &gate);
      }
      (*link)(w, r);
    });
  }
  ASSERT_TRUE(gate.waitArrived(kExchanges));
  // Measured while all ten are parked: together they carried 2.5 MiB, and the count takes in
  // reservations as well as stored entries.
  EXPECT_LE(store->CountedBytes(), static_cast<std::size_t>(kBound));
  EXPECT_TRUE(store->Read().empty());  // the older entry made room
  gate.open();
  for (auto& t : threads) t.join();

  ASSERT_EQ(observed.size(), static_cast<std::size_t>(kExchanges));
  std::size_t kept = 0;
  for (const auto& e : observed) {
    const bool upload = e->Request.Method == "POST";
    std::string_view body = upload ? e->Request.Body : e->Response.Body;
    // The size is that of the whole body, not of the part kept.
    EXPECT_EQ(upload ? e->Request.BodySize : e->Response.BodySize, static_cast<int64_t>(kBody)) << e->Request.Path;
    EXPECT_EQ(body, (upload ? up : down).substr(0, body.size())) << e->Request.Path;
    kept += e->Request.Body.size() + e->Response.Body.size();
  }
  EXPECT_LE(kept, static_cast<std::size_t>(kBound));
  EXPECT_GT(kept, static_cast<std::size_t>(kBound) / 2);  // the bound was used, not refused outright
  observed.clear();  // entries held here stay counted while they are held
  EXPECT_EQ(store->CountedBytes(), store->HeldBytes());  // no reservation outlives its exchange
}

// A body the bound cuts short keeps all the room there is: text keeps its first bytes, media
// shows the too-large text with the store's bound as the limit that stopped it; a data URI that
// does not fit is not made.
TEST(Capture, BodyCutByTheStoreBound) {
  struct Case {
    const char* name;
    // Room left is 1000 minus this. At 900, a 500-byte text keeps 100 bytes, and one in chunks of
    // 60 keeps 60 and then 40 of the second. The 60-byte image fits raw, but its data URI needs 22
    // characters of prefix and 80 of base64, 102 in all, and is not made.
    std::size_t inFlight;  // bytes reserved by other exchanges, of a bound of 1000
    std::string type;
    std::size_t size, chunk;
    std::string want;
  } cases[] = {
      {"text that fits", 900, "text/plain", 80, 16384, std::string(80, 'b')},
      {"text cut in its first read", 900, "text/plain", 500, 16384, std::string(100, 'b')},
      {"text cut after its first read", 900, "text/plain", 300, 60, std::string(100, 'b')},
      {"text cut with no room at all", 1000, "text/plain", 300, 60, ""},
      {"image cut", 900, "image/png", 500, 16384, "<image too large: 500 bytes, limit 1000 bytes>"},
      {"image cut after its first read", 900, "image/png", 300, 60, "<image too large: 300 bytes, limit 1000 bytes>"},
      {"image cut with no room at all", 1000, "image/png", 300, 60, "<image too large: 300 bytes, limit 1000 bytes>"},
      {"image kept, its data URI does not fit", 900, "image/png", 60, 16384,
       "<image too large: 60 bytes, limit 1000 bytes>"},
      {"image with room", 0, "image/png", 3, 16384, "data:image/png;base64,YmJi"},
  };
  for (const auto& c : cases) {
    auto store = httputil::NewRequestHistory(1000);
    // Stands in for other exchanges. Reserving the full 1000 succeeds, as the bound itself may be
    // reached.
    ASSERT_TRUE(store->Reserve(c.inFlight));
    httputil::EntryRef seen;
    auto link = NewRequestHistory([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, 52428800, store,
                                  [&](const httputil::EntryRef& e) { seen = e; });
    http::testing::Recorder w;
    auto r = http::testing::MakeRequest("POST", "/");
    r.header.Set("Content-Type", c.type);
    // With no declared length, the expected size can only come from counting the bytes, including
    // those that were not kept.
    r.content_length = -1;
    r.body = std::make_shared<VisitorBody>(std::string(c.size, 'b'), c.chunk);
    (*link)(w, r);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->Request.Body, c.want) << c.name;
    EXPECT_EQ(seen->Request.BodySize, static_cast<int64_t>(c.size)) << c.name;
    EXPECT_LE(store->CountedBytes(), 1000u) << c.name;
    // The reservation made by hand has to go back first; after that, anything counted beyond the
    // held bytes would be a leak of the link.
    store->Release(c.inFlight);
    EXPECT_EQ(store->CountedBytes(), store->HeldBytes()) << c.name;
  }
}

// A body the bound can hold whole is kept whole, however its bytes arrive: the blocks it grows by
// must not reserve past the room left (1,000,000 bytes of a bound of 1 MiB, empty store).
TEST(Capture, BodyThatFitsTheBoundIsKeptWhole) {
  constexpr std::size_t kSize = 1000000;
  const std::string data(kSize, 'k');
  // None of the first three sizes divides 1,000,000, so the last piece is short: with 8938 it is
  // 7,882 bytes after 111 full ones.
  for (std::size_t chunk : {std::size_t{8938}, std::size_t{16384}, std::size_t{65536}, kSize}) {
    for (bool upload : {true, false}) {
      // A fresh store for each run, since an entry left from the last one would take up nearly the
      // whole bound.
      auto store = httputil::NewRequestHistory(1 << 20);
      httputil::EntryRef seen;
      auto link = NewRequestHistory(
          [&](http::ResponseWriter& w, http::Request& r) {
            (void)http::ReadAll(*r.body);
            w.Header().Set("Content-Type", "text/plain");
            // An upload run writes no answer, so the room goes to the one body under test.
            if (upload) return;
            for (std::size_t off = 0; off < kSize; off += chunk) (void)w.Write(std::string_view(data).substr(off, chunk));
          },
          52428800, store, [&](const httputil::EntryRef& e) { seen = e; });
      http::testing::Recorder w;
      auto r = http::testing::MakeRequest(upload ? "POST" : "GET", "/");
      if (upload) {
        r.header.Set("Content-Type", "text/plain");
        r.content_length = -1;
        r.body = std::make_shared<VisitorBody>(data, chunk);
      }
      (*link)(w, r);
      ASSERT_TRUE(seen);
      const auto& body = upload ? seen->Request.Body : seen->Response.Body;
      EXPECT_EQ(body.size(), kSize) << "chunk " << chunk << (upload ? " upload" : " answer");
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a million
      // bytes.
      EXPECT_TRUE(body == data) << "chunk " << chunk;
    }
  }
}

// The bytes an exchange reserved go back however it ends: a handler that throws, a visitor gone
// in the middle of the body, an upgrade, an event stream.
TEST(Capture, ReservationsGoBackOnEveryPath) {
  struct Case {
    const char* name;
    const char* connection;
    const char* accept;
    bool bodyFails, throws;
  } cases[] = {
      {"finished", "", "", false, false},
      {"handler throws", "", "", false, true},
      {"visitor gone", "", "", true, false},
      {"visitor gone, handler throws", "", "", true, true},
      {"upgrade", "Upgrade", "", false, false},
      {"event stream", "", "text/event-stream", false, false},
  };
  for (const auto& c : cases) {
    auto store = httputil::NewRequestHistory(1 << 20);
    // Built with an empty observer, which the link accepts.
    auto link = NewRequestHistory(
        [&](http::ResponseWriter& w, http::Request& r) {
          (void)http::ReadAll(*r.body);
          (void)w.Write(std::string(100000, 'a'));
          // Thrown after both bodies have been captured, when the exchange holds the most reserved
          // bytes.
          if (c.throws) throw std::runtime_error("handler failed");
        },
        52428800, store, nullptr);
    http::testing::Recorder w;
    auto r = http::testing::MakeRequest("POST", "/");
    if (*c.connection) r.header.Set("Connection", c.connection);
    if (*c.accept) r.header.Set("Accept", c.accept);
    r.body = std::make_shared<VisitorBody>(std::string(200000, 'b'), 16384, nullptr, c.bodyFails);
    if (c.throws) {
      // The exception must reach the caller through the link, not be swallowed by its cleanup.
      EXPECT_THROW((*link)(w, r), std::runtime_error) << c.name;
    } else {
      (*link)(w, r);
    }
    EXPECT_EQ(store->CountedBytes(), store->HeldBytes()) << c.name;
    // A finished exchange holds 200,000 uploaded and 100,000 answered bytes. A visitor gone after
    // sending the data still counts in full, while a throwing handler, an upgrade and an event
    // stream leave no body bytes in the store.
    EXPECT_EQ(store->HeldBytes(), c.throws || *c.connection || *c.accept ? 0u : 300000u) << c.name;
  }
}

}  // namespace
}  // namespace kivo::middleware

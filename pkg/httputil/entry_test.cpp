#include "pkg/httputil/entry.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <latch>
#include <thread>

#include "pkg/httputil/base64.hpp"

namespace kivo::httputil {
namespace {

TEST(Entry, JSONKeyOrderTimesHeadersAndBadUTF8) {
  Entry e;
  e.ID = "id1";
  e.Host = "example.com";
  e.Duration = std::chrono::nanoseconds(1500);
  e.Request = {.Host = "example.com", .Proto = "HTTP/1.1", .Method = "POST", .Path = "/a b", .RequestURI = "/a%20b?x=1",
               .RawQuery = "x=1", .UserAgent = "curl", .RemoteAddr = "10.0.0.1", .Body = "ok\xff<",
               .BodySize = 4, .Headers = HeaderMap{{"X-B", {"2"}}, {"Accept", {"a", "b"}}},
               .OriginalEncoding = "gzip"};
  e.Response = {.Status = "OK", .StatusCode = 200, .Body = "data:image/png;base64,AA==", .BodySize = 1,
                .BodyWasConvertedToDataURI = true};
  e.CreateTime = text::Time::FromUnix(1700000000, 120000000).In(7200);
  EXPECT_EQ(json::Marshal(json::Json(e)),
            R"({"id":"id1","host":"example.com","duration":1500,"request":{"host":"example.com","proto":"HTTP/1.1",)"
            R"("method":"POST","path":"/a b","request_uri":"/a%20b?x=1","raw_query":"x=1","user_agent":"curl",)"
            R"("remote_addr":"10.0.0.1","body":"ok\ufffd\u003c","body_size":4,"headers":{"Accept":["a","b"],"X-B":["2"]},)"
            R"("original_encoding":"gzip"},"response":{"status":"OK","status_code":200,)"
            R"("body":"data:image/png;base64,AA==","body_size":1,"headers":null,"body_was_converted_to_data_uri":true},)"
            R"("create_time":"2023-11-14T22:13:20.12Z"})");
}

// The feed's direct writer must give exactly the history endpoint's text, whatever the entry holds.
TEST(Entry, FeedWriterMatchesDocumentText) {
  auto base = [] {
    Entry e;
    e.ID = "2aBc";
    e.Host = "h.example";
    e.CreateTime = text::Time::FromUnix(1700000000, 0);
    return e;
  };
  std::vector<Entry> cases;
  cases.push_back(base());  // empty strings, null header maps, zero time fraction
  {
    Entry e = base();
    e.Duration = std::chrono::nanoseconds(-5);
    e.Request.Headers = HeaderMap{};
    static constexpr char odd[] = "\x00\x1f\"\\\n\r\t\xe2\x80\xa8\xc3\x28&";  // NUL, controls, U+2028, bad UTF-8
    e.Request.Body = std::string(odd, sizeof odd - 1);
    e.Request.BodySize = INT64_MAX;
    e.Request.BodyWasConvertedToDataURI = true;
    e.Response.Headers = HeaderMap{{"Content-Encoding", {"gzip"}}, {"Empty", {}}, {"Z\xff", {"a", "\xf0\x9f\x98\x80"}}};
    e.Response.OriginalEncoding = "br";
    e.Response.StatusCode = 599;
    e.Response.BodySize = 3;
    e.CreateTime = text::Time::FromUnix(1, 999999999);
    cases.push_back(e);
  }
  {
    Entry e = base();
    e.Request.OriginalEncoding = "x\"y";
    e.Response.BodyWasConvertedToDataURI = true;
    e.Response.Status = "Not Found";
    cases.push_back(e);
  }
  {
    Entry e = base();  // as capture stores them: fields in arrival order, map not built yet
    e.Request.Headers = EntryHeaders::FromFields({{"X-B", "1"}, {"Accept", "a"}, {"X-B", "2"}, {"a", "low"}});
    e.Response.Headers = EntryHeaders::FromFields({});
    cases.push_back(e);
  }
  for (const auto& e : cases) {
    std::string direct = "prefix";
    AppendJSON(direct, e);
    EXPECT_EQ(direct, "prefix" + json::Marshal(json::Json(e)));
  }
}

// Written in steps, an entry gives the same text as written whole, and the buffer handed on
// each step stays near the step size however large the bodies and header values are.
TEST(Entry, WrittenInStepsMatchesAndHandsOnSmallBuffers) {
  std::string pattern = "a\"<\x01 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF\xE2\x80\xA8";
  std::string big;
  while (big.size() < (3u << 20)) big += pattern;
  Entry e;
  e.ID = "big";
  e.CreateTime = text::Time::FromUnix(1700000000, 5);
  e.Request.Body = big;
  e.Response.Body = big.substr(1);  // the characters fall elsewhere against the pieces
  e.Response.Headers = HeaderMap{{"X-Long", {big.substr(0, 200 * 1024), "v"}}};
  std::string whole;
  AppendJSON(whole, e);
  ASSERT_GT(whole.size(), 2 * big.size());
  for (std::size_t step : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}}) {
    std::string got, out = "[";
    std::size_t largest = 0;
    bool ok = WriteJSON(out, e, step, [&](std::string& b) {
      largest = std::max(largest, b.size());
      got += b;
      b.clear();
      return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_LT(out.size(), step + 64 * 1024) << "step " << step;  // what is left, not spilled
    got += out;
    EXPECT_EQ(got, "[" + whole) << "step " << step;
    EXPECT_LT(largest, step + 64 * 1024) << "step " << step;
  }
  // A spill that says stop ends the writing.
  std::string out;
  int calls = 0;
  EXPECT_FALSE(WriteJSON(out, e, 4096, [&](std::string& b) {
    b.clear();
    return ++calls < 3;
  }));
  EXPECT_EQ(calls, 3);
}

// A large body lives in a mapping of its own (page-aligned, the allocator's blocks are not), which
// is gone the moment the body is freed: nothing keeps it, not the heap, not a quarantine.
TEST(BodyString, LargeBodiesHaveTheirOwnMapping) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* was = nullptr;
  {
    BodyString big(3 << 20, 'b');
    was = big.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(was) % page, 0u);
    EXPECT_EQ(::mincore(was, page, &resident), 0);
  }
  EXPECT_EQ(::mincore(was, page, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
}

// Captured fields read as the map the JSON and the terminal UI use: names in byte order, each
// name's values in arrival order, an empty list of fields a present empty map.
TEST(EntryHeaders, FieldsReadAsTheSortedMap) {
  struct Case {
    EntryHeaders::Fields fields;
    HeaderMap want;
  } cases[] = {
      {{}, {}},
      {{{"X-B", "1"}, {"Accept", "a"}, {"X-B", "2"}, {"Accept", ""}},
       {{"Accept", {"a", ""}}, {"X-B", {"1", "2"}}}},
      {{{"b", "1"}, {"B", "2"}, {"\xffz", "3"}, {"A-", "4"}}, {{"A-", {"4"}}, {"B", {"2"}}, {"b", {"1"}}, {"\xffz", {"3"}}}},
  };
  for (const auto& c : cases) {
    const EntryHeaders h = EntryHeaders::FromFields(c.fields);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.want);
    EXPECT_EQ(&*h, &h.value()) << "built once, then kept";
    const EntryHeaders copied = h;  // a copy reads the same, from its own map
    EXPECT_EQ(*copied, c.want);
    EXPECT_NE(&*copied, &*h);
    const EntryHeaders unbuilt = EntryHeaders::FromFields(c.fields);
    const EntryHeaders early = unbuilt;  // copied before the map exists
    EXPECT_EQ(*early, c.want);
    EXPECT_EQ(std::optional<HeaderMap>(unbuilt), std::optional<HeaderMap>(c.want));
  }
  EXPECT_FALSE(EntryHeaders().has_value());
  EXPECT_EQ(std::optional<HeaderMap>(EntryHeaders(std::nullopt)), std::nullopt);
  EXPECT_THROW((void)EntryHeaders().value(), std::bad_optional_access);
  EntryHeaders moved = EntryHeaders::FromFields({{"X", "1"}});
  EntryHeaders to = std::move(moved);
  EXPECT_EQ(to->at("X"), std::vector<std::string>{"1"});
}

// Readers on several threads that meet an unbuilt map all get the one that is kept.
TEST(EntryHeaders, ConcurrentFirstReadsShareOneMap) {
  for (int round = 0; round < 20; ++round) {
    const EntryHeaders h = EntryHeaders::FromFields({{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}});
    std::latch start(8);
    std::vector<const HeaderMap*> seen(8);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = &*h;
      });
    }
    for (auto& t : readers) t.join();
    for (const HeaderMap* m : seen) EXPECT_EQ(m, &*h);
    EXPECT_EQ(h->at("X-A"), (std::vector<std::string>{"1", "3"}));
  }
}

TEST(ReplayOptions, DecodeCases) {
  struct Case {
    std::string body;
    bool ok;
    std::string method, path;
    std::size_t headers;
    bool dataURI;
  } cases[] = {
      {"", true, "", "", 0, false},
      {R"({"method":"PUT","path":"api/x","headers":{"A":["1","2"],"B":null,"C":[]},"body_was_converted_to_data_uri":true})",
       true, "PUT", "api/x", 3, true},
      {R"({"headers":null,"extra":5})", true, "", "", 0, false},
      {R"({"method":5})", false},
      {R"({"headers":{"A":"x"}})", false},
      {R"({"headers":{"A":[1]}})", false},
      {"[1]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    auto o = DecodeReplayOptions(c.body);
    ASSERT_EQ(o.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(o->Method, c.method);
    EXPECT_EQ(o->Path, c.path);
    EXPECT_EQ(o->Headers ? o->Headers->size() : 0, c.headers) << c.body;
    EXPECT_EQ(o->BodyWasConvertedToDataURI, c.dataURI);
  }
  // What the inspector answers is the record as decoded.
  auto o = DecodeReplayOptions(R"({"path":"/p","original_encoding":"gzip","headers":{"X":["1"]}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json::Marshal(json::Json(*o)),
            R"({"method":"","path":"/p","body":"","headers":{"X":["1"]},"original_encoding":"gzip"})");
}

TEST(Base64, RoundTripAndRejects) {
  for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "a===", "aGVs*G8=", "===="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace kivo::httputil

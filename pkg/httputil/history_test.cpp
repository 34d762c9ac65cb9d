#include "pkg/httputil/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"

namespace kivo::httputil {
namespace {

using namespace std::chrono_literals;

EntryRef entry(std::string id, int n = 0) {
  auto e = std::make_shared<Entry>();
  e->ID = std::move(id);
  e->Response.StatusCode = n;
  return e;
}

std::vector<std::string> ids(const std::vector<EntryRef>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e->ID + (e->Response.StatusCode ? std::to_string(e->Response.StatusCode) : ""));
  return out;
}

TEST(RequestHistory, RingWrapsUnboundedKeepsAll) {
  struct Case {
    int64_t size;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {3, {"1", "2", "3", "4"}, {"2", "3", "4"}},
      {3, {"1", "2"}, {"1", "2"}},
      {1, {"1", "2", "3"}, {"3"}},
      {3, {"1", "2", "3", "4", "5", "6", "7"}, {"5", "6", "7"}},
      {0, {"1", "2", "3", "4"}, {"1", "2", "3", "4"}},
      {-1, {"1", "2"}, {"1", "2"}},
  };
  for (const auto& c : cases) {
    auto h = NewRequestHistoryWithSize(c.size);
    for (auto& w : c.writes) h->Write(entry(w));
    EXPECT_EQ(ids(h->Read()), c.want) << "size " << c.size;
    for (auto& w : c.writes) {
      bool held = std::find(c.want.begin(), c.want.end(), w) != c.want.end();
      EXPECT_EQ(h->Get(w) != nullptr, held) << "size " << c.size << " id " << w;
    }
  }
}

TEST(RequestHistory, GetNewestReadIsACopyResetStartsOver) {
  for (int64_t size : {4, 0}) {
    auto h = NewRequestHistoryWithSize(size);
    EXPECT_TRUE(h->Read().empty());
    h->Write(entry("a", 1));
    h->Write(entry("b", 0));
    h->Write(entry("a", 2));
    ASSERT_TRUE(h->Get("a"));
    EXPECT_EQ(h->Get("a")->Response.StatusCode, 2) << size;
    EXPECT_FALSE(h->Get("A"));
    auto before = h->Read();
    h->Reset();
    EXPECT_EQ(before.size(), 3u);
    EXPECT_TRUE(h->Read().empty());
    EXPECT_FALSE(h->Get("b"));
    h->Write(entry("c"));
    h->Write(entry("d"));
    EXPECT_EQ(ids(h->Read()), (std::vector<std::string>{"c", "d"})) << size;
  }
}

EntryRef sized(std::string id, std::size_t req, std::size_t resp) {
  auto e = std::make_shared<Entry>();
  e->ID = std::move(id);
  e->Request.Body.assign(req, 'q');
  e->Response.Body.assign(resp, 's');
  return e;
}

// The byte bound: a new entry makes room by dropping the oldest ones, in both stores, and the
// slot count of the ring still holds; an entry larger than the whole bound is not kept.
TEST(RequestHistory, ByteBoundDropsOldestUntilTheNewEntryFits) {
  struct Write {
    std::string id;
    std::size_t req, resp;
  };
  struct Case {
    const char* name;
    int64_t slots, maxBytes;
    std::vector<Write> writes;
    std::vector<std::string> want;
    std::size_t held;
  } cases[] = {
      {"under the bound", 8, 100, {{"a", 10, 20}, {"b", 30, 0}, {"c", 0, 40}}, {"a", "b", "c"}, 100},
      {"one over drops the oldest", 8, 100, {{"a", 10, 20}, {"b", 30, 0}, {"c", 0, 40}, {"d", 1, 0}}, {"b", "c", "d"}, 71},
      {"a large one drops several", 8, 100, {{"a", 30, 0}, {"b", 30, 0}, {"c", 30, 0}, {"d", 50, 40}}, {"d"}, 90},
      {"both halves count", 8, 100, {{"a", 40, 40}, {"b", 10, 11}}, {"b"}, 21},
      {"larger than the bound: not kept", 8, 100, {{"a", 10, 0}, {"b", 60, 41}, {"c", 5, 5}}, {"a", "c"}, 20},
      {"exactly the bound", 8, 100, {{"a", 50, 50}, {"b", 0, 0}}, {"a", "b"}, 100},
      {"slots still count", 2, 100, {{"a", 1, 0}, {"b", 1, 0}, {"c", 1, 0}}, {"b", "c"}, 2},
      {"slots and bytes together", 3, 10, {{"a", 2, 0}, {"b", 2, 0}, {"c", 2, 0}, {"d", 2, 0}, {"e", 7, 0}}, {"d", "e"}, 9},
      {"no bound", 2, 0, {{"a", 1000, 1000}, {"b", 5000, 0}}, {"a", "b"}, 7000},
      {"unbounded store, bound", 0, 100, {{"a", 60, 0}, {"b", 30, 0}, {"c", 20, 0}}, {"b", "c"}, 50},
      {"unbounded store, no bound", -1, -1, {{"a", 60, 0}, {"b", 300, 0}}, {"a", "b"}, 360},
  };
  for (const auto& c : cases) {
    auto h = NewRequestHistoryWithSize(c.slots, c.maxBytes);
    for (const auto& w : c.writes) h->Write(sized(w.id, w.req, w.resp));
    EXPECT_EQ(ids(h->Read()), c.want) << c.name;
    EXPECT_EQ(h->HeldBytes(), c.held) << c.name;
    for (const auto& w : c.writes) {
      bool held = std::find(c.want.begin(), c.want.end(), w.id) != c.want.end();
      EXPECT_EQ(h->Get(w.id) != nullptr, held) << c.name << " id " << w.id;
    }
    // The ring keeps its order and its accounting across many wraps under the bound.
    for (int i = 0; i < 50; ++i) h->Write(sized("w" + std::to_string(i), static_cast<std::size_t>(i % 7), 3));
    std::size_t sum = 0;
    for (const auto& e : h->Read()) sum += BodyBytes(*e);
    EXPECT_EQ(h->HeldBytes(), sum) << c.name;
    if (c.maxBytes > 0) {
      EXPECT_LE(sum, static_cast<std::size_t>(c.maxBytes)) << c.name;
    }
    EXPECT_EQ(h->Read().back()->ID, "w49") << c.name;
    h->Reset();
    EXPECT_EQ(h->HeldBytes(), 0u) << c.name;
  }
}

// Dropped entries are let go: nothing the store dropped stays alive through it.
TEST(RequestHistory, DroppedEntriesAreReleased) {
  for (int64_t slots : {4, 0}) {
    auto h = NewRequestHistoryWithSize(slots, 100);
    auto first = sized("first", 60, 0);
    std::weak_ptr<const Entry> weak = first;
    h->Write(std::move(first));
    ASSERT_FALSE(weak.expired());
    h->Write(sized("second", 60, 0));
    EXPECT_TRUE(weak.expired()) << slots;
  }
}

// Bodies still being captured reserve their bytes from the same bound: a reservation drops the
// oldest entries but never passes the bound, a write takes its reservation over, and whatever is
// not kept goes back.
TEST(RequestHistory, ReservationsShareTheByteBound) {
  struct Op {
    char op;  // 'w': write id with req/resp bytes and `n` reserved; 'r': reserve n; 'x': release n; 'z': reset
    std::size_t n;
    bool ok = true;  // 'r': whether the reservation is granted
    std::string id = "";
    std::size_t req = 0, resp = 0;
  };
  struct Case {
    const char* name;
    int64_t maxBytes;
    std::vector<Op> ops;
    std::vector<std::string> want;
    std::size_t held, counted;
  } cases[] = {
      {"a reservation drops the oldest", 100, {{'w', 0, true, "a", 40}, {'w', 0, true, "b", 40}, {'r', 30}}, {"b"}, 40, 70},
      {"in flight alone: refused, nothing dropped", 100,
       {{'r', 60}, {'w', 0, true, "a", 30}, {'r', 50, false}}, {"a"}, 30, 90},
      {"a write takes its reservation, gives back the rest", 100, {{'r', 50}, {'w', 50, true, "a", 40}}, {"a"}, 40, 40},
      {"a write takes more than it reserved", 100,
       {{'w', 0, true, "a", 50}, {'r', 20}, {'w', 20, true, "b", 0, 60}}, {"b"}, 60, 60},
      {"not kept: its reservation goes back", 100, {{'r', 80}, {'r', 15}, {'w', 15, true, "a", 50}}, {}, 0, 80},
      {"larger than the bound: not kept, nothing dropped", 100,
       {{'w', 0, true, "a", 10}, {'r', 20}, {'w', 20, true, "b", 101}}, {"a"}, 10, 10},
      {"released bytes are free again", 100, {{'r', 100}, {'r', 1, false}, {'x', 100}, {'w', 0, true, "a", 100}}, {"a"}, 100, 100},
      {"a reset keeps the reservations", 100, {{'r', 30}, {'w', 0, true, "a", 50}, {'z', 0}}, {}, 0, 30},
      {"no bound", 0, {{'r', 1000}, {'w', 500, true, "a", 700}, {'r', 5000}}, {"a"}, 700, 6200},
  };
  for (const auto& c : cases) {
    for (int64_t slots : {8, 0}) {
      auto h = NewRequestHistoryWithSize(slots, c.maxBytes);
      for (const auto& op : c.ops) {
        if (op.op == 'w') h->Write(sized(op.id, op.req, op.resp), op.n);
        if (op.op == 'r') EXPECT_EQ(h->Reserve(op.n), op.ok) << c.name << " reserve " << op.n;
        if (op.op == 'x') h->Release(op.n);
        if (op.op == 'z') h->Reset();
        if (c.maxBytes > 0) {
          EXPECT_LE(h->CountedBytes(), static_cast<std::size_t>(c.maxBytes)) << c.name;
        }
      }
      EXPECT_EQ(ids(h->Read()), c.want) << c.name << " slots " << slots;
      EXPECT_EQ(h->HeldBytes(), c.held) << c.name << " slots " << slots;
      EXPECT_EQ(h->CountedBytes(), c.counted) << c.name << " slots " << slots;
    }
  }
}

// Captures reserving, writing and giving back at once never take more than the bound together.
TEST(RequestHistory, ConcurrentReservationsStayWithinTheBound) {
  constexpr std::size_t kBound = 64 * 1024;
  for (int64_t slots : {16, 0}) {
    auto h = NewRequestHistoryWithSize(slots, kBound);
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          std::size_t reserved = 0;
          for (int k = 0; k < 4; ++k) {
            const std::size_t n = static_cast<std::size_t>(1000 + 997 * ((t + i + k) % 9));
            if (h->Reserve(n)) reserved += n;
            if (h->CountedBytes() > kBound) over = true;
          }
          if (i % 3 == 0) {
            h->Release(reserved);
          } else {
            h->Write(sized(std::to_string(t) + "-" + std::to_string(i), reserved / 2, reserved / 3), reserved);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over) << slots;
    EXPECT_EQ(h->CountedBytes(), h->HeldBytes()) << slots;
    std::size_t sum = 0;
    for (const auto& e : h->Read()) sum += BodyBytes(*e);
    EXPECT_EQ(h->HeldBytes(), sum) << slots;
  }
}

// An entry the store lets go while a reader still holds it stays counted until the reader lets
// go: the bodies alive, held by the store or by readers, never pass the bound.
TEST(RequestHistory, EntryHeldByAReaderStaysCountedUntilLetGo) {
  for (int64_t slots : {8, 0}) {
    auto h = NewRequestHistoryWithSize(slots, 300);
    h->Write(sized("a", 100, 0));
    EntryRef reader = h->Get("a");  // a reader (the terminal UI's details, a history answer)
    ASSERT_TRUE(reader);
    std::vector<std::weak_ptr<const Entry>> written;
    for (const char* id : {"b", "c", "d"}) {
      written.push_back(h->Write(sized(id, 100, 0)));
      std::size_t alive = BodyBytes(*reader) * (h->Get("a") ? 0 : 1);
      for (const auto& e : h->Read()) alive += BodyBytes(*e);
      EXPECT_LE(alive, 300u) << slots << " after " << id;
      EXPECT_LE(h->CountedBytes(), 300u) << slots;
    }
    // "a" made room for "d" by leaving, and "b" went too: "a" still took its share.
    EXPECT_EQ(ids(h->Read()), (std::vector<std::string>{"c", "d"})) << slots;
    EXPECT_EQ(h->CountedBytes(), 300u) << slots;
    EXPECT_TRUE(written[0].expired()) << slots;
    reader.reset();
    EXPECT_EQ(h->CountedBytes(), h->HeldBytes()) << slots;
    EXPECT_EQ(h->HeldBytes(), 200u) << slots;
  }
}

TEST(RequestHistory, RingResetReleasesEntries) {
  CircularRequestHistory h(2);
  auto e = entry("x");
  h.Write(e);
  EXPECT_EQ(e.use_count(), 2);
  h.Reset();
  EXPECT_EQ(e.use_count(), 1);
}

// The history answer: the text of the whole list as one JSON document, however it is written.
TEST(HistoryAnswer, SameTextAsTheWholeDocument) {
  for (int64_t slots : {4, 0}) {
    auto h = NewRequestHistoryWithSize(slots);
    http::testing::Recorder empty;
    ServeHistory(empty, *h);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(empty.body, "[]\n");
    auto odd = sized("odd", 3, 70000);
    auto e = std::make_shared<Entry>(*odd);
    e->Request.Body = "<\xff\"&\xE2\x80\xA8";
    e->Response.Headers = HeaderMap{{"B", {"1", "<2>"}}, {"A", {}}};
    h->Write(e);
    h->Write(entry("second", 404));
    json::Json doc = json::Json::array();
    for (const auto& x : h->Read()) doc.push_back(*x);
    http::testing::Recorder w;
    ServeHistory(w, *h);
    EXPECT_EQ(w.body, json::Marshal(doc) + "\n") << slots;
    EXPECT_EQ(h->Readers().used(), 0u);
  }
}

// Four readers of a full store at once: each hands the server a piece at a time (never the
// whole answer), their own memory comes from the readers' budget, and every one of them gets
// the whole answer.
TEST(HistoryAnswer, FourReadersOfAFullStoreStayWithinTheirBound) {
  constexpr std::size_t kEntries = 24;
  constexpr std::size_t kBody = 512 * 1024;
  auto h = std::make_shared<CircularRequestHistory>(kEntries, int64_t{kEntries * kBody});
  std::string body;
  while (body.size() < kBody) body += "x<\"\n\xC3\xA9\x01";
  body.resize(kBody);
  for (std::size_t i = 0; i < kEntries; ++i) {
    auto e = std::make_shared<Entry>();
    e->ID = "e" + std::to_string(i);
    e->Response.Body = body;
    h->Write(e);
  }
  ASSERT_EQ(h->Read().size(), kEntries);  // full, nothing over
  std::string want = "[";
  for (const auto& e : h->Read()) {
    if (want.size() > 1) want += ',';
    AppendJSON(want, *e);
  }
  want += "]\n";

  // Each reader's first write waits until all four hold their share, so they overlap; what they
  // write is checked as it comes (the test keeps no copies of its own).
  std::latch started(4);
  struct Reader : http::ResponseWriter {
    std::latch* started = nullptr;
    const std::string* want = nullptr;
    http::Header h;
    int status = 0;
    std::size_t at = 0, largest = 0;
    bool same = true, first = true;
    http::Header& Header() override { return h; }
    void WriteHeader(int s) override { status = s; }
    Result<std::size_t> Write(std::string_view d) override {
      if (std::exchange(first, false)) started->arrive_and_wait();
      largest = std::max(largest, d.size());
      same = same && want->compare(at, d.size(), d) == 0;
      at += d.size();
      return d.size();
    }
  };
  std::vector<Reader> readers(4);
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    r.started = &started;
    r.want = &want;
    threads.emplace_back([&h, &r] { ServeHistory(r, *h); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : readers) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.same);
    EXPECT_EQ(r.at, want.size());
    // What a reader hands on at once, the most it holds of the answer: a piece, not the answer.
    EXPECT_LE(r.largest, 2 * kHistorySpillBytes);
  }
  EXPECT_EQ(h->Readers().peak(), 4 * HistoryReaderBytes(kEntries));
  EXPECT_LE(h->Readers().peak(), kReaderBytes);
  EXPECT_EQ(h->Readers().used(), 0u);
  EXPECT_EQ(h->CountedBytes(), h->HeldBytes());
}

// A reader with no room in the readers' budget is refused rather than let past it.
TEST(HistoryAnswer, NoRoomInTheBudgetIsRefused) {
  CircularRequestHistory h(4);
  h.Write(entry("a"));
  ASSERT_TRUE(h.Readers().take(kReaderBytes - HistoryReaderBytes(1) + 1));
  http::testing::Recorder w;
  ServeHistory(w, h);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body.find("\"id\""), std::string::npos);
  h.Readers().give(kReaderBytes - HistoryReaderBytes(1) + 1);
  http::testing::Recorder again;
  ServeHistory(again, h);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"id\":\"a\""), std::string::npos);
}

// Entries the store lets go while an answer is being written are left out; the one being
// written is finished whole; the answer stays one valid document.
TEST(HistoryAnswer, EntriesLetGoMeanwhileAreLeftOut) {
  auto h = std::make_shared<CircularRequestHistory>(3);
  for (const char* id : {"a", "b", "c"}) {
    auto e = std::make_shared<Entry>();
    e->ID = id;
    e->Response.Body.assign(200 * 1024, id[0]);
    h->Write(e);
  }
  struct Churn : http::testing::Recorder {
    std::shared_ptr<CircularRequestHistory> store;
    bool first = true;
    Result<std::size_t> Write(std::string_view d) override {
      // Mid-way through "a": two newer entries push "a" and "b" out of the ring.
      if (std::exchange(first, false)) {
        store->Write(entry("d"));
        store->Write(entry("e"));
      }
      return Recorder::Write(d);
    }
  } w;
  w.store = h;
  ServeHistory(w, *h);
  ASSERT_EQ(w.body.back(), '\n');
  auto doc = json::Unmarshal(w.body);
  ASSERT_TRUE(doc) << w.body.substr(0, 200);
  std::vector<std::string> got;
  for (const auto& x : *doc) got.push_back(x["id"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*doc)[0]["response"]["body"].get<std::string>(), std::string(200 * 1024, 'a'));
  EXPECT_EQ(h->CountedBytes(), h->HeldBytes());
}

// A feed served by a real server; a raw client reads frames. A watcher that reads is never dropped
// for being slow, however busy the machine.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<CircularRequestHistory>(8, ServerSideEvents::Timing{.ping = 300ms, .write_timeout = 60s});
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { store->Watch(w, r); });
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  std::unique_ptr<http::Conn> watcher() {
    auto c = http::DialTCP(server->Addr(), 2s);
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->Write("GET /v1/watch HTTP/1.1\r\nHost: x\r\n\r\n"));
    return std::move(*c);
  }
  void waitWatchers(std::size_t n) {
    for (int i = 0; i < 6000 && store->Feed().Watchers() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(store->Feed().Watchers(), n);
  }
  static std::string readUntil(http::Conn& c, std::string_view until, std::chrono::milliseconds d = 60s) {
    c.SetDeadline(http::Clock::now() + d);
    std::string out;
    char buf[8192];
    while (out.find(until) == std::string::npos) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  std::shared_ptr<CircularRequestHistory> store;
  std::unique_ptr<http::Server> server;
};

TEST_F(Feed, FramesInOrderPingsAndNoBacklog) {
  store->Write(entry("before"));
  auto c = watcher();
  waitWatchers(1);
  // Nothing goes out before the first frame, not even the status line.
  c->SetDeadline(http::Clock::now() + 100ms);
  char b[64];
  EXPECT_FALSE(c->Read(b));
  auto e = std::make_shared<Entry>();
  e->ID = "e1";
  e->Request.Body = "<x>";
  store->Write(e);
  store->Write(entry("e2"));
  std::string got = readUntil(*c, "event: ping\ndata: null\n\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(got.find("before"), std::string::npos);
  auto first = got.find("event: request\ndata: " + json::Marshal(json::Json(*e)) + "\n\n");
  auto second = got.find("event: request\ndata: {\"id\":\"e2\"");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, got.find("event: ping"));
}

TEST_F(Feed, LeavingWatcherHoldsNothingUp) {
  auto c = watcher();
  waitWatchers(1);
  c->Close();
  waitWatchers(0);
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) store->Write(entry(std::to_string(i)));
  });
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(store->Read().size(), 8u);
}

// Captures on many threads at once (plain threads, and handlers on server fibers, which wait for
// a busy watcher by suspending), two watchers reading: each watcher gets every entry exactly once,
// both in the same order, and each producer's entries in the order it wrote them.
TEST_F(Feed, ConcurrentCapturesReachEveryWatcherOnceInOneOrder) {
  http::Server producer([this](http::ResponseWriter& w, http::Request& r) {
    store->Write(entry(r.url.path.substr(1)));
    w.WriteHeader(204);
  });
  ASSERT_TRUE(producer.Listen("127.0.0.1:0"));
  producer.Start();
  auto a = watcher();
  auto b = watcher();
  waitWatchers(2);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto id = [&](int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
      if (t % 2 == 0) {
        for (int i = 0; i < kEach; ++i) store->Write(entry(id(i)));
        return;
      }
      auto c = http::DialTCP(producer.Addr(), 2s);
      ASSERT_TRUE(c);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE((*c)->Write("GET /" + id(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_NE(readUntil(**c, "\r\n\r\n").find(" 204 "), std::string::npos);
      }
    });
  }
  for (auto& th : writers) th.join();
  auto order = [&](http::Conn& c) {
    c.SetDeadline(http::Clock::now() + 120s);
    std::string raw;
    std::size_t frames = 0, seen = 0;
    char buf[16384];
    while (frames < std::size_t{kThreads * kEach}) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
      raw.append(buf, *n);
      // A frame counts once all of it arrived: a read may end inside one.
      for (auto p = raw.find("event: request\n", seen); p != std::string::npos; p = raw.find("event: request\n", seen)) {
        auto end = raw.find("\n\n", p);
        if (end == std::string::npos) break;
        ++frames;
        seen = end + 2;
      }
    }
    std::vector<std::string> got;
    for (auto p = raw.find("data: {\"id\":\""); p != std::string::npos; p = raw.find("data: {\"id\":\"", p + 1)) {
      auto from = p + 13;
      got.push_back(raw.substr(from, raw.find('"', from) - from));
    }
    return got;
  };
  auto fromA = std::async(std::launch::async, [&] { return order(*a); });
  auto gotB = order(*b);
  auto gotA = fromA.get();
  ASSERT_EQ(gotA.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(gotA, gotB);
  std::vector<int> next(kThreads, 0);
  for (const auto& id : gotA) {
    int t = std::stoi(id.substr(1));
    int i = std::stoi(id.substr(id.find('-') + 1));
    ASSERT_EQ(i, next[t]) << id;
    ++next[t];
  }
}

TEST_F(Feed, StalledReaderIsDropped) {
  store = std::make_shared<CircularRequestHistory>(8, ServerSideEvents::Timing{.ping = 300ms, .write_timeout = 500ms});
  auto c = watcher();  // never reads
  waitWatchers(1);
  auto big = std::make_shared<Entry>();
  big->Response.Body = std::string(4 << 20, 'x');
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < 24; ++i) store->Write(big);
  });
  // More than the socket, the watcher's write in progress and its backlog hold: the watcher is
  // dropped (past its backlog, or when its write times out), and capture goes on.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a reader that stopped reading held capture up";
  waitWatchers(0);
}

// A watcher whose client goes away while a capture waits on it releases that capture through its
// request's end, long before its frame write could time out.
TEST(FeedRelease, WatcherLeavingMidBroadcastReleasesTheCapture) {
  auto store = std::make_shared<CircularRequestHistory>(8, ServerSideEvents::Timing{.ping = 10s, .write_timeout = 60s});
  http::Server server([&](http::ResponseWriter& w, http::Request& r) { store->Watch(w, r); });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  auto c = http::DialTCP(server.Addr(), 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("GET /v1/watch HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 6000 && store->Feed().Watchers() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store->Feed().Watchers(), 1u);
  auto big = std::make_shared<Entry>();
  big->Response.Body = std::string(32 << 20, 'x');
  store->Write(big);  // far more than the socket holds: the watcher stays in its write
  // Once its bytes reach us the watcher has taken it into that write; still queued, it would count
  // against the backlog and the watcher would be dropped for that instead.
  char buf[16384];
  for (std::size_t got = 0; got <= 64 * 1024;) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  auto done = std::async(std::launch::async, [&] {
    // More items than its queue holds: the last capture waits for the watcher.
    for (std::size_t i = 0; i <= ServerSideEvents::kQueueItems + 1; ++i) store->Write(entry("s" + std::to_string(i)));
  });
  ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout);
  (*c)->Close();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "a departed watcher held capture up";
}

// A watcher whose client stopped reading, held up in the write of one large frame: a fixture of
// its own, with a write time-out far beyond the test, so the watcher stays registered throughout.
class StalledFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<CircularRequestHistory>(8, ServerSideEvents::Timing{.ping = 60s, .write_timeout = 60s}, 0);
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { store->Watch(w, r); });
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
    auto c = http::DialTCP(server->Addr(), 2s);
    ASSERT_TRUE(c);
    client = std::move(*c);
    ASSERT_TRUE(client->Write("GET /v1/watch HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 6000 && store->Feed().Watchers() != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(store->Feed().Watchers(), 1u);
    // Far more than the socket holds; the watcher has taken it once its frame starts to arrive.
    auto big = std::make_shared<Entry>();
    big->Response.Body = std::string(32 << 20, 'x');
    store->Write(big);
    client->SetDeadline(http::Clock::now() + 120s);
    std::string got;
    char buf[4096];
    while (got.find("event: request") == std::string::npos) {
      auto n = client->Read(buf);
      ASSERT_TRUE(n && *n > 0) << got;
      got.append(buf, *n);
    }
  }
  void TearDown() override {
    if (client) client->Close();
  }
  std::shared_ptr<CircularRequestHistory> store;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Conn> client;
};

// Captures queue behind a live watcher that is busy writing instead of waiting for it.
TEST_F(StalledFeed, CapturesDoNotWaitForABusyWatcher) {
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) store->Write(entry("small" + std::to_string(i)));
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "captures waited for the watcher's write";
  EXPECT_EQ(store->Feed().Watchers(), 1u);
  EXPECT_EQ(store->Read().size(), 8u);
}

// A queue holds at most kQueueItems items: the next capture waits for the watcher, until it leaves.
TEST_F(StalledFeed, QueueIsBoundedAndHoldsCapturesUpOnceFull) {
  std::atomic<std::size_t> written{0};
  auto done = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i <= ServerSideEvents::kQueueItems + 1; ++i) {
      store->Write(entry("q" + std::to_string(i)));
      ++written;
    }
  });
  for (int i = 0; i < 3000 && written < ServerSideEvents::kQueueItems; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(written, ServerSideEvents::kQueueItems);
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "a queue grew past its bound";
  EXPECT_EQ(written, ServerSideEvents::kQueueItems);
  client->Close();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a departed watcher held capture up";
  EXPECT_EQ(written, ServerSideEvents::kQueueItems + 2);
}

// A watcher whose backlog passes its bound is dropped: captures go on, and what it had queued is
// let go at once, not when its write in progress ends; the answer then ends.
TEST_F(StalledFeed, WatcherPastItsBacklogIsDroppedAndLetsGoOfWhatItHeld) {
  std::vector<std::weak_ptr<const Entry>> sent;
  auto done = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < ServerSideEvents::kBacklogBytes / (1 << 20) + 3; ++i) {
      auto e = std::make_shared<Entry>();
      e->ID = "m" + std::to_string(i);
      e->Response.Body = std::string(1 << 20, 'm');
      sent.push_back(store->Write(std::move(e)));
    }
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "captures waited for a watcher past its backlog";
  store->Reset();  // only the watcher could hold them now
  for (const auto& w : sent) EXPECT_TRUE(w.expired());
  // The watcher ends once the write it is in ends: the client takes what is on its way, then
  // the answer's last chunk comes.
  client->SetDeadline(http::Clock::now() + 60s);
  std::string tail;
  char buf[65536];
  while (tail.find("\r\n0\r\n\r\n") == std::string::npos) {
    auto n = client->Read(buf);
    ASSERT_TRUE(n && *n > 0) << "the dropped watcher's answer did not end";
    tail.append(buf, *n);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  for (int i = 0; i < 6000 && store->Feed().Watchers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->Feed().Watchers(), 0u);
}

// A watcher writes a large entry's frame in pieces as it encodes it, and the pieces make the
// one frame the whole entry gives.
TEST(FeedWriter, LargeEntryGoesOutInPiecesAsOneFrame) {
  struct Watching : http::testing::Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t largest = 0;
    Result<std::size_t> Write(std::string_view d) override {
      std::lock_guard lk(mu);
      largest = std::max(largest, d.size());
      auto n = Recorder::Write(d);
      cv.notify_all();
      return n;
    }
  } w;
  CircularRequestHistory store(4, ServerSideEvents::Timing{.ping = 60s, .write_timeout = 60s});
  std::stop_source leave;
  auto r = http::testing::MakeRequest("GET", "/v1/watch");
  r.SetDone(leave.get_token());
  std::thread watching([&] { store.Watch(w, r); });
  for (int i = 0; i < 6000 && store.Feed().Watchers() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.Feed().Watchers(), 1u);
  auto e = std::make_shared<Entry>();
  e->ID = "large";
  while (e->Request.Body.size() < (3u << 20)) e->Request.Body += "<\x01\"caf\xC3\xA9 \xF0\x9F\x98\x80\xFF";
  store.Write(e);
  std::string frame = "event: request\ndata: ";
  AppendJSON(frame, *e);
  frame += "\n\n";
  {
    std::unique_lock lk(w.mu);
    EXPECT_TRUE(w.cv.wait_for(lk, 60s, [&] { return w.body.size() >= frame.size(); }));
  }
  leave.request_stop();
  watching.join();
  EXPECT_TRUE(w.body.starts_with(frame)) << w.body.substr(0, 100);
  EXPECT_LT(w.largest, 2 * ServerSideEvents::kBatchBytes);
  EXPECT_EQ(store.Readers().used(), 0u);
}

// A watcher with no room in the readers' budget is refused, and never registered.
TEST(FeedWriter, NoRoomInTheBudgetIsRefused) {
  RequestHistory store;
  ASSERT_TRUE(store.Readers().take(kReaderBytes));
  http::testing::Recorder w;
  auto r = http::testing::MakeRequest("GET", "/v1/watch");
  std::stop_source gone;  // a watcher let in would leave at once
  gone.request_stop();
  r.SetDone(gone.get_token());
  store.Watch(w, r);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(store.Feed().Watchers(), 0u);
  store.Readers().give(kReaderBytes);
}

TEST(FeedWriter, UnflushableResponseGets500) {
  struct NoFlush : http::ResponseWriter {
    http::Header h;
    int status = 0;
    std::string body;
    http::Header& Header() override { return h; }
    void WriteHeader(int s) override { status = s; }
    Result<std::size_t> Write(std::string_view d) override {
      body.append(d);
      return d.size();
    }
  } w;
  RequestHistory store;
  auto r = http::testing::MakeRequest("GET", "/v1/watch");
  store.Watch(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Streaming unsupported\n");
  EXPECT_EQ(store.Feed().Watchers(), 0u);
}

}  // namespace
}  // namespace kivo::httputil

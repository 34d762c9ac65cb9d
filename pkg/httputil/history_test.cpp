#include "pkg/httputil/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

TEST(RequestHistory, RingResetReleasesEntries) {
  CircularRequestHistory h(2);
  auto e = entry("x");
  h.Write(e);
  EXPECT_EQ(e.use_count(), 2);
  h.Reset();
  EXPECT_EQ(e.use_count(), 1);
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
  // The queue between capture and a live watcher is bounded: more than the socket, the watcher's
  // write in progress and the queue hold cannot get past it before the watcher is dropped.
  EXPECT_EQ(done.wait_for(250ms), std::future_status::timeout) << "capture did not wait for a live watcher";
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
  big->Response.Body = std::string(4 << 20, 'x');
  auto done = std::async(std::launch::async, [&] {
    // More than the socket, the watcher's write and its queue hold: the watcher stalls.
    for (int i = 0; i < 24; ++i) store->Write(big);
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

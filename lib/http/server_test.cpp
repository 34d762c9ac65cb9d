#include "lib/http/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/http/client.hpp"
#include "lib/http/router.hpp"
#include "lib/http/sync.hpp"
#include "lib/http/testutil.hpp"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;

// A one-shot gate a handler can wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return open; });
  }
};

// Whether the loopback TCP socket from `own` to `peer` (both "127.0.0.1:port") is still
// established, from /proc/net/tcp. Both ends are matched: the same local port can also appear in
// another test's closed (TIME_WAIT) connection or in one to another address.
bool established(const std::string& own, const std::string& peer) {
  auto hex = [](const std::string& addr) {
    char out[32];
    std::snprintf(out, sizeof out, "0100007F:%04X", std::stoi(addr.substr(addr.rfind(':') + 1)));
    return std::string(out);
  };
  const std::string want_own = hex(own), want_peer = hex(peer);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, o, p, state;
    fields >> slot >> o >> p >> state;
    if (o == want_own && p == want_peer && state == "01") return true;
  }
  return false;
}

std::unique_ptr<Conn> dialRaw(const std::string& addr) {
  auto c = DialTCP(addr, 2s);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

// Reads until the peer closes or `until` appears or the deadline passes.
std::string readRaw(Conn& c, std::string_view until = {}, std::chrono::milliseconds d = 60s) {
  c.SetDeadline(Clock::now() + d);
  std::string out;
  char buf[4096];
  for (;;) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server = std::make_unique<Server>(router.AsHandler(), opts);
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->Addr();
  }
  void TearDown() override { server.reset(); }

  Result<std::unique_ptr<Response>> get(const std::string& path, ClientOptions o = {}) {
    Client c(o);
    return c.Get(base + path);
  }

  Router router;
  std::unique_ptr<Server> server;
  std::string base;
};

TEST_F(ServerTest, BasicExchangeSniffsTypeAndSetsLength) {
  router.HandleFunc("/hello", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Host", r.host);
    w.Header().Set("X-Query", r.url.raw_query);
    w.Header().Set("X-Agent", r.header.Get("user-agent"));
    (void)w.Write("<html><body>hi</body></html>");
  });
  Start();
  auto req = NewRequest("GET", base + "/hello?a=1");
  ASSERT_TRUE(req);
  (*req)->header.Set("User-Agent", "kivo-test");
  Client c;
  auto resp = c.Do(**req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ((*resp)->header.Get("Content-Length"), "28");
  EXPECT_FALSE((*resp)->header.Get("Date").empty());
  EXPECT_EQ((*resp)->header.Get("X-Method"), "GET");
  EXPECT_EQ((*resp)->header.Get("X-Host"), server->Addr());
  EXPECT_EQ((*resp)->header.Get("X-Query"), "a=1");
  EXPECT_EQ((*resp)->header.Get("X-Agent"), "kivo-test");
  auto body = ReadAll(*(*resp)->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "<html><body>hi</body></html>");

  auto missing = get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->status, 404);
}

TEST_F(ServerTest, HeaderValuesCannotInjectFields) {
  router.HandleFunc("/inject", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Value", "a\r\nInjected: yes");
    w.Header().Add("Bad Name", "v");
    w.Header().Add("X-Ok", "fine");
    (void)w.Write("body");
  });
  Start();
  auto c = dialRaw(server->Addr());
  ASSERT_TRUE(c->Write("GET /inject HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string out = readRaw(*c);
  EXPECT_NE(out.find("\r\nX-Value: a  Injected: yes\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\r\nInjected"), std::string::npos) << out;
  EXPECT_EQ(out.find("Bad Name"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nX-Ok: fine\r\n"), std::string::npos) << out;
}

TEST_F(ServerTest, FlushDeliversBytesBeforeTheHandlerEnds) {
  Gate gate;
  router.HandleFunc("/stream", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    ASSERT_TRUE(Flush(w));
    gate.Wait();
    (void)w.Write("data: two\n\n");
  });
  Start();
  auto resp = get("/stream");
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ((*resp)->content_length, -1);
  char buf[64];
  auto n = (*resp)->body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");  // arrived while the handler still waits
  gate.Open();
  auto rest = ReadAll(*(*resp)->body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

TEST_F(ServerTest, RequestBodiesChunkedAndSized) {
  router.HandleFunc("/count", [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    ASSERT_TRUE(body);
    std::size_t sum = 0;
    for (unsigned char c : *body) sum += c;
    (void)w.Write(fmt::format("{} {} {}", r.content_length, body->size(), sum));
  });
  Start();
  std::string data(1 << 20, '\0');
  std::size_t sum = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(data[i]);
  }
  for (bool chunked : {true, false}) {
    auto req = NewRequest("POST", base + "/count", StringBody(data));
    ASSERT_TRUE(req);
    (*req)->content_length = chunked ? -1 : static_cast<int64_t>(data.size());
    Client c;
    auto resp = c.Do(**req);
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = ReadAll(*(*resp)->body);
    EXPECT_EQ(*body, fmt::format("{} {} {}", chunked ? -1 : static_cast<int64_t>(data.size()), data.size(), sum));
  }
}

TEST_F(ServerTest, CurlExpectContinueAndKeepAlive) {
  router.HandleFunc("/upload", [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    (void)w.Write(fmt::format("got {}\n", body ? body->size() : 0));
  });
  Start();
  std::string file = testing::ScratchPath("upload.bin");
  {
    FILE* f = fopen(file.c_str(), "wb");
    std::string d(200000, 'x');
    fwrite(d.data(), 1, d.size(), f);
    fclose(f);
  }
  int st = 0;
  // Two requests on one connection: curl reports how many connections it opened.
  std::string out = testing::Run("curl -sS -H 'Expect: 100-continue' --data-binary @" + file + " " + base +
                                     "/upload --next -sS " + base + "/upload -w 'conns=%{num_connects}\\n'",
                                 &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("got 200000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("got 0\nconns=0"), std::string::npos) << out;  // the second reused the connection
}

TEST_F(ServerTest, ClientGoneFiresDone) {
  std::promise<bool> fired;
  Gate watching;
  router.HandleFunc("/wait", [&](ResponseWriter&, Request& r) {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::stop_callback cb(r.Done(), [&] {
      std::lock_guard lk(m);
      stop = true;
      cv.notify_all();
    });
    watching.Open();
    std::unique_lock lk(m);
    fired.set_value(cv.wait_for(lk, 5s, [&] { return stop; }));
  });
  Start();
  auto c = dialRaw(server->Addr());
  ASSERT_TRUE(c->Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(watching.Wait());  // the handler runs: the close below comes while it waits
  c->Close();
  c.reset();
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ServerTest, HijackGetsConnectionAndBufferedBytes) {
  router.HandleFunc("/up", [](ResponseWriter& w, Request&) {
    auto h = Hijack(w);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
    std::string got = h->buffered;
    char buf[64];
    while (got.find('\n') == std::string::npos) {
      auto n = h->conn->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (void)h->conn->Write("echo:" + got);
    h->conn->Close();
  });
  Start();
  auto c = dialRaw(server->Addr());
  // The first protocol bytes ride in the same write as the request.
  ASSERT_TRUE(c->Write("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly bytes\n"));
  std::string out = readRaw(*c);
  EXPECT_NE(out.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("echo:early bytes\n")) << out;
}

// A middleware's writer that offers neither Flush nor Hijack itself: the inner handler still
// reaches both through Unwrap.
class CountingWriter final : public ResponseWriter {
 public:
  explicit CountingWriter(ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int s) override { inner_.WriteHeader(s); }
  Result<std::size_t> Write(std::string_view d) override {
    bytes += d.size();
    return inner_.Write(d);
  }
  ResponseWriter* Unwrap() override { return &inner_; }
  std::size_t bytes = 0;

 private:
  ResponseWriter& inner_;
};

TEST_F(ServerTest, WrappedWritersStillFlushAndHijack) {
  Gate gate;
  std::atomic<std::size_t> counted{0};
  auto wrap = [&](Handler inner) {
    return [&, inner](ResponseWriter& w, Request& r) {
      CountingWriter cw(w);
      EXPECT_FALSE(cw.Flush());  // not on the wrapper itself...
      inner(cw, r);
      counted = cw.bytes;
    };
  };
  router.HandleFunc("/flush", wrap([&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    EXPECT_TRUE(Flush(w));  // ...but through the chain
    gate.Wait();
    (void)w.Write("second");
  }));
  router.HandleFunc("/hijack", wrap([](ResponseWriter& w, Request&) {
    auto h = Hijack(w);
    ASSERT_TRUE(h) << h.error().text();
    (void)h->conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nraw!ok\n");
  }));
  Start();
  auto resp = get("/flush");
  ASSERT_TRUE(resp);
  char buf[16];
  auto n = (*resp)->body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  gate.Open();
  EXPECT_EQ(*ReadAll(*(*resp)->body), "second");
  EXPECT_EQ(counted.load(), 11u);

  auto raw = get("/hijack");
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*ReadAll(*(*raw)->body), "raw!ok\n");
}

TEST_F(ServerTest, InterimResponsesReachTheClient) {
  router.HandleFunc("/hints", [](ResponseWriter& w, Request&) {
    w.Header().Set("Link", "</a.css>; rel=preload");
    w.WriteHeader(103);
    w.Header().Del("Link");
    (void)w.Write("final");
  });
  Start();
  auto req = NewRequest("GET", base + "/hints");
  std::vector<std::pair<int, std::string>> seen;
  (*req)->on_informational = [&](int s, const Header& h) { seen.emplace_back(s, std::string(h.Get("Link"))); };
  Client c;
  auto resp = c.Do(**req);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_FALSE((*resp)->header.Has("Link"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 103);
  EXPECT_EQ(seen[0].second, "</a.css>; rel=preload");
}

TEST_F(ServerTest, HeaderReadTimeLimitClosesSlowClients) {
  router.HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions o;
  o.read_header_timeout = 300ms;
  Start(o);
  auto c = dialRaw(server->Addr());
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes the header
  auto t0 = Clock::now();
  std::string out = readRaw(*c, {}, 5s);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(out.find("200"), std::string::npos);
}

TEST_F(ServerTest, MalformedRequestsGet400And431) {
  router.HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions o;
  o.max_header_bytes = 4096;
  Start(o);
  auto c = dialRaw(server->Addr());
  ASSERT_TRUE(c->Write("NOT A REQUEST\r\n\r\n"));
  EXPECT_TRUE(readRaw(*c).starts_with("HTTP/1.1 400 "));
  auto big = dialRaw(server->Addr());
  ASSERT_TRUE(big->Write("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(readRaw(*big).starts_with("HTTP/1.1 431 "));
  // Framing that could smuggle a second request is refused.
  for (std::string head : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    auto c2 = dialRaw(server->Addr());
    ASSERT_TRUE(c2->Write(head + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string out = readRaw(*c2);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ") || out.starts_with("HTTP/1.1 501 ")) << out;
    EXPECT_EQ(out.find("ok"), std::string::npos) << out;
  }
}

TEST_F(ServerTest, GracefulShutdownWaitsForActiveRequests) {
  Gate started, release;
  router.HandleFunc("/slow", [&](ResponseWriter& w, Request&) {
    started.Open();
    release.Wait();
    (void)w.Write("done");
  });
  Start();
  auto fut = std::async(std::launch::async, [&] { return get("/slow"); });
  ASSERT_TRUE(started.Wait());
  auto idle = dialRaw(server->Addr());
  auto shut = std::async(std::launch::async, [&] { return server->Shutdown(60s); });
  // The idle connection is closed at once, while the request still runs.
  idle->SetDeadline(Clock::now() + 60s);
  char b[16];
  auto n = idle->Read(b);
  EXPECT_TRUE(n ? *n == 0 : !IsKind(n.error(), ErrorKind::Timeout)) << "the idle connection stayed open";
  EXPECT_EQ(shut.wait_for(0s), std::future_status::timeout) << "shutdown did not wait for the active request";
  release.Open();
  EXPECT_TRUE(shut.get());
  auto resp = fut.get();
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->header.Get("Connection"), "close");  // no further request on it
  EXPECT_EQ(*ReadAll(*(*resp)->body), "done");
  EXPECT_EQ(readRaw(*idle, {}, 1s), "");
  EXPECT_FALSE(DialTCP(server->Addr(), 1s));  // no longer listening
}

TEST_F(ServerTest, ShutdownGivesUpAfterGraceAndCancelsHandlers) {
  std::atomic<bool> saw_done{false};
  Gate started;
  router.HandleFunc("/forever", [&](ResponseWriter& w, Request& r) {
    started.Open();
    (void)w.Write("x");
    (void)Flush(w);
    // Ends only when cancelled (or long after the test would have failed).
    for (int i = 0; i < 6000 && !r.Done().stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    saw_done = r.Done().stop_requested();
  });
  Start();
  auto fut = std::async(std::launch::async, [&] {
    auto r = get("/forever");
    if (r) (void)ReadAll(*(*r)->body);
  });
  ASSERT_TRUE(started.Wait());
  EXPECT_FALSE(server->Shutdown(300ms));
  fut.get();
  server.reset();
  EXPECT_TRUE(saw_done);
}

TEST_F(ServerTest, PooledClientReusesConnectionsAndTimesOut) {
  router.HandleFunc("/peer", [](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  // Answers only once its caller has gone (or long after the test would have failed).
  router.HandleFunc("/sleep", [](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 6000 && !r.Done().stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    (void)w.Write("late");
  });
  Start();
  auto t = std::make_shared<Transport>();
  ClientOptions o;
  o.transport = t;
  auto a = get("/peer", o);
  auto a_body = ReadAll(*(*a)->body);
  auto b = get("/peer", o);
  auto b_body = ReadAll(*(*b)->body);
  ASSERT_TRUE(a_body && b_body);
  EXPECT_EQ(*a_body, *b_body);  // same client port: the connection came from the pool

  o.timeout = 200ms;
  auto slow = get("/sleep", o);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsKind(slow.error(), ErrorKind::Timeout)) << slow.error().text();

  // Cancellation through a stop token.
  std::stop_source src;
  auto req = NewRequest("GET", base + "/sleep");
  (*req)->cancel = src.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  Client c(ClientOptions{t});
  auto canceled = c.Do(**req);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsKind(canceled.error(), ErrorKind::Canceled)) << canceled.error().text();
}

// Connections handed back by one thread are kept up to the host's limit, not to that thread's
// share of it: a proxy whose answers finish on one I/O thread would otherwise close most of them
// and dial anew for the next requests.
TEST_F(ServerTest, PoolKeepsConnectionsHandedBackByOneThreadUpToTheHostLimit) {
  constexpr int kLimit = 8, kConns = kLimit + 1;
  std::mutex mu;
  std::vector<std::unique_ptr<Event>> holds;  // one per request of the current round
  router.HandleFunc("/peer", [&](ResponseWriter& w, Request& r) {
    Event* hold;
    {
      std::lock_guard lk(mu);
      holds.push_back(std::make_unique<Event>());
      hold = holds.back().get();
    }
    (void)Flush(w);  // the head goes out; the body waits, so the connection stays busy
    hold->Wait();
    (void)w.Write(r.remote_addr);
  });
  Start();
  TransportOptions to;
  to.max_idle_conns_per_host = kLimit;
  ClientOptions o;
  o.transport = std::make_shared<Transport>(to);

  // kConns requests at once; their bodies are read (connections handed back) on this thread.
  auto round = [&] {
    std::vector<std::unique_ptr<Response>> resps(kConns);
    std::vector<std::thread> ts;
    for (int i = 0; i < kConns; ++i)
      ts.emplace_back([&, i] {
        auto r = get("/peer", o);
        if (r) resps[i] = std::move(*r);
      });
    for (auto& t : ts) t.join();
    {
      std::lock_guard lk(mu);
      for (auto& h : holds) h->Set();
    }
    std::vector<std::string> peers;
    for (auto& r : resps) {
      if (!r) continue;
      auto body = ReadAll(*r->body);
      if (body) peers.push_back(*body);
    }
    std::lock_guard lk(mu);
    holds.clear();
    return peers;
  };
  auto first = round();
  ASSERT_EQ(first.size(), std::size_t(kConns));
  auto second = round();
  ASSERT_EQ(second.size(), std::size_t(kConns));
  int reused = 0;
  for (auto& p : second) reused += std::count(first.begin(), first.end(), p) > 0;
  EXPECT_EQ(reused, kLimit);  // every kept connection reused, and no more than the limit kept
}

// A request that finds no idle connection while others wait for their answers takes the first
// connection handed back rather than the one it dials meanwhile, which then joins the pool.
TEST_F(ServerTest, RequestWaitingForAConnectionTakesOneHandedBack) {
  Event a_in, release_a;
  // The dialer outlives the test on the thread that dials for B: what it touches is its own.
  struct Dials {
    std::atomic<int> count{0};
    Event b_dialing, gate;
  };
  auto dials = std::make_shared<Dials>();
  router.HandleFunc("/hold", [&](ResponseWriter& w, Request& r) {
    a_in.Set();
    release_a.Wait();
    (void)w.Write(r.remote_addr);
  });
  router.HandleFunc("/peer", [](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  Start();
  TransportOptions to;
  to.max_idle_conns_per_host = 1;  // A's connection is as many as the pool keeps
  to.dial = [dials](std::string_view host_port, std::stop_token stop) {
    if (dials->count.fetch_add(1) > 0) {  // every dial after the first waits for the gate
      dials->b_dialing.Set();
      dials->gate.Wait();
    }
    return DialTCP(host_port, 5s, stop);
  };
  ClientOptions o;
  o.transport = std::make_shared<Transport>(to);

  std::string a_peer, b_peer;
  std::thread a([&] {
    auto r = get("/hold", o);
    if (r) a_peer = ReadAll(*(*r)->body).value_or("");
  });
  a_in.Wait();  // A waits for its answer on the only connection
  std::thread b([&] {
    auto r = get("/peer", o);
    if (r) b_peer = ReadAll(*(*r)->body).value_or("");
  });
  dials->b_dialing.Wait();  // B found none idle and is dialling
  release_a.Set();
  a.join();  // A's connection is back
  dials->gate.Set();
  b.join();
  ASSERT_FALSE(a_peer.empty());
  EXPECT_EQ(b_peer, a_peer);  // B went out on A's connection, not on the one it dialled
  EXPECT_EQ(dials->count.load(), 2);
}

TEST_F(ServerTest, StalePooledConnectionIsRetriedForBodylessRequests) {
  router.HandleFunc("/peer", [](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  ServerOptions o;
  o.idle_timeout = 100ms;  // the server drops idle keep-alive connections quickly
  Start(o);
  ClientOptions co;
  co.transport = std::make_shared<Transport>();
  auto a = get("/peer", co);
  ASSERT_TRUE(a);
  auto first = ReadAll(*(*a)->body);
  ASSERT_TRUE(first);
  // The server's close of the idle connection has reached the client's socket.
  auto deadline = Clock::now() + 5s;
  while (established(*first, server->Addr()) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(established(*first, server->Addr())) << *first;
  auto b = get("/peer", co);
  ASSERT_TRUE(b) << b.error().text();
  auto second = ReadAll(*(*b)->body);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // answered on a new connection
}

TEST_F(ServerTest, ClientFollowsRedirects) {
  router.HandleFunc("/a", [](ResponseWriter& w, Request& r) { Redirect(w, r, "b", 302); });
  router.HandleFunc("/b", [](ResponseWriter& w, Request&) { (void)w.Write("landed"); });
  router.HandleFunc("/loop", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/loop", 302); });
  Start();
  auto r = get("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(*ReadAll(*(*r)->body), "landed");
  auto loop = get("/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos);
}

// A reader that stops reading: writes past the deadline fail as timeouts instead of blocking the
// handler for ever. A deadline that has passed and is then moved later no longer limits the writes
// of a reader that keeps up (that reader gets a deadline no busy machine misses).
TEST_F(ServerTest, WriteDeadlineEndsAStalledWrite) {
  std::promise<Status> result;
  router.HandleFunc("/stream", [&](ResponseWriter& w, Request& r) {
    std::string chunk(256 * 1024, 'x');
    Status st = Ok();
    bool slow = r.url.raw_query == "stall";
    if (!slow) {
      auto passed = Clock::now() + 1ms;
      st = SetWriteDeadline(w, passed);
      while (Clock::now() <= passed) std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < (slow ? 1000 : 40) && st; ++i) {
      if (auto d = SetWriteDeadline(w, Clock::now() + (slow ? 300ms : 60s)); !d) st = d;
      if (st) {
        auto n = w.Write(chunk);
        if (!n) st = Fail(n.error());
      }
      if (st) st = Flush(w);
    }
    result.set_value(st);
  });
  Start();
  EXPECT_TRUE(CanFlush(*std::make_unique<testing::Recorder>()));

  auto c = dialRaw(server->Addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /stream?stall HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "stalled write never gave up";
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsKind(st.error(), ErrorKind::Timeout)) << st.error().text();

  result = {};
  auto resp = get("/stream");
  ASSERT_TRUE(resp);
  auto body = ReadAll(*(*resp)->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 40u * 256 * 1024);
  EXPECT_TRUE(result.get_future().get());
}

TEST(ServerUnix, UnixSocketServerAndClient) {
  std::string path = testing::ScratchPath("test.sock");
  ::unlink(path.c_str());
  Server s([](ResponseWriter& w, Request& r) { (void)w.Write("unix " + r.url.path); });
  ASSERT_TRUE(s.Listen("unix:" + path));
  s.Start();
  TransportOptions to;
  to.unix_socket = path;
  Client c(ClientOptions{std::make_shared<Transport>(to)});
  auto r = c.Get("http://unix/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*ReadAll(*(*r)->body), "unix /x");
}

// A scratch folder holding ca.pem (a private CA) and srv.pem/srv.key for "localhost" signed by it,
// with keys made by `openssl req -newkey <newkey>`; empty when openssl failed.
std::string localhostCertificate(const std::string& name, const std::string& newkey) {
  std::string dir = testing::ScratchPath(name);
  int st = 0;
  testing::Run("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && openssl req -x509 -newkey " + newkey +
                   " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kivo-test-ca 2>/dev/null"
                   " && openssl req -newkey " + newkey + " -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null"
                   " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
                   " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null",
               &st);
  return st == 0 ? dir : std::string();
}

// TLS client against a Python TLS server with a certificate for "localhost" from a private CA.
TEST(ClientTLS, VerifiesChainAndHostNameUnlessSkipped) {
  std::string dir = localhostCertificate("tls", "rsa:2048");
  ASSERT_FALSE(dir.empty());
  testing::Peer up({"/usr/bin/python3", testing::TestData("upstream.py"), dir + "/srv.pem", dir + "/srv.key"});
  int port = up.Port("https");
  ASSERT_GT(port, 0) << up.first_line;
  // The private CA is trusted only through SSL_CERT_FILE, read when the first TLS context is made.
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);

  Client good;
  auto ok = good.Get(fmt::format("https://localhost:{}/echo", port));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->status, 200);

  auto wrong_name = good.Get(fmt::format("https://127.0.0.1:{}/echo", port));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text().find("certificate"), std::string::npos) << wrong_name.error().text();

  TransportOptions to;
  to.tls.insecure_skip_verify = true;
  Client skip(ClientOptions{std::make_shared<Transport>(to)});
  auto skipped = skip.Get(fmt::format("https://127.0.0.1:{}/echo", port));
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ((*skipped)->status, 200);

  // A stream over TLS arrives piece by piece.
  auto sse = skip.Get(fmt::format("https://127.0.0.1:{}/sse", port));
  ASSERT_TRUE(sse) << sse.error().text();
  char buf[128];
  auto n = (*sse)->body->Read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");
  ASSERT_TRUE(Client().Get(fmt::format("http://127.0.0.1:{}/release", up.Port("http"))));
  auto rest = ReadAll(*(*sse)->body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, "data: two\n\n");
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A second dial to the same server resumes the first one's session (no certificate exchange);
// a session is never resumed under another server name or another verification set-up, where it
// would stand in for a check that was never made.
TEST(ClientTLS, ResumesSessionsOnlyWhereTheyWereVerified) {
  std::string dir = localhostCertificate("resume", "ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_FALSE(dir.empty());
  testing::Peer up({"/usr/bin/python3", testing::TestData("upstream.py"), dir + "/srv.pem", dir + "/srv.key"});
  int port = up.Port("https");
  ASSERT_GT(port, 0) << up.first_line;
  auto resumed = [&](const TransportOptions& to, std::string_view host) -> Result<std::string> {
    auto r = Client(ClientOptions{std::make_shared<Transport>(to)}).Get(fmt::format("https://{}:{}/tls-resumed", host, port));
    if (!r) return Fail(r.error());
    return ReadAll(*(*r)->body);
  };
  TransportOptions verified;
  verified.tls.root_cas_pem = slurp(dir + "/ca.pem");
  TransportOptions skipping;
  skipping.tls.insecure_skip_verify = true;

  struct Step {
    const char* what;
    const TransportOptions& to;
    const char* host;
    const char* want;  // "yes", "no", or nullptr for a refused handshake
  };
  const Step steps[] = {
      {"first dial: full handshake", verified, "localhost", "no"},
      {"same server and set-up: resumed", verified, "localhost", "yes"},
      {"and again, from the tickets the resumed one brought", verified, "localhost", "yes"},
      {"not verifying: its own sessions", skipping, "127.0.0.1", "no"},
      {"not verifying, again", skipping, "127.0.0.1", "yes"},
      {"verifying, under a name the certificate lacks", verified, "127.0.0.1", nullptr},
  };
  for (const auto& s : steps) {
    auto got = resumed(s.to, s.host);
    if (!s.want) {
      ASSERT_FALSE(got) << s.what << ": " << *got;
      EXPECT_NE(got.error().text().find("certificate"), std::string::npos) << s.what << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << s.what << ": " << got.error().text();
      EXPECT_EQ(*got, s.want) << s.what;
    }
  }
}

// Private roots given as PEM data (no system store involved) and a client certificate for a
// server that demands one.
TEST(ClientTLS, PrivateRootsAndClientCertificates) {
  std::string dir = testing::ScratchPath("mtls");
  int st = 0;
  testing::Run("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kivo-test-ca 2>/dev/null"
                   " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null"
                   " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
                   " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null"
                   " && openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=kivo-client 2>/dev/null"
                   " && openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 2>/dev/null",
               &st);
  ASSERT_EQ(st, 0);
  testing::Peer up({"/usr/bin/python3", testing::TestData("upstream.py"), dir + "/srv.pem", dir + "/srv.key", dir + "/ca.pem"});
  int port = up.Port("https");
  ASSERT_GT(port, 0) << up.first_line;
  std::string url = fmt::format("https://localhost:{}/echo", port);

  TransportOptions with_cert;
  with_cert.tls.root_cas_pem = slurp(dir + "/ca.pem");
  with_cert.tls.client_cert_pem = slurp(dir + "/cli.pem");
  with_cert.tls.client_key_pem = slurp(dir + "/cli.key");
  auto ok = Client(ClientOptions{std::make_shared<Transport>(with_cert)}).Get(url);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->status, 200);

  TransportOptions no_cert;
  no_cert.tls.root_cas_pem = with_cert.tls.root_cas_pem;
  auto refused = Client(ClientOptions{std::make_shared<Transport>(no_cert)}).Get(url);
  EXPECT_FALSE(refused && (*refused)->status == 200);

  TransportOptions bad_key = with_cert;
  bad_key.tls.client_key_pem = slurp(dir + "/srv.key");  // does not match the certificate
  auto mismatch = Client(ClientOptions{std::make_shared<Transport>(bad_key)}).Get(url);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text().find("client key"), std::string::npos) << mismatch.error().text();
}

}  // namespace
}  // namespace kivo::http

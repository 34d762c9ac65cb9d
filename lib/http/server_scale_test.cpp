// The server under many held connections: waiting and idle connections hold no thread, and one
// connection that waits never holds up the others on its I/O thread.
#include <stdexcept>
#include <vector>

#include "lib/http/client.hpp"
#include "lib/http/proxy.hpp"
#include "lib/http/scale_testutil.hpp"

namespace kivo::http {
namespace {

using namespace testing;

TEST_F(Scale, SlowHeaderPeerDoesNotDelayOthersOnItsThread) {
  router.HandleFunc("/ok", ok);
  ServerOptions o;
  o.io_threads = 1;
  o.read_header_timeout = 0ms;  // the slow head takes as long as the others do
  Start(o);
  auto slow = dial(server->Addr());
  ASSERT_TRUE(slow);
  // The slow head comes a byte at a time between the others' requests and is incomplete until all
  // of them have been answered: a server that waited for it would answer none.
  const std::string_view head = "GET /";
  for (int i = 0; i < 20; ++i) {
    if (i < static_cast<int>(head.size())) ASSERT_TRUE(slow->Write(head.substr(i, 1)));
    std::string out = fetch(server->Addr(), "/ok");
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << i << ": the others waited for the slow head: " << out;
  }
  ASSERT_TRUE(slow->Write("ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(readUntil(*slow, "\r\n\r\nok").find("200 OK"), std::string::npos);
}

TEST_F(Scale, HandlerWaitingOnStalledUpstreamDoesNotDelayOthersOnItsThread) {
  Stalled upstream;
  auto target = ParseURL("http://127.0.0.1:" + std::to_string(upstream.port));
  ASSERT_TRUE(target);
  router.HandleFunc("/stall", NewSingleHostReverseProxy(*target)->AsHandler());
  router.HandleFunc("/ok", ok);
  ServerOptions o;
  o.io_threads = 1;
  Start(o);
  auto waiting = dial(server->Addr());
  ASSERT_TRUE(waiting->Write("GET /stall HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(upstream.dialled()) << "the handler never dialled its upstream";
  for (int i = 0; i < 20; ++i) {
    std::string out = fetch(server->Addr(), "/ok");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << i << ": " << out;
  }
  // The stalled exchange is still waiting (nothing came back yet).
  EXPECT_EQ(readUntil(*waiting, "\r\n", 100ms), "");
}

TEST_F(Scale, HeldOpenWebSocketsAndEventStreamsCostNoThread) {
  // The upstream: a WebSocket-style echo after a 101, and an event stream that sends one event
  // and stays open.
  Router up_router;
  up_router.HandleFunc("/echo", [](ResponseWriter& w, Request&) {
    auto h = Hijack(w);
    if (!h) return;
    if (!h->conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")) return;
    char buf[256];
    for (;;) {
      auto n = h->conn->Read(buf);
      if (!n || *n == 0 || !h->conn->Write(std::string_view(buf, *n))) return;
    }
  });
  up_router.HandleFunc("/events", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: hello\n\n");
    (void)Flush(w);
    // Held open until the visitor leaves: read the (empty) body's end, then wait for the peer.
    auto h = Hijack(w);
    if (!h) return;
    char buf[16];
    while (!r.Done().stop_requested()) {
      auto n = h->conn->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  ServerOptions uo;
  uo.io_threads = 1;
  Server upstream(up_router.AsHandler(), uo);
  ASSERT_TRUE(upstream.Listen("127.0.0.1:0"));
  upstream.Start();
  auto target = ParseURL("http://" + upstream.Addr());
  ASSERT_TRUE(target);
  auto proxy = NewSingleHostReverseProxy(*target)->AsHandler();
  router.HandleFunc("/echo", proxy);
  router.HandleFunc("/events", proxy);
  router.HandleFunc("/ok", ok);
  ServerOptions o;
  o.io_threads = 2;
  Start(o);
  {
    // Warm the upstream side too (its loop and watcher threads).
    auto c = dial(upstream.Addr());
    ASSERT_TRUE(c->Write("GET /nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    readUntil(*c, "\r\n\r\n");
  }
  std::size_t before = threadCount();

  constexpr int kEach = 40;
  std::vector<std::unique_ptr<Conn>> sockets, streams;
  for (int i = 0; i < kEach; ++i) {
    auto c = dial(server->Addr());
    ASSERT_TRUE(c->Write("GET /echo HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    std::string head = readUntil(*c, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    sockets.push_back(std::move(c));
    auto s = dial(server->Addr());
    ASSERT_TRUE(s->Write("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string ev = readUntil(*s, "data: hello\n\n");
    ASSERT_NE(ev.find("data: hello\n\n"), std::string::npos) << ev;
    streams.push_back(std::move(s));
  }
  for (int i = 0; i < kEach; ++i) {
    std::string msg = "message " + std::to_string(i);
    ASSERT_TRUE(sockets[i]->Write(msg));
    EXPECT_EQ(readUntil(*sockets[i], msg), msg);
  }
  // Both servers and the proxy's upstream side hold all of them without a thread each.
  EXPECT_LE(threadCount(), before);
  // And other visitors are still served.
  EXPECT_NE(fetch(server->Addr(), "/ok").find("200 OK"), std::string::npos);
  for (auto& c : sockets) c->Close();
  for (auto& s : streams) s->Close();
  server.reset();
}

// A handler that throws gets its connection closed and the next visitor is served; in an
// instrumented build the sanitizer knows which stack the handler ran on (an exception unwinding a
// stack it does not know about makes it warn and stop trusting its stack bookkeeping).
__attribute__((noinline)) int deepThrow(int depth) {
  volatile char frame[256];
  frame[depth % 256] = static_cast<char>(depth);
  if (depth == 0) throw std::runtime_error("handler failed");
  return deepThrow(depth - 1) + frame[depth % 256];
}

TEST_F(Scale, HandlerExceptionsUnwindTheirOwnStack) {
  router.HandleFunc("/ok", ok);
  router.HandleFunc("/throw", [](ResponseWriter& w, Request&) {
    (void)w.Write(std::to_string(deepThrow(40)));
  });
  ServerOptions o;
  o.io_threads = 1;
  Start(o);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto c = dial(server->Addr());
    ASSERT_TRUE(c->Write("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string first = readUntil(*c, "never sent");  // to the end: the server closes
    EXPECT_EQ(first.find("handler failed"), std::string::npos) << first;
    std::string out = fetch(server->Addr(), "/ok");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("handle_no_return"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
}

}  // namespace
}  // namespace kivo::http

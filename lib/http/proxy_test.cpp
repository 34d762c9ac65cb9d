/*
 * These tests drive a real proxy over loopback sockets, with a server in front and a Python
 * upstream behind, and judge it by what each end sees. The upstream process starts once for the
 * whole suite, while each test puts up its own proxy server through Start or StartTo, which also
 * set the base address that later requests use. Requests come from curl, the library's own client,
 * a Python WebSocket client or raw TCP where the exact timing of bytes matters. Several tests also
 * call the upstream directly, past the proxy, to release a held answer or to learn what has
 * arrived there.
 */
#include "lib/http/proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib/http/server.hpp"
#include "lib/http/testutil.hpp"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;

// The Python upstream (HTTP + WebSocket echo) shared by the tests of this file.
class ProxyTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The port check comes first because every URL built by up()
  // depends on it; the upstream's first output line is printed when the check fails.
  static void SetUpTestSuite() {
    upstream = new testing::Peer({"/usr/bin/python3", testing::TestData("upstream.py")});
    ASSERT_GT(upstream->Port("http"), 0) << upstream->first_line;
  }
  static void TearDownTestSuite() {
    delete upstream;
    upstream = nullptr;
  }
  // The path is pasted in as given, so it may carry a query: up("/base?t=1") ends in "/base?t=1".
  std::string up(std::string_view path = "") const {
    return fmt::format("http://127.0.0.1:{}{}", upstream->Port("http"), path);
  }

  // A server running `p` in front of the upstream.
  void Start(std::shared_ptr<ReverseProxy> p) {
    // May be called again within a test: the new server replaces the old one and base moves to the
    // new address, so URLs must be built after the call. Port 0 lets the system choose a free
    // port, which is why Addr() is read only after Listen.
    proxy = std::move(p);
    server = std::make_unique<Server>(proxy->AsHandler());
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->Addr();
  }
  void StartTo(const std::string& target) {
    auto u = ParseURL(target);
    ASSERT_TRUE(u);
    Start(NewSingleHostReverseProxy(*u));
  }

  // The arguments go through a shell, so URLs holding '?' or '&' need quotes. Error text is merged
  // into the result, so a failed expectation prints what curl complained about.
  std::string curl(const std::string& args, int* st = nullptr) { return testing::Run("curl -sS " + args + " 2>&1", st); }

  static testing::Peer* upstream;
  std::shared_ptr<ReverseProxy> proxy;
  // Declared after proxy and therefore destroyed before it, so the server goes first when a test
  // ends.
  std::unique_ptr<Server> server;
  std::string base;
};
testing::Peer* ProxyTest::upstream = nullptr;

TEST_F(ProxyTest, ForwardsWithJoinedPathQueryHostAndForwardedFor) {
  StartTo(up("/base?t=1"));
  std::string out = curl("-H 'Host: public.example' -H 'X-Forwarded-For: 10.1.1.1' '" + base + "/a/b?r=2'");
  EXPECT_NE(out.find("\"path\": \"/base/a/b\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"query\": \"t=1&r=2\""), std::string::npos) << out;
  EXPECT_NE(out.find("[\"Host\", \"public.example\"]"), std::string::npos) << out;
  EXPECT_NE(out.find("[\"X-Forwarded-For\", \"10.1.1.1, 127.0.0.1\"]"), std::string::npos) << out;
}

// An origin-form target is a path however many slashes it starts with: the upstream gets it as
// sent, never with a leading segment taken for a host.
TEST_F(ProxyTest, DoubleSlashTargetsReachTheUpstreamWhole) {
  StartTo(up());
  for (std::string target : {"//etc/x?y=1", "//a/b", "///x?q"}) {
    std::string out = curl("--path-as-is '" + base + target + "'");
    // The whole request line is compared, so a lost slash or a changed query fails. Were "//a/b"
    // read as host plus path, the upstream would see only "/b".
    EXPECT_NE(out.find("\"request_line\": \"GET " + target + " HTTP/1.1\""), std::string::npos) << target << ": " << out;
  }
}

TEST_F(ProxyTest, HopByHopFieldsRemovedBothWays) {
  StartTo(up());
  // X-Secret is an ordinary name that becomes hop-by-hop only because Connection lists it.
  // X-Normal is the control: it shows that fields do get through and that the missing ones were
  // removed.
  std::string out = curl("-H 'Connection: keep-alive, X-Secret' -H 'X-Secret: s' -H 'Keep-Alive: 5' -H 'Proxy-Authorization: x' -H 'X-Normal: n' " + base + "/echo");
  EXPECT_EQ(out.find("X-Secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("Keep-Alive"), std::string::npos) << out;
  EXPECT_EQ(out.find("Proxy-Authorization"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Normal"), std::string::npos) << out;

  std::string hop = curl("-i " + base + "/hop");
  EXPECT_EQ(hop.find("X-Hop"), std::string::npos) << hop;
  EXPECT_NE(hop.find("X-Kept: yes"), std::string::npos) << hop;
}

TEST_F(ProxyTest, StreamsRequestBodies) {
  StartTo(up());
  std::string file = testing::ScratchPath("proxy-body.bin");
  // The zero bytes are turned into 'z' to make a body of 3000000 plain bytes. It is sent twice,
  // first with a known length and then chunked, because the proxy cannot know the size in advance
  // in the second case.
  testing::Run("head -c 3000000 /dev/zero | tr '\\0' 'z' > " + file);
  std::string sized = curl("--data-binary @" + file + " " + base + "/echo");
  EXPECT_NE(sized.find("\"body_len\": 3000000"), std::string::npos) << sized;
  std::string chunked = curl("-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + base + "/echo");
  EXPECT_NE(chunked.find("\"body_len\": 3000000"), std::string::npos) << chunked;
}

TEST_F(ProxyTest, LargeAnswersAndHeadRequests) {
  StartTo(up());
  // Comparing digests proves the bodies equal byte for byte without holding 5120000 bytes twice in
  // the test.
  std::string direct = testing::Run("curl -sS " + up("/big") + " | md5sum");
  std::string proxied = testing::Run("curl -sS " + base + "/big | md5sum");
  EXPECT_EQ(proxied, direct);
  std::string head = curl("-I " + base + "/big");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  // A HEAD answer has no body but must still tell the length a GET would have.
  EXPECT_NE(head.find("Content-Length: 5120000"), std::string::npos) << head;
  // Two HEADs and a GET on one connection: no body bytes may be left in between.
  std::string seq = testing::Run("curl -sS -o /dev/null -w '%{http_code} %{size_download}\\n' -I " + base +
                                 "/big --next -sS -o /dev/null -w '%{http_code} %{size_download}\\n' -I " + base +
                                 "/big --next -sS -o /dev/null -w '%{http_code} %{size_download} %{num_connects}\\n' " +
                                 base + "/big");
  // The last field is the number of new connections for the GET; 0 proves it reused the earlier
  // one. Stray body bytes after either HEAD would have been read as the start of the next answer.
  EXPECT_EQ(seq, "200 0\n200 0\n200 5120000 0\n");
}

TEST_F(ProxyTest, EventStreamArrivesEventByEvent) {
  StartTo(up());
  Client c(ClientOptions{std::make_shared<Transport>()});
  auto resp = c.Get(base + "/sse");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "text/event-stream");
  char buf[256];
  auto n = (*resp)->body->Read(buf);  // the upstream holds the second event until released
  ASSERT_TRUE(n) << n.error().text();
  // One read must give exactly the first event. A proxy that waited for more data would hang here,
  // since the second event is released only afterwards.
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");
  // Sent straight to the upstream, so the release does not depend on the proxy whose stream is
  // still open.
  auto rel = Client().Get(up("/release"));
  ASSERT_TRUE(rel);
  auto rest = ReadAll(*(*resp)->body);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, "data: two\n\n");
}

// A watch or event stream may stay quiet for minutes after its head: the client must have the
// status and fields at once, not when the first body byte comes.
TEST_F(ProxyTest, HeadOfUnknownLengthAnswerGoesOutBeforeAnyBodyByte) {
  StartTo(up());
  struct Case {
    std::string kind;
    std::string content_type;
  };
  // The first case is flushed for its content type, the other two because their length is unknown.
  // The kind travels as the query of /held and selects how the upstream frames its answer.
  for (const Case& tc : {Case{"sse", "text/event-stream"}, Case{"chunked", "application/json"},
                         Case{"close", "application/octet-stream"}}) {
    SCOPED_TRACE(tc.kind);
    auto c = DialTCP(server->Addr(), 2s);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("GET /held?" + tc.kind + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The upstream sends no body byte until /unhold, so whatever arrives now is the head alone.
    (*c)->SetDeadline(Clock::now() + 3s);
    std::string got;
    char buf[4096];
    // The head may arrive in several pieces, so reads are joined until the blank line. A timeout
    // or a closed connection fails the test at once.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n) << "no head while the upstream holds its body: " << n.error().text() << " got: " << got;
      ASSERT_GT(*n, 0u) << got;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("Content-Type: " + tc.content_type + "\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << "body bytes before the upstream sent any: " << got;

    auto rel = Client().Get(up("/unhold"));
    ASSERT_TRUE(rel);
    (*c)->SetDeadline(Clock::now() + 5s);
    std::string rest;
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      rest.append(buf, *n);
      // The connection may stay open after the answer, so the closing zero-size chunk ends the
      // loop instead of waiting for the deadline.
      if (rest.ends_with("0\r\n\r\n")) break;
    }
    // The proxy sends the body chunked; its bytes come through whole.
    EXPECT_NE(rest.find("late body"), std::string::npos) << rest;
  }
}

TEST_F(ProxyTest, UpstreamFailureGoesToErrorHandler) {
  // A port nobody listens on: bind, learn the port, close.
  std::string dead;
  {
    Server tmp([](ResponseWriter&, Request&) {});
    ASSERT_TRUE(tmp.Listen("127.0.0.1:0"));
    dead = tmp.Addr();
  }
  auto p = NewSingleHostReverseProxy(*ParseURL("http://" + dead));
  // Hooks are set before Start, so no request can run while they change. The handler gets the
  // incoming request, hence the path "/x" in the expected text.
  p->error_handler = [](ResponseWriter& w, Request& r, const Error& e) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(502);
    (void)w.Write("failed " + r.url.path + ": " + e.text());
  };
  Start(p);
  std::string out = curl("-i " + base + "/x");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 502 Bad Gateway")) << out;
  EXPECT_NE(out.find("failed /x: "), std::string::npos) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;

  // Without a handler: a bare 502.
  auto bare = NewSingleHostReverseProxy(*ParseURL("http://" + dead));
  // This second Start also moves base to the new server, so the next curl no longer meets the
  // handler above.
  Start(bare);
  std::string b = curl("-i " + base + "/x");
  EXPECT_TRUE(b.starts_with("HTTP/1.1 502 Bad Gateway")) << b;
  EXPECT_NE(b.find("Content-Length: 0"), std::string::npos) << b;
}

TEST_F(ProxyTest, ResponseHookRewritesAndCanFail) {
  auto p = NewSingleHostReverseProxy(*ParseURL(up()));
  p->modify_response = [](Response& res) -> Status {
    // Answers other than HTML keep their body unread, so they can still be streamed; the JSON
    // request below takes this way.
    if (res.header.Get("Content-Type").find("text/html") == std::string_view::npos) return Ok();
    // At most 1 MiB is held in memory. A longer page makes the hook fail, which sends the request
    // to error_handler.
    auto body = ReadAll(*res.body, 1 << 20);
    if (!body) return Fail(body.error());
    std::string b = *body;
    auto pos = b.find("</HEAD>");
    if (pos != std::string::npos) b.insert(pos, "<script>x</script>");
    // Body, content_length and the header field must change together. The inserted script is 18
    // bytes, so a page of 100 bytes must be announced as 118 or the client would get it cut short.
    res.body = StringBody(b);
    res.content_length = static_cast<int64_t>(b.size());
    res.header.Set("Content-Length", std::to_string(b.size()));
    return Ok();
  };
  p->error_handler = [](ResponseWriter& w, Request&, const Error& e) {
    w.WriteHeader(502);
    (void)w.Write(e.text());
  };
  Start(p);
  std::string html = curl(base + "/html");
  EXPECT_NE(html.find("<script>x</script></HEAD>"), std::string::npos) << html;
  std::string json = curl(base + "/echo");
  EXPECT_NE(json.find("\"method\": \"GET\""), std::string::npos) << json;

  // A copy keeps the error handler and the shared transport, and replacing its hook leaves the
  // first proxy as it was.
  auto refusing = std::make_shared<ReverseProxy>(*p);
  refusing->modify_response = [](Response&) -> Status { return Fail("hook refused"); };
  Start(refusing);
  std::string failed = curl("-i " + base + "/echo");
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 502")) << failed;
  EXPECT_NE(failed.find("hook refused"), std::string::npos) << failed;
}

TEST_F(ProxyTest, InterimResponsesPassThrough) {
  StartTo(up());
  std::string out = curl("-i " + base + "/early-hints");
  // The interim head must come first and the final 200 after it, as curl prints both in order of
  // arrival.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 103 Early Hints")) << out;
  EXPECT_NE(out.find("Link: </style.css>; rel=preload"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("after hints"), std::string::npos) << out;
}

// A WebSocket handshake and a first frame in one write: the frame is already buffered by the
// proxy's server side when it switches protocols and must still reach the echo server.
TEST_F(ProxyTest, WebSocketEchoThroughProxyWithBufferedBytes) {
  StartTo(fmt::format("http://127.0.0.1:{}", upstream->Port("ws")));
  auto c = DialTCP(server->Addr(), 2s);
  ASSERT_TRUE(c);
  std::string frame;
  {
    std::string payload = "ping through proxy";
    unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame += static_cast<char>(0x81);
    // The payload is 18 bytes, so this byte is 0x80 | 0x12 = 0x92: mask bit plus length. Lengths
    // up to 125 fit here; a longer payload would need the extended form.
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(reinterpret_cast<char*>(mask), 4);
    // Client frames must be masked, each byte XORed with the key byte at i % 4: 'p' (0x70) with
    // 0x11 goes out as 0x61.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  std::string hello =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_TRUE((*c)->Write(hello + frame));
  (*c)->SetDeadline(Clock::now() + 5s);
  std::string got;
  char buf[1024];
  // The 101 head and the echoed frame may come together or apart, so everything read is kept and
  // searched.
  while (got.find("ping through proxy") == std::string::npos) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  EXPECT_NE(got.find(": s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
  // Frames from a server are not masked, so the echo shows length 0x12 and the plain text.
  EXPECT_NE(got.find("\x81\x12ping through proxy"), std::string::npos) << got;
}

TEST_F(ProxyTest, WebSocketClientLibraryThroughProxy) {
  StartTo(fmt::format("http://127.0.0.1:{}", upstream->Port("ws")));
  int st = 0;
  // Three round trips show that both directions stay open after the first frame. The script has
  // its own limit of 10 seconds, so a stuck tunnel fails the test and does not hang it.
  std::string out = testing::Run(
      "/usr/bin/python3 -c 'import asyncio,websockets,sys\n"
      "async def m():\n"
      "  async with websockets.connect(\"ws://" + server->Addr() + "/ws\") as ws:\n"
      "    for i in range(3):\n"
      "      await ws.send(f\"msg {i}\")\n"
      "      print(await ws.recv())\n"
      "asyncio.run(asyncio.wait_for(m(), 10))' 2>&1",
      &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "msg 0\nmsg 1\nmsg 2\n");
}

TEST_F(ProxyTest, ClientGoneCancelsUpstreamCall) {
  StartTo(up());
  auto c = DialTCP(server->Addr(), 2s);
  ASSERT_TRUE(c);
  Client direct;
  // Asks the upstream directly what it has seen. The upstream is shared by the suite, so the test
  // looks for a change from the first reply, not for a fixed value.
  auto seen = [&] {
    auto r = direct.Get(up("/slow-seen"));
    return r ? ReadAll(*(*r)->body).value_or("") : r.error().text();
  };
  std::string before = seen();
  ASSERT_TRUE((*c)->Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The upstream has the call (and never answers it).
  for (int i = 0; i < 6000 && seen() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(seen(), before) << "the call never reached the upstream";
  (*c)->Close();
  // The proxied call was abandoned: nothing is left for the shutdown to wait for.
  EXPECT_TRUE(server->Shutdown(60s)) << "the proxied call outlived its client";
}

}  // namespace
}  // namespace kivo::http

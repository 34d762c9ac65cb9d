// What a visitor can make the server (and the client reading an upstream) hold: chunk-size lines,
// trailers, over-long fields, request heads and bodies over time, descriptors, and the framing
// headers that must be refused outright.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/http/client.hpp"
#include "lib/http/proxy.hpp"
#include "lib/http/router.hpp"
#include "lib/http/scale_testutil.hpp"
#include "lib/http/server.hpp"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Conn> dialRaw(const std::string& addr) {
  auto c = DialTCP(addr, 2s);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

struct Reply {
  std::string data;
  bool closed = false;  // the peer ended the connection (rather than the deadline passing)
};

// Reads until the peer closes, `until` has arrived, or the deadline passes.
Reply readReply(Conn& c, std::chrono::milliseconds d = 5s, std::string_view until = {}) {
  c.SetDeadline(Clock::now() + d);
  Reply r;
  char buf[4096];
  for (;;) {
    if (!until.empty() && r.data.find(until) != std::string::npos) return r;
    auto n = c.Read(buf);
    if (!n) {
      r.closed = !IsKind(n.error(), ErrorKind::Timeout);
      return r;
    }
    if (*n == 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, *n);
  }
}

class Bounds : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server = std::make_unique<Server>(router.AsHandler(), opts);
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  void TearDown() override { server.reset(); }
  Router router;
  std::unique_ptr<Server> server;
};

constexpr std::string_view kChunkedHead = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// The chunked framing a visitor sends is held only up to its bounds: past them the answer is 400
// and the connection closes; within them the body reaches the handler.
TEST_F(Bounds, ChunkLinesAndTrailersAreBounded) {
  router.HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    if (!body) return;
    (void)w.Write("got:" + *body);
  });
  ServerOptions o;
  o.max_header_bytes = 16 * 1024;
  Start(o);
  const std::string longExt(8000, 'e');
  struct Case {
    std::string name, body;
    std::string want;  // status line start, or the echoed body
  } cases[] = {
      {"chunk extension that never ends", "3;" + longExt, "HTTP/1.1 400 "},
      {"leading zeros that never end", std::string(8000, '0'), "HTTP/1.1 400 "},
      {"second chunk line that never ends", "1\r\na\r\n1;" + longExt, "HTTP/1.1 400 "},
      {"last chunk with endless extension", "0;" + longExt, "HTTP/1.1 400 "},
      {"trailers past the header limit", "1\r\na\r\n0\r\nX-T: " + std::string(20000, 't'), "HTTP/1.1 400 "},
      {"many trailers past the header limit", "0\r\n" + [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "X-T" + std::to_string(i) + ": v\r\n";
         return s;
       }(), "HTTP/1.1 400 "},
      {"within the bounds", "3;" + std::string(3000, 'e') + "\r\nabc\r\n0004\r\ndefg\r\n0\r\nX-T: " +
                                std::string(8000, 't') + "\r\n\r\n",
       "got:abcdefg"},
  };
  for (const auto& c : cases) {
    auto conn = dialRaw(server->Addr());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(std::string(kChunkedHead) + c.body)) << c.name;
    Reply r = readReply(*conn, 5s, c.want.starts_with("got:") ? std::string_view(c.want) : std::string_view());
    if (c.want.starts_with("got:")) {
      EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 ")) << c.name << ": " << r.data;
      EXPECT_NE(r.data.find(c.want), std::string::npos) << c.name << ": " << r.data;
      continue;
    }
    EXPECT_TRUE(r.data.starts_with(c.want)) << c.name << ": " << r.data;
    EXPECT_TRUE(r.closed) << c.name;
  }
}

// A handler that answers without reading the body (an authentication refusal): the server goes on
// consuming the body so the connection can be reused, but never an endless chunk line. It closes,
// so the sender's writes start failing within a few buffers.
TEST_F(Bounds, EndlessChunkLineAfterAnAnswerClosesTheConnection) {
  router.HandleFunc("/echo", [](ResponseWriter& w, Request&) { w.WriteHeader(401); });
  Start();
  for (std::string_view prefix : {"3;", "0000", "0\r\nX-T: "}) {
    auto conn = dialRaw(server->Addr());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(std::string(kChunkedHead) + std::string(prefix)));
    const std::string piece(64 * 1024, '0');
    std::size_t sent = 0;
    conn->SetDeadline(Clock::now() + 20s);
    while (sent < (64u << 20) && conn->Write(piece)) sent += piece.size();
    EXPECT_LT(sent, 8u << 20) << prefix << ": the server kept reading";
    Reply r = readReply(*conn, 2s);
    EXPECT_TRUE(r.closed) << prefix;
  }
}

TEST_F(Bounds, DuplicateHostAndStackedCodingsAreRefused) {
  std::atomic<int> calls{0};
  router.HandleFunc("/", [&](ResponseWriter& w, Request& r) {
    ++calls;
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "body:" + *body : "failed");
  });
  Start();
  struct Case {
    std::string head, body;
    std::string want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 "},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 "},
  };
  int want_calls = 0;
  for (const auto& c : cases) {
    auto conn = dialRaw(server->Addr());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(c.head + c.body));
    bool ok = c.want == "HTTP/1.1 200 ";
    Reply r = readReply(*conn, 5s, ok ? "body:abc" : "");
    EXPECT_TRUE(r.data.starts_with(c.want)) << c.head << r.data;
    if (ok) {
      ++want_calls;
    } else {
      EXPECT_TRUE(r.closed) << c.head;
    }
    EXPECT_EQ(calls.load(), want_calls) << c.head;
  }
}

// An upstream's answer is read within the same bounds: an endless chunk line or trailer section
// ends the exchange instead of filling the memory.
TEST(ClientBounds, EndlessChunkLineOrTrailerFromAnUpstreamFails) {
  for (std::string_view framing : {"3;", "00000", "0\r\nX-T: "}) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<std::size_t> sent{0};
    std::thread upstream([&] {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto c = NewSocketConn(fd);
      char buf[4096];
      (void)c->Read(buf);  // the request
      std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(framing);
      if (!c->Write(head)) return;
      const std::string piece(64 * 1024, '0');
      c->SetDeadline(Clock::now() + 20s);
      while (sent < (64u << 20) && c->Write(piece)) sent += piece.size();
      // Held open: only the client's own bound can end the exchange.
      (void)c->Read(buf);
    });
    auto req = NewRequest("GET", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    ASSERT_TRUE(req);
    (*req)->deadline = Clock::now() + 10s;
    Transport tr;
    auto resp = tr.RoundTrip(**req);
    ASSERT_TRUE(resp) << resp.error().text();
    auto body = ReadAll(*(*resp)->body);
    EXPECT_FALSE(body) << framing;
    EXPECT_LT(sent.load(), 8u << 20) << framing << ": the client kept reading";
    (*resp)->body->Close();
    resp->reset();
    upstream.join();
    ::close(lfd);
  }
}

// ---- the request-head time-out ----

// The head is due from the connection's start, not from its first byte: a visitor who waits and
// then trickles a head is cut off when the first deadline passes, with a 408 since part of the
// head came.
TEST_F(Bounds, HeadIsDueFromTheConnectionsStart) {
  router.HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions o;
  o.read_header_timeout = 2s;
  Start(o);
  auto conn = dialRaw(server->Addr());
  ASSERT_TRUE(conn);
  auto opened = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::this_thread::sleep_for(1500ms);  // connected, silent
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    if (!conn->Write(head)) return;
    while (!stop) {
      if (!conn->Write("a")) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  Reply r = readReply(*conn, 10s);
  auto took = Clock::now() - opened;
  stop = true;
  trickle.join();
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 408 ")) << r.data;
  EXPECT_LT(took, 3s) << "the deadline was counted from the first byte";
}

// A connection that never sends a byte is closed at the deadline without an answer; one that
// was answered gets the same window again for its next head, and is served within it.
TEST_F(Bounds, SilentConnectionsCloseAndKeptAliveOnesServeWithinTheWindow) {
  router.HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions o;
  o.read_header_timeout = 1s;
  Start(o);
  auto silent = dialRaw(server->Addr());
  ASSERT_TRUE(silent);
  Reply r = readReply(*silent, 10s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");

  auto kept = dialRaw(server->Addr());
  ASSERT_TRUE(kept);
  for (int i = 0; i < 3; ++i) {
    // Each request comes most of a window after the previous answer.
    if (i > 0) std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(kept->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    Reply a = readReply(*kept, 5s, "\r\n\r\nok");
    EXPECT_TRUE(a.data.starts_with("HTTP/1.1 200 ")) << i << ": " << a.data;
  }
  Reply end = readReply(*kept, 10s);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.data, "");
}

// What comes after the head is not limited by it: a slow body, an answer that takes its time,
// and an upgraded connection.
TEST_F(Bounds, BodiesAnswersAndUpgradesOutliveTheHeadWindow) {
  router.HandleFunc("/body", [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "body:" + *body : "failed");
  });
  router.HandleFunc("/slow", [](ResponseWriter& w, Request&) {
    (void)w.Write("first;");
    (void)Flush(w);
    std::this_thread::sleep_for(1200ms);
    (void)w.Write("second");
  });
  router.HandleFunc("/up", [](ResponseWriter& w, Request&) {
    auto h = Hijack(w);
    if (!h || !h->conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")) return;
    char buf[64];
    auto n = h->conn->Read(buf);
    if (n && *n > 0) (void)h->conn->Write("echo:" + std::string(buf, *n));
  });
  ServerOptions o;
  o.read_header_timeout = 400ms;
  Start(o);

  auto b = dialRaw(server->Addr());
  ASSERT_TRUE(b->Write("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (char ch : std::string_view("abcdefgh")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(b->Write(std::string_view(&ch, 1)));
  }
  EXPECT_NE(readReply(*b, 5s, "body:abcdefgh").data.find("body:abcdefgh"), std::string::npos);

  auto s = dialRaw(server->Addr());
  ASSERT_TRUE(s->Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(readReply(*s, 5s, "second").data.find("second"), std::string::npos);

  auto u = dialRaw(server->Addr());
  ASSERT_TRUE(u->Write("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"));
  ASSERT_TRUE(readReply(*u, 5s, "\r\n\r\n").data.starts_with("HTTP/1.1 101 "));
  std::this_thread::sleep_for(1s);  // idle past the head window on the upgraded connection
  ASSERT_TRUE(u->Write("ping"));
  EXPECT_NE(readReply(*u, 5s, "echo:ping").data.find("echo:ping"), std::string::npos);
}

// ---- over-long fields ----

std::size_t openDescriptors() { return testing::countEntries("/proc/self/fd"); }

// Waits (to catch a hang only) until the process holds no more descriptors than `want`.
bool descriptorsBackTo(std::size_t want) {
  auto until = Clock::now() + 20s;
  while (openDescriptors() > want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A field name or value longer than the parser can keep is refused like an over-long head (431,
// or 400 in the trailers), and the connection ends: its descriptor and state are freed however
// many visitors send one. One at the longest the parser keeps is served.
TEST_F(Bounds, OverLongFieldsAreRefusedAndTheirConnectionsFreed) {
  std::atomic<int> calls{0};
  router.HandleFunc("/", [&](ResponseWriter& w, Request& r) {
    ++calls;
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "got:" + *body : "failed");
  });
  Start();
  const std::string big(70000, 'v');
  const std::string longest(65533, 'v');  // what Beast's field storage keeps
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"name", "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"trailer value", std::string(kChunkedHead) + "3\r\nabc\r\n0\r\nX-T: " + big + "\r\n\r\n", "HTTP/1.1 400 "},
      {"longest value kept", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + longest + "\r\n\r\n", "got:"},
  };
  for (const auto& c : cases) {
    auto conn = dialRaw(server->Addr());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(c.request)) << c.name;
    bool ok = c.want == "got:";
    Reply r = readReply(*conn, 10s, ok ? "got:" : "");
    EXPECT_TRUE(r.data.starts_with(ok ? "HTTP/1.1 200 " : c.want)) << c.name << ": " << r.data.substr(0, 200);
    if (!ok) {
      EXPECT_TRUE(r.closed) << c.name;
    }
  }
  EXPECT_EQ(calls.load(), 2);  // the trailer's request reached the handler, and the longest value's

  // Many at once: every descriptor comes back.
  const std::size_t before = openDescriptors();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 50; ++i) {
    conns.push_back(dialRaw(server->Addr()));
    ASSERT_TRUE(conns.back());
    ASSERT_TRUE(conns.back()->Write("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"));
  }
  for (auto& c : conns) EXPECT_TRUE(readReply(*c, 10s).data.starts_with("HTTP/1.1 431 "));
  conns.clear();
  EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " descriptors open, " << before << " before";
}

// A handler that fails (throws) before its answer began: the visitor gets 500, never a 200 the
// handler did not write. One that fails after its answer began has that answer cut off, not
// completed.
TEST_F(Bounds, HandlerFailureIsNeverASuccess) {
  router.HandleFunc("/before", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Half", "set");
    throw std::runtime_error("failed");
  });
  router.HandleFunc("/after", [](ResponseWriter& w, Request&) {
    (void)w.Write("part;");
    (void)Flush(w);
    throw std::runtime_error("failed");
  });
  Start();
  auto b = dialRaw(server->Addr());
  ASSERT_TRUE(b->Write("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply rb = readReply(*b, 10s);
  EXPECT_TRUE(rb.data.starts_with("HTTP/1.1 500 ")) << rb.data;
  EXPECT_EQ(rb.data.find("X-Half"), std::string::npos) << rb.data;
  EXPECT_TRUE(rb.closed);

  auto a = dialRaw(server->Addr());
  ASSERT_TRUE(a->Write("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply ra = readReply(*a, 10s);
  EXPECT_TRUE(ra.data.starts_with("HTTP/1.1 200 ")) << ra.data;
  EXPECT_NE(ra.data.find("part;"), std::string::npos) << ra.data;
  EXPECT_EQ(ra.data.find("\r\n0\r\n\r\n"), std::string::npos) << "the cut answer was completed: " << ra.data;
  EXPECT_TRUE(ra.closed);
}

// An upstream that answers once with `response` and then holds its connection open.
class OneAnswerUpstream {
 public:
  explicit OneAnswerUpstream(std::string response)
      : url("http://127.0.0.1:" + std::to_string(listener_.port)), response_(std::move(response)) {
    thread_ = std::thread([this] {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto c = NewSocketConn(fd);
      char buf[4096];
      (void)c->Read(buf);  // the request
      if (!c->Write(response_)) return;
      c->SetDeadline(Clock::now() + 20s);
      (void)c->Read(buf);  // until the client leaves
    });
  }
  ~OneAnswerUpstream() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }

 private:
  testing::Stalled listener_;

 public:
  const std::string url;

 private:
  std::string response_;
  std::thread thread_;
};

// An upstream's answer with a field longer than the parser keeps is a failed exchange for the
// client (no exception), a 502 for the visitor of the reverse proxy; in its trailers, a failed
// body read.
TEST(ClientBounds, OverLongFieldFromAnUpstreamFails) {
  const std::string big(70000, 'v');
  {
    OneAnswerUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: " + big + "\r\n\r\nok");
    auto req = NewRequest("GET", up.url + "/");
    ASSERT_TRUE(req);
    (*req)->deadline = Clock::now() + 10s;
    Transport tr;
    auto resp = tr.RoundTrip(**req);
    EXPECT_FALSE(resp);
  }
  {
    OneAnswerUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + big +
                         "\r\n\r\n");
    auto req = NewRequest("GET", up.url + "/");
    ASSERT_TRUE(req);
    (*req)->deadline = Clock::now() + 10s;
    Transport tr;
    auto resp = tr.RoundTrip(**req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_FALSE(ReadAll(*(*resp)->body));
    (*resp)->body->Close();
  }
  {
    OneAnswerUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: " + big + "\r\n\r\nok");
    auto target = ParseURL(up.url);
    ASSERT_TRUE(target);
    Server front(NewSingleHostReverseProxy(*target)->AsHandler());
    ASSERT_TRUE(front.Listen("127.0.0.1:0"));
    front.Start();
    auto conn = dialRaw(front.Addr());
    ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    Reply r = readReply(*conn, 10s, "\r\n\r\n");
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 502 ")) << r.data;
  }
}

// ---- the request-body idle time-out ----

// A body that stops coming ends its request with a 408 and the connection, whether the handler
// reads it, proxies it, or answered without reading it (then only the connection ends); a body
// that keeps coming, however slowly, is served however long it takes.
TEST_F(Bounds, StalledBodiesEndAndMovingOnesAreServed) {
  std::atomic<int> failed_reads{0};
  router.HandleFunc("/read", [&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    if (!body) {
      ++failed_reads;
      (void)w.Write("failed");  // must go nowhere
      return;
    }
    (void)w.Write("body:" + *body);
  });
  router.HandleFunc("/unread", [](ResponseWriter& w, Request&) { (void)w.Write("answered"); });
  // Short enough to wait out three times, long enough that a byte every 150 ms never passes it
  // however busy the machine.
  ServerOptions o;
  o.body_idle_timeout = 2s;
  Start(o);

  auto stalled = dialRaw(server->Addr());
  auto opened = Clock::now();
  ASSERT_TRUE(stalled->Write("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome"));
  Reply r = readReply(*stalled, 20s);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 408 ")) << r.data;
  EXPECT_EQ(r.data.find("failed"), std::string::npos) << r.data;
  EXPECT_TRUE(r.closed);
  EXPECT_LT(Clock::now() - opened, 10s);
  EXPECT_EQ(failed_reads.load(), 1);

  // Chunked, stalled within a chunk line.
  auto chunked = dialRaw(server->Addr());
  ASSERT_TRUE(chunked->Write("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1"));
  Reply rc = readReply(*chunked, 20s);
  EXPECT_TRUE(rc.data.starts_with("HTTP/1.1 408 ")) << rc.data;
  EXPECT_TRUE(rc.closed);

  // Answered without reading: what is left of the body is drained, within the same limit.
  auto unread = dialRaw(server->Addr());
  ASSERT_TRUE(unread->Write("POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome"));
  Reply ru = readReply(*unread, 20s);
  EXPECT_TRUE(ru.data.starts_with("HTTP/1.1 200 ")) << ru.data;
  EXPECT_NE(ru.data.find("answered"), std::string::npos) << ru.data;
  EXPECT_TRUE(ru.closed);

  // A byte every 150 ms for well past the limit.
  auto moving = dialRaw(server->Addr());
  ASSERT_TRUE(moving->Write("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));
  for (char ch : std::string_view("abcdefghijkl")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(moving->Write(std::string_view(&ch, 1)));
  }
  Reply rm = readReply(*moving, 10s, "body:abcdefghijkl");
  EXPECT_NE(rm.data.find("body:abcdefghijkl"), std::string::npos) << rm.data;
}

// Through the reverse proxy the same: the visitor whose upload stalls gets the 408 (not a 502),
// and both its connection and the upstream's end, at once: also when a wrapper reads the body on
// after the proxy (as request capture does) and the visitor goes on sending a byte now and then.
TEST(ProxyBounds, StalledUploadEndsWithA408) {
  Server up([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "up:" + *body : "up failed");
  });
  ASSERT_TRUE(up.Listen("127.0.0.1:0"));
  up.Start();
  auto target = ParseURL("http://" + up.Addr());
  ASSERT_TRUE(target);
  Handler proxy = NewSingleHostReverseProxy(*target)->AsHandler();
  Handler reading_on = [proxy](ResponseWriter& w, Request& r) {
    proxy(w, r);
    char buf[4096];
    for (auto n = r.body->Read(buf); n && *n > 0; n = r.body->Read(buf)) {
    }
  };
  for (const auto& [name, handler] : {std::pair{"proxy", proxy}, std::pair{"proxy, then reading on", reading_on}}) {
    SCOPED_TRACE(name);
    ServerOptions o;
    o.body_idle_timeout = 500ms;
    Server front(handler, o);
    ASSERT_TRUE(front.Listen("127.0.0.1:0"));
    front.Start();
    auto conn = dialRaw(front.Addr());
    ASSERT_TRUE(conn->Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome"));
    Reply head = readReply(*conn, 20s, "\r\n\r\n");
    EXPECT_TRUE(head.data.starts_with("HTTP/1.1 408 ")) << head.data;
    // A byte every 100 ms keeps any further read of the body waiting; the end must come anyway.
    std::atomic<bool> ended{false};
    std::thread drip([&, fd = conn->Fd()] {
      while (!ended && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
    });
    Reply r = readReply(*conn, 20s);
    ended = true;
    drip.join();
    EXPECT_TRUE(r.closed) << "still open 20 s after the 408";
  }
}

// A visitor's upload the upstream stops reading (it closes at once) gets the proxy's 502 and a
// clean end of the connection: its upload is taken in until it has seen the answer, not cut by a
// reset (on which a visitor busy sending, curl for one, gives up without reading the answer).
TEST(ProxyBounds, UpstreamThatClosesBeforeTheBodyGivesA502) {
  testing::Stalled up;  // takes connections, reads nothing, closes them
  std::thread upstream([&] {
    if (!up.dialled()) return;
    int fd = ::accept(up.fd, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  });
  Server front(NewSingleHostReverseProxy(*ParseURL(fmt::format("http://127.0.0.1:{}", up.port)))->AsHandler());
  ASSERT_TRUE(front.Listen("127.0.0.1:0"));
  front.Start();
  auto conn = dialRaw(front.Addr());
  ASSERT_TRUE(conn->Write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"));
  std::atomic<bool> ended{false};
  std::atomic<bool> reset{false};
  std::thread sender([&, fd = conn->Fd()] {
    const std::string piece(64 * 1024, 'b');
    while (!ended)
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
        reset = true;
        return;
      }
  });
  conn->SetDeadline(Clock::now() + 20s);
  std::string got;
  Result<std::size_t> n = std::size_t{0};
  char buf[4096];
  while ((n = conn->Read(buf)) && *n > 0) got.append(buf, *n);
  // The visitor has its answer and stops sending; the server still takes in the send under way.
  ended = true;
  sender.join();
  conn->Interrupt();
  upstream.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got;
  EXPECT_TRUE(n.has_value()) << "the connection ended with " << n.error().text();
  EXPECT_FALSE(reset) << "the upload was cut by a reset";
}

// ---- the answer's send idle limit ----

// A visitor that asks for a large answer and takes nothing of it is closed once the send idle
// limit passes without a byte taken, and the server's descriptors come back while the visitors
// still hold theirs; a visitor that keeps reading gets the whole answer.
TEST_F(Bounds, AnswersNobodyTakesEndAtTheSendIdleLimit) {
  std::atomic<int> cut{0};
  router.HandleFunc("/big/{mib}", [&](ResponseWriter& w, Request& r) {
    const std::string piece(64 * 1024, 'x');
    for (int i = std::stoi(std::string(r.PathValue("mib"))) * 16; i > 0; --i) {
      if (!w.Write(piece)) {
        ++cut;
        return;
      }
    }
  });
  ServerOptions o;
  o.send_idle_timeout = 2s;
  Start(o);
  const std::size_t before = openDescriptors();

  // 256 MiB: far more than the sockets between us hold.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(dialRaw(server->Addr()));
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(stalled.back()->Write("GET /big/256 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // A visitor reading at its own pace, pausing well under the limit between reads.
  auto moving = dialRaw(server->Addr());
  ASSERT_TRUE(moving->Write("GET /big/8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer;
  moving->SetDeadline(Clock::now() + 120s);
  for (std::vector<char> buf(256 * 1024);;) {
    auto n = moving->Read(buf);
    if (!n || *n == 0) break;
    answer.append(buf.data(), *n);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(answer.size(), std::size_t{8} << 20);
  EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n")) << "the answer was cut after " << answer.size() << " bytes";

  EXPECT_TRUE(descriptorsBackTo(before + stalled.size() + 1)) << openDescriptors() << " open, " << before << " before";
  EXPECT_EQ(cut.load(), 5);
  for (auto& c : stalled) EXPECT_TRUE(readReply(*c, 60s).closed);
}

// The limit counts bytes the visitor takes, not room the kernel reports: over a unix socket the
// writer is told of room only once three quarters of what it queued are gone, which a visitor
// taking 16 KiB every 400 ms needs over 3 s for; it is served whole under a 2 s limit.
TEST(SendIdle, ReaderTakingLittleAtATimeIsServedWhole) {
  const std::string piece(16 * 1024, 'x');
  Server server(
      [&](ResponseWriter& w, Request&) {
        for (int i = 0; i < 20; ++i)
          if (!w.Write(piece)) return;
      },
      ServerOptions{.send_idle_timeout = 2s});
  const std::string path = testing::ScratchPath("slow.sock");
  ASSERT_TRUE(server.Listen("unix:" + path));
  server.Start();
  auto c = DialUnix(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  (*c)->SetDeadline(Clock::now() + 120s);
  std::string answer;
  std::vector<char> buf(piece.size());
  for (;;) {
    std::this_thread::sleep_for(400ms);
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    answer.append(buf.data(), *n);
  }
  EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n")) << "the answer was cut after " << answer.size() << " bytes";
}

// ---- descriptors and shutdown ----

// Out of descriptors, the accept loop neither spins nor stops: it waits, and takes the visitor
// that waited in the backlog once a descriptor is free.
TEST_F(Bounds, AcceptWaitsOutDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own and report a fault when none can be
  // made; run by the tests built without them.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  router.HandleFunc("/", testing::ok);
  Start();
  // Warm: every thread of the server exists before descriptors run out, and the server has closed
  // its side of the warming connection (its descriptor would free up mid-test).
  const std::size_t idle = openDescriptors();
  ASSERT_NE(testing::fetch(server->Addr(), "/").find("\r\n\r\nok"), std::string::npos);
  ASSERT_TRUE(descriptorsBackTo(idle));
  // The limit lowered to a few more than are open, and those few taken; both undone however the
  // test ends.
  struct LowLimit {
    rlimit saved{};
    std::vector<int> fillers;
    LowLimit() {
      EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      rlimit low = saved;
      low.rlim_cur = openDescriptors() + 16;
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      // Until a fill finds nothing free a few times over: a sanitizer's check on another thread
      // may hold a descriptor for a moment while one fill runs.
      for (int quiet = 0; quiet < 5;) {
        std::size_t had = fillers.size();
        for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
        quiet = fillers.size() == had ? quiet + 1 : 0;
        std::this_thread::sleep_for(20ms);
      }
    }
    void release() {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
    }
    ~LowLimit() {
      release();
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  };
  // The visitors' sockets exist before the descriptors run out; they connect after.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1))));
  auto connected = [&](int fd) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return NewSocketConn(fd);
  };
  int decoy_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int visitor_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LowLimit limit;
  // An accept waiting in the kernel holds a descriptor of its own: the first visitor takes it, and
  // the server has none left for the second.
  auto decoy = connected(decoy_fd);
  auto visitor = connected(visitor_fd);
  ASSERT_TRUE(visitor->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  rusage ru0{}, ru1{};
  ::getrusage(RUSAGE_SELF, &ru0);
  auto t0 = Clock::now();
  Reply none = readReply(*visitor, 1s, "\r\n\r\nok");
  auto wall = Clock::now() - t0;
  ::getrusage(RUSAGE_SELF, &ru1);
  auto cpu = std::chrono::seconds(ru1.ru_utime.tv_sec + ru1.ru_stime.tv_sec - ru0.ru_utime.tv_sec - ru0.ru_stime.tv_sec) +
             std::chrono::microseconds(ru1.ru_utime.tv_usec + ru1.ru_stime.tv_usec - ru0.ru_utime.tv_usec - ru0.ru_stime.tv_usec);
  EXPECT_EQ(none.data, "");
  // A loop retrying at once burns a core for the whole wait.
  EXPECT_LT(cpu, wall / 2) << "the accept loop spun";
  limit.release();
  Reply served = readReply(*visitor, 20s, "\r\n\r\nok");
  EXPECT_NE(served.data.find("\r\n\r\nok"), std::string::npos) << served.data;
}

// Shutdown ends within its grace however the visitors hold their connections: silent, mid-head,
// mid-body, or having sent an over-long field; then every descriptor is back.
TEST_F(Bounds, ShutdownEndsWithinItsGraceWhateverConnectionsRemain) {
  router.HandleFunc("/", [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? "ok" : "failed");
  });
  Start();
  const std::size_t before = openDescriptors();
  std::vector<std::unique_ptr<Conn>> conns;
  const std::string requests[] = {
      "",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n",
  };
  for (int i = 0; i < 10; ++i) {
    for (const auto& req : requests) {
      conns.push_back(dialRaw(server->Addr()));
      ASSERT_TRUE(conns.back());
      if (!req.empty()) {
        ASSERT_TRUE(conns.back()->Write(req));
      }
    }
  }
  // Every over-long field was refused before the shutdown begins.
  for (std::size_t i = 3; i < conns.size(); i += 4) EXPECT_TRUE(readReply(*conns[i], 10s).closed);
  // On a thread of its own that owns the server, so that a server that never ends fails the test
  // instead of hanging it.
  auto took = std::make_shared<std::promise<Clock::duration>>();
  auto stopped = took->get_future();
  std::thread([srv = std::move(server), took]() mutable {
    auto t0 = Clock::now();
    (void)srv->Shutdown(300ms);
    srv.reset();
    took->set_value(Clock::now() - t0);
  }).detach();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the server did not end";
  EXPECT_LT(stopped.get(), 5s);
  for (auto& c : conns) EXPECT_TRUE(readReply(*c, 10s).closed);
  conns.clear();
  EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " open, " << before << " before";
}

// Shutdown does not wait for an upgraded connection through the proxy, nor does the server's end
// wait for its visitor: the upgrade ends with the server, the visitor's side closed.
TEST(ProxyBounds, ShutdownEndsUpgradedConnections) {
  Server up([](ResponseWriter& w, Request&) {
    auto h = Hijack(w);
    if (!h || !h->conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")) return;
    char buf[256];
    for (auto n = h->conn->Read(buf); n && *n > 0; n = h->conn->Read(buf))
      if (!h->conn->Write("echo:" + std::string(buf, *n))) return;
  });
  ASSERT_TRUE(up.Listen("127.0.0.1:0"));
  up.Start();
  auto front = std::make_unique<Server>(NewSingleHostReverseProxy(*ParseURL("http://" + up.Addr()))->AsHandler());
  ASSERT_TRUE(front->Listen("127.0.0.1:0"));
  front->Start();
  auto conn = dialRaw(front->Addr());
  ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"));
  ASSERT_TRUE(readReply(*conn, 20s, "\r\n\r\n").data.starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(conn->Write("ping"));
  ASSERT_NE(readReply(*conn, 20s, "echo:ping").data.find("echo:ping"), std::string::npos);

  // On a thread of its own that owns the server, so that a server that never ends fails the test
  // instead of hanging it.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([srv = std::move(front), ended]() mutable {
    (void)srv->Shutdown(60s);
    srv.reset();
    ended->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the server waits for the upgraded connection";
  EXPECT_TRUE(readReply(*conn, 20s).closed);
}

}  // namespace
}  // namespace kivo::http

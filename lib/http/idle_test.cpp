// Ten thousand idle keep-alive connections against one server. Run alone (RUN_SERIAL): the burst
// of connections would skew the timing of tests running beside it.
#include <sys/resource.h>

#include "lib/http/scale_testutil.hpp"

namespace kivo::http {
namespace {

using namespace testing;

TEST_F(Scale, TenThousandIdleKeepAliveConnectionsHoldNoThread) {
  router.HandleFunc("/ok", ok);
  router.HandleFunc("/idle", ok);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, 10'100u) << "the descriptor limit cannot hold the test's connections";
  // Kept-alive connections are closed once the next head is overdue; the window is widened so a
  // loaded machine (a loaded run took 85 s) opens and checks all of them within it.
  ServerOptions o;
  o.read_header_timeout = 240s;
  Start(o);
  std::size_t before = threadCount();
  // The visitors live in another process, so each side needs only its own 10,000 descriptors.
  // Each sends one request, reads its answer and keeps the connection open until stdin closes. The
  // peer reports how many were answered and how many of those the server still holds open.
  testing::Peer peer({"/usr/bin/python3", "-c", R"(
import resource, selectors, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host, port = sys.argv[1].rsplit(':', 1)
conns = []
for _ in range(int(sys.argv[2])):
    s = socket.create_connection((host, int(port)))
    s.sendall(b'GET /idle HTTP/1.1\r\nHost: t\r\n\r\n')
    conns.append(s)
answered = 0
for s in conns:
    data = b''
    while not data.endswith(b'ok'):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    answered += data.startswith(b'HTTP/1.1 200 OK') and data.endswith(b'ok')
# A connection the server closed is readable (its end); an open idle one is not.
sel = selectors.DefaultSelector()
for s in conns:
    sel.register(s, selectors.EVENT_READ)
closed = len(sel.select(timeout=0))
print(answered, len(conns) - closed, flush=True)
sys.stdin.read()
)", server->Addr(), "10000"});
  ASSERT_EQ(peer.first_line, "10000 10000\n");
  // All of them are still open and idle: the server holds them without a thread each.
  EXPECT_LE(threadCount(), before);
  std::string out = fetch(server->Addr(), "/ok");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
}

}  // namespace
}  // namespace kivo::http

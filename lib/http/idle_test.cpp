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
  Start();
  std::size_t before = threadCount();
  // The visitors live in another process, so each side needs only its own 10,000 descriptors.
  // Each sends one request, reads its answer and keeps the connection open until stdin closes.
  testing::Peer peer({"/usr/bin/python3", "-c", R"(
import resource, socket, sys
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
print(answered, flush=True)
sys.stdin.read()
)", server->Addr(), "10000"});
  ASSERT_EQ(peer.first_line, "10000\n");
  // All of them are still open and idle: the server holds them without a thread each.
  EXPECT_LE(threadCount(), before);
  std::string out = fetch(server->Addr(), "/ok");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
}

}  // namespace
}  // namespace kivo::http

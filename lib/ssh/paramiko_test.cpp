// Against a scripted paramiko server (testdata/paramiko_peer.py): custom global requests both
// ways with payloads, an audit channel with a raw-payload request, an unknown channel type.
#include <gtest/gtest.h>

// GCC 12 reports a false mismatched new/delete on Asio coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include "lib/ssh/testing.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {

TEST(Paramiko, GlobalRequestsAuditChannelAndUnknownType) {
  FILE* peer = popen("/usr/bin/python3 testdata/paramiko_peer.py", "r");
  ASSERT_NE(peer, nullptr);
  char line[256] = {0};
  // The peer's first output line is its port. If none comes, the peer could not run here, and the
  // test is skipped rather than failed.
  if (!fgets(line, sizeof line, peer)) {
    pclose(peer);
    GTEST_SKIP() << "paramiko peer did not start";
  }
  int port = std::atoi(line);
  ASSERT_GT(port, 0);
  std::string result, audit_type, audit_payload, question_payload;
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    ClientConfig cfg;
    cfg.user = "kivo";
    cfg.password = "secret";
    cfg.host = "paramiko";
    cfg.host_key_check = [](std::string_view, const PublicKey& k) -> Status {
      return k.type() == "ecdsa-sha2-nistp256" ? Ok() : Failf("unexpected host key type {}", k.type());
    };
    auto c = co_await testing::dial(io, port, cfg);
    if (!c) co_return Fail(c.error());
    auto conn = *c;
    conn->accept_channel_type("audit");
    // Serve the peer's requests before provoking them.
    auto requests_done = std::make_shared<bool>(false);
    // The flag is shared because this detached coroutine may outlive the one polling it; the
    // strings belong to the test body, outside the run.
    asio::co_spawn(io, [conn, &result, &question_payload, requests_done]() -> asio::awaitable<void> {
      while (true) {
        auto g = co_await conn->next_request();
        if (!g) break;
        if (g->name() == "question@kivo") {
          question_payload = g->payload();
          // The answer travels as an SSH string: the length 0 0 0 6, then the six letters.
          g->reply(true, Writer().string("answer").take());
        } else if (g->name() == "result@kivo") {
          Reader rd(g->payload());
          result = std::string(rd.string());
          // The result is the last request awaited; leaving the loop sets the flag.
          break;
        }
      }
      *requests_done = true;
    }, asio::detached);
    asio::co_spawn(io, [conn, &audit_type, &audit_payload]() -> asio::awaitable<void> {
      auto nc = co_await conn->next_channel("audit");
      if (!nc) co_return;
      auto ch = co_await nc->accept();
      if (!ch) co_return;
      auto req = co_await (*ch)->next_request();
      if (!req) co_return;
      audit_type = req->type;
      audit_payload = req->payload;
    }, asio::detached);
    auto rep = co_await conn->request("echo@kivo", true, "abc");
    if (!rep) co_return Fail(rep.error());
    EXPECT_TRUE(rep->ok);
    // The request carried a bare "abc", but the reply is expected with a length prefix.
    EXPECT_EQ(rep->payload, Writer().string("pong:abc").take());
    asio::steady_timer t(io);
    // At most 1000 waits of 10 ms, about 10 seconds, so a peer that never reports fails the checks
    // below instead of hanging the test.
    for (int i = 0; i < 1000 && !*requests_done; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    conn->close();
    co_return Ok();
  });
  // Draining the output keeps the peer from blocking on a full pipe before it exits, and the text
  // explains a non-zero status.
  std::string tail;
  while (fgets(line, sizeof line, peer)) tail += line;
  int status = pclose(peer);
  // Checked only after pclose, so the child is reaped even when the run failed.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(question_payload, Writer().string("hello").take());
  EXPECT_EQ(audit_type, "on-query");
  // Compared without a length prefix: this request's payload is the JSON text itself.
  EXPECT_EQ(audit_payload, R"({"session_id":"s1","database_name":"db","database_user":"u","query":"select 1"})");
  EXPECT_EQ(status, 0) << tail;
}

}  // namespace
}  // namespace kivo::ssh

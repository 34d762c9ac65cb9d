// Against OpenSSH's sshd on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/crypto.hpp"
#include "lib/ssh/testing.hpp"

namespace kivo::ssh {
namespace {

using testing::Sshd;
using Conn = std::shared_ptr<Connection>;

#define REQUIRE_SSHD(d)                                               \
  if (!(d).ok()) GTEST_SKIP() << "sshd could not start (needs root)"

TEST(Sshd, PasswordLoginAndUnknownGlobalRequest) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto c = co_await testing::dial(io, d.port(), testing::client_config(d));
    if (!c) co_return Fail(c.error());
    EXPECT_TRUE((*c)->server_version().starts_with("SSH-2.0-OpenSSH"));
    // Refused, and the session goes on.
    auto rep = co_await (*c)->request("no-such-request@kivo", true, "payload");
    if (!rep) co_return Fail(rep.error());
    EXPECT_FALSE(rep->ok);
    auto rep2 = co_await (*c)->request("another@kivo", true, "");
    if (!rep2) co_return Fail(rep2.error());
    EXPECT_FALSE(rep2->ok);
    EXPECT_FALSE((*c)->is_closed());
    co_return Ok();
  });
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
}

TEST(Sshd, WrongPasswordIsAuthError) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto cfg = testing::client_config(d);
  cfg.password = "wrong";
  auto r = testing::run<Result<Conn>>([&](asio::io_context& io) { return testing::dial(io, d.port(), cfg); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::auth_failed)) << r.error().text();
}

TEST(Sshd, PublicKeyLogin) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto cfg = testing::client_config(d);
  cfg.password.reset();
  cfg.keys = {d.client_key()};
  auto r = testing::run<Status>([&](asio::io_context& io) -> asio::awaitable<Status> {
    auto c = co_await testing::dial(io, d.port(), cfg);
    if (!c) co_return Fail(c.error());
    co_return Ok();
  });
  ASSERT_TRUE(r) << r.error().text() << "\n" << d.log();
}

TEST(Sshd, HostKeyRejected) {
  Sshd d;
  REQUIRE_SSHD(d);
  auto cfg = testing::client_config(d);
  cfg.host_key_check = [](std::string_view host, const PublicKey&) -> Status {
    return Failf("host key verification failed for host {}", host);
  };
  auto r = testing::run<Result<Conn>>([&](asio::io_context& io) { return testing::dial(io, d.port(), cfg); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::host_key_rejected));
  EXPECT_NE(r.error().text().find("host key verification failed for host 127.0.0.1:"), std::string::npos)
      << r.error().text();
}

}  // namespace
}  // namespace kivo::ssh

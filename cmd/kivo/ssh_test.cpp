/*
 * Covers what the ssh command works out around a connection: the login table from user:password
 * entries, the printed connection steps, the settings shown in the terminal interface, and the
 * choice of a local port. The first three compare plain values. The port case opens real loopback
 * sockets, so it depends on what is free on the machine and searches for a usable range first.
 */
#include "cmd/kivo/ssh.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace kivo::cmd {
namespace {

// An entry splits at its first colon, so "b:2:3" gives login b and password "2:3". An empty login
// means "*", which is why ":1" and "*:2" collide. No entries, or one without a colon, gives "*"
// with a generated password.
TEST(ParseAuthList, Table) {
  struct Row {
    std::vector<std::string> entries;
    std::map<std::string, std::string> given;  // logins with the password the user gave
    std::set<std::string> generated;
    std::string error;
  } rows[] = {
      {{}, {}, {"*"}, ""},
      {{"dev:pw"}, {{"dev", "pw"}}, {}, ""},
      {{"dev:"}, {}, {"dev"}, ""},
      {{":pw"}, {{"*", "pw"}}, {}, ""},
      {{"nocolon"}, {}, {"*"}, ""},
      {{"a:1", "b:2:3"}, {{"a", "1"}, {"b", "2:3"}}, {}, ""},
      {{"dev:1", "dev:2"}, {}, {}, "Username \"dev\" already specified"},
      {{":1", "*:2"}, {}, {}, "Username \"*\" already specified"},
  };
  for (auto& r : rows) {
    auto t = ParseAuthList(r.entries);
    if (!r.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->generated, r.generated);
    // users holds given and generated logins together, so equal sizes show that nothing extra
    // slipped in.
    EXPECT_EQ(t->users.size(), r.given.size() + r.generated.size());
    for (auto& [login, pw] : r.given) EXPECT_EQ(t->users.at(login), pw);
    for (auto& login : r.generated) EXPECT_TRUE(std::regex_match(t->users.at(login), std::regex("[a-z0-9]{16}")));
  }
}

// One input is changed step by step, so each expectation also depends on fields set earlier, such
// as the host, the port and the public key.
TEST(SshInstructions, Blocks) {
  SshInstructionInput in;
  in.host = "ru.example.test";
  in.port = "34567";
  in.public_key = "ssh-ed25519 AAAAkey";
  in.users = {{"*", "gen1234567890abc"}};
  in.generated = {"*"};
  const std::string known = "1. echo \"[ru.example.test]:34567 ssh-ed25519 AAAAkey\" >> ~/.ssh/known_hosts ";
  EXPECT_EQ(sshInstructions(in), (std::vector<std::string>{"Connection instruction:", known,
                                                           "2. ssh -p 34567 ru.example.test",
                                                           "3. ru.example.test's password: gen1234567890abc"}));
  // One named login the user gave: the plain heading, the login in line 2, no password.
  in.users = {{"dev", "secret"}};
  in.generated = {};
  in.auth_count = 1;
  in.user_keys = in.team_keys = true;
  EXPECT_EQ(sshInstructions(in),
            (std::vector<std::string>{"Connection instruction:", known, "2. ssh -p 34567 dev@ru.example.test",
                                      "Available for connection via keys for me and my team"}));
  // Two logins get a block each. Only b is in generated, so only its password is printed, and the
  // line about keys comes once, after both blocks.
  in.users = {{"a", "x"}, {"b", "y"}};
  in.generated = {"b"};
  in.auth_count = 2;
  in.user_keys = false;
  EXPECT_EQ(sshInstructions(in),
            (std::vector<std::string>{"Connection instruction for a:", known, "2. ssh -p 34567 a@ru.example.test",
                                      "Connection instruction for b:", known, "2. ssh -p 34567 b@ru.example.test",
                                      "3. ru.example.test's password: y",
                                      "Available for connection via keys for my team"}));
  // With password login off, the two users still set above are ignored: one block remains, without
  // a login name.
  in.password_auth = false;
  in.team_keys = false;
  EXPECT_EQ(sshInstructions(in),
            (std::vector<std::string>{"Connection instruction:", known, "2. ssh -p 34567 ru.example.test"}));
}

// By default just "recording" is shown. Access limits form an entry of their own ahead of the
// session options, and the login shell environment is mentioned only when it is off.
TEST(SshTuiSettings, Lines) {
  sshCommandOptions o;
  auto s = o.tuiSettings();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Label, "Options");
  EXPECT_EQ(s[0].Value, "recording");
  o.passwordAuth = false;
  o.cidrAllowList = {"10.0.0.0/8", "192.168.0.0/16"};
  o.uploadSession = true;
  o.userShellEnv = false;
  s = o.tuiSettings();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Value, "password auth off · cidr allow 10.0.0.0/8, 192.168.0.0/16");
  EXPECT_EQ(s[1].Value, "recording · upload · no login shell env");
}

TEST(FindAvailableSSHdPort, SkipsTakenPortsAndKeepsTheListener) {
  // A base with three taken ports in a row.
  std::vector<int> held;
  int base = 0;
  // Tries up to 20 bases and closes the sockets of a failed attempt before the next one.
  for (int attempt = 0; attempt < 20 && held.size() < 3; ++attempt) {
    for (int fd : held) close(fd);
    held.clear();
    // The base falls between 20000 and 49999; using the process id makes parallel runs likely to
    // start at different ports.
    base = 20000 + (getpid() * 7 + attempt * 131) % 30000;
    for (int p = base; p < base + 3; ++p) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        // Leaves fewer than three sockets held, which sends the outer loop to another base.
        break;
      }
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 3u);
  // The search starts from this variable, and the held sockets must stay open until the call
  // returns. It is unset right after so later tests don't see it.
  setenv("KIVO_SSHD_PORT", std::to_string(base).c_str(), 1);
  auto r = findAvailableSSHdPort();
  unsetenv("KIVO_SSHD_PORT");
  for (int fd : held) close(fd);
  ASSERT_TRUE(r) << r.error().text();
  // Not an exact match, because another process may already hold base + 3.
  EXPECT_GE(r->first, base + 3);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The returned descriptor must already be bound to the reported port, leaving no gap in which
  // another process could take it; the caller closes it.
  ASSERT_EQ(getsockname(r->second, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohs(a.sin_port), r->first);
  close(r->second);
}

}  // namespace
}  // namespace kivo::cmd

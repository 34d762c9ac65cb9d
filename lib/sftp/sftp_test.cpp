/*
 * These tests talk to a Server through Feed, with hand-built packets and the protocol's raw
 * numbers, so a changed constant in the server shows up as a failure. Fixture makes a temporary
 * home and performs the INIT handshake. Ask sends one request byte by byte and returns its reply,
 * which also exercises the joining of split packets; StatusOf and NameOf then take that reply
 * apart. The batch test calls Feed directly to control where the bytes are cut and how much output
 * is allowed.
 */
#include "lib/sftp/sftp.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

#include "lib/ssh/wire.hpp"

namespace kivo::sftp {
namespace {

std::string Pkt(ssh::Writer w) {
  std::string body = w.take();
  std::string out(4, '\0');
  ssh::put_u32(out.data(), static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string Str(const Buffer& b) { return std::string(b.begin(), b.end()); }

// Feeds the request one byte at a time and returns the single answer's body.
std::string Ask(Server& s, const std::string& packet) {
  Buffer out;
  for (char c : packet) EXPECT_TRUE(s.Feed(std::string_view(&c, 1), out));
  EXPECT_GE(out.size(), 4u);
  // The length must cover everything after it, so a second reply in the buffer would fail here.
  EXPECT_EQ(ssh::get_u32(out.data()), out.size() - 4);
  return Str(out).substr(4);
}

// home is declared before s because members are initialized in that order and s is built from
// home. The constructor completes INIT, since a server refuses other requests until then.
struct Fixture {
  std::string home;
  Server s;
  Fixture() : home(MakeHome()), s(home) {
    Buffer buf;
    EXPECT_TRUE(s.Feed(Pkt(std::move(ssh::Writer().u8(1).u32(3))), buf));
    std::string out = Str(buf);
    ssh::Reader r(std::string_view(out).substr(4));
    EXPECT_EQ(r.u8(), 2);
    EXPECT_EQ(r.u32(), 3u);
  }
  ~Fixture() { std::filesystem::remove_all(home); }
  static std::string MakeHome() {
    std::string t = "/tmp/kivo-sftp-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own storage.
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }
  uint32_t StatusOf(const std::string& body) {
    ssh::Reader r(body);
    EXPECT_EQ(r.u8(), 101);
    r.u32();
    return r.u32();
  }
  // Expects a NAME reply with one entry and returns its path; the long name and attributes after
  // it are not checked.
  std::string NameOf(const std::string& body) {
    ssh::Reader r(body);
    EXPECT_EQ(r.u8(), 104);
    r.u32();
    EXPECT_EQ(r.u32(), 1u);
    return std::string(r.string());
  }
};

TEST(Sftp, StreamRules) {
  Server s("/tmp");
  Buffer out;
  // Type 17 is a STAT, sent here before INIT.
  EXPECT_FALSE(s.Feed(Pkt(std::move(ssh::Writer().u8(17).u32(1).string("x"))), out));
  Server big("/tmp");
  std::string huge(4, '\0');
  // Four length bytes are enough to be refused; the server does not wait for the body.
  ssh::put_u32(huge.data(), kMaxPacket + 1);
  EXPECT_FALSE(big.Feed(huge, out));
}

TEST(Sftp, PathsRenameAndReads) {
  Fixture f;
  std::ofstream(f.home + "/a") << "hello";
  // Relative paths start at home; a missing path is still cleaned up.
  EXPECT_EQ(f.NameOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(16).u32(1).string("."))))), f.home);
  // Relies on the machine having no such path, so that realpath fails and the answer comes from
  // Normalize.
  EXPECT_EQ(f.NameOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(16).u32(2).string("/x/../y/./z"))))), "/y/z");
  EXPECT_EQ(f.NameOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(200).u32(3).string("expand-path@openssh.com").string("~/a"))))),
            f.home + "/a");
  // Another account's home is answered with 2, no such file, even though root exists.
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(200).u32(4).string("expand-path@openssh.com").string("~root"))))),
            2u);
  std::ofstream(f.home + "/b") << "other";
  // A version 3 rename never replaces; the posix one does.
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(18).u32(5).string("a").string("b"))))), 4u);
  EXPECT_TRUE(std::filesystem::exists(f.home + "/a"));
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(200).u32(6).string("posix-rename@openssh.com").string("a").string("b"))))),
            0u);
  EXPECT_FALSE(std::filesystem::exists(f.home + "/a"));
  // Open, read to the end, then EOF.
  std::string h;
  {
    // Open flags 1 mean read only, and the 0 after them is an attribute block without fields.
    std::string body = Ask(f.s, Pkt(std::move(ssh::Writer().u8(3).u32(7).string("b").u32(1).u32(0))));
    ssh::Reader r(body);
    ASSERT_EQ(r.u8(), 102);
    r.u32();
    h = std::string(r.string());
  }
  {
    // "b" holds "hello" since the rename above replaced it. Asking for 100 bytes returns the 5
    // there are.
    std::string body = Ask(f.s, Pkt(std::move(ssh::Writer().u8(5).u32(8).string(h).u64(0).u32(100))));
    ssh::Reader r(body);
    ASSERT_EQ(r.u8(), 103);
    EXPECT_EQ(r.u32(), 8u);
    EXPECT_EQ(r.string(), "hello");
  }
  // Offset 5 is the end of the 5-byte file, so the status is 1, end of file.
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(5).u32(9).string(h).u64(5).u32(100))))), 1u);
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(4).u32(10).string(h))))), 0u);
  // The first close removed the handle, so closing it again is a plain failure, 4.
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(4).u32(11).string(h))))), 4u);
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(17).u32(12).string("missing"))))), 2u);
  {
    std::string body = Ask(f.s, Pkt(std::move(ssh::Writer().u8(200).u32(13).string("limits@openssh.com"))));
    ssh::Reader r(body);
    ASSERT_EQ(r.u8(), 201);
    r.u32();
    EXPECT_EQ(r.u64(), kMaxPacket);
    EXPECT_EQ(r.u64(), kMaxData);
  }
}

// Answers of one batch, each as its body, in order.
std::vector<std::string> Split(std::string_view out) {
  std::vector<std::string> bodies;
  while (out.size() >= 4) {
    uint32_t len = ssh::get_u32(out.data());
    EXPECT_LE(4 + size_t(len), out.size());
    bodies.emplace_back(out.substr(4, len));
    // EXPECT_LE records a failure but does not stop, so the step is capped to keep remove_prefix
    // within the view.
    out.remove_prefix(std::min(out.size(), 4 + size_t(len)));
  }
  EXPECT_TRUE(out.empty());
  return bodies;
}

TEST(Sftp, BatchesAnswerInOrderWhereverTheBytesAreCut) {
  Fixture f;
  std::string content;
  // Neighbouring bytes differ, so a read from a wrong offset is noticed: offset 0 holds 'a' and
  // offset 40 holds 'o', as 40 % 26 is 14.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(f.home + "/data") << content;
  std::string h;
  {
    std::string body = Ask(f.s, Pkt(std::move(ssh::Writer().u8(3).u32(1).string("data").u32(1).u32(0))));
    ssh::Reader r(body);
    ASSERT_EQ(r.u8(), 102);
    r.u32();
    h = std::string(r.string());
  }
  // Six requests with known answers: a missing file, the first 40 bytes, a read of 1000 that gets
  // the remaining 60, a read at the end, an unknown handle, and a path to clean up.
  std::string batch = Pkt(std::move(ssh::Writer().u8(17).u32(2).string("missing"))) +
                      Pkt(std::move(ssh::Writer().u8(5).u32(3).string(h).u64(0).u32(40))) +
                      Pkt(std::move(ssh::Writer().u8(5).u32(4).string(h).u64(40).u32(1000))) +
                      Pkt(std::move(ssh::Writer().u8(5).u32(5).string(h).u64(100).u32(10))) +
                      Pkt(std::move(ssh::Writer().u8(5).u32(6).string("no-such-handle").u64(0).u32(10))) +
                      Pkt(std::move(ssh::Writer().u8(16).u32(7).string("/a/../b")));
  auto check = [&](const Buffer& buf) {
    std::string out = Str(buf);
    // Feed appends, so what `out` held before must still stand in front of the replies.
    ASSERT_EQ(out.substr(0, 4), "kept");
    auto bodies = Split(std::string_view(out).substr(4));
    ASSERT_EQ(bodies.size(), 6u);
    EXPECT_EQ(f.StatusOf(bodies[0]), 2u);
    // Index of the reply, the request id it must carry, and the data expected in it.
    for (auto [i, id, want] : {std::tuple{1, 3u, content.substr(0, 40)}, {2, 4u, content.substr(40)}}) {
      ssh::Reader r(bodies[i]);
      EXPECT_EQ(r.u8(), 103);
      EXPECT_EQ(r.u32(), id);
      EXPECT_EQ(r.string(), want);
      EXPECT_TRUE(r.done());
    }
    EXPECT_EQ(f.StatusOf(bodies[3]), 1u);
    EXPECT_EQ(f.StatusOf(bodies[4]), 4u);
    EXPECT_EQ(f.NameOf(bodies[5]), "/b");
  };
  // Every cut of the batch into two calls gives the same answers after what `out` already held.
  for (size_t cut = 0; cut <= batch.size(); ++cut) {
    SCOPED_TRACE(cut);
    Buffer out{'k', 'e', 'p', 't'};
    // Cuts at 0 and at the full size leave one of the two calls empty. The same server serves
    // every round, so bytes left over from one cut would spoil the next.
    ASSERT_TRUE(f.s.Feed(std::string_view(batch).substr(0, cut), out));
    ASSERT_TRUE(f.s.Feed(std::string_view(batch).substr(cut), out));
    EXPECT_FALSE(f.s.HasRequest());
    check(out);
  }
  // With an output limit each call answers up to it; the rest waits, in order.
  {
    Buffer out{'k', 'e', 'p', 't'};
    // A limit one byte above the current size lets through exactly one reply per call, since a
    // reply is longer than that. The last 3 bytes are held back to leave the sixth request
    // unfinished.
    ASSERT_TRUE(f.s.Feed(batch.substr(0, batch.size() - 3), out, out.size() + 1));
    int calls = 1;
    while (f.s.HasRequest()) {
      ASSERT_TRUE(f.s.Feed("", out, out.size() + 1));
      ++calls;
    }
    // The first call answers one request and four more calls answer the second to the fifth;
    // HasRequest is then false.
    EXPECT_EQ(calls, 5);  // the last request is not complete yet
    ASSERT_TRUE(f.s.Feed(batch.substr(batch.size() - 3), out, out.size() + 1));
    check(out);
  }
  // An oversized length is refused also when its bytes come one at a time.
  std::string huge(4, '\0');
  ssh::put_u32(huge.data(), kMaxPacket + 1);
  Buffer out;
  // Three bytes do not yet make a length, so they are accepted; the fourth completes it and is
  // refused.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(f.s.Feed(huge.substr(i, 1), out));
  EXPECT_FALSE(f.s.Feed(huge.substr(3), out));
}

TEST(Sftp, UserAndGroupNamesById) {
  Fixture f;
  // Packs the ids one after another without a count, as the request expects them.
  auto ids = [](std::initializer_list<uint32_t> list) {
    ssh::Writer w;
    for (uint32_t id : list) w.u32(id);
    return w.take();
  };
  // 4000000000 stands for an id without an account. It also exceeds a signed 32-bit integer, so
  // the id has to be handled as unsigned.
  std::string body = Ask(f.s, Pkt(std::move(ssh::Writer().u8(200).u32(1).string("users-groups-by-id@openssh.com")
                                                 .string(ids({0, 4000000000u})).string(ids({0})))));
  ssh::Reader r(body);
  ASSERT_EQ(r.u8(), 201);
  EXPECT_EQ(r.u32(), 1u);
  std::string users(r.string()), groups(r.string());
  EXPECT_TRUE(r.done());
  ssh::Reader u(users), g(groups);
  EXPECT_EQ(u.string(), "root");
  EXPECT_EQ(u.string(), "");  // no such account
  EXPECT_TRUE(u.done());
  EXPECT_EQ(g.string(), "root");
  EXPECT_TRUE(g.done());
  // A list that is not whole ids is a bad message.
  EXPECT_EQ(f.StatusOf(Ask(f.s, Pkt(std::move(ssh::Writer().u8(200).u32(2).string("users-groups-by-id@openssh.com")
                                                   .string("abc").string(""))))), 5u);
}

}  // namespace
}  // namespace kivo::sftp

// Channel data decrypted straight into a channel's buffer: what lands there, what falls back to the
// whole packet, and that a packet failing its check leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ssh/bytes.hpp"
#include "lib/ssh/messages.hpp"
#include "lib/ssh/packet.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {

// Plays the channel's part: data for recipient 7 gets room at the end of got, and unplace takes
// the last n bytes off again. With a null from place the reader hands back the whole packet
// instead.
struct Sink : DataSink {
  uint32_t recipient = 7;
  bool decline = false;
  Bytes got;
  char* place(uint32_t r, size_t n) override { return decline || r != recipient ? nullptr : got.grow(n); }
  void unplace(size_t n) override { got.shrink(n); }
};

struct Pair {
  PacketWriter wr;
  PacketReader rd;
};

// Builds a writer and a reader with the same key, IV and MAC key, so that one opens what the other
// seals. An AEAD cipher authenticates by itself and gets an empty MAC name and key; any other gets
// hmac-sha2-256 with 32 bytes.
Pair pair_for(const std::string& cipher) {
  const crypto::CipherInfo* ci = crypto::cipher_info(cipher);
  std::string key(ci->key_len, 'k'), iv(16, 'i'), mac = ci->aead ? "" : "hmac-sha2-256", mac_key(ci->aead ? 0 : 32, 'm');
  auto seal = crypto::make_cipher(cipher, key, iv, mac, mac_key, true);
  auto open = crypto::make_cipher(cipher, key, iv, mac, mac_key, false);
  EXPECT_TRUE(seal && open);
  Pair p;
  p.wr.set_cipher(std::move(*seal));
  p.rd.set_cipher(std::move(*open));
  return p;
}

// Bytes step by 151 modulo 256, so data shifted by a few places no longer matches: with salt 3
// they begin 3, 154, 49.
std::string pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 151 + salt);
  return s;
}

TEST(ChannelData, LandsInTheSinkOrComesBackWhole) {
  struct Msg {
    std::string head, body;
    bool data_for_sink;  // a well-formed CHANNEL_DATA to the sink's recipient
  };
  std::vector<Msg> msgs;
  for (size_t n : {size_t(1), size_t(6), size_t(15), size_t(16), size_t(17), size_t(1000), size_t(32768), size_t(65539)})
    msgs.push_back({msg::channel_data_header(7, static_cast<uint32_t>(n)), pattern(n, static_cast<int>(n)), true});
  msgs.push_back({msg::channel_data_header(8, 100), pattern(100, 1), false});  // another channel
  msgs.push_back({msg::channel_data_header(7, 101), pattern(100, 2), false});  // length disagrees
  msgs.push_back({msg::channel_data_header(7, 0), "", false});
  msgs.push_back({msg::encode(msg::ChannelWindowAdjust{7, 4096}), "", false});
  msgs.push_back({Writer().u8(msg::CHANNEL_EXTENDED_DATA).u32(7).u32(1).u32(5).take(), "hello", false});

  for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                             "aes128-ctr"}) {
    for (bool decline : {false, true}) {
      SCOPED_TRACE(cipher + (decline ? " (sink declines)" : ""));
      // Only the AEAD ciphers place data in the sink here; aes128-ctr with its separate MAC yields
      // whole packets even when the sink is willing.
      bool splits = cipher != "aes128-ctr" && !decline;
      Pair p = pair_for(cipher);
      Sink sink;
      sink.decline = decline;
      OutBuffer wire;
      // The packets go into one buffer and are read back in the order they were sealed, as the
      // cipher state on both sides moves on with each packet.
      for (auto& m : msgs) ASSERT_TRUE(p.wr.write(m.head, m.body, wire));
      std::string_view in = wire.view();
      std::string want_in_sink;
      for (auto& m : msgs) {
        size_t used = 0;
        std::string_view payload;
        Error err;
        auto step = p.rd.next(in, used, payload, err, &sink);
        if (m.data_for_sink && splits) {
          ASSERT_EQ(step, PacketReader::Step::placed) << err.text();
          EXPECT_EQ(payload, m.head);
          want_in_sink += m.body;
        } else {
          ASSERT_EQ(step, PacketReader::Step::packet) << err.text();
          EXPECT_EQ(payload, m.head + m.body);
        }
        // Checked after packets of both kinds: one that came back whole must not have added to the
        // sink.
        ASSERT_EQ(sink.got.view(), want_in_sink);
        in.remove_prefix(used);
      }
      EXPECT_TRUE(in.empty());
    }
  }
}

TEST(ChannelData, TamperedPacketIsRefusedAndLeavesNothingInTheSink) {
  const std::string body = pattern(5000, 3);
  const std::string head = msg::channel_data_header(7, static_cast<uint32_t>(body.size()));
  struct Flip {
    const char* what;
    size_t at;  // offset into the packet; past its end is the tag
  };
  // Packet: length (4), padding length (1), head (9), data, padding, tag (16).
  const Flip flips[] = {{"length", 3}, {"head", 6}, {"data start", 14}, {"data middle", 14 + 2500},
                        {"data end", 14 + 4999}, {"padding", 14 + 5000 + 1}, {"tag", 0}};
  for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    for (const Flip& f : flips) {
      SCOPED_TRACE(cipher + ", " + f.what);
      Pair p = pair_for(cipher);
      Sink sink;
      sink.got.append("kept");
      OutBuffer wire;
      ASSERT_TRUE(p.wr.write(head, body, wire));
      // Zero stands for the last byte on the wire, which is in the tag; other offsets count from
      // the packet's start, such as 2514 for the middle of the data.
      size_t at = f.at ? f.at : wire.size() - 1;
      // Flips a single bit; in the lowest byte of the length, at offset 3, that changes the length
      // by 32.
      wire.data()[at] ^= 0x20;
      size_t used = 0;
      std::string_view payload;
      Error err;
      auto step = p.rd.next(wire.view(), used, payload, err, &sink);
      // A changed length may ask for more bytes than there are, or be refused as a length.
      if (std::string_view(f.what) == "length" && step == PacketReader::Step::more) continue;
      EXPECT_EQ(step, PacketReader::Step::error);
      // The earlier content must survive: undoing a refused packet may remove only the bytes that
      // packet placed.
      EXPECT_EQ(sink.got.view(), "kept");
    }
  }
}

TEST(Bytes, KeepsItsContentAcrossGrowthAndGivesItBack) {
  // Sizes cross the point where a buffer moves to a mapping of its own, and grow within it.
  for (size_t piece : {size_t(1000), size_t(100000), size_t(300000)}) {
    SCOPED_TRACE(piece);
    Bytes b;
    std::string want;
    // Pieces of 1000 end at 12000 bytes and stay on the heap. With 100000 the first append fits
    // the heap and the second needs 200000, which is mapped and rounded up to 200704. With 300000
    // the first append is already mapped.
    for (int i = 0; i < 12; ++i) {
      std::string s = pattern(piece, i);
      b.append(s);
      want += s;
      ASSERT_EQ(b.view(), want);
    }
    b.erase_front(piece + 3);
    want.erase(0, piece + 3);
    ASSERT_EQ(b.view(), want);
    b.shrink(5);
    want.resize(want.size() - 5);
    ASSERT_EQ(b.view(), want);
    Bytes moved(std::move(b));
    EXPECT_EQ(moved.view(), want);
    EXPECT_EQ(b.capacity(), 0u);
    moved.release();
    EXPECT_EQ(moved.capacity(), 0u);
    EXPECT_TRUE(moved.empty());
    // After release the pointer is null and the sizes are zero, so this append allocates anew.
    moved.append("again");
    EXPECT_EQ(moved.view(), "again");
  }
}

}  // namespace
}  // namespace kivo::ssh

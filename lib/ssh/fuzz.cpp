// libFuzzer target: the packet decoder and every message and key decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ssh/keys.hpp"
#include "lib/ssh/messages.hpp"
#include "lib/ssh/packet.hpp"
#include "lib/ssh/wire.hpp"

using namespace kivo::ssh;

namespace {

// Booleans are the one field without a single encoding: any non-zero byte reads as true and is
// written back as 1. Everything else must come back byte for byte.
bool same_but_booleans(std::string_view in, std::string_view out) {
  if (in.size() != out.size()) return false;
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i] != out[i] && !(out[i] == 1 && in[i] != 0)) return false;
  return true;
}

// Authentication methods we do not read keep their data unread: only the fields before it return.
bool reencodes(std::string_view in, std::string_view out, const msg::UserauthRequest& m) {
  if (m.method != "password" && m.method != "publickey") return in.substr(0, out.size()) == out;
  return same_but_booleans(in, out);
}
template <class T>
bool reencodes(std::string_view in, std::string_view out, const T&) {
  return same_but_booleans(in, out);
}

template <class T>
void try_decode(std::string_view p, T m = T{}) {
  const T blank = m;  // carries the decoder's parameters (mpint)
  if (!msg::decode(p, m)) return;
  std::string e = msg::encode(m);
  if (!reencodes(p, e, m)) __builtin_trap();
  // What decodes must encode back to a message that decodes again to the same bytes.
  T again = blank;
  if (!msg::decode(e, again) || msg::encode(again) != e) __builtin_trap();
}

void decode_all(std::string_view p) {
  try_decode<msg::Disconnect>(p);
  try_decode<msg::Ignore>(p);
  try_decode<msg::Unimplemented>(p);
  try_decode<msg::Debug>(p);
  try_decode<msg::ServiceRequest>(p);
  try_decode<msg::ServiceAccept>(p);
  try_decode<msg::ExtInfo>(p);
  try_decode<msg::KexInit>(p);
  try_decode<msg::NewKeys>(p);
  try_decode<msg::KexEcdhInit>(p);
  try_decode<msg::KexEcdhReply>(p);
  msg::KexEcdhInit dh_init;
  dh_init.mpint = true;
  try_decode(p, dh_init);
  msg::KexEcdhReply dh_reply;
  dh_reply.mpint = true;
  try_decode(p, dh_reply);
  try_decode<msg::UserauthRequest>(p);
  try_decode<msg::UserauthFailure>(p);
  try_decode<msg::UserauthSuccess>(p);
  try_decode<msg::UserauthBanner>(p);
  try_decode<msg::UserauthPkOk>(p);
  try_decode<msg::GlobalRequest>(p);
  try_decode<msg::RequestSuccess>(p);
  try_decode<msg::RequestFailure>(p);
  try_decode<msg::ChannelOpen>(p);
  try_decode<msg::ChannelOpenConfirmation>(p);
  try_decode<msg::ChannelOpenFailure>(p);
  try_decode<msg::ChannelWindowAdjust>(p);
  try_decode<msg::ChannelData>(p);
  try_decode<msg::ChannelExtendedData>(p);
  try_decode<msg::ChannelEof>(p);
  try_decode<msg::ChannelClose>(p);
  try_decode<msg::ChannelRequest>(p);
  try_decode<msg::ChannelSuccess>(p);
  try_decode<msg::ChannelFailure>(p);
  try_decode<msg::TcpipForward>(p);
  try_decode<msg::ForwardedTcpip>(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  // The first byte picks the target, the rest is its input.
  uint8_t sel = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  switch (sel % 4) {
    case 0: {
      PacketReader rd;
      while (!in.empty()) {
        size_t used = 0;
        std::string_view payload;
        kivo::Error err;
        auto step = rd.next(in, used, payload, err);
        if (step != PacketReader::Step::packet) break;
        decode_all(payload);
        in.remove_prefix(used);
      }
      break;
    }
    case 1:
      decode_all(in);
      break;
    case 2: {
      auto k = PublicKey::from_wire(in);
      if (k && !(*PublicKey::from_wire(k->wire()) == *k)) __builtin_trap();
      if (k) {
        Reader r(in);
        (void)k->verify("data", in);  // a key's own blob is never a valid signature; must not crash
      }
      break;
    }
    case 3:
      (void)PublicKey::parse_authorized_key(in);
      (void)PrivateKey::parse(in);
      break;
  }
  return 0;
}

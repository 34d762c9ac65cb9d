// SSH message structures with their encoders and decoders. Every decoder reads through Reader and
// accepts only a complete message (payload includes the message number byte).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::ssh::msg {

// The first payload byte of a message. The enum is unscoped with a uint8_t base, so its values go
// straight into Writer::u8() and compare directly with what Reader::u8() returns.
enum : uint8_t {
  DISCONNECT = 1, IGNORE = 2, UNIMPLEMENTED = 3, DEBUG = 4, SERVICE_REQUEST = 5, SERVICE_ACCEPT = 6,
  // 30 and 31 serve both ECDH and classic DH here. The number does not tell them apart, which is
  // why the structs carry an mpint flag.
  EXT_INFO = 7, KEXINIT = 20, NEWKEYS = 21, KEX_ECDH_INIT = 30, KEX_ECDH_REPLY = 31,
  USERAUTH_REQUEST = 50, USERAUTH_FAILURE = 51, USERAUTH_SUCCESS = 52, USERAUTH_BANNER = 53,
  // The protocol lets each authentication method give 60 its own meaning, so it reads as "key
  // accepted" only while a publickey request is pending.
  USERAUTH_PK_OK = 60, GLOBAL_REQUEST = 80, REQUEST_SUCCESS = 81, REQUEST_FAILURE = 82,
  CHANNEL_OPEN = 90, CHANNEL_OPEN_CONFIRMATION = 91, CHANNEL_OPEN_FAILURE = 92, CHANNEL_WINDOW_ADJUST = 93,
  CHANNEL_DATA = 94, CHANNEL_EXTENDED_DATA = 95, CHANNEL_EOF = 96, CHANNEL_CLOSE = 97, CHANNEL_REQUEST = 98,
  CHANNEL_SUCCESS = 99, CHANNEL_FAILURE = 100,
};

// Disconnect reason and channel-open failure codes used here.
enum : uint32_t {
  // The two groups overlap: 2 and 3 occur in both. A code has meaning only together with the
  // message that carries it.
  DISCONNECT_PROTOCOL_ERROR = 2, DISCONNECT_KEY_EXCHANGE_FAILED = 3, DISCONNECT_MAC_ERROR = 5,
  DISCONNECT_SERVICE_NOT_AVAILABLE = 7, DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9, DISCONNECT_BY_APPLICATION = 11,
  DISCONNECT_NO_MORE_AUTH_METHODS = 14,
  OPEN_ADMINISTRATIVELY_PROHIBITED = 1, OPEN_CONNECT_FAILED = 2, OPEN_UNKNOWN_CHANNEL_TYPE = 3,
  OPEN_RESOURCE_SHORTAGE = 4,
};

// The reason is a plain integer, so codes that the enum above does not list still decode and are
// kept.
struct Disconnect { uint32_t reason = 0; std::string description, language; };
struct Ignore { std::string data; };
struct Unimplemented { uint32_t seq = 0; };
struct Debug { bool always_display = false; std::string message, language; };
struct ServiceRequest { std::string name; };
struct ServiceAccept { std::string name; };
// A vector of pairs keeps the wire order and any repeated names, which a map would lose.
struct ExtInfo { std::vector<std::pair<std::string, std::string>> extensions; };
struct KexInit {
  // Starts as zeros and is sent as it stands, so the sender has to fill it with random bytes
  // before encoding.
  std::array<char, 16> cookie{};
  // Order within a list matters, as it expresses preference. The c2s and s2c lists are negotiated
  // separately, and an empty vector is sent as an empty list.
  std::vector<std::string> kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c, comp_c2s, comp_s2c, lang_c2s,
      lang_s2c;
  bool first_kex_follows = false;
  uint32_t reserved = 0;
};
// Has no fields; the type exists to select the right encode() and decode() overload.
struct NewKeys {};
// The ECDH messages also carry classic DH (e and f are then mpints, kept as raw wire strings here
// with `mpint` telling how they are encoded).
struct KexEcdhInit { std::string q; bool mpint = false; };
// The flag covers q only. It is not part of the message, so set it before decoding as well as
// before encoding.
struct KexEcdhReply { std::string host_key, q, signature; bool mpint = false; };
// The method string selects which of the later fields are encoded or decoded; the rest are ignored
// by the encoder and left alone by the decoder.
struct UserauthRequest {
  std::string user, service, method;
  // password
  std::string password;
  // publickey
  bool has_signature = false;
  // The signature is sent and read only when has_signature is true.
  std::string algorithm, key, signature;
};
// When partial is true, the request itself succeeded but further authentication is still required.
struct UserauthFailure { std::vector<std::string> methods; bool partial = false; };
struct UserauthSuccess {};
struct UserauthBanner { std::string message, language; };
struct UserauthPkOk { std::string algorithm, key; };
struct GlobalRequest { std::string name; bool want_reply = false; std::string payload; };
// Carries no request name, so the receiver has to know which request it answers in order to parse
// the payload.
struct RequestSuccess { std::string payload; };
struct RequestFailure {};
struct ChannelOpen {
  std::string type;
  // These are adjacent integers of one type, so swapped values in an initializer would compile
  // without complaint.
  uint32_t sender = 0, window = 0, max_packet = 0;
  std::string extra;  // type-specific fields, raw
};
// Here recipient is the number chosen by the side that opened the channel, and sender is the one
// chosen by the side confirming it.
struct ChannelOpenConfirmation { uint32_t recipient = 0, sender = 0, window = 0, max_packet = 0; std::string extra; };
struct ChannelOpenFailure { uint32_t recipient = 0, reason = 0; std::string description, language; };
struct ChannelWindowAdjust { uint32_t recipient = 0, bytes = 0; };
struct ChannelData { uint32_t recipient = 0; std::string_view data; };  // points into the payload
// Like ChannelData, this holds a view: the bytes have to outlive the struct, both when encoding
// and after decoding.
struct ChannelExtendedData { uint32_t recipient = 0, type = 0; std::string_view data; };
struct ChannelEof { uint32_t recipient = 0; };
struct ChannelClose { uint32_t recipient = 0; };
struct ChannelRequest { uint32_t recipient = 0; std::string type; bool want_reply = false; std::string payload; };
struct ChannelSuccess { uint32_t recipient = 0; };
struct ChannelFailure { uint32_t recipient = 0; };

// Bodies of tcpip-forward / forwarded-tcpip / direct-tcpip.
struct TcpipForward { std::string address; uint32_t port = 0; };
// The address and port pair names the connection's target, the origin pair where it came from.
struct ForwardedTcpip { std::string address; uint32_t port = 0; std::string origin; uint32_t origin_port = 0; };

// Declares the encode/decode pair for one struct. A new message needs its struct, a line below and
// both definitions in the source file; a forgotten definition shows up when a caller is linked.
#define KIVO_SSH_MESSAGE(T)        \
  std::string encode(const T& m);  \
  bool decode(std::string_view p, T& m);
KIVO_SSH_MESSAGE(Disconnect)
KIVO_SSH_MESSAGE(Ignore)
KIVO_SSH_MESSAGE(Unimplemented)
KIVO_SSH_MESSAGE(Debug)
KIVO_SSH_MESSAGE(ServiceRequest)
KIVO_SSH_MESSAGE(ServiceAccept)
KIVO_SSH_MESSAGE(ExtInfo)
KIVO_SSH_MESSAGE(KexInit)
KIVO_SSH_MESSAGE(NewKeys)
KIVO_SSH_MESSAGE(KexEcdhInit)
KIVO_SSH_MESSAGE(KexEcdhReply)
KIVO_SSH_MESSAGE(UserauthRequest)
KIVO_SSH_MESSAGE(UserauthFailure)
KIVO_SSH_MESSAGE(UserauthSuccess)
KIVO_SSH_MESSAGE(UserauthBanner)
KIVO_SSH_MESSAGE(UserauthPkOk)
KIVO_SSH_MESSAGE(GlobalRequest)
KIVO_SSH_MESSAGE(RequestSuccess)
KIVO_SSH_MESSAGE(RequestFailure)
KIVO_SSH_MESSAGE(ChannelOpen)
KIVO_SSH_MESSAGE(ChannelOpenConfirmation)
KIVO_SSH_MESSAGE(ChannelOpenFailure)
KIVO_SSH_MESSAGE(ChannelWindowAdjust)
KIVO_SSH_MESSAGE(ChannelData)
KIVO_SSH_MESSAGE(ChannelExtendedData)
KIVO_SSH_MESSAGE(ChannelEof)
KIVO_SSH_MESSAGE(ChannelClose)
KIVO_SSH_MESSAGE(ChannelRequest)
KIVO_SSH_MESSAGE(ChannelSuccess)
KIVO_SSH_MESSAGE(ChannelFailure)
KIVO_SSH_MESSAGE(TcpipForward)
KIVO_SSH_MESSAGE(ForwardedTcpip)
#undef KIVO_SSH_MESSAGE

// Header of CHANNEL_DATA for a payload of n bytes (the data follows), so large writes avoid a copy.
std::string channel_data_header(uint32_t recipient, uint32_t n);

}  // namespace kivo::ssh::msg

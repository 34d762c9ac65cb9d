// SSH connections over Asio coroutines: the client role (password and public-key login), global
// requests both ways, channels with flow control, remote forwards and application channel types.
//
// All objects are safe to use from coroutines on any executor; calls made from a coroutine running
// on connection->executor() take a faster path (no hop between executors per call), which is the
// layout to use for bulk copies such as forwarded connections.
//
// Errors carry an Errc code (Error::is_code): Errc::closed once the connection or channel is gone,
// Errc::auth_failed, Errc::host_key_rejected, Errc::timeout for the handshake limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/base/error.hpp"
#include "lib/ssh/bytes.hpp"
#include "lib/ssh/error.hpp"
#include "lib/ssh/keys.hpp"

namespace kivo::ssh {

namespace asio = boost::asio;

struct Algorithms {
  std::vector<std::string> kex, host_keys, ciphers, macs;
};
// Everything implemented, best first.
Algorithms default_algorithms();

// What a connection holds of the peer's data for its channels' consumers (window granted, bytes
// received and not yet taken, and bytes taken by read_all until the consumer's next call) stays
// within the receive total; every channel may still hold kReceiveFloor, so one consumer that never
// reads cannot starve the others (past the total only by the floors of channels opened while the
// others held all of it).
constexpr uint64_t kReceiveTotal = 32 * 1024 * 1024;
constexpr uint32_t kReceiveFloor = 64 * 1024;

struct Config {
  std::string version = "SSH-2.0-Kivo";  // identification string (without CR LF)
  Algorithms algorithms = default_algorithms();
  // Key re-exchange after this many bytes or packets in either direction (0: never).
  uint64_t rekey_bytes = uint64_t(1) << 30;
  uint64_t rekey_packets = uint64_t(1) << 28;
  // Limit for the version exchange, key exchange and authentication together.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // Channel receive windows start at window and grow up to max_window while the consumer keeps up.
  uint32_t window = 2 * 1024 * 1024;
  uint32_t max_window = 16 * 1024 * 1024;
  uint32_t max_packet = 128 * 1024;  // largest channel data packet we accept
  uint64_t receive_total = kReceiveTotal;
  // Receives protocol diagnostics (never secrets).
  std::function<void(std::string_view)> debug;
};

struct ClientConfig : Config {
  std::string user;
  std::optional<std::string> password;
  std::vector<PrivateKey> keys;
  // The host name handed to the host-key check.
  std::string host;
  // Required: accepts or refuses the server's host key.
  std::function<Status(std::string_view host, const PublicKey& key)> host_key_check;
  std::function<void(std::string_view message)> banner;
};

class Session;
struct ChannelState;
struct ReplySlot;

// A reply to a global or channel request.
struct Reply {
  bool ok = false;
  std::string payload;
};

// A global request received from the peer. Answer it with reply(); a request dropped unanswered
// is refused (when the peer wants a reply).
class GlobalRequest {
 public:
  GlobalRequest(std::shared_ptr<Session> s, std::shared_ptr<ReplySlot> slot, std::string name, bool want_reply,
                std::string payload);
  GlobalRequest() = default;
  GlobalRequest(GlobalRequest&&) noexcept;
  GlobalRequest& operator=(GlobalRequest&&) noexcept;
  ~GlobalRequest();
  const std::string& name() const { return name_; }
  bool want_reply() const { return want_reply_; }
  const std::string& payload() const { return payload_; }
  // Sends the answer when the peer wants one (replies go out in arrival order).
  void reply(bool ok, std::string_view payload = {});

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<ReplySlot> slot_;
  std::string name_;
  bool want_reply_ = false;
  std::string payload_;
};

// A request received on a channel.
struct ChannelRequest {
  std::string type;
  bool want_reply = false;
  std::string payload;
};

// Takes bytes without blocking; returns how many it took.
using DirectWrite = std::function<size_t(std::string_view)>;

class Channel {
 public:
  Channel(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& type() const;
  // The type-specific fields of the open message (raw).
  const std::string& extra() const;

  // Reads at least one byte; 0 means the peer sent EOF or closed the channel.
  asio::awaitable<Result<size_t>> read_some(std::span<char> buf);
  // Like read_some, but takes everything received so far into buf (replacing its content) without
  // copying it; buf's storage is kept for the bytes that follow (and given back while the channel
  // idles). Returns buf.size().
  asio::awaitable<Result<size_t>> read_all(Bytes& buf);
  // The same, but while it waits, bytes arriving are first offered to `direct` (called on the
  // connection's executor, in arrival order; it takes what it can without blocking and returns how
  // many it took, 0 when none): what it takes counts as read and never wakes the caller, which
  // returns with what direct left. Call it only with nothing of your own still to deliver, so
  // direct's bytes follow everything returned before.
  asio::awaitable<Result<size_t>> read_all(Bytes& buf, const DirectWrite& direct);
  // Writes all of data, waiting for the peer's window.
  asio::awaitable<Status> write(std::string_view data);
  // Sends EOF (no more writes).
  asio::awaitable<Status> close_write();
  // Sends CLOSE; further reads return 0 and writes fail.
  void close();

  // Sends a channel request; with want_reply waits for the answer (ok false on failure).
  asio::awaitable<Result<bool>> request(std::string_view type, bool want_reply, std::string_view payload);
  // The next request from the peer; an error once the channel is closed. Requests that want a
  // reply are answered with reply_request() in arrival order.
  asio::awaitable<Result<ChannelRequest>> next_request();
  void reply_request(bool ok);

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<ChannelState> state_;
};

// A channel the peer asked to open.
class NewChannel {
 public:
  NewChannel(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c);
  NewChannel() = default;
  NewChannel(NewChannel&&) noexcept;
  NewChannel& operator=(NewChannel&&) noexcept;
  ~NewChannel();  // rejects when neither accepted nor rejected
  const std::string& type() const;
  const std::string& extra() const;
  asio::awaitable<Result<std::unique_ptr<Channel>>> accept();
  void reject(uint32_t reason, std::string_view message);

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<ChannelState> state_;
};

// Connections forwarded to us from a remote listener (a granted tcpip-forward).
class RemoteListener {
 public:
  RemoteListener(std::shared_ptr<Session> s, std::string address, uint32_t port);
  ~RemoteListener();
  const std::string& address() const { return address_; }
  uint32_t port() const { return port_; }
  // The next forwarded-tcpip channel, already accepted; an error once closed.
  asio::awaitable<Result<std::unique_ptr<Channel>>> accept();
  // Cancels the forward on the server and ends pending accepts.
  asio::awaitable<Status> close();

 private:
  std::shared_ptr<Session> session_;
  std::string address_;
  uint32_t port_;
  bool closed_ = false;
};

class Connection {
 public:
  // Runs the client handshake on a connected socket: version exchange, key exchange, host-key
  // check, authentication. Fails after config.handshake_timeout.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::ip::tcp::socket socket,
                                                                      ClientConfig config);
  ~Connection();

  asio::any_io_executor executor() const;
  const std::string& server_version() const;
  const std::string& session_id() const;

  // Sends a global request. With want_reply the reply (matched in order) is returned; without,
  // the result is an ok Reply as soon as it is queued. `written` (when set) runs on the
  // connection's executor once the socket has taken the request.
  asio::awaitable<Result<Reply>> request(std::string_view name, bool want_reply, std::string_view payload,
                                         std::function<void()> written = {});
  // The next global request from the peer that nobody else handles; an error once the connection is
  // closed. Until this is first called, received requests are refused.
  asio::awaitable<Result<GlobalRequest>> next_request();

  // Asks the server to listen on address:port (port 0: any) and forward connections to us.
  asio::awaitable<Result<std::unique_ptr<RemoteListener>>> listen(std::string_view address, uint32_t port);

  // Accepts channels of this type opened by the peer (such as "audit"); unregistered types are
  // refused as unknown. Channels opened before registration are refused.
  void accept_channel_type(std::string_view type);
  asio::awaitable<Result<NewChannel>> next_channel(std::string_view type);

  // Opens a channel of this type with the given type-specific fields.
  asio::awaitable<Result<std::unique_ptr<Channel>>> open_channel(std::string_view type, std::string_view extra);

  // When the last packet from the peer arrived (0 before any): a peer busy sending is alive even
  // while a reply it owes is still on its way. Any thread.
  std::chrono::steady_clock::time_point last_received() const;
  // Bytes on their way to the peer still in this process (sealed, or queued on a channel).
  asio::awaitable<size_t> outgoing();
  // The receive side: what the channels hold of the receive total, and of that the window the peer
  // may still send into.
  struct Receiving {
    uint64_t held = 0, open = 0;
  };
  asio::awaitable<Receiving> receiving();
  // How long bytes for the peer have been waiting here without the socket taking one (zero while
  // nothing waits): a peer that stopped reading shows here.
  asio::awaitable<std::chrono::steady_clock::duration> write_stalled();

  // Starts a key re-exchange now.
  void rekey();
  // Sends DISCONNECT and closes; every pending operation ends with Errc::closed.
  void close();
  // Completes when the connection has ended; the error that ended it (closed for a local close).
  asio::awaitable<Error> wait();
  bool is_closed() const;

  explicit Connection(std::shared_ptr<Session> s);

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace kivo::ssh

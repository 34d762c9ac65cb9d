// Internal: one SSH connection (transport + connection layer) living on a strand. Everything here
// runs on that strand; the public classes hop onto it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ssh/kex.hpp"
#include "lib/ssh/messages.hpp"
#include "lib/ssh/packet.hpp"
#include "lib/ssh/server.hpp"
#include "lib/ssh/ssh.hpp"

namespace kivo::ssh {

using Strand = asio::strand<asio::any_io_executor>;

// Output toward the peer. The writer keeps up to kSealAhead sealed beyond the write in flight, so a
// global request (a keep-alive, its reply) waits behind at most that much of our channel data;
// the rest waits unsealed in the channels' queues. A channel queues at most kChannelQueue; once the
// connection holds kConnectionQueue only a channel with nothing queued may add a packet (its small
// write is not held back by busy ones), and at kConnectionCeiling nobody adds more. Writers that
// wait for room line up and are woken one at a time, in the order they came.
constexpr size_t kSealAhead = 512 * 1024;
constexpr size_t kChannelQueue = 512 * 1024;
constexpr size_t kConnectionQueue = 2 * 1024 * 1024;
constexpr size_t kConnectionCeiling = 4 * 1024 * 1024;

// A broadcast wake-up for coroutines on the strand: waiters loop on their condition. Waiters are
// resumed through the strand's own queue, so a wake-up from code already on the strand neither
// touches the reactor's timer queue nor wakes another I/O thread.
class SignalRegistry;
class Signal {
 public:
  explicit Signal(const Strand& s);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void notify() {
    if (waiters_.empty()) return;
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& h : ws) asio::post(strand_, std::move(h));
  }
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto h) { waiters_.emplace_back(std::move(h)); }, asio::use_awaitable);
  }

 private:
  friend class SignalRegistry;
  Strand strand_;
  SignalRegistry* registry_;
  std::vector<asio::any_completion_handler<void()>> waiters_;
};

struct ChannelState {
  explicit ChannelState(const Strand& s) : sig(s) {}
  uint32_t local_id = 0, remote_id = 0;
  std::string type, extra;
  enum class Phase { opening, incoming, open, failed } phase = Phase::opening;
  Error open_error;
  // Receive side.
  uint32_t local_window = 0, window_max = 0, max_packet = 0;
  uint64_t consumed = 0;
  uint64_t handed = 0;  // taken by read_all, counted until the consumer's next call (it writes them meanwhile)
  uint64_t pooled = 0;  // this channel's part of the session's receive total
  Bytes in;
  size_t in_off = 0;
  Bytes spare;  // the reader's other buffer while it waits (given back when the channel idles)
  uint64_t received = 0, received_seen = 0;  // data bytes in all; as of the last idle check
  bool eof_in = false, close_in = false;
  // Set while the consumer waits in read_all with nothing of its own to deliver: new bytes go here
  // first, once per read from the socket (queued: already listed for that).
  const DirectWrite* direct = nullptr;
  bool queued = false;
  // Send side.
  uint64_t remote_window = 0;
  uint32_t remote_max_packet = 0;
  bool eof_out = false, close_out = false;
  // This channel's messages not yet sealed, in order (data bodies in out_data): the writer seals
  // the channels' queues in turn, so a busy channel only ever delays another by a packet.
  struct Out {
    std::string head;
    uint32_t body = 0;
  };
  std::deque<Out> out_q;
  Bytes out_data;
  size_t out_data_off = 0;
  size_t out_bytes = 0;  // queued, heads and bodies
  bool ready = false;    // listed for the writer
  bool in_line = false;  // its writer waits for room on the connection
  // Requests.
  std::deque<ChannelRequest> requests;
  uint32_t unanswered = 0;
  std::deque<std::shared_ptr<std::optional<bool>>> pending;  // our requests awaiting replies
  Signal sig;
  bool readable() const { return in_off < in.size() || eof_in || close_in || close_out; }
};

// What the server role's handshake checks logins with.
struct ServerAuth {
  std::vector<PrivateKey> host_keys;
  std::shared_ptr<Values> values;  // "user" is set at the first authentication request
  std::function<bool(Values&, std::string_view user, std::string_view password)> password;
  std::function<asio::awaitable<KeyVerdict>(std::shared_ptr<Values>, PublicKey)> public_key;
  int max_attempts = 20;
};

struct ReplySlot {
  bool ready = false;
  std::string message;
};

class Session : public std::enable_shared_from_this<Session>, private DataSink {
 public:
  Session(asio::ip::tcp::socket sock, Config cfg, bool server);

  Strand strand;

  // Runs op on the strand and returns its result to the calling coroutine.
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    if (ex == asio::any_io_executor(strand)) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  }
  template <class F>
  void post(F f) {
    asio::dispatch(strand, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }

  // ---- transport (session.cpp) ----
  asio::awaitable<Status> client_handshake(ClientConfig cfg);
  // Server role: key exchange with these host keys and password logins checked by `check`. The
  // authentication back ends of the server role build on this.
  asio::awaitable<Status> server_handshake(std::vector<PrivateKey> host_keys,
                                           std::function<bool(std::string_view user, std::string_view password)> check);
  asio::awaitable<Status> server_handshake(ServerAuth auth);
  std::string auth_user;  // server role: the login name that succeeded
  // A message that concerns no channel's order (transport, global requests and replies, window
  // adjustments): sealed at once, ahead of channel messages still queued.
  void send(std::string_view head, std::string_view body = {});
  // A channel's message: after everything queued for that channel before it.
  void send_on(const std::shared_ptr<ChannelState>& c, std::string_view head, std::string_view body = {});
  void start_kex();
  void shut(Error e);
  Error closed_error() const;
  bool closed() const { return closed_; }
  // Bytes on their way to the peer in this process: sealed or in a channel's queue.
  size_t outgoing() const { return sending_.size() + out_.size() + held_bytes_ + queued_; }
  // When the last packet from the peer arrived (passed its check); any thread.
  std::chrono::steady_clock::time_point last_received() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_rx_.load()));
  }

  // ---- connection layer (connection.cpp) ----
  void on_connection_message(uint8_t id, std::string_view payload);
  void reply_global(std::shared_ptr<ReplySlot> slot, bool ok, std::string_view payload);
  std::shared_ptr<ReplySlot> new_reply_slot();
  // written runs once the socket has taken the request (our queues may hold it a while).
  asio::awaitable<Result<Reply>> global_request(std::string name, bool want_reply, std::string payload,
                                                std::function<void(const Reply&)> hook = {},
                                                std::function<void()> written = {});
  // How long output has been waiting without the socket taking a byte (zero when none waits).
  std::chrono::steady_clock::duration write_stalled() const;
  asio::awaitable<Result<GlobalRequest>> next_global();
  asio::awaitable<Result<std::shared_ptr<ChannelState>>> open_channel(std::string type, std::string extra);
  asio::awaitable<Status> accept_incoming(std::shared_ptr<ChannelState> c);
  void reject_incoming(std::shared_ptr<ChannelState> c, uint32_t reason, std::string_view text);
  asio::awaitable<Result<size_t>> read(std::shared_ptr<ChannelState> c, std::span<char> buf);
  asio::awaitable<Result<size_t>> read_all(std::shared_ptr<ChannelState> c, Bytes& buf,
                                           const DirectWrite* direct = nullptr);
  void window_consumed(const std::shared_ptr<ChannelState>& c, size_t n);
  // The receive total: a new channel's window, and giving a channel's part back.
  void grant_window(ChannelState& c);
  void unpool(ChannelState& c, uint64_t n);
  uint64_t pool_free() const { return cfg.receive_total > pooled_ ? cfg.receive_total - pooled_ : 0; }
  // What the channels hold of the receive total, and of that the bytes the peer may still send.
  std::pair<uint64_t, uint64_t> receiving() const;
  // ext: 0 for channel data, else the extended data type (1 = stderr).
  asio::awaitable<Status> write(std::shared_ptr<ChannelState> c, std::string_view data, uint32_t ext = 0);
  asio::awaitable<void> wait_channel_closed(std::shared_ptr<ChannelState> c);
  void send_eof(const std::shared_ptr<ChannelState>& c);
  void close_channel(const std::shared_ptr<ChannelState>& c);
  asio::awaitable<Result<bool>> channel_request(std::shared_ptr<ChannelState> c, std::string type, bool want_reply,
                                                std::string payload);
  asio::awaitable<Result<ChannelRequest>> next_channel_request(std::shared_ptr<ChannelState> c);
  void reply_channel_request(const std::shared_ptr<ChannelState>& c, bool ok);
  asio::awaitable<Result<uint32_t>> listen(std::string address, uint32_t port);
  asio::awaitable<Result<std::shared_ptr<ChannelState>>> accept_forward(uint32_t port);
  asio::awaitable<Status> cancel_forward(std::string address, uint32_t port);
  void register_type(std::string type);
  // Keep received global requests for next_global() from now on (instead of refusing them).
  void want_globals() { want_global_ = true; }
  asio::awaitable<Result<std::shared_ptr<ChannelState>>> next_typed(std::string type);
  asio::awaitable<Error> wait_closed();

  Config cfg;
  bool is_server;
  std::string local_version, remote_version;
  std::string session_id;
  std::string server_sig_algs;

 private:
  friend class Connection;
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<Status> exchange_versions();
  // Both roles open alike: versions, the packet tasks, the first key exchange; the deadline ends a
  // handshake (authentication included) that takes too long and is cancelled when it returns.
  struct HandshakeDeadline {
    explicit HandshakeDeadline(Session& s);
    ~HandshakeDeadline();
    asio::steady_timer timer;
  };
  asio::awaitable<Status> open_transport();
  void handle_packet(std::string_view payload);
  // CHANNEL_DATA decrypted straight into its channel's buffer (DataSink).
  char* place(uint32_t recipient, size_t n) override;
  void unplace(size_t n) override;
  void data_placed(std::string_view head);
  ChannelState* placed_ = nullptr;
  // New channel data: wakes the consumer, or waits for deliver_direct() when it takes bytes directly.
  void data_arrived(ChannelState& c);
  // Offers what arrived since the last socket read to the channels' direct writers.
  void deliver_direct();
  std::vector<std::shared_ptr<ChannelState>> direct_queue_;
  // Buffers are given back once traffic stops: a channel's when it has received nothing for a
  // while, the connection's own when nothing moved either way.
  void note_traffic();
  asio::awaitable<void> trim_when_idle();
  void trim_buffers(bool connection_idle);
  uint64_t traffic_ = 0;
  bool trimming_ = false;
  std::optional<asio::steady_timer> trim_timer_;
  void handle_kex(uint8_t id, std::string_view payload);
  Status kexinit_received(std::string_view payload);
  Status ecdh_reply_received(std::string_view payload);
  void finish_outgoing_keys();
  void check_rekey();
  // Tops the sealed output up from the channels' queues, a message per channel in turn.
  void seal_queued();
  void drop_queue(ChannelState& c);
  // Whether c's writer may queue a packet now (its own queue aside).
  bool room_for(const ChannelState& c) const;
  // Hands the turn to the first writer in line once there is room for it.
  void wake_writers();
  void leave_line(const std::shared_ptr<ChannelState>& c);
  void write_raw(std::string_view head, std::string_view body);
  void debug(std::string_view text) const {
    if (cfg.debug) cfg.debug(text);
  }
  asio::awaitable<Result<std::string>> next_auth_message();
  void disconnect(uint32_t reason, std::string_view text);
  std::shared_ptr<ChannelState> find_channel(uint32_t id);
  void drop_channel(const std::shared_ptr<ChannelState>& c);
  void flush_replies();

  asio::ip::tcp::socket sock_;
  std::atomic<bool> closed_{false};
  Error error_;
  Signal closed_sig_;

  // reading
  PacketReader rd_;
  std::string inbuf_;
  size_t in_start_ = 0, in_end_ = 0;
  // writing
  PacketWriter wr_;
  OutBuffer out_, sending_;
  bool writing_ = false;
  Signal out_sig_;
  // Writers waiting for room, first come first; the one woken holds the turn until it has queued
  // what there was room for (or waits again), so wake-ups go one at a time.
  std::deque<std::shared_ptr<ChannelState>> line_;
  std::shared_ptr<ChannelState> turn_;
  std::deque<std::pair<std::string, std::string>> held_;
  size_t held_bytes_ = 0;
  // Callbacks for when the socket has taken the stream up to an offset (sealed_ counts every byte
  // sealed, written_ every byte the socket took); one for a held message waits for its sealing,
  // named by its place among the held ones.
  uint64_t sealed_ = 0, written_ = 0;
  std::deque<std::pair<uint64_t, std::function<void()>>> write_marks_;
  std::deque<std::pair<size_t, std::function<void()>>> held_marks_;
  std::chrono::steady_clock::time_point write_progress_{};  // the socket took bytes, or the writer began or ended waiting
  std::deque<std::shared_ptr<ChannelState>> ready_;  // channels with queued messages, in turn
  size_t queued_ = 0;                                // their out_bytes together
  std::atomic<std::chrono::steady_clock::duration::rep> last_rx_{0};

  // key exchange
  bool kex_active_ = false;       // we sent KEXINIT and not yet NEWKEYS
  bool peer_kexinit_seen_ = false;
  bool newkeys_sent_ = false;
  bool first_kex_done_ = false;
  bool strict_ = false;
  bool ignore_next_kex_ = false;
  int kexes_done_ = 0;
  std::string my_kexinit_, peer_kexinit_;
  Negotiated neg_;
  const KexMethod* method_ = nullptr;
  std::unique_ptr<crypto::KexAgreement> agreement_;
  std::unique_ptr<crypto::PacketCipher> pending_in_;
  std::optional<PublicKey> host_key_;
  Signal kex_sig_;
  std::function<Status(const PublicKey&)> host_key_check_;
  std::vector<PrivateKey> host_keys_;  // server role

  // authentication (client)
  bool authenticated_ = false;
  std::deque<std::string> auth_inbox_;
  Signal auth_sig_;

  // connection layer
  uint32_t next_id_ = 1;
  uint64_t pooled_ = 0;          // the channels' parts of the receive total together
  size_t pooled_channels_ = 0;   // channels holding a part
  std::unordered_map<uint32_t, std::shared_ptr<ChannelState>> channels_;
  struct PendingGlobal {
    std::optional<Reply> reply;
    std::function<void(const Reply&)> hook;  // runs as the reply is read, before anything after it
  };
  std::deque<std::shared_ptr<PendingGlobal>> pending_global_;
  Signal global_sig_;
  bool want_global_ = false;
  std::deque<GlobalRequest> incoming_global_;
  std::deque<std::shared_ptr<ReplySlot>> reply_order_;
  Signal incoming_sig_;
  struct Queue {
    std::deque<std::shared_ptr<ChannelState>> items;
    uint32_t requested = 0;  // the port asked for; some peers name it (0) instead of the bound one
  };
  std::map<uint32_t, Queue> forwards_;
  // The forward a forwarded-tcpip channel names: the bound port, else the only forward requested with it.
  Queue* forward_named(uint32_t port);
  std::map<std::string, Queue> typed_;
  Signal accept_sig_;
};

}  // namespace kivo::ssh

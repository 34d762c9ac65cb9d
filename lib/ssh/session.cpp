// Transport layer: version exchange, packet I/O tasks, key exchange and re-keying.
#include "lib/ssh/session.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/ssh/wire.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kivo::ssh {
namespace {
// Drives one SSH connection in either role, from version exchange through key exchange to
// authentication, and moves packets between the socket and the channels. open_transport starts a
// reader and a writer on the session's strand: the reader routes decoded messages to the key
// exchange, the authentication inbox or the connection layer, and the writer sends what was sealed
// into out_. While our side of a key exchange is open, other messages wait in held_ or in channel
// queues until finish_outgoing_keys. Waiting coroutines sleep on signals and recheck their
// condition when woken; shut() records the first error and wakes them.
constexpr size_t kReadBuffer = 512 * 1024;
// Bounds how many complete lines are read while looking for the peer's identification.
constexpr size_t kMaxVersionLines = 64;

// Gives the whole pages inside a buffer whose content is no longer needed back to the system (they
// read as zeros afterwards): an idle session then holds none of its read buffer until data arrives.
void releaseZeroPages(char* p, size_t n) {
  // Rounds the start up and the end down, since partial pages at the edges may hold neighbouring
  // data. With 4096-byte pages, p at 10000 and n of 10000, from is 12288 and to is 16384, so one
  // page is released. A range without a whole page releases nothing.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}
}  // namespace

// Each list is in order of preference: SSH negotiation takes the first entry of the client's list
// that the server also has.
Algorithms default_algorithms() {
  return Algorithms{
      {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
       "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"},
      {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
       "rsa-sha2-256"},
      {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr",
       "aes192-ctr", "aes256-ctr"},
      {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"},
  };
}

// A waiting coroutine holds its session, and the session holds the waiter: when an I/O context
// is torn down with waits pending, this drops them as the context would drop a timer's.
class SignalRegistry : public asio::execution_context::service {
 public:
  using key_type = SignalRegistry;
  static inline asio::execution_context::id id;
  explicit SignalRegistry(asio::execution_context& ctx) : service(ctx) {}
  // Signals may belong to sessions on different strands of one context, so the set has its own
  // mutex.
  void add(Signal* s) {
    std::lock_guard l(m_);
    signals_.insert(s);
  }
  void remove(Signal* s) {
    std::lock_guard l(m_);
    signals_.erase(s);
  }

 private:
  void shutdown() override {
    // Handlers are moved out under the lock and destroyed after it is released. Destroying one can
    // free a coroutine, its session and that session's signals, whose destructors call remove();
    // doing this inside the loop would deadlock on the mutex and change the set being walked.
    std::vector<asio::any_completion_handler<void()>> dropped;
    {
      std::lock_guard l(m_);
      for (Signal* s : signals_) {
        for (auto& h : s->waiters_) dropped.push_back(std::move(h));
        s->waiters_.clear();
      }
    }
    dropped.clear();  // may end sessions, whose signals then leave the registry
  }
  std::mutex m_;
  std::unordered_set<Signal*> signals_;
};

// use_service creates the registry on first use, so each I/O context has one, shared by the
// signals of its sessions.
Signal::Signal(const Strand& s)
    : strand_(s), registry_(&asio::use_service<SignalRegistry>(asio::query(strand_, asio::execution::context))) {
  registry_->add(this);
}

// Leaving the registry here keeps shutdown from walking over a destroyed signal.
Signal::~Signal() { registry_->remove(this); }

Session::Session(asio::ip::tcp::socket sock, Config c, bool server)
    : strand(asio::make_strand(sock.get_executor())),
      cfg(std::move(c)),
      is_server(server),
      sock_(std::move(sock)),
      closed_sig_(strand),
      out_sig_(strand),
      kex_sig_(strand),
      auth_sig_(strand),
      global_sig_(strand),
      incoming_sig_(strand),
      accept_sig_(strand) {
  // Resizing fills the buffer and so touches its pages; the next call hands them back, and a
  // connection that has not read yet costs address space rather than memory.
  inbuf_.resize(kReadBuffer);
  releaseZeroPages(inbuf_.data(), inbuf_.size());
  local_version = cfg.version;
}

// Gives callers Errc::closed however the connection ended, while the text keeps the cause, as in
// "connection closed: SSH handshake timed out". An error that already has that code is returned
// unchanged.
Error Session::closed_error() const {
  if (error_.is_code(Errc::closed)) return error_;
  return make_error(Errc::closed, "connection closed").wrap_as("connection closed: " + error_.text());
}

// Later calls return at once, so the first error is the one that stays. The flag and the error are
// set before anybody is notified, because woken coroutines read both.
void Session::shut(Error e) {
  if (closed_) return;
  closed_ = true;
  error_ = std::move(e);
  debug("connection ends: " + error_.text());
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  if (trim_timer_) trim_timer_->cancel();
  for (Signal* s : {&closed_sig_, &out_sig_, &kex_sig_, &auth_sig_, &global_sig_, &incoming_sig_, &accept_sig_})
    s->notify();
  // Channels can also wait in the writers' line or in a forward's queue of unaccepted channels; a
  // waiter left asleep there would keep its coroutine suspended.
  for (auto& [id, c] : channels_) c->sig.notify();
  for (auto& c : line_) c->sig.notify();
  for (auto& [p, q] : forwards_)
    for (auto& c : q.items) c->sig.notify();
}

// Does not end the connection by itself. Sealing the message uses up a packet sequence number even
// when it is not sent, so nothing may follow on this connection and callers go on to shut().
void Session::disconnect(uint32_t reason, std::string_view text) {
  if (closed_) return;
  // Best effort: the message goes out only if the writer is idle right now.
  std::string pkt;
  wr_.write(msg::encode(msg::Disconnect{reason, std::string(text), ""}), {}, pkt);
  boost::system::error_code ec;
  // With a write in progress or packets waiting in out_, this packet would land inside or ahead of
  // others and the peer could not decode it.
  if (!writing_ && out_.empty()) asio::write(sock_, asio::buffer(pkt), ec);
}

// Two limits apply. Below kConnectionQueue a channel may queue more if no other writer is ahead;
// between that and kConnectionCeiling only a channel with nothing queued gets in, so a busy
// channel cannot shut out a quiet one. At the ceiling nobody does.
bool Session::room_for(const ChannelState& c) const {
  if (c.in_line) return false;
  size_t total = outgoing();
  if (total >= kConnectionCeiling) return false;
  // Room below the soft limit goes to the writers in line first.
  bool others_first = turn_ ? turn_.get() != &c : !line_.empty();
  return c.out_bytes == 0 || (total < kConnectionQueue && !others_first);
}

void Session::wake_writers() {
  // One writer is let in at a time. The turn stays with it until leave_line, so a second wake-up
  // cannot admit another writer into the same room.
  if (turn_ || line_.empty()) return;
  const ChannelState& next = *line_.front();
  size_t total = outgoing();
  if (total >= kConnectionCeiling || (total >= kConnectionQueue && next.out_bytes > 0)) return;
  turn_ = std::move(line_.front());
  line_.pop_front();
  // room_for refuses a channel that is marked as in line, so the mark has to go before its writer
  // wakes and asks again.
  turn_->in_line = false;
  turn_->sig.notify();
}

// Serves a writer that was let in as well as one that gives up while waiting. Either way the turn
// is passed on, or the writers behind it would stay asleep.
void Session::leave_line(const std::shared_ptr<ChannelState>& c) {
  if (c->in_line) {
    c->in_line = false;
    line_.erase(std::find(line_.begin(), line_.end(), c));
  }
  if (turn_ == c) turn_.reset();
  wake_writers();
}

// ---- writing ----

void Session::write_raw(std::string_view head, std::string_view body) {
  // sealed_ counts the bytes of every packet appended to out_ over the connection's life. It is on
  // the same scale as written_, which lets a write mark name a position in the stream.
  const size_t before = out_.size();
  if (!wr_.write(head, body, out_)) {
    shut(make_error(Errc::crypto, "packet encryption failed"));
    return;
  }
  sealed_ += out_.size() - before;
  out_sig_.notify();
}

std::chrono::steady_clock::duration Session::write_stalled() const {
  // With nothing outgoing there is no stall, however old the last progress is.
  if (outgoing() == 0) return {};
  return std::chrono::steady_clock::now() - write_progress_;
}

void Session::send(std::string_view head, std::string_view body) {
  if (closed_) return;
  uint8_t id = head.empty() ? 0 : static_cast<uint8_t>(head[0]);
  // After KEXINIT the protocol allows only key exchange messages until NEWKEYS. Others are kept in
  // order and sealed under the new keys by finish_outgoing_keys.
  if (kex_active_ && !is_kex_message(id)) {
    held_.emplace_back(std::string(head), std::string(body));
    held_bytes_ += head.size() + body.size();
    return;
  }
  write_raw(head, body);
  check_rekey();
}

void Session::send_on(const std::shared_ptr<ChannelState>& c, std::string_view head, std::string_view body) {
  if (closed_) return;
  // Sealed at once only while nobody else waits: otherwise it takes its turn like everyone's.
  if (c->out_q.empty() && ready_.empty() && line_.empty() && !turn_ && !kex_active_ && out_.size() < kSealAhead) {
    write_raw(head, body);
    check_rekey();
    return;
  }
  // The queue entry keeps the header and the body's length; the bodies lie back to back in
  // out_data and are cut apart again by these lengths.
  c->out_q.push_back({std::string(head), static_cast<uint32_t>(body.size())});
  c->out_data.append(body);
  c->out_bytes += head.size() + body.size();
  queued_ += head.size() + body.size();
  // The flag keeps a channel in ready_ at most once, so having more messages queued does not give
  // it more turns.
  if (!c->ready) {
    c->ready = true;
    ready_.push_back(c);
  }
  out_sig_.notify();
}

// Seals one message per channel in turn. With three messages on A and one on B the order is A1,
// B1, A2, A3. It stops at kSealAhead, which leaves the rest in the queues, where a newly ready
// channel can still get its turn.
void Session::seal_queued() {
  bool sealed = false;
  while (!closed_ && !kex_active_ && out_.size() < kSealAhead && !ready_.empty()) {
    auto c = std::move(ready_.front());
    ready_.pop_front();
    if (c->out_q.empty()) {  // dropped meanwhile
      c->ready = false;
      continue;
    }
    ChannelState::Out m = std::move(c->out_q.front());
    c->out_q.pop_front();
    std::string_view body(c->out_data.data() + c->out_data_off, m.body);
    write_raw(m.head, body);
    sealed = true;
    c->out_data_off += m.body;
    // The writer is woken only when this message takes the queue from full to below the limit, not
    // for each message sealed.
    bool was_full = c->out_bytes >= kChannelQueue;
    c->out_bytes -= m.head.size() + m.body;
    queued_ -= m.head.size() + m.body;
    if (was_full && c->out_bytes < kChannelQueue) c->sig.notify();  // its writer may add again
    if (c->out_q.empty()) {
      c->out_data.clear();
      c->out_data_off = 0;
      c->ready = false;
    } else {
      // Sent bytes are cut off the front only when they make up at least half of the buffer, so no
      // more bytes are moved than are dropped.
      if (c->out_data_off >= kSealAhead && c->out_data_off >= c->out_data.size() / 2) {
        c->out_data.erase_front(c->out_data_off);
        c->out_data_off = 0;
      }
      ready_.push_back(std::move(c));
    }
    // May start a key exchange, which is why the loop tests kex_active_ again before it seals
    // another message.
    check_rekey();
  }
  // A writer in line may be let in by a queue it emptied.
  if (sealed) wake_writers();
}

// The channel may still stand in ready_; seal_queued finds its queue empty there and skips it. The
// totals are lowered before writers are woken, as the wake-up depends on them.
void Session::drop_queue(ChannelState& c) {
  queued_ -= c.out_bytes;
  c.out_bytes = 0;
  c.out_q.clear();
  c.out_data.release();
  c.out_data_off = 0;
  wake_writers();
}

asio::awaitable<void> Session::writer() {
  auto self = shared_from_this();
  while (!closed_) {
    if (out_.size() < kSealAhead) seal_queued();
    if (out_.empty()) {
      // Stamped before and after the wait, so that idle time does not count as a stall once new
      // data arrives.
      write_progress_ = std::chrono::steady_clock::now();
      co_await out_sig_.wait();
      write_progress_ = std::chrono::steady_clock::now();
      continue;
    }
    // Packets sealed during the write go to the other buffer, so the bytes the pending socket
    // write points at do not move.
    out_.swap(sending_);
    writing_ = true;
    // A piece at a time, so a socket that takes bytes slowly is told from one that takes none.
    boost::system::error_code ec;
    for (size_t done = 0; !ec && done < sending_.size();) {
      size_t n = 0;
      std::tie(ec, n) = co_await sock_.async_write_some(asio::buffer(sending_.data() + done, sending_.size() - done),
                                                        asio::as_tuple(asio::use_awaitable));
      done += n;
      written_ += n;
      if (n) write_progress_ = std::chrono::steady_clock::now();
      // A mark holds a stream position and a callback that runs once that many bytes went to the
      // socket: a mark at 500 fires when written_ goes from 300 to 700. It is taken off the list
      // before the call, so the callback may change the list.
      while (!write_marks_.empty() && write_marks_.front().first <= written_) {
        auto f = std::move(write_marks_.front().second);
        write_marks_.pop_front();
        f();
      }
    }
    writing_ = false;
    sending_.clear();
    note_traffic();
    if (ec) {
      shut(Error::from(ec).wrap("write failed"));
      break;
    }
    wake_writers();
  }
}

// ---- reading ----

asio::awaitable<Status> Session::exchange_versions() {
  std::string line = local_version + "\r\n";
  auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Fail(Error::from(wec).wrap("version exchange"));
  for (size_t lines = 0; lines < kMaxVersionLines;) {
    // Reads into the same buffer the reader uses later, so packets that arrived together with the
    // identification line stay there. This must therefore finish before the reader starts.
    std::string_view have(inbuf_.data() + in_start_, in_end_ - in_start_);
    size_t nl = have.find('\n');
    if (nl == std::string_view::npos) {
      // Limits an unfinished line, so a peer that sends no newline cannot fill the whole buffer.
      if (in_end_ - in_start_ > 8192) co_return fail(Errc::protocol, "identification line too long");
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(inbuf_.data() + in_end_, inbuf_.size() - in_end_),
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Fail(Error::from(ec).wrap("version exchange"));
      in_end_ += n;
      continue;
    }
    std::string_view l = have.substr(0, nl);
    in_start_ += nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    ++lines;
    if (l.starts_with("SSH-")) {
      // A peer announcing 1.99 also speaks 2.0.
      if (!l.starts_with("SSH-2.0-") && !l.starts_with("SSH-1.99-"))
        co_return fail(Errc::protocol, "unsupported protocol version: " + std::string(l));
      // The standard allows 255 characters including CR and LF, which are already cut off here.
      if (l.size() > 253) co_return fail(Errc::protocol, "identification string too long");
      // Kept without the line ending because this exact text goes into the exchange hash.
      remote_version = std::string(l);
      debug("remote version " + remote_version);
      co_return Ok();
    }
    // Only a server may send other lines before its identification.
    if (is_server) co_return fail(Errc::protocol, "client sent text before its identification");
  }
  co_return fail(Errc::protocol, "no identification string");
}

asio::awaitable<void> Session::reader() {
  auto self = shared_from_this();
  {
    boost::system::error_code ec;
    // Non-blocking mode makes read_some return would_block instead of holding up the strand when
    // no data is there.
    sock_.non_blocking(true, ec);
    if (ec) {
      shut(Error::from(ec).wrap("read failed"));
      co_return;
    }
  }
  bool heard = false;
  while (!closed_) {
    // Decode every complete packet in the buffer.
    while (!closed_ && in_end_ > in_start_) {
      std::string_view in(inbuf_.data() + in_start_, in_end_ - in_start_);
      size_t used = 0;
      std::string_view payload;
      Error err;
      // Channel data goes straight to its channel once the connection layer is up.
      auto step = rd_.next(in, used, payload, err, authenticated_ && first_kex_done_ ? this : nullptr);
      // The packet is incomplete; its bytes stay in the buffer until the next read adds to them.
      if (step == PacketReader::Step::more) break;
      if (step == PacketReader::Step::error) {
        disconnect(err.is_code(Errc::mac_failed) ? msg::DISCONNECT_MAC_ERROR : msg::DISCONNECT_PROTOCOL_ERROR,
                   err.text());
        shut(err);
        co_return;
      }
      in_start_ += used;
      heard = true;
      // For placed data the payload is only the message head, as the body already lies in the
      // channel's input buffer.
      if (step == PacketReader::Step::placed) data_placed(payload);
      else handle_packet(payload);
    }
    if (heard) {
      last_rx_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      heard = false;
    }
    if (!direct_queue_.empty()) deliver_direct();
    if (closed_) break;
    if (in_start_ == in_end_) {
      in_start_ = in_end_ = 0;
    } else if (inbuf_.size() - in_end_ < 64 * 1024) {
      // Runs when less than 64 KB is left at the end. With in_start_ at 400000 and in_end_ at
      // 500000 of 524288, 24288 bytes remain free, so the 100000 pending bytes move to the front.
      // The ranges can overlap, hence memmove.
      std::memmove(inbuf_.data(), inbuf_.data() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    // The read itself runs here on the strand, never in the reactor's thread: the idle trim gives the
    // read buffer's pages back from this strand, and a read landing in them at the same time from
    // another I/O thread would be zeroed.
    boost::system::error_code ec;
    size_t n = 0;
    while (!closed_) {
      n = sock_.read_some(asio::buffer(inbuf_.data() + in_end_, inbuf_.size() - in_end_), ec);
      if (ec != asio::error::would_block) break;
      auto [wec] = co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) {
        ec = wec;
        break;
      }
    }
    // The session may have been shut while this coroutine waited; its first error then stands.
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::eof) shut(make_error(Errc::closed, "connection closed by peer"));
      else shut(Error::from(ec).wrap("read failed"));
      break;
    }
    in_end_ += n;
    note_traffic();
  }
}

// Gives the packet reader room inside the channel's input for n bytes of data, or null to have the
// packet handled as an ordinary message. The accounting waits for data_placed, and unplace takes
// the room back.
char* Session::place(uint32_t recipient, size_t n) {
  auto it = channels_.find(recipient);
  if (it == channels_.end()) return nullptr;
  ChannelState& c = *it->second;
  // Anything out of the ordinary takes the usual path, which checks and reports it.
  if (n > c.local_window || n > c.max_packet || c.eof_in || c.close_out) return nullptr;
  // Once everything was consumed the buffer starts again at zero instead of growing behind bytes
  // already read.
  if (c.in_off == c.in.size()) {
    c.in.clear();
    c.in_off = 0;
  }
  placed_ = &c;
  return c.in.grow(n);
}

void Session::unplace(size_t n) {
  if (placed_) placed_->in.shrink(n);
  placed_ = nullptr;
}

void Session::data_placed(std::string_view head) {
  ChannelState& c = *placed_;
  placed_ = nullptr;
  // The length follows the message byte and the four-byte channel number, so it starts at offset
  // 5. place has already checked that it fits the window, so the subtraction cannot wrap.
  auto n = static_cast<uint32_t>(get_u32(head.data() + 5));
  c.local_window -= n;
  c.received += n;
  data_arrived(c);
  check_rekey();
}

// ---- giving memory back ----

namespace {
constexpr auto kIdleTrim = std::chrono::seconds(1);
constexpr size_t kKeepSmall = 64 * 1024;  // a buffer this small is kept
}  // namespace

// Called for each read and finished write. The flag goes up before the coroutine is spawned, so at
// most one trim loop runs per session.
void Session::note_traffic() {
  ++traffic_;
  if (trimming_ || closed_) return;
  trimming_ = true;
  asio::co_spawn(strand, trim_when_idle(), asio::detached);
}

asio::awaitable<void> Session::trim_when_idle() {
  auto self = shared_from_this();
  if (!trim_timer_) trim_timer_.emplace(strand);
  // Compares the counter once a second. If it is 7 at the start and 9 after one second, the
  // connection is busy and only quiet channels are trimmed; if it is still 9 a second later,
  // everything is trimmed and the loop ends until new traffic restarts it.
  uint64_t seen = traffic_;
  while (!closed_) {
    trim_timer_->expires_after(kIdleTrim);
    co_await trim_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    bool idle = traffic_ == seen;
    seen = traffic_;
    trim_buffers(idle);
    if (idle) break;
  }
  // There is no suspension between finding the connection idle and this line, so traffic on the
  // strand cannot slip in between and go without a trim loop.
  trimming_ = false;
}

void Session::trim_buffers(bool connection_idle) {
  for (auto& [id, c] : channels_) {
    // A channel is quiet when it received nothing since the previous pass; a busy one keeps its
    // buffers to avoid allocating them again right away.
    bool quiet = c->received == c->received_seen;
    c->received_seen = c->received;
    if (!quiet) continue;
    // Input the application has not read yet must stay, so only a fully consumed buffer is
    // released.
    if (c->in_off == c->in.size() && c->in.capacity() > kKeepSmall) {
      c->in.release();
      c->in_off = 0;
    }
    if (c->spare.capacity() > kKeepSmall) c->spare.release();
    if (c->out_q.empty() && c->out_data.capacity() > kKeepSmall) c->out_data.release();
  }
  if (!connection_idle) return;
  if (out_.empty() && out_.capacity() > kKeepSmall) out_.release();
  // An asynchronous write in progress still points into sending_.
  if (!writing_ && sending_.capacity() > kKeepSmall) sending_.release();
  if (in_start_ == in_end_) {
    in_start_ = in_end_ = 0;
    // The buffer keeps its size and only its pages go. That is possible only while it is empty, as
    // released pages read back as zeros.
    releaseZeroPages(inbuf_.data(), inbuf_.size());
  }
  rd_.trim();
  // What the traffic's channels and messages freed stays with the allocator otherwise.
  ::malloc_trim(0);
}

void Session::handle_packet(std::string_view payload) {
  if (payload.empty()) {
    shut(make_error(Errc::protocol, "empty packet"));
    return;
  }
  uint8_t id = static_cast<uint8_t>(payload[0]);
  if (!first_kex_done_) {
    // Strict key exchange: the first packet is KEXINIT and nothing else comes until NEWKEYS.
    bool allowed = is_kex_message(id) || (!strict_ && (id == msg::IGNORE || id == msg::DEBUG));
    // Under strict key exchange a second KEXINIT is refused as well, although it is a key exchange
    // message.
    if (!allowed || (id == msg::KEXINIT && strict_ && peer_kexinit_seen_)) {
      disconnect(msg::DISCONNECT_PROTOCOL_ERROR, "unexpected message during initial key exchange");
      shut(make_error(Errc::protocol, "unexpected message " + std::to_string(id) + " during initial key exchange"));
      return;
    }
  }
  // The peer guessed the method, sent its first method message along with KEXINIT and guessed
  // wrong. That one message is dropped and the flag cleared, so the real one is handled.
  if (ignore_next_kex_ && id >= 30 && id <= 49) {
    ignore_next_kex_ = false;
    return;
  }
  if (id >= 20 && id <= 49) {
    handle_kex(id, payload);
    check_rekey();
    return;
  }
  switch (id) {
    case msg::DISCONNECT: {
      msg::Disconnect d;
      if (!msg::decode(payload, d)) return shut(make_error(Errc::disconnected, "disconnected by peer"));
      return shut(make_error(Errc::disconnected, "disconnected by peer: " + d.description));
    }
    case msg::IGNORE:
    case msg::UNIMPLEMENTED:
      return;
    case msg::DEBUG: {
      msg::Debug d;
      if (msg::decode(payload, d)) debug("peer debug: " + d.message);
      return;
    }
    case msg::EXT_INFO: {
      msg::ExtInfo e;
      if (!msg::decode(payload, e)) return shut(make_error(Errc::malformed, "malformed EXT_INFO"));
      // Used later by client_handshake to choose the hash for RSA signatures.
      for (auto& [k, v] : e.extensions)
        if (k == "server-sig-algs") server_sig_algs = v;
      return;
    }
    default:
      break;
  }
  // Handed to the handshake coroutine, which takes messages one at a time and may be suspended in
  // a callback when more arrive.
  if (!authenticated_ && (id == msg::SERVICE_REQUEST || id == msg::SERVICE_ACCEPT || (id >= 50 && id <= 79))) {
    auth_inbox_.emplace_back(payload);
    auth_sig_.notify();
    return;
  }
  // Before authentication these messages do not reach the connection layer; they fall through to
  // the UNIMPLEMENTED reply.
  if (authenticated_ && id >= 80 && id <= 127) {
    on_connection_message(id, payload);
    check_rekey();
    return;
  }
  if (id >= 50 && id <= 79) return;  // late authentication messages are harmless
  // Anything else is unimplemented; tell the peer which packet.
  send(msg::encode(msg::Unimplemented{rd_.last_seq()}));
}

// ---- key exchange ----

void Session::check_rekey() {
  // An exchange ends with the peer's NEWKEYS, not ours: the input counter it resets is still past
  // the limit until then, and starting again from it would run every exchange twice.
  if (kex_active_ || pending_in_ || peer_kexinit_seen_ || closed_ || !first_kex_done_) return;
  // Either direction passing its limit is enough, and a limit of 0 turns that check off.
  bool bytes = cfg.rekey_bytes && (rd_.bytes > cfg.rekey_bytes || wr_.bytes > cfg.rekey_bytes);
  bool packets = cfg.rekey_packets && (rd_.packets > cfg.rekey_packets || wr_.packets > cfg.rekey_packets);
  if (bytes || packets) start_kex();
}

// Runs when we begin an exchange and when we answer the peer's KEXINIT. An exchange already open
// on our side makes it return, so one exchange sends one KEXINIT.
void Session::start_kex() {
  if (kex_active_ || closed_) return;
  msg::KexInit k;
  crypto::random_fill(k.cookie.data(), k.cookie.size());
  k.kex = cfg.algorithms.kex;
  // These entries are markers rather than methods: they announce extension messages and strict key
  // exchange and belong in the first KEXINIT only.
  if (!first_kex_done_) {
    k.kex.push_back(is_server ? "ext-info-s" : "ext-info-c");
    k.kex.push_back(is_server ? "kex-strict-s-v00@openssh.com" : "kex-strict-c-v00@openssh.com");
  }
  // A server offers only what one of its host keys can sign. An RSA key brings in both rsa-sha2
  // names; an algorithm without a matching key is left out.
  if (is_server) {
    k.host_key.clear();
    for (auto& alg : cfg.algorithms.host_keys)
      for (auto& hk : host_keys_)
        if (signature_matches_key(alg, hk.public_key().type())) {
          k.host_key.push_back(alg);
          break;
        }
  } else {
    k.host_key = cfg.algorithms.host_keys;
  }
  k.cipher_c2s = k.cipher_s2c = cfg.algorithms.ciphers;
  k.mac_c2s = k.mac_s2c = cfg.algorithms.macs;
  k.comp_c2s = k.comp_s2c = {"none"};
  // The exact bytes are kept because both sides hash both KEXINIT payloads.
  my_kexinit_ = msg::encode(k);
  kex_active_ = true;
  newkeys_sent_ = false;
  debug("sending KEXINIT");
  // Goes out directly, since kex_active_ is already set and ordinary messages are being held from
  // here on.
  write_raw(my_kexinit_, {});
}

void Session::handle_kex(uint8_t id, std::string_view payload) {
  Status st = Ok();
  if (id == msg::KEXINIT) {
    st = kexinit_received(payload);
  } else if (id == msg::NEWKEYS) {
    msg::NewKeys nk;
    // NEWKEYS is valid only after the secret was derived and an input cipher waits; earlier there
    // would be nothing to switch to.
    if (!msg::decode(payload, nk) || !pending_in_) {
      st = fail(Errc::protocol, "unexpected NEWKEYS");
    } else {
      rd_.set_cipher(std::move(pending_in_));
      if (strict_) rd_.reset_seq();
      rd_.bytes = rd_.packets = 0;
      peer_kexinit_seen_ = false;
      // False means our own NEWKEYS is out too, so both directions use the new keys and the
      // exchange is complete.
      if (!kex_active_) {
        first_kex_done_ = true;
        ++kexes_done_;
        debug("key exchange done");
        kex_sig_.notify();
      }
    }
  } else if (id == msg::KEX_ECDH_REPLY && !is_server && agreement_) {
    st = ecdh_reply_received(payload);
  } else if (id == msg::KEX_ECDH_INIT && is_server && method_) {
    msg::KexEcdhInit init;
    // Set before decoding: classic Diffie-Hellman sends its public value as a number, the elliptic
    // curve methods as a string.
    init.mpint = method_->mpint;
    if (!msg::decode(payload, init)) {
      st = fail(Errc::malformed, "malformed KEX_ECDH_INIT");
    } else {
      auto ag = crypto::make_agreement(method_->agreement);
      const PrivateKey* hk = nullptr;
      for (auto& k : host_keys_)
        if (signature_matches_key(neg_.host_key, k.public_key().type())) hk = &k;
      if (!ag || !hk) {
        st = fail(Errc::kex_failed, "no host key for " + neg_.host_key);
      } else {
        auto k = (*ag)->derive(init.q);
        if (!k) {
          st = Fail(k.error());
        } else {
          std::string ks = hk->public_key().wire();
          // The hash takes the client's version, KEXINIT and public value before the server's.
          // Here the client is the remote side; ecdh_reply_received passes its own values first
          // for the same result.
          std::string h = exchange_hash(*method_, remote_version, local_version, peer_kexinit_, my_kexinit_, ks, init.q,
                                        (*ag)->public_value(), *k);
          // The first exchange's hash names the connection for good; later exchanges derive keys
          // with it but do not replace it.
          if (session_id.empty()) session_id = h;
          auto sig = hk->sign(h, neg_.host_key);
          if (!sig) {
            st = Fail(sig.error());
          } else {
            msg::KexEcdhReply rep{ks, (*ag)->public_value(), *sig, method_->mpint};
            write_raw(msg::encode(rep), {});
            // The first flag selects the client-to-server keys, so the server writes with false
            // and reads with true; the client does the reverse.
            auto out = derive_cipher(*method_, neg_, false, *k, h, session_id, true);
            auto in = derive_cipher(*method_, neg_, true, *k, h, session_id, false);
            if (!out || !in) {
              st = Fail(out ? in.error() : out.error());
            } else {
              // NEWKEYS itself still travels under the old keys, so the output cipher is changed
              // only after it is sealed.
              write_raw(msg::encode(msg::NewKeys{}), {});
              wr_.set_cipher(std::move(*out));
              // The peer's packets stay under the old keys until its NEWKEYS arrives, so the input
              // cipher is only kept ready.
              pending_in_ = std::move(*in);
              if (!first_kex_done_ && neg_.peer_ext_info) {
                msg::ExtInfo e;
                e.extensions.emplace_back("server-sig-algs", "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                                                             "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256");
                // EXT_INFO already travels under the new keys, so the sequence reset has to come
                // before it is sealed.
                finish_outgoing_keys();
                write_raw(msg::encode(e), {});
              } else {
                finish_outgoing_keys();
              }
            }
          }
        }
      }
    }
  } else {
    st = fail(Errc::protocol, "unexpected key exchange message " + std::to_string(id));
  }
  // Failures of all the branches above meet here, so each one tells the peer and ends the
  // connection in the same way.
  if (!st) {
    disconnect(msg::DISCONNECT_KEY_EXCHANGE_FAILED, st.error().text());
    shut(st.error().wrap("key exchange failed"));
  }
}

Status Session::kexinit_received(std::string_view payload) {
  if (peer_kexinit_seen_) return fail(Errc::protocol, "second KEXINIT during key exchange");
  msg::KexInit peer;
  if (!msg::decode(payload, peer)) return fail(Errc::malformed, "malformed KEXINIT");
  if (!first_kex_done_ && rd_.last_seq() != 0) {
    // Only matters under strict key exchange, which we learn from this very message.
    bool peer_strict = false;
    for (auto& a : peer.kex) peer_strict |= a == (is_server ? "kex-strict-c-v00@openssh.com" : "kex-strict-s-v00@openssh.com");
    if (peer_strict) return fail(Errc::protocol, "strict key exchange: KEXINIT was not the first packet");
  }
  peer_kexinit_seen_ = true;
  peer_kexinit_ = std::string(payload);
  // When the peer began the exchange, our KEXINIT goes out now. It has to exist before the next
  // lines, which decode it for the negotiation.
  if (!kex_active_) start_kex();
  msg::KexInit mine;
  msg::decode(my_kexinit_, mine);
  // negotiate takes the client's proposal first, so the server passes the peer's and the client
  // its own.
  auto n = is_server ? negotiate(peer, mine, true, !first_kex_done_) : negotiate(mine, peer, false, !first_kex_done_);
  if (!n) return Fail(n.error());
  // The markers appear only in the first KEXINIT, so a re-key keeps the strictness agreed then and
  // does not announce extensions again.
  if (first_kex_done_) {
    n->strict = strict_;
    n->peer_ext_info = false;
  }
  neg_ = *n;
  strict_ = neg_.strict;
  ignore_next_kex_ = neg_.guess_wrong;
  method_ = kex_method(neg_.kex);
  if (!method_) return fail(Errc::no_common_algorithm, "unsupported key exchange " + neg_.kex);
  debug("negotiated " + neg_.kex + " " + neg_.host_key + " " + neg_.cipher_c2s + " " + neg_.cipher_s2c +
        (neg_.strict ? " strict" : ""));
  if (!is_server) {
    auto ag = crypto::make_agreement(method_->agreement);
    if (!ag) return Fail(ag.error());
    agreement_ = std::move(*ag);
    write_raw(msg::encode(msg::KexEcdhInit{agreement_->public_value(), method_->mpint}), {});
  }
  return Ok();
}

Status Session::ecdh_reply_received(std::string_view payload) {
  msg::KexEcdhReply rep;
  rep.mpint = method_->mpint;
  if (!msg::decode(payload, rep)) return fail(Errc::malformed, "malformed KEX_ECDH_REPLY");
  auto key = PublicKey::from_wire(rep.host_key);
  if (!key) return Fail(key.error().wrap("server host key"));
  if (!signature_matches_key(neg_.host_key, key->type()))
    return fail(Errc::kex_failed, "host key type " + key->type() + " does not match " + neg_.host_key);
  // Re-keying does not ask the check again; the key must equal the one accepted in the first
  // exchange.
  if (host_key_) {
    if (!(*host_key_ == *key)) return fail(Errc::host_key_rejected, "host key changed during re-keying");
  } else {
    if (!host_key_check_) return fail(Errc::host_key_rejected, "no host key check configured");
    if (auto st = host_key_check_(*key); !st) {
      disconnect(msg::DISCONNECT_HOST_KEY_NOT_VERIFIABLE, "host key not accepted");
      Error e = st.error();
      if (!e.is_code(Errc::host_key_rejected)) e = make_error(Errc::host_key_rejected, e.text()).wrap_as(e.text());
      return Fail(e);
    }
    host_key_ = *key;
  }
  auto k = agreement_->derive(rep.q);
  if (!k) return Fail(k.error());
  std::string h = exchange_hash(*method_, local_version, remote_version, my_kexinit_, peer_kexinit_, rep.host_key,
                                agreement_->public_value(), rep.q, *k);
  // The signature over the exchange hash proves that the server holds the host key and saw the
  // same negotiation. No keys are derived before it verifies.
  if (auto v = key->verify(h, rep.signature); !v) return Fail(v.error().wrap("host key signature"));
  {
    Reader sr(rep.signature);
    // The signature blob begins with its algorithm name. If rsa-sha2-512 was negotiated, an
    // rsa-sha2-256 signature is refused even though the same key made it.
    if (sr.string() != neg_.host_key) return fail(Errc::kex_failed, "signature algorithm differs from negotiated");
  }
  if (session_id.empty()) session_id = h;
  auto out = derive_cipher(*method_, neg_, true, *k, h, session_id, true);
  if (!out) return Fail(out.error());
  auto in = derive_cipher(*method_, neg_, false, *k, h, session_id, false);
  if (!in) return Fail(in.error());
  // handle_kex accepts a reply only while an agreement is pending, so a second reply is now
  // refused.
  agreement_.reset();
  write_raw(msg::encode(msg::NewKeys{}), {});
  wr_.set_cipher(std::move(*out));
  pending_in_ = std::move(*in);
  finish_outgoing_keys();
  return Ok();
}

// Our NEWKEYS is out: new keys apply to everything after it, including what was held back.
void Session::finish_outgoing_keys() {
  if (strict_) wr_.reset_seq();
  // Starts the re-key limits afresh for output; the input counters are reset when the peer's
  // NEWKEYS arrives.
  wr_.bytes = wr_.packets = 0;
  kex_active_ = false;
  newkeys_sent_ = true;
  // i counts the held messages from 1, and a held mark names the message it follows. A mark with 2
  // becomes a write mark at the stream position reached once the second message is sealed.
  for (size_t i = 1; !held_.empty(); ++i) {
    auto [h, b] = std::move(held_.front());
    held_.pop_front();
    write_raw(h, b);
    for (; !held_marks_.empty() && held_marks_.front().first == i; held_marks_.pop_front())
      write_marks_.emplace_back(sealed_, std::move(held_marks_.front().second));
  }
  held_bytes_ = 0;
  out_sig_.notify();  // the channels' queues may be sealed again
  // When the peer's NEWKEYS already arrived the exchange is complete now.
  if (!pending_in_) {
    first_kex_done_ = true;
    ++kexes_done_;
    debug("key exchange done");
    kex_sig_.notify();
  }
}

// ---- client handshake ----

asio::awaitable<Result<std::string>> Session::next_auth_message() {
  while (!closed_ && auth_inbox_.empty()) co_await auth_sig_.wait();
  // A closed connection wins over messages still in the inbox.
  if (closed_) co_return Fail(error_);
  std::string m = std::move(auth_inbox_.front());
  auth_inbox_.pop_front();
  co_return m;
}

// ---- handshake opening (both roles) ----

Session::HandshakeDeadline::HandshakeDeadline(Session& s) : timer(s.strand, s.cfg.handshake_timeout) {
  // Authentication is part of the handshake: the deadline covers it too.
  asio::co_spawn(s.strand, [self = s.shared_from_this(), t = &timer]() -> asio::awaitable<void> {
    auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelling the timer sets ec and nothing happens. The second test covers a timer that
    // expired just as authentication succeeded.
    if (!ec && !self->authenticated_) self->shut(make_error(Errc::timeout, "SSH handshake timed out"));
  }, asio::detached);
}

Session::HandshakeDeadline::~HandshakeDeadline() { timer.cancel(); }

asio::awaitable<Status> Session::open_transport() {
  // Comes before the two tasks start, because it uses the socket and the read buffer directly.
  if (auto st = co_await exchange_versions(); !st) {
    shut(st.error());
    co_return Fail(error_);
  }
  asio::co_spawn(strand, reader(), asio::detached);
  asio::co_spawn(strand, writer(), asio::detached);
  start_kex();
  while (!closed_ && kexes_done_ == 0) co_await kex_sig_.wait();
  if (closed_) co_return Fail(error_);
  co_return Ok();
}

asio::awaitable<Status> Session::client_handshake(ClientConfig c) {
  auto self = shared_from_this();
  host_key_check_ = [check = c.host_key_check, host = c.host](const PublicKey& k) -> Status {
    return check ? check(host, k) : fail(Errc::host_key_rejected, "no host key check configured");
  };
  HandshakeDeadline deadline(*this);
  if (auto st = co_await open_transport(); !st) co_return st;

  send(msg::encode(msg::ServiceRequest{"ssh-userauth"}));
  auto m = co_await next_auth_message();
  if (!m) co_return Fail(m.error());
  msg::ServiceAccept sa;
  if (!msg::decode(*m, sa) || sa.name != "ssh-userauth") {
    shut(make_error(Errc::protocol, "server did not accept the ssh-userauth service"));
    co_return Fail(error_);
  }

  std::vector<std::string> tried;
  std::vector<std::string> can_continue;
  // Each attempt: send, then read until SUCCESS or FAILURE (banners may come in between).
  auto attempt = [&](std::string request) -> asio::awaitable<Result<bool>> {
    send(request);
    while (true) {
      auto r = co_await next_auth_message();
      if (!r) co_return Fail(r.error());
      uint8_t id = static_cast<uint8_t>((*r)[0]);
      if (id == msg::USERAUTH_SUCCESS) co_return true;
      if (id == msg::USERAUTH_BANNER) {
        msg::UserauthBanner b;
        if (msg::decode(*r, b) && c.banner) c.banner(b.message);
        continue;
      }
      if (id == msg::USERAUTH_FAILURE) {
        msg::UserauthFailure f;
        if (!msg::decode(*r, f)) co_return fail(Errc::malformed, "malformed USERAUTH_FAILURE");
        can_continue = f.methods;
        co_return false;
      }
      co_return fail(Errc::protocol, "unexpected message " + std::to_string(id) + " during authentication");
    }
  };
  // An empty list, as before the first failure reply, allows any method to be tried.
  auto allowed = [&](std::string_view m) {
    return can_continue.empty() || std::find(can_continue.begin(), can_continue.end(), m) != can_continue.end();
  };

  bool ok = false;
  for (auto& key : c.keys) {
    if (!allowed("publickey")) break;
    std::string type = key.public_key().type();
    std::string alg = type;
    // A key of type ssh-rsa signs with SHA-2. Without a list from the server, or with rsa-sha2-512
    // in it, that one is used; only a list that has rsa-sha2-256 alone selects the smaller hash.
    if (type == "ssh-rsa") {
      auto algs = split_names(server_sig_algs);
      bool has512 = std::find(algs.begin(), algs.end(), "rsa-sha2-512") != algs.end();
      bool has256 = std::find(algs.begin(), algs.end(), "rsa-sha2-256") != algs.end();
      alg = has512 || !has256 ? "rsa-sha2-512" : "rsa-sha2-256";
    }
    msg::UserauthRequest req{c.user, "ssh-connection", "publickey"};
    req.has_signature = true;
    req.algorithm = alg;
    req.key = key.public_key().wire();
    // The signature covers the session id and the request's fields in wire order, so it cannot be
    // replayed on another connection.
    Writer signed_data;
    signed_data.string(session_id).u8(msg::USERAUTH_REQUEST).string(req.user).string(req.service)
        .string("publickey").boolean(true).string(alg).string(req.key);
    auto sig = key.sign(signed_data.data(), alg);
    // A key that cannot sign is passed over and does not count as an attempted method.
    if (!sig) continue;
    req.signature = *sig;
    auto r = co_await attempt(msg::encode(req));
    if (!r) co_return Fail(r.error());
    tried.push_back("publickey");
    if (*r) {
      ok = true;
      break;
    }
  }
  if (!ok && c.password && allowed("password")) {
    msg::UserauthRequest req{c.user, "ssh-connection", "password"};
    req.password = *c.password;
    auto r = co_await attempt(msg::encode(req));
    if (!r) co_return Fail(r.error());
    tried.push_back("password");
    ok = *r;
  }
  if (!ok) {
    std::string text = "ssh: unable to authenticate, attempted methods [none";
    for (auto& t : tried) text += " " + t;
    text += "], no supported methods remain";
    disconnect(msg::DISCONNECT_NO_MORE_AUTH_METHODS, "authentication failed");
    shut(make_error(Errc::auth_failed, text));
    co_return Fail(error_);
  }
  // From here handle_packet lets connection messages through, and the handshake deadline no longer
  // ends the session.
  authenticated_ = true;
  debug("authenticated as " + c.user);
  co_return Ok();
}

asio::awaitable<Status> Session::server_handshake(
    std::vector<PrivateKey> host_keys, std::function<bool(std::string_view, std::string_view)> check) {
  ServerAuth a;
  a.host_keys = std::move(host_keys);
  // Adapts the two-argument check to the full form. Without a check the password method stays
  // unset and is not offered.
  if (check) a.password = [check](Values&, std::string_view u, std::string_view p) { return check(u, p); };
  co_return co_await server_handshake(std::move(a));
}

namespace {
// Matches the list announced in server-sig-algs. The old "ssh-rsa" signature name is missing, so
// RSA keys log in with SHA-2 only.
bool server_sig_alg(std::string_view alg) {
  return alg == "ssh-ed25519" || alg == "ecdsa-sha2-nistp256" || alg == "ecdsa-sha2-nistp384" ||
         alg == "ecdsa-sha2-nistp521" || alg == "rsa-sha2-256" || alg == "rsa-sha2-512";
}
}  // namespace

asio::awaitable<Status> Session::server_handshake(ServerAuth auth) {
  auto self = shared_from_this();
  // Needed before open_transport, since the first KEXINIT is built from these keys.
  host_keys_ = std::move(auth.host_keys);
  if (!auth.values) auth.values = std::make_shared<Values>();
  HandshakeDeadline deadline(*this);
  if (auto st = co_await open_transport(); !st) co_return st;

  std::vector<std::string> methods;
  if (auth.public_key) methods.push_back("publickey");
  if (auth.password) methods.push_back("password");
  // One verdict per key blob for the whole connection: a query and its signed request ask once.
  std::map<std::string, KeyVerdict> verdicts;
  bool user_seen = false;
  for (int attempts = 0; attempts < auth.max_attempts;) {
    auto m = co_await next_auth_message();
    if (!m) co_return Fail(m.error());
    uint8_t id = static_cast<uint8_t>((*m)[0]);
    if (id == msg::SERVICE_REQUEST) {
      msg::ServiceRequest sr;
      if (!msg::decode(*m, sr) || sr.name != "ssh-userauth") {
        disconnect(msg::DISCONNECT_SERVICE_NOT_AVAILABLE, "service not available");
        shut(make_error(Errc::protocol, "client asked for an unknown service"));
        co_return Fail(error_);
      }
      send(msg::encode(msg::ServiceAccept{"ssh-userauth"}));
      continue;
    }
    msg::UserauthRequest req;
    if (id != msg::USERAUTH_REQUEST || !msg::decode(*m, req)) {
      disconnect(msg::DISCONNECT_PROTOCOL_ERROR, "unexpected message during authentication");
      shut(make_error(Errc::protocol, "unexpected message during authentication"));
      co_return Fail(error_);
    }
    if (!user_seen) {
      user_seen = true;
      // Stored before any check runs, so callbacks can read it. Later requests with another name
      // do not change it; auth_user takes the name that succeeded.
      auth.values->set("user", req.user);
    }
    // A key query counts as well as its signed request, so one key can use up two attempts. "none"
    // requests are free, but the handshake deadline still bounds them.
    if (req.method != "none") ++attempts;
    bool ok = false;
    if (req.service != "ssh-connection") {
      // refused below
    } else if (req.method == "password" && auth.password) {
      ok = auth.password(*auth.values, req.user, req.password);
    } else if (req.method == "publickey" && auth.public_key) {
      auto key = PublicKey::from_wire(req.key);
      // The algorithm must be an accepted one and must fit the key's own type, so a request cannot
      // pair an ed25519 key with an RSA name.
      if (key && server_sig_alg(req.algorithm) && signature_matches_key(req.algorithm, key->type())) {
        auto it = verdicts.find(req.key);
        if (it == verdicts.end()) {
          auto ask = auth.public_key(auth.values, *key);
          KeyVerdict v = co_await std::move(ask);
          // The callback may take long, and the connection can end meanwhile.
          if (closed_) co_return Fail(error_);
          // Refusals are kept too, so offering the same key again does not repeat the question.
          it = verdicts.emplace(req.key, std::move(v)).first;
        }
        if (it->second.allow && !req.has_signature) {
          // Answers a query only: the client learns that the key would do, while nothing is
          // granted and no login happens.
          send(msg::encode(msg::UserauthPkOk{req.algorithm, req.key}));
          continue;
        }
        if (it->second.allow) {
          Writer signed_data;
          // Rebuilds the bytes the client had to sign, using our own session id, so a signature
          // made for another connection does not verify.
          signed_data.string(session_id).u8(msg::USERAUTH_REQUEST).string(req.user).string(req.service)
              .string("publickey").boolean(true).string(req.algorithm).string(req.key);
          Reader sr(req.signature);
          bool alg_ok = sr.string() == req.algorithm;
          if (alg_ok && key->verify(signed_data.data(), req.signature)) {
            // Runs before the success message, so what the grant stores is in place when the first
            // session opens.
            if (it->second.granted) it->second.granted();
            ok = true;
          } else {
            debug("public key signature did not verify");
          }
        }
      }
    }
    if (ok) {
      authenticated_ = true;
      auth_user = req.user;
      send(msg::encode(msg::UserauthSuccess{}));
      debug("client authenticated with " + req.method);
      co_return Ok();
    }
    // Lists every configured method again, so the client may go on with another key or a password
    // until the attempts run out.
    send(msg::encode(msg::UserauthFailure{methods, false}));
  }
  disconnect(msg::DISCONNECT_NO_MORE_AUTH_METHODS, "too many authentication failures");
  shut(make_error(Errc::auth_failed, "too many authentication failures"));
  co_return Fail(error_);
}

}  // namespace kivo::ssh

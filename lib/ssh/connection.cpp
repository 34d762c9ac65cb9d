// Connection layer (RFC 4254): global requests, channels, flow control, forwards; and the public
// classes, which hop onto the session's strand.
#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/detached.hpp>

#include "lib/ssh/session.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {
constexpr size_t kMaxQueued = 1024;  // pending incoming requests / channels before refusing

Error channel_closed() { return make_error(Errc::closed, "channel closed"); }
}  // namespace

// ---- incoming messages ----

std::shared_ptr<ChannelState> Session::find_channel(uint32_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

// Ends a channel's life in the session: its id is forgotten, what it still holds of the receive
// total goes back, and requests still waiting for an answer are settled as false so that
// channel_request returns. Bytes already received stay readable for whoever still holds the state.
// c must not be a reference to the map's own entry, since the erase would destroy the pointer used
// on the next lines.
void Session::drop_channel(const std::shared_ptr<ChannelState>& c) {
  channels_.erase(c->local_id);
  unpool(*c, c->pooled);
  for (auto& p : c->pending) *p = false;
  c->pending.clear();
  c->sig.notify();
}

// Handles one decoded transport payload, whose first byte is still the message number. Global
// messages and CHANNEL_OPEN return from the first switch; the rest share the recipient lookup
// below it. Nothing here suspends, so each message is applied in full before a coroutine on the
// strand sees the result.
void Session::on_connection_message(uint8_t id, std::string_view payload) {
  // Malformed or out-of-state input ends the whole session, not just one channel. The disconnect
  // goes out before shut, while the session can still send it.
  auto bad = [&](const char* what) {
    disconnect(msg::DISCONNECT_PROTOCOL_ERROR, what);
    shut(make_error(Errc::malformed, what));
  };
  switch (id) {
    case msg::GLOBAL_REQUEST: {
      msg::GlobalRequest g;
      if (!msg::decode(payload, g)) return bad("malformed GLOBAL_REQUEST");
      // The slot is taken before the decision to refuse. Replies carry no request number and are
      // matched by order alone, so even a refusal has to wait behind older requests that are not
      // yet answered.
      std::shared_ptr<ReplySlot> slot = g.want_reply ? new_reply_slot() : nullptr;
      // Until next_global has been called once, nobody is there to answer, so requests are refused
      // at once instead of piling up.
      if (!want_global_ || incoming_global_.size() >= kMaxQueued) {
        debug("refusing global request " + g.name);
        if (slot) reply_global(slot, false, {});
        return;
      }
      incoming_global_.emplace_back(shared_from_this(), slot, std::move(g.name), g.want_reply, std::move(g.payload));
      incoming_sig_.notify();
      return;
    }
    case msg::REQUEST_SUCCESS:
    case msg::REQUEST_FAILURE: {
      if (pending_global_.empty()) return bad("unexpected global request reply");
      // The peer answers in the order the requests were sent, so a reply belongs to the oldest
      // entry.
      auto p = pending_global_.front();
      pending_global_.pop_front();
      Reply r;
      r.ok = id == msg::REQUEST_SUCCESS;
      if (r.ok) {
        msg::RequestSuccess s;
        if (!msg::decode(payload, s)) return bad("malformed REQUEST_SUCCESS");
        r.payload = std::move(s.payload);
      }
      // The hook runs here and not in the waiting coroutine, because the next message may depend
      // on it: a forwarded-tcpip open right behind the reply to listen needs the forwards_ entry
      // that the hook makes.
      if (p->hook) p->hook(r);
      p->reply = std::move(r);
      global_sig_.notify();
      return;
    }
    case msg::CHANNEL_OPEN: {
      msg::ChannelOpen o;
      if (!msg::decode(payload, o)) return bad("malformed CHANNEL_OPEN");
      // Answers with the peer's channel number. No local id or window has been taken at this
      // point, so a refusal leaves nothing to undo.
      auto refuse = [&](uint32_t reason, const std::string& text) {
        debug("refusing channel " + o.type + ": " + text);
        send(msg::encode(msg::ChannelOpenFailure{o.sender, reason, text, ""}));
      };
      auto c = std::make_shared<ChannelState>(strand);
      c->type = o.type;
      c->extra = o.extra;
      c->remote_id = o.sender;
      c->remote_window = o.window;
      c->remote_max_packet = o.max_packet;
      c->phase = ChannelState::Phase::incoming;
      // With a maximum of 0, write would cut pieces of 0 bytes and loop without getting any
      // further.
      if (o.max_packet == 0) return refuse(msg::OPEN_ADMINISTRATIVELY_PROHIBITED, "zero maximum packet size");
      if (o.type == "forwarded-tcpip") {
        msg::ForwardedTcpip f;
        if (!msg::decode(o.extra, f)) return refuse(msg::OPEN_CONNECT_FAILED, "malformed forwarded-tcpip");
        Queue* fwd = forward_named(f.port);
        if (!fwd) return refuse(msg::OPEN_ADMINISTRATIVELY_PROHIBITED, "no forward for this port");
        if (fwd->items.size() >= kMaxQueued) return refuse(msg::OPEN_RESOURCE_SHORTAGE, "too many pending connections");
        // Accepted at once so data can flow while the application picks it up.
        c->local_id = next_id_++;
        grant_window(*c);
        c->max_packet = cfg.max_packet;
        c->phase = ChannelState::Phase::open;
        channels_[c->local_id] = c;
        send(msg::encode(msg::ChannelOpenConfirmation{c->remote_id, c->local_id, c->local_window, c->max_packet, ""}));
        fwd->items.push_back(c);
        accept_sig_.notify();
        return;
      }
      auto it = typed_.find(o.type);
      if (it == typed_.end()) return refuse(msg::OPEN_UNKNOWN_CHANNEL_TYPE, "unknown channel type");
      if (it->second.items.size() >= kMaxQueued) return refuse(msg::OPEN_RESOURCE_SHORTAGE, "too many pending channels");
      // Unlike a forwarded connection, this channel stays unanswered: it has no local id, is not
      // in channels_ and takes nothing from the receive total until accept_incoming runs.
      it->second.items.push_back(c);
      accept_sig_.notify();
      return;
    }
    default:
      break;
  }
  // Channel messages: the recipient follows the message number.
  Reader r(payload.substr(1));
  uint32_t rid = r.u32();
  if (!r.ok()) return bad("truncated channel message");
  auto c = find_channel(rid);
  // A channel we closed stays in channels_ until the peer's CLOSE arrives, so data that crossed
  // our CLOSE on the way still finds it. An id missing here was never opened or is already
  // finished on both sides.
  if (!c) return bad("message for unknown channel");
  switch (id) {
    case msg::CHANNEL_OPEN_CONFIRMATION: {
      msg::ChannelOpenConfirmation m;
      if (!msg::decode(payload, m) || c->phase != ChannelState::Phase::opening) return bad("unexpected CHANNEL_OPEN_CONFIRMATION");
      c->remote_id = m.sender;
      c->remote_window = m.window;
      // A maximum of 0 is raised to 1 so that write makes progress with every piece it sends.
      c->remote_max_packet = m.max_packet ? m.max_packet : 1;
      c->extra = m.extra;
      c->phase = ChannelState::Phase::open;
      c->sig.notify();
      return;
    }
    case msg::CHANNEL_OPEN_FAILURE: {
      msg::ChannelOpenFailure m;
      if (!msg::decode(payload, m) || c->phase != ChannelState::Phase::opening) return bad("unexpected CHANNEL_OPEN_FAILURE");
      c->phase = ChannelState::Phase::failed;
      c->open_error = make_error(Errc::open_failed, "channel open failed: " + m.description + " (code " +
                                                        std::to_string(m.reason) + ")");
      // Gives back the window that open_channel reserved and wakes it; it then finds the failed
      // phase and returns open_error.
      drop_channel(c);
      return;
    }
    case msg::CHANNEL_WINDOW_ADJUST: {
      msg::ChannelWindowAdjust m;
      if (!msg::decode(payload, m)) return bad("malformed CHANNEL_WINDOW_ADJUST");
      // Wakes a writer that stopped because the window was used up.
      c->remote_window += m.bytes;
      c->sig.notify();
      return;
    }
    case msg::CHANNEL_DATA:
    case msg::CHANNEL_EXTENDED_DATA: {
      std::string_view data;
      if (id == msg::CHANNEL_DATA) {
        msg::ChannelData m;
        if (!msg::decode(payload, m)) return bad("malformed CHANNEL_DATA");
        data = m.data;
      } else {
        msg::ChannelExtendedData m;
        if (!msg::decode(payload, m)) return bad("malformed CHANNEL_EXTENDED_DATA");
        data = m.data;
      }
      // Checked before the subtraction below, which would otherwise wrap the unsigned window.
      // Extended data counts against the same window as plain data.
      if (data.size() > c->local_window || data.size() > c->max_packet) return bad("peer exceeded the channel window");
      if (c->eof_in) return bad("data after EOF");
      c->local_window -= static_cast<uint32_t>(data.size());
      if (id == msg::CHANNEL_EXTENDED_DATA || c->close_out) {
        // Not surfaced: give the window straight back.
        c->local_window += static_cast<uint32_t>(data.size());
        if (!c->close_out) send(msg::encode(msg::ChannelWindowAdjust{c->remote_id, static_cast<uint32_t>(data.size())}));
        return;
      }
      if (c->in_off == c->in.size()) {
        c->in.clear();
        c->in_off = 0;
      }
      c->in.append(data);
      c->received += data.size();
      // Either wakes the reader or lists the channel for deliver_direct, depending on whether a
      // waiting read_all has set a direct consumer.
      data_arrived(*c);
      return;
    }
    case msg::CHANNEL_EOF:
      c->eof_in = true;
      // Nothing more comes: only what is still unread or with the consumer stays counted.
      unpool(*c, c->local_window + c->consumed);
      c->consumed = 0;
      c->sig.notify();
      return;
    case msg::CHANNEL_CLOSE: {
      c->close_in = true;
      // The peer reads nothing more on this channel: what is still queued for it goes, except our
      // CLOSE, which then goes at once.
      bool close_queued = c->close_out && !c->out_q.empty();
      // close_queued has to be worked out before this call, because the queue it looks at is
      // emptied here.
      drop_queue(*c);
      // If close_out was set and the queue was empty, our CLOSE has already left and must not be
      // sent twice. In the two other cases, never closed by us or still queued, it is sent now.
      if (!c->close_out || close_queued) {
        c->close_out = true;
        send(msg::encode(msg::ChannelClose{c->remote_id}));
      }
      drop_channel(c);
      return;
    }
    case msg::CHANNEL_REQUEST: {
      msg::ChannelRequest m;
      if (!msg::decode(payload, m)) return bad("malformed CHANNEL_REQUEST");
      if (c->requests.size() >= kMaxQueued) {
        if (m.want_reply) send_on(c, msg::encode(msg::ChannelFailure{c->remote_id}));
        return;
      }
      // Counts the requests that still need an answer; reply_channel_request sends nothing once it
      // is back at zero.
      if (m.want_reply) ++c->unanswered;
      c->requests.push_back(ChannelRequest{std::move(m.type), m.want_reply, std::move(m.payload)});
      c->sig.notify();
      return;
    }
    case msg::CHANNEL_SUCCESS:
    case msg::CHANNEL_FAILURE:
      // Channel replies carry no request number either: the oldest waiting request of this channel
      // gets the answer, through the optional it shares with channel_request.
      if (c->pending.empty()) return bad("unexpected channel request reply");
      *c->pending.front() = id == msg::CHANNEL_SUCCESS;
      c->pending.pop_front();
      c->sig.notify();
      return;
    default:
      send(msg::encode(msg::Unimplemented{rd_.last_seq()}));
  }
}

// ---- global requests ----

std::shared_ptr<ReplySlot> Session::new_reply_slot() {
  auto s = std::make_shared<ReplySlot>();
  reply_order_.push_back(s);
  return s;
}

// Marks a slot as answered without necessarily sending it. If requests A and B arrive and B is
// answered first, its message waits in the slot; answering A then sends A and B in that order. A
// second answer to the same slot is ignored.
void Session::reply_global(std::shared_ptr<ReplySlot> slot, bool ok, std::string_view payload) {
  if (!slot || slot->ready) return;
  slot->ready = true;
  slot->message = ok ? msg::encode(msg::RequestSuccess{std::string(payload)}) : msg::encode(msg::RequestFailure{});
  flush_replies();
}

void Session::flush_replies() {
  while (!reply_order_.empty() && reply_order_.front()->ready) {
    send(reply_order_.front()->message);
    reply_order_.pop_front();
  }
}

// Sends a global request and, if asked to, waits for the reply. The hook runs when the reply
// arrives, before this coroutine resumes, and is dropped when no reply is wanted. written is
// registered to run once the request has gone out.
asio::awaitable<Result<Reply>> Session::global_request(std::string name, bool want_reply, std::string payload,
                                                       std::function<void(const Reply&)> hook,
                                                       std::function<void()> written) {
  if (closed_) co_return Fail(closed_error());
  if (!authenticated_) co_return fail(Errc::protocol, "not authenticated");
  std::shared_ptr<PendingGlobal> p;
  if (want_reply) {
    p = std::make_shared<PendingGlobal>();
    p->hook = std::move(hook);
    // Queued and sent with no suspension in between, so pending_global_ has the same order as the
    // requests on the wire even when several coroutines call this at once.
    pending_global_.push_back(p);
  }
  send(msg::encode(msg::GlobalRequest{std::move(name), want_reply, std::move(payload)}));
  if (written) {
    // The mark is taken after send, so it stands just behind this request. During a key exchange
    // messages are held back, so the position is counted in held_; otherwise sealed_ gives it.
    if (kex_active_) held_marks_.emplace_back(held_.size(), std::move(written));
    else write_marks_.emplace_back(sealed_, std::move(written));
  }
  if (!want_reply) co_return Reply{true, {}};
  while (!closed_ && !p->reply) co_await global_sig_.wait();
  // global_sig_ wakes every waiter, so each one looks at its own entry. A reply that came before
  // the session closed is still returned.
  if (!p->reply) co_return Fail(closed_error());
  co_return std::move(*p->reply);
}

// The first call also switches queueing on; see want_global_ in on_connection_message. Requests
// already queued are handed out even after the session has closed, and the error comes only when
// none is left.
asio::awaitable<Result<GlobalRequest>> Session::next_global() {
  want_global_ = true;
  while (!closed_ && incoming_global_.empty()) co_await incoming_sig_.wait();
  if (incoming_global_.empty()) co_return Fail(closed_error());
  GlobalRequest g = std::move(incoming_global_.front());
  incoming_global_.pop_front();
  co_return g;
}

// ---- channels ----

asio::awaitable<Result<std::shared_ptr<ChannelState>>> Session::open_channel(std::string type, std::string extra) {
  if (closed_) co_return Fail(closed_error());
  auto c = std::make_shared<ChannelState>(strand);
  c->local_id = next_id_++;
  c->type = type;
  grant_window(*c);
  c->max_packet = cfg.max_packet;
  // Entered before the message goes out, since the answer is routed by this id.
  channels_[c->local_id] = c;
  send(msg::encode(msg::ChannelOpen{type, c->local_id, c->local_window, c->max_packet, extra}));
  while (!closed_ && c->phase == ChannelState::Phase::opening) co_await c->sig.wait();
  if (c->phase == ChannelState::Phase::failed) co_return Fail(c->open_error);
  // Still opening at this point means the session closed before the peer answered.
  if (c->phase != ChannelState::Phase::open) co_return Fail(closed_error());
  co_return c;
}

// Confirms a channel that was waiting in typed_. Only now does it get an id and a share of the
// receive total. The phase check makes sure that the peer gets one answer, whether from here or
// from reject_incoming.
asio::awaitable<Status> Session::accept_incoming(std::shared_ptr<ChannelState> c) {
  if (closed_) co_return Fail(closed_error());
  if (c->phase != ChannelState::Phase::incoming) co_return fail(Errc::protocol, "channel already answered");
  c->local_id = next_id_++;
  grant_window(*c);
  c->max_packet = cfg.max_packet;
  c->phase = ChannelState::Phase::open;
  channels_[c->local_id] = c;
  send(msg::encode(msg::ChannelOpenConfirmation{c->remote_id, c->local_id, c->local_window, c->max_packet, ""}));
  co_return Ok();
}

void Session::reject_incoming(std::shared_ptr<ChannelState> c, uint32_t reason, std::string_view text) {
  if (c->phase != ChannelState::Phase::incoming) return;
  c->phase = ChannelState::Phase::failed;
  send(msg::encode(msg::ChannelOpenFailure{c->remote_id, reason, std::string(text), ""}));
}

// Copies up to buf.size() bytes out and returns how many. 0 means the end of the data, an error
// that the session closed; both are reported only after the buffered bytes have been read.
asio::awaitable<Result<size_t>> Session::read(std::shared_ptr<ChannelState> c, std::span<char> buf) {
  // Returns 0 without waiting, the same value as at the end of the data, so a caller with an empty
  // buffer must not take it for the end.
  if (buf.empty()) co_return size_t{0};
  // Bytes given out by an earlier read_all count as used only now. exchange zeroes the field
  // first, so they are credited once.
  if (uint64_t h = std::exchange(c->handed, 0)) window_consumed(c, h);
  while (!closed_ && !c->readable()) co_await c->sig.wait();
  size_t avail = c->in.size() - c->in_off;
  if (avail == 0) {
    if (c->eof_in || c->close_in || c->close_out) co_return size_t{0};
    co_return Fail(closed_error());
  }
  size_t n = std::min(avail, buf.size());
  std::memcpy(buf.data(), c->in.data() + c->in_off, n);
  c->in_off += n;
  // Reading moves in_off instead of shifting the buffer. With 3 MiB buffered, nothing is moved
  // after 1 MiB has been read, as that is less than half; at 1.5 MiB the other 1.5 MiB moves to
  // the front. A move therefore never copies more than has been read since the last one.
  if (c->in_off == c->in.size()) {
    c->in.clear();
    c->in_off = 0;
  } else if (c->in_off >= 1024 * 1024 && c->in_off >= c->in.size() / 2) {
    // Compact only when the read part dominates, so the cost stays linear in the bytes moved.
    c->in.erase_front(c->in_off);
    c->in_off = 0;
  }
  // Comes after the buffer has been trimmed, because window_consumed takes an empty buffer as the
  // sign that the reader keeps up.
  window_consumed(c, n);
  co_return n;
}

// Gives the caller everything received so far, normally by swapping buffers instead of copying.
// buf and direct must stay valid, and buf untouched, until the call returns, since its storage may
// be lent to the channel meanwhile.
asio::awaitable<Result<size_t>> Session::read_all(std::shared_ptr<ChannelState> c, Bytes& buf,
                                                  const DirectWrite* direct) {
  buf.clear();
  // The caller is done with what the last call gave it.
  if (uint64_t h = std::exchange(c->handed, 0)) window_consumed(c, h);
  if (!c->readable()) {
    // While the reader waits its buffer stays with the channel, which gives it back if it idles.
    if (c->spare.capacity() == 0) c->spare.swap(buf);
    // Only while waiting: from the moment this resumes, the caller has bytes of its own again.
    struct Direct {
      ChannelState& c;
      // An empty function is stored as null, so data_arrived and deliver_direct need to test only
      // the pointer.
      Direct(ChannelState& ch, const DirectWrite* d) : c(ch) { c.direct = d && *d ? d : nullptr; }
      ~Direct() { c.direct = nullptr; }
    } armed(*c, direct);
    while (!closed_ && !c->readable()) co_await c->sig.wait();
  }
  size_t avail = c->in.size() - c->in_off;
  if (avail == 0) {
    if (c->eof_in || c->close_in || c->close_out) co_return size_t{0};
    co_return Fail(closed_error());
  }
  if (c->in_off == 0) {
    // Hand the received bytes over whole; the other buffer takes the next ones.
    buf.swap(c->in);
    // If the caller's storage was lent to spare, the swap left in without any; taking it back
    // saves an allocation for the next packet.
    if (c->in.capacity() == 0) c->in.swap(c->spare);
    c->in.clear();
  } else {
    // An offset above 0 means read or a direct consumer took only the first part, so the rest has
    // to be copied.
    buf.append(std::string_view(c->in.data() + c->in_off, avail));
    c->in.clear();
    c->in_off = 0;
  }
  // Not credited yet: the bytes keep occupying the window until the next read call shows that the
  // caller is done with them. A slow consumer thus slows the sender down.
  c->handed = avail;
  co_return avail;
}

void Session::data_arrived(ChannelState& c) {
  if (!c.direct) {
    c.sig.notify();
    return;
  }
  if (c.queued) return;
  c.queued = true;
  // The list holds a shared pointer, so the channel survives until deliver_direct runs even if it
  // is dropped first.
  direct_queue_.push_back(find_channel(c.local_id));
}

// Offers the bytes of each listed channel to its direct consumer, which returns how many it took.
// If it takes 3000 of 5000, those are credited to the window, in_off moves to 3000, and the
// waiting reader is woken for the other 2000.
void Session::deliver_direct() {
  // Each channel is listed once however many packets it got: one write for all of them.
  auto queue = std::move(direct_queue_);
  direct_queue_.clear();
  for (auto& c : queue) {
    // Cleared before the consumer is called, so a packet that arrives later can list the channel
    // again.
    c->queued = false;
    size_t taken = 0;
    // Looked at again because the reader may have stopped waiting, or the channel may have been
    // closed, since it was listed.
    if (c->direct && !c->close_out && c->in_off < c->in.size()) {
      taken = std::min((*c->direct)(std::string_view(c->in.data() + c->in_off, c->in.size() - c->in_off)),
                       c->in.size() - c->in_off);
      c->in_off += taken;
      if (c->in_off == c->in.size()) {
        c->in.clear();
        c->in_off = 0;
      }
    }
    if (taken) window_consumed(c, taken);
    // What direct left (or the channel's end) wakes the consumer as usual.
    if (c->readable()) c->sig.notify();
  }
  queue.clear();
  if (direct_queue_.empty()) direct_queue_.swap(queue);  // keeps its storage
}

// ---- the receive total ----

// A new channel starts with at most a quarter of what is free, so a burst of channels leaves room
// for the ones after it; never below the floor.
void Session::grant_window(ChannelState& c) {
  // With 8 MiB free, a cfg.window of 4 MiB and a lower floor, the channel gets 2 MiB; with 32 MiB
  // free the quarter would be 8 MiB, so cfg.window limits it to 4.
  uint64_t w = std::min<uint64_t>(cfg.window, std::max<uint64_t>(pool_free() / 4, kReceiveFloor));
  c.window_max = c.local_window = static_cast<uint32_t>(w);
  // While the channel receives, pooled equals window_max and covers four parts: the window the
  // peer may still use, the unread bytes, those handed out by read_all, and those consumed but not
  // yet credited. Every change to one of them has to keep this sum.
  c.pooled = w;
  pooled_ += w;
  ++pooled_channels_;
}

// Takes up to n bytes of a channel out of the total. Clamping n and returning at zero let several
// ends of a channel, such as EOF, CLOSE and our own close, all call this: the sums do not wrap,
// and the channel leaves pooled_channels_ once.
void Session::unpool(ChannelState& c, uint64_t n) {
  if (c.pooled == 0) return;
  n = std::min(n, c.pooled);
  c.pooled -= n;
  pooled_ -= n;
  if (c.pooled == 0) --pooled_channels_;
}

// Returns the bytes counted against the receive total, unread ones included, and the part that
// peers may still send.
std::pair<uint64_t, uint64_t> Session::receiving() const {
  uint64_t open = 0;
  for (auto& [id, c] : channels_)
    if (!c->eof_in && !c->close_out) open += c->local_window;
  return {pooled_, open};
}

// Accounts for bytes the consumer is done with and decides how much window the peer gets back: the
// same amount, less when room is short, or more when the reader keeps up. It is where an open
// channel's window_max changes.
void Session::window_consumed(const std::shared_ptr<ChannelState>& c, size_t n) {
  if (closed_ || c->close_out || c->eof_in) {
    // The peer sends nothing more here: the bytes leave the total.
    unpool(*c, n);
    return;
  }
  c->consumed += n;
  // Credits are collected up to half a window: with a window_max of 2 MiB nothing is sent until 1
  // MiB has been consumed. This saves an adjust message for every small read.
  if (c->consumed < c->window_max / 2) return;
  uint64_t add = c->consumed;
  c->consumed = 0;
  const uint64_t free = pool_free();
  // An even share of the total: 64 MiB among 8 channels gives 8 MiB each. The inner max avoids a
  // division by zero, and the floor applies when there are many channels.
  const uint64_t fair = std::max<uint64_t>(kReceiveFloor, cfg.receive_total / std::max<size_t>(pooled_channels_, 1));
  const bool short_of_room = free < cfg.receive_total / 4;
  // SSH has no message that takes window back, so a channel shrinks only by keeping some of its
  // credit. With a window_max of 10 MiB, a share of 8 and 5 MiB consumed, 2 MiB return to the pool
  // and the peer gets 3.
  if (short_of_room && c->window_max > fair) {
    // A channel above its share gives what it consumed back to the others.
    uint64_t shrink = std::min<uint64_t>(add, c->window_max - fair);
    c->window_max -= static_cast<uint32_t>(shrink);
    unpool(*c, shrink);
    add -= shrink;
  } else if (c->in.empty() && c->window_max < cfg.max_window && (!short_of_room || c->window_max < fair)) {
    // The consumer keeps up (nothing left unread): the window, not the reader, limits the sender,
    // so grow it (within the total, and while room is short within its share) so one window
    // covers more of the path's delay.
    uint64_t grow = std::min<uint64_t>({c->window_max, cfg.max_window - c->window_max, free / 4});
    // Cannot wrap: with room short, this branch is entered only while window_max is below fair.
    if (short_of_room) grow = std::min<uint64_t>(grow, fair - c->window_max);
    c->window_max += static_cast<uint32_t>(grow);
    c->pooled += grow;
    pooled_ += grow;
    // A step at most doubles the window. With a window_max of 2 MiB, a limit of 16, 40 MiB free
    // and 1 MiB consumed, the window grows by 2 MiB to 4, and the peer is sent an adjust of 3 MiB.
    add += grow;
  }
  // Reached with 0 when shrinking kept the whole credit; the peer then simply gets nothing back
  // this time.
  if (add == 0) return;
  c->local_window += static_cast<uint32_t>(add);
  send(msg::encode(msg::ChannelWindowAdjust{c->remote_id, static_cast<uint32_t>(add)}));
}

// Either side's CLOSE or the end of the session finishes the wait; an EOF alone does not.
asio::awaitable<void> Session::wait_channel_closed(std::shared_ptr<ChannelState> c) {
  while (!closed_ && !c->close_in && !c->close_out) co_await c->sig.wait();
}

// Sends all of data, split by window and packet size, and waits whenever the peer's window, the
// channel's own queue or the shared output is full. data must stay valid until it returns. An
// error does not tell how much was already queued. A nonzero ext sends extended data with that
// type code.
asio::awaitable<Status> Session::write(std::shared_ptr<ChannelState> c, std::string_view data, uint32_t ext) {
  bool added = false;  // during the turn this writer holds, if it holds one
  // Has to run before each wait and at the end: a writer that slept while holding the turn would
  // keep the other channels from sending.
  auto pass_turn = [&] {
    if (turn_ == c) turn_.reset();
    wake_writers();
  };
  while (!data.empty()) {
    // Evaluated again after each wait, because the channel or the session may have ended
    // meanwhile.
    auto open = [&] { return !closed_ && !c->close_in && !c->close_out && !c->eof_out; };
    if (open() && c->remote_window == 0) {
      pass_turn();
      while (open() && c->remote_window == 0) co_await c->sig.wait();
    }
    if (!open()) {
      // A channel that can no longer send must not keep a place in the line that others wait
      // behind.
      leave_line(c);
      if (closed_) co_return Fail(closed_error());
      co_return Fail(channel_closed());
    }
    if (c->out_bytes >= kChannelQueue) {
      // Its own queue is full: the writer seals from it in turn and wakes us below the limit.
      pass_turn();
      co_await c->sig.wait();
      continue;
    }
    if (!room_for(*c)) {
      if (!c->in_line) {
        c->in_line = true;
        // Woken but beaten to the room: it keeps its place at the front.
        if (turn_ == c && !added) line_.push_front(c);
        else line_.push_back(c);
        added = false;
      }
      pass_turn();
      co_await c->sig.wait();
      continue;
    }
    // With 100000 bytes to send, a window of 40000 and packets of up to 32768, the pieces are
    // 32768 and 7232 bytes; then the loop waits for a window adjust.
    size_t n = std::min<uint64_t>({data.size(), c->remote_window, c->remote_max_packet});
    if (ext) {
      send_on(c, Writer().u8(msg::CHANNEL_EXTENDED_DATA).u32(c->remote_id).u32(ext).u32(static_cast<uint32_t>(n)).take(),
              data.substr(0, n));
    } else {
      send_on(c, msg::channel_data_header(c->remote_id, static_cast<uint32_t>(n)), data.substr(0, n));
    }
    c->remote_window -= n;
    data.remove_prefix(n);
    added = turn_ == c;
  }
  pass_turn();
  co_return Ok();
}

// Sent through send_on like the data, so it follows what the channel has queued. Repeated calls do
// nothing.
void Session::send_eof(const std::shared_ptr<ChannelState>& c) {
  if (closed_ || c->eof_out || c->close_out || c->phase != ChannelState::Phase::open) return;
  c->eof_out = true;
  send_on(c, msg::encode(msg::ChannelEof{c->remote_id}));
  // Wakes a writer still waiting on this channel, which then sees eof_out and returns an error.
  c->sig.notify();
}

// Closes our side, or refuses the channel if it was never answered. Unread data is thrown away,
// and a waiting reader wakes to a result of 0. Repeated calls do nothing.
void Session::close_channel(const std::shared_ptr<ChannelState>& c) {
  if (c->phase == ChannelState::Phase::incoming) {
    reject_incoming(c, msg::OPEN_ADMINISTRATIVELY_PROHIBITED, "not accepted");
    return;
  }
  if (c->phase != ChannelState::Phase::open || c->close_out) return;
  c->close_out = true;
  c->in.release();
  c->spare.release();
  c->in_off = 0;
  // The whole share goes back at once, although the peer may still be sending:
  // on_connection_message discards data that arrives after close_out.
  unpool(*c, c->pooled);
  if (!closed_) send_on(c, msg::encode(msg::ChannelClose{c->remote_id}));
  // Otherwise the channel stays in channels_ until the peer's CLOSE, since a message for an
  // unknown id would end the session.
  if (c->close_in) drop_channel(c);
  c->sig.notify();
}

// Sends a request on the channel and waits for the answer if one is wanted. false means that the
// peer refused or that the channel was dropped first, because drop_channel settles waiting
// requests that way; an error while waiting means the session closed.
asio::awaitable<Result<bool>> Session::channel_request(std::shared_ptr<ChannelState> c, std::string type,
                                                       bool want_reply, std::string payload) {
  if (closed_) co_return Fail(closed_error());
  if (c->close_out || c->close_in) co_return Fail(channel_closed());
  std::shared_ptr<std::optional<bool>> p;
  if (want_reply) {
    p = std::make_shared<std::optional<bool>>();
    // Entered before sending and without a suspension, so the order of pending matches the order
    // of the requests.
    c->pending.push_back(p);
  }
  send_on(c, msg::encode(msg::ChannelRequest{c->remote_id, std::move(type), want_reply, std::move(payload)}));
  if (!want_reply) co_return true;
  while (!closed_ && !*p) co_await c->sig.wait();
  if (!*p) co_return Fail(closed_error());
  co_return **p;
}

asio::awaitable<Result<ChannelRequest>> Session::next_channel_request(std::shared_ptr<ChannelState> c) {
  while (!closed_ && c->requests.empty() && !c->close_in && !c->close_out) co_await c->sig.wait();
  // Requests that arrived before the close are still handed out; the error comes once the queue is
  // empty.
  if (c->requests.empty()) co_return Fail(closed_ ? closed_error() : channel_closed());
  ChannelRequest r = std::move(c->requests.front());
  c->requests.pop_front();
  co_return r;
}

// Answers the oldest open request, as the message names none. Extra calls, and calls after our
// CLOSE, send nothing.
void Session::reply_channel_request(const std::shared_ptr<ChannelState>& c, bool ok) {
  if (c->unanswered == 0 || c->close_out) return;
  --c->unanswered;
  send_on(c, ok ? msg::encode(msg::ChannelSuccess{c->remote_id}) : msg::encode(msg::ChannelFailure{c->remote_id}));
}

// ---- forwards and typed channels ----

asio::awaitable<Result<uint32_t>> Session::listen(std::string address, uint32_t port) {
  // Shared with the hook, which fills in the port from on_connection_message and not from this
  // coroutine's frame.
  auto bound = std::make_shared<uint32_t>(port);
  auto self = shared_from_this();
  // Encoded before the co_await: GCC 12 mishandles aggregate temporaries inside co_await expressions.
  std::string body = msg::encode(msg::TcpipForward{address, port});
  std::function<void(const Reply&)> hook = [self, bound, port](const Reply& rep) {
    if (!rep.ok) return;
    // Only a request for port 0 gets a port number back. If the peer answers 40123, the forward is
    // stored under 40123 with requested set to 0, the value forward_named falls back to.
    if (port == 0) {
      Reader rd(rep.payload);
      uint32_t p = rd.u32();
      if (!rd.ok()) return;
      *bound = p;
    }
    self->forwards_[*bound].requested = port;
  };
  auto r = co_await global_request("tcpip-forward", true, std::move(body), std::move(hook));
  if (!r) co_return Fail(r.error());
  if (!r->ok) co_return fail(Errc::request_failed, "tcpip-forward request denied by peer");
  // The peer agreed, but the hook could not read a port and registered nothing.
  if (!forwards_.count(*bound)) co_return fail(Errc::malformed, "tcpip-forward reply without a port");
  co_return *bound;
}

Session::Queue* Session::forward_named(uint32_t port) {
  if (auto it = forwards_.find(port); it != forwards_.end()) return &it->second;
  // RFC 4254 names the bound port, but some servers send the requested one (0). Taken only when
  // exactly one forward was requested with that port, so a channel never lands on a guessed forward.
  Queue* found = nullptr;
  for (auto& [bound, q] : forwards_) {
    if (q.requested != port) continue;
    // With ports 40123 and 40200 both requested as 0, an open naming port 0 fits either one, so it
    // is refused.
    if (found) return nullptr;
    found = &q;
  }
  return found;
}

asio::awaitable<Result<std::shared_ptr<ChannelState>>> Session::accept_forward(uint32_t port) {
  while (true) {
    // Looked up again on each pass, since cancel_forward may erase the entry during the wait.
    // accept_sig_ is shared by all forwards and typed queues, so being woken does not mean that
    // this queue has a channel.
    auto it = forwards_.find(port);
    if (closed_ || it == forwards_.end()) co_return Fail(closed_ ? closed_error() : make_error(Errc::closed, "listener closed"));
    if (!it->second.items.empty()) {
      auto c = it->second.items.front();
      it->second.items.pop_front();
      co_return c;
    }
    co_await accept_sig_.wait();
  }
}

asio::awaitable<Status> Session::cancel_forward(std::string address, uint32_t port) {
  auto it = forwards_.find(port);
  if (it != forwards_.end()) {
    // These were confirmed to the peer on arrival, so they need a real close although the
    // application never saw them.
    for (auto& c : it->second.items) close_channel(c);
    // Removed before the peer is asked, so waiting accepts end at once and connections that still
    // arrive are refused.
    forwards_.erase(it);
    accept_sig_.notify();
  }
  if (closed_) co_return Ok();
  std::string body = msg::encode(msg::TcpipForward{address, port});
  auto r = co_await global_request("cancel-tcpip-forward", true, std::move(body));
  if (!r) co_return Fail(r.error());
  if (!r->ok) co_return fail(Errc::request_failed, "cancel-tcpip-forward denied by peer");
  co_return Ok();
}

// The lookup creates an empty queue, and its existence alone makes on_connection_message accept
// channels of this type.
void Session::register_type(std::string type) { typed_[type]; }

asio::awaitable<Result<std::shared_ptr<ChannelState>>> Session::next_typed(std::string type) {
  typed_[type];
  while (!closed_ && typed_[type].items.empty()) co_await accept_sig_.wait();
  auto& q = typed_[type];
  // Once the session has closed, channels still queued are not handed out, as they could no longer
  // be answered.
  if (closed_ || q.items.empty()) co_return Fail(closed_error());
  auto c = q.items.front();
  q.items.pop_front();
  co_return c;
}

asio::awaitable<Error> Session::wait_closed() {
  while (!closed_) co_await closed_sig_.wait();
  co_return error_;
}

// ---- public classes ----

GlobalRequest::GlobalRequest(std::shared_ptr<Session> s, std::shared_ptr<ReplySlot> slot, std::string name,
                             bool want_reply, std::string payload)
    : session_(std::move(s)), slot_(std::move(slot)), name_(std::move(name)), want_reply_(want_reply),
      payload_(std::move(payload)) {}
// Moving empties the source's pointers, so its destructor sends no refusal for a request that now
// lives elsewhere.
GlobalRequest::GlobalRequest(GlobalRequest&&) noexcept = default;
GlobalRequest& GlobalRequest::operator=(GlobalRequest&& o) noexcept {
  if (this != &o) {
    // The request held so far is refused before it is overwritten. Left unanswered, its slot would
    // block all later replies in flush_replies.
    reply(false);
    session_ = std::move(o.session_);
    slot_ = std::move(o.slot_);
    name_ = std::move(o.name_);
    want_reply_ = o.want_reply_;
    payload_ = std::move(o.payload_);
  }
  return *this;
}
// A request that is dropped unanswered counts as refused; after a reply or a move this does
// nothing.
GlobalRequest::~GlobalRequest() { reply(false); }
void GlobalRequest::reply(bool ok, std::string_view payload) {
  if (!session_ || !slot_) return;
  // Taking the slot out makes the first answer the one that counts. It is already null if the peer
  // wanted no reply.
  auto slot = std::move(slot_);
  slot_.reset();
  session_->post([s = session_, slot, ok, p = std::string(payload)] { s->reply_global(slot, ok, p); });
}

Channel::Channel(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c)
    : session_(std::move(s)), state_(std::move(c)) {}
Channel::~Channel() { close(); }
const std::string& Channel::type() const { return state_->type; }
const std::string& Channel::extra() const { return state_->extra; }
// An asio awaitable starts lazily: session_->read only creates the coroutine here, and its body
// first runs on the strand. The other wrappers work the same way. buf must stay valid until the
// call returns.
asio::awaitable<Result<size_t>> Channel::read_some(std::span<char> buf) {
  co_return co_await session_->on_strand(session_->read(state_, buf));
}
asio::awaitable<Result<size_t>> Channel::read_all(Bytes& buf) {
  co_return co_await session_->on_strand(session_->read_all(state_, buf));
}
// direct is used only while the call waits for data; bytes it does not take end up in buf. It must
// stay valid until the call returns.
asio::awaitable<Result<size_t>> Channel::read_all(Bytes& buf, const DirectWrite& direct) {
  co_return co_await session_->on_strand(session_->read_all(state_, buf, &direct));
}
asio::awaitable<Status> Channel::write(std::string_view data) {
  co_return co_await session_->on_strand(session_->write(state_, data));
}
asio::awaitable<Status> Channel::close_write() {
  auto s = session_;
  auto c = state_;
  // Session and state are passed as parameters, which the coroutine frame keeps. Captures would
  // live in the temporary lambda object and not in the frame.
  co_return co_await s->on_strand([](std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c) -> asio::awaitable<Status> {
    s->send_eof(c);
    co_return Ok();
  }(s, c));
}
void Channel::close() {
  // The task holds its own pointers, so it can run after this Channel is gone, as it does when
  // called from the destructor.
  session_->post([s = session_, c = state_] { s->close_channel(c); });
}
asio::awaitable<Result<bool>> Channel::request(std::string_view type, bool want_reply, std::string_view payload) {
  co_return co_await session_->on_strand(
      session_->channel_request(state_, std::string(type), want_reply, std::string(payload)));
}
asio::awaitable<Result<ChannelRequest>> Channel::next_request() {
  co_return co_await session_->on_strand(session_->next_channel_request(state_));
}
void Channel::reply_request(bool ok) {
  session_->post([s = session_, c = state_, ok] { s->reply_channel_request(c, ok); });
}

NewChannel::NewChannel(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> c)
    : session_(std::move(s)), state_(std::move(c)) {}
NewChannel::NewChannel(NewChannel&&) noexcept = default;
NewChannel& NewChannel::operator=(NewChannel&& o) noexcept {
  if (this != &o) {
    // Assigning over an unanswered channel refuses it: close_channel turns into reject_incoming in
    // that phase.
    if (session_ && state_) session_->post([s = session_, c = state_] { s->close_channel(c); });
    session_ = std::move(o.session_);
    state_ = std::move(o.state_);
  }
  return *this;
}
NewChannel::~NewChannel() {
  if (session_ && state_) session_->post([s = session_, c = state_] { s->close_channel(c); });
}
// Valid only until accept or reject has taken state_; the same goes for extra.
const std::string& NewChannel::type() const { return state_->type; }
const std::string& NewChannel::extra() const { return state_->extra; }
asio::awaitable<Result<std::unique_ptr<Channel>>> NewChannel::accept() {
  if (!state_) co_return fail(Errc::protocol, "channel already answered");
  auto s = session_;
  // Taken before the wait, so neither a second accept nor the destructor can answer the same
  // channel again.
  auto c = std::move(state_);
  auto st = co_await s->on_strand(s->accept_incoming(c));
  if (!st) co_return Fail(st.error());
  co_return std::make_unique<Channel>(s, c);
}
void NewChannel::reject(uint32_t reason, std::string_view message) {
  if (!state_) return;
  session_->post([s = session_, c = std::move(state_), reason, m = std::string(message)] { s->reject_incoming(c, reason, m); });
}

RemoteListener::RemoteListener(std::shared_ptr<Session> s, std::string address, uint32_t port)
    : session_(std::move(s)), address_(std::move(address)), port_(port) {}
RemoteListener::~RemoteListener() {
  if (!closed_) {
    // The task keeps the session alive until the cancel is answered.
    asio::co_spawn(session_->strand,
                   [s = session_, a = address_, p = port_]() -> asio::awaitable<void> { co_await s->cancel_forward(a, p); },
                   asio::detached);
  }
}
asio::awaitable<Result<std::unique_ptr<Channel>>> RemoteListener::accept() {
  auto r = co_await session_->on_strand(session_->accept_forward(port_));
  if (!r) co_return Fail(r.error());
  // Forwarded connections were confirmed on arrival, so accept returns a ready Channel with no
  // further exchange with the peer.
  co_return std::make_unique<Channel>(session_, *r);
}
asio::awaitable<Status> RemoteListener::close() {
  if (closed_) co_return Ok();
  // Set before the wait, so the destructor does not send a second cancel.
  closed_ = true;
  co_return co_await session_->on_strand(session_->cancel_forward(address_, port_));
}

Connection::Connection(std::shared_ptr<Session> s) : session_(std::move(s)) {}
// Ends the session for channels and listeners that still share it, too.
Connection::~Connection() { close(); }

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(asio::ip::tcp::socket socket,
                                                                         ClientConfig config) {
  // The session reads the base part of config here, before the whole object is moved into the
  // handshake.
  auto s = std::make_shared<Session>(std::move(socket), static_cast<const Config&>(config), false);
  auto st = co_await s->on_strand(s->client_handshake(std::move(config)));
  if (!st) {
    // Shuts the session down after a failed handshake; the caller gets the handshake's own error,
    // not this one.
    s->post([s] { s->shut(make_error(Errc::closed, "handshake failed")); });
    co_return Fail(st.error());
  }
  co_return std::make_shared<Connection>(s);
}

asio::any_io_executor Connection::executor() const { return session_->strand; }
const std::string& Connection::server_version() const { return session_->remote_version; }
const std::string& Connection::session_id() const { return session_->session_id; }
asio::awaitable<Result<Reply>> Connection::request(std::string_view name, bool want_reply, std::string_view payload,
                                                   std::function<void()> written) {
  co_return co_await session_->on_strand(
      session_->global_request(std::string(name), want_reply, std::string(payload), {}, std::move(written)));
}
asio::awaitable<Result<GlobalRequest>> Connection::next_request() {
  co_return co_await session_->on_strand(session_->next_global());
}
asio::awaitable<Result<std::unique_ptr<RemoteListener>>> Connection::listen(std::string_view address, uint32_t port) {
  auto r = co_await session_->on_strand(session_->listen(std::string(address), port));
  if (!r) co_return Fail(r.error());
  // Takes the bound port and not the requested one, because accept_forward and cancel_forward look
  // the forward up by it.
  co_return std::make_unique<RemoteListener>(session_, std::string(address), *r);
}
// Call this before the peer opens such channels: until the type is registered, here or by a first
// next_channel, they are refused as unknown.
void Connection::accept_channel_type(std::string_view type) {
  session_->post([s = session_, t = std::string(type)] { s->register_type(t); });
}
asio::awaitable<Result<NewChannel>> Connection::next_channel(std::string_view type) {
  auto r = co_await session_->on_strand(session_->next_typed(std::string(type)));
  if (!r) co_return Fail(r.error());
  co_return NewChannel(session_, *r);
}
asio::awaitable<Result<std::unique_ptr<Channel>>> Connection::open_channel(std::string_view type,
                                                                           std::string_view extra) {
  auto r = co_await session_->on_strand(session_->open_channel(std::string(type), std::string(extra)));
  if (!r) co_return Fail(r.error());
  co_return std::make_unique<Channel>(session_, *r);
}
std::chrono::steady_clock::time_point Connection::last_received() const { return session_->last_received(); }
asio::awaitable<size_t> Connection::outgoing() {
  co_return co_await session_->on_strand([](std::shared_ptr<Session> s) -> asio::awaitable<size_t> {
    co_return s->outgoing();
  }(session_));
}
asio::awaitable<std::chrono::steady_clock::duration> Connection::write_stalled() {
  co_return co_await session_->on_strand(
      [](std::shared_ptr<Session> s) -> asio::awaitable<std::chrono::steady_clock::duration> {
        co_return s->write_stalled();
      }(session_));
}
asio::awaitable<Connection::Receiving> Connection::receiving() {
  co_return co_await session_->on_strand([](std::shared_ptr<Session> s) -> asio::awaitable<Receiving> {
    auto [held, open] = s->receiving();
    co_return Receiving{held, open};
  }(session_));
}
void Connection::rekey() {
  session_->post([s = session_] { s->start_kex(); });
}
void Connection::close() {
  // The disconnect comes first because shut ends the session. Both run in one task, so nothing
  // else on the strand comes between them.
  session_->post([s = session_] {
    s->disconnect(msg::DISCONNECT_BY_APPLICATION, "closed");
    s->shut(make_error(Errc::closed, "connection closed"));
  });
}
asio::awaitable<Error> Connection::wait() { co_return co_await session_->on_strand(session_->wait_closed()); }
bool Connection::is_closed() const { return session_->closed(); }

}  // namespace kivo::ssh

// The SMTP dialogue of one connection over a byte transport (private to the server).
#pragma once

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "lib/base/error.hpp"
#include "pkg/smtp/smtp.hpp"

namespace kivo::smtp {

// Protocol reaches the network only through this interface. Both calls report failure as a plain
// false, so TimedOut is what tells an idle peer from a closed or broken stream.
class Transport {
 public:
  virtual ~Transport() = default;
  // Appends what arrives; false at the end of the stream, on an error or on the read time-out.
  virtual boost::asio::awaitable<bool> ReadSome(std::string& into) = 0;
  // `data` must stay alive until the write has completed.
  virtual boost::asio::awaitable<bool> Write(std::string_view data) = 0;
  // Ask right after a failed ReadSome, before the next Write: the socket implementation clears the
  // flag whenever a new wait begins.
  virtual bool TimedOut() const = 0;
};

// Strips dot-stuffing and finds the end of DATA, byte by byte, across reads. Line ends stay as
// sent; a line of a single dot (CR LF or LF) ends the message.
class DotReader {
 public:
  // Consumes bytes of `in` from `pos`; returns true when the final dot has been read (pos then
  // points past it). Bytes over `limit` are dropped and remembered.
  bool Feed(std::string_view in, std::size_t& pos, std::size_t limit) {
    while (pos < in.size()) {
      char b = in[pos++];
      switch (state_) {
        case State::Normal:
          // A dot is special only as the first byte of a line. It is held back, not written, until
          // the next byte decides. line_start_ begins as true, so a message that opens with the
          // final dot ends at once and is empty.
          if (line_start_ && b == '.') {
            state_ = State::Dot;
          } else {
            put(b, limit);
            line_start_ = b == '\n';
          }
          break;
        case State::Dot:
          if (b == '\n') return true;
          if (b == '\r') {
            state_ = State::DotCR;
          } else {
            // Only the byte after the held dot is written: a line "..a" comes out as ".a", and
            // ".a" as "a".
            put(b, limit);  // a stuffed dot: dropped
            line_start_ = false;
            state_ = State::Normal;
          }
          break;
        case State::DotCR:
          if (b == '\n') return true;
          // Dot and CR without LF do not end the message: the CR was data and is written late,
          // while the dot stays dropped. So ".\rX" gives "\rX".
          put('\r', limit);
          state_ = State::Normal;
          line_start_ = false;
          --pos;  // look at b again as an ordinary byte
          break;
      }
    }
    // All of `in` is used up here. The state stays in the members, so an end mark split between
    // two reads is still recognised.
    return false;
  }
  bool TooLarge() const { return too_large_; }
  // Moves the text out, so call it once, after Feed has returned true.
  std::string Take() { return std::move(out_); }

 private:
  // Past the limit the bytes are dropped, but Feed goes on tracking line starts from the input.
  // The final dot is therefore still found, while out_ never grows beyond `limit`. A message of
  // exactly `limit` bytes fits; one more byte sets too_large_.
  void put(char b, std::size_t limit) {
    if (out_.size() >= limit) {
      too_large_ = true;
      return;
    }
    out_ += b;
  }
  enum class State { Normal, Dot, DotCR };
  State state_ = State::Normal;
  bool line_start_ = true;
  bool too_large_ = false;
  std::string out_;
};

// Handles one command at a time. readLine and data() share buf_ and pos_, so bytes a client sends
// ahead pass from a command into the message and on to the next command. The session and transport
// are held by reference and must outlive Serve.
class Protocol {
 public:
  Protocol(Session& s, Transport& t) : s_(s), t_(t) {}

  boost::asio::awaitable<void> Serve() {
    if (!co_await reply("220 localhost ESMTP Service Ready")) co_return;
    for (;;) {
      auto line = co_await readLine();
      if (!line && !too_long_) {
        if (t_.TimedOut()) co_await reply("421 4.4.2 Idle timeout, bye bye");
        co_return;
      }
      // readLine leaves an overlong line unconsumed and too_long_ is never cleared, so the
      // dialogue cannot go on after this reply.
      if (too_long_) {
        co_await reply("500 5.5.2 Line too long");
        co_return;
      }
      // verb is a copy, but arg is a view into line. It stays valid across the suspensions in
      // handle because line lives in this coroutine's frame until handle has finished.
      std::string_view l = *line;
      auto sp = l.find(' ');
      // Without a space the whole line is the verb. "mail FROM:<a@b>" gives "MAIL" and
      // "FROM:<a@b>"; an empty line gives an empty verb, which handle answers as unknown.
      std::string verb = upper(l.substr(0, sp));
      std::string_view arg = sp == std::string_view::npos ? std::string_view() : trim(l.substr(sp + 1));
      bool keep = co_await handle(verb, arg);
      if (!keep) co_return;
    }
  }

  static std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, so bytes above 127 must go through unsigned char.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }
  // "FROM:<a@b> SIZE=10" after the verb: the path inside the angle brackets and the parameters.
  static bool parsePath(std::string_view arg, std::string_view keyword, std::string& path, std::string_view& params) {
    // Only the argument is upper-cased, so `keyword` has to be passed in capitals.
    if (arg.size() < keyword.size() || upper(arg.substr(0, keyword.size())) != keyword) return false;
    arg = trim(arg.substr(keyword.size()));
    if (arg.empty() || arg.front() != '<') return false;
    auto close = arg.find('>');
    if (close == std::string_view::npos) return false;
    // "<>" yields an empty path, which mailFrom passes on and rcptTo refuses. The path is a copy,
    // whereas params remains a view into the caller's argument.
    path = std::string(arg.substr(1, close - 1));
    params = trim(arg.substr(close + 1));
    return true;
  }

 private:
  // Callers pass a literal or a named text: no temporary lives across the suspension.
  boost::asio::awaitable<bool> reply(std::string_view text) {
    // The text is copied into this frame because Write needs its bytes alive until the write
    // completes.
    std::string line(text);
    line += "\r\n";
    auto w = t_.Write(line);
    co_return co_await std::move(w);
  }

  // A session error that carries a Reply is sent with its own code; any other becomes a 554 with
  // the error text. The result tells only whether the write worked, so a refused command does not
  // end the connection.
  boost::asio::awaitable<bool> replyError(const Error& err) {
    if (const Reply* r = err.find<Reply>()) {
      auto text = fmt::format("{} {} {}", r->code, r->enhanced, r->text);
      co_return co_await reply(text);
    }
    auto text = fmt::format("554 5.0.0 Error: transaction failed: {}", err.text());
    co_return co_await reply(text);
  }

  // One command line without its line end; nullopt at the end of the stream, and with too_long_
  // set when the line runs past the limit.
  boost::asio::awaitable<std::optional<std::string>> readLine() {
    for (;;) {
      auto lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        // The limit counts the line end: 1998 characters plus CR LF make 2000 and pass, one more
        // character is refused.
        if (lf - pos_ + 1 > kMaxCommandLine) {
          too_long_ = true;
          co_return std::nullopt;
        }
        std::string line = buf_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        compact();
        co_return line;
      }
      // Without this check a client that never sends LF could make buf_ grow without end.
      if (buf_.size() - pos_ > kMaxCommandLine) {
        too_long_ = true;
        co_return std::nullopt;
      }
      if (!co_await t_.ReadSome(buf_)) co_return std::nullopt;
    }
  }

  // Erasing after each line would shift the remaining pipelined bytes every time, so consumed
  // bytes go only when nothing follows them or more than 65536 have piled up. No view into buf_
  // may be held across this call.
  void compact() {
    if (pos_ > 65536 || pos_ == buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  boost::asio::awaitable<bool> handle(const std::string& verb, std::string_view arg) {
    if (verb == "EHLO" || verb == "HELO") {
      if (arg.empty()) {
        auto msg = fmt::format("501 5.5.2 Domain/address argument required for {}", verb);
        co_return co_await reply(msg);
      }
      // A repeated greeting drops the open transaction, but not the login: Reset clears the
      // envelope only, and did_auth_ is left alone.
      helo_ = true;
      s_.Reset();
      in_mail_ = false;
      if (verb == "HELO") {
        std::string r = "250 localhost Hello " + std::string(arg);
        co_return co_await reply(r);
      }
      // Each line but the last has a hyphen after the code; the space in "250 SIZE" marks the end
      // of the reply.
      std::string r = "250-localhost Hello " + std::string(arg) +
                      "\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250-AUTH PLAIN\r\n"
                      "250 SIZE " + std::to_string(kMaxMessageBytes);
      co_return co_await reply(r);
    }
    if (verb == "NOOP") co_return co_await reply("250 2.0.0 OK");
    if (verb == "QUIT") {
      co_await reply("221 2.0.0 Bye");
      co_return false;
    }
    if (verb == "RSET") {
      s_.Reset();
      in_mail_ = false;
      co_return co_await reply("250 2.0.0 Session reset");
    }
    if (verb == "VRFY") co_return co_await reply("252 2.5.0 Cannot VRFY user, but will accept message");
    // Tested before helo_, so an unknown verb is reported as such even before a greeting. NOOP,
    // QUIT, RSET and VRFY have been answered by now and need no greeting.
    if (verb != "AUTH" && verb != "MAIL" && verb != "RCPT" && verb != "DATA") {
      co_return co_await reply("502 5.5.1 Unknown command");
    }
    if (!helo_) co_return co_await reply("502 5.5.1 Please introduce yourself first.");
    if (verb == "AUTH") co_return co_await auth(arg);
    if (verb == "MAIL") co_return co_await mailFrom(arg);
    if (verb == "RCPT") co_return co_await rcptTo(arg);
    co_return co_await data();
  }

  boost::asio::awaitable<bool> auth(std::string_view arg) {
    // did_auth_ is set only on success, so a failed attempt may be repeated on the same
    // connection.
    if (did_auth_) co_return co_await reply("503 5.5.1 Already authenticated");
    if (in_mail_) co_return co_await reply("503 5.5.1 AUTH not permitted during a mail transaction");
    auto sp = arg.find(' ');
    std::string mech = upper(arg.substr(0, sp));
    if (mech != "PLAIN") co_return co_await reply("504 5.7.4 Unsupported authentication mechanism");
    std::string encoded;
    if (sp != std::string_view::npos) {
      encoded = std::string(trim(arg.substr(sp + 1)));
    } else {
      // No initial response came with the command, so an empty challenge asks for it and the next
      // line is read as data, not as a command.
      if (!co_await reply("334 ")) co_return false;
      auto line = co_await readLine();
      if (!line && !too_long_) co_return false;
      if (too_long_) {
        co_await reply("500 5.5.2 Line too long");
        co_return false;
      }
      encoded = *line;
      if (encoded == "*") co_return co_await reply("501 5.0.0 Negotiation cancelled");
    }
    if (encoded == "=") encoded.clear();  // an empty initial response
    auto raw = decodeBase64(encoded);
    if (!raw) co_return co_await reply("501 5.5.2 Invalid base64 data");
    // authzid NUL authcid NUL password
    auto n1 = raw->find('\0');
    auto n2 = n1 == std::string::npos ? std::string::npos : raw->find('\0', n1 + 1);
    // Exactly two NULs are required. For NUL "bob" NUL "pw", n1 is 0 and n2 is 4, so authzid is
    // empty, user has 4 - 0 - 1 = 3 bytes and pass 7 - 4 - 1 = 2. The three views point into raw.
    if (n2 == std::string::npos || raw->find('\0', n2 + 1) != std::string::npos) {
      co_return co_await reply("501 5.5.2 Invalid PLAIN response");
    }
    std::string_view authzid(raw->data(), n1);
    std::string_view user(raw->data() + n1 + 1, n2 - n1 - 1);
    std::string_view pass(raw->data() + n2 + 1, raw->size() - n2 - 1);
    if (!authzid.empty() && authzid != user) co_return co_await reply("535 5.7.8 Authentication failed");
    auto st = s_.AuthPlain(user, pass);
    if (!st) co_return co_await replyError(st.error());
    did_auth_ = true;
    co_return co_await reply("235 2.7.0 Authentication succeeded");
  }

  boost::asio::awaitable<bool> mailFrom(std::string_view arg) {
    if (in_mail_) co_return co_await reply("503 5.5.1 Nested MAIL command");
    std::string from;
    std::string_view params;
    if (!parsePath(arg, "FROM:", from, params)) {
      co_return co_await reply("501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>");
    }
    // Takes one parameter per pass. All are checked before s_.Mail, so a refused one leaves the
    // session as it was.
    while (!params.empty()) {
      auto sp = params.find(' ');
      std::string_view p = params.substr(0, sp);
      params = sp == std::string_view::npos ? std::string_view() : trim(params.substr(sp + 1));
      auto eq = p.find('=');
      std::string key = upper(p.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
      if (key == "SIZE") {
        unsigned long long size = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
        // A number too big for the type counts as too large, not as malformed. 10485760 passes and
        // 10485761 gets 552; "10x" or a missing value falls through to the 501 below.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && size > kMaxMessageBytes)) {
          co_return co_await reply("552 5.3.4 Maximum message size exceeded");
        }
        if (ec != std::errc() || end != value.data() + value.size()) {
          co_return co_await reply("501 5.5.4 Unable to parse SIZE as an integer");
        }
      } else if (key == "BODY") {
        std::string v = upper(value);
        if (v != "7BIT" && v != "8BITMIME") co_return co_await reply("504 5.5.4 Unsupported BODY value");
      } else if (key == "AUTH") {
        // The submitter's identity (RFC 4954): accepted and not used.
      } else {
        co_return co_await reply("504 5.5.4 Unsupported MAIL FROM parameter");
      }
    }
    auto st = s_.Mail(from);
    if (!st) co_return co_await replyError(st.error());
    // Set only after the session agreed: a MAIL refused for want of authentication opens no
    // transaction, so RCPT and DATA stay refused too.
    in_mail_ = true;
    co_return co_await reply("250 2.1.0 Sender OK");
  }

  boost::asio::awaitable<bool> rcptTo(std::string_view arg) {
    if (!in_mail_) co_return co_await reply("503 5.5.1 Missing MAIL FROM command");
    std::string to;
    std::string_view params;
    if (!parsePath(arg, "TO:", to, params) || to.empty()) {
      co_return co_await reply("501 5.5.2 Was expecting RCPT arg syntax of TO:<address>");
    }
    if (!params.empty()) co_return co_await reply("504 5.5.4 Unsupported RCPT TO parameter");
    // Checked before adding: the 100th recipient is taken, the 101st gets 452, and the transaction
    // stays open with those already accepted.
    if (s_.To().size() >= kMaxRecipients) co_return co_await reply("452 4.5.3 Too many recipients");
    auto st = s_.Rcpt(to);
    if (!st) co_return co_await replyError(st.error());
    co_return co_await reply("250 2.1.5 Recipient OK");
  }

  boost::asio::awaitable<bool> data() {
    if (!in_mail_ || s_.To().empty()) co_return co_await reply("503 5.5.1 Missing RCPT TO command");
    if (!co_await reply("354 Start mail input; end with <CR><LF>.<CR><LF>")) co_return false;
    DotReader dots;
    for (;;) {
      // Feed runs before the first read because buf_ may already hold message bytes sent along
      // with DATA. When it returns false it has used up the buffer, which can then be emptied; on
      // true, pos_ stands at the next pipelined command.
      if (dots.Feed(buf_, pos_, kMaxMessageBytes)) break;
      buf_.clear();
      pos_ = 0;
      if (!co_await t_.ReadSome(buf_)) {
        if (t_.TimedOut()) co_await reply("421 4.4.2 Idle timeout, bye bye");
        co_return false;
      }
    }
    compact();
    in_mail_ = false;
    if (dots.TooLarge()) {
      // The whole oversized message has been read and dropped: nothing of it is taken as a command.
      s_.Reset();
      co_return co_await reply("552 5.3.4 Maximum message size exceeded");
    }
    // Data must run before Reset, since it reads the sender and recipients that Reset clears. The
    // envelope is gone afterwards whatever the outcome, so the client has to begin again with
    // MAIL.
    auto st = s_.Data(dots.Take());
    s_.Reset();
    if (!st) co_return co_await replyError(st.error());
    co_return co_await reply("250 2.0.0 OK: queued");
  }

  static std::optional<std::string> decodeBase64(std::string_view s) {
    auto val = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 4) {
      int v[4], pad = 0;
      for (int k = 0; k < 4; ++k) {
        char c = s[i + k];
        // Padding is allowed only in the last two places of the last group. Any other character
        // after it is refused, as in "AB=C".
        if (c == '=' && i + 4 == s.size() && k >= 2) {
          ++pad;
          v[k] = 0;
          continue;
        }
        if (pad > 0) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
      // Four 6-bit values make 24 bits, and each pad takes one byte off the end. "TWE=" has the
      // values 19, 22, 4 and 0 with one pad, giving the two bytes "Ma".
      unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
      out += static_cast<char>((n >> 16) & 0xff);
      if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
      if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
  }

  Session& s_;
  Transport& t_;
  std::string buf_;
  // First byte of buf_ not yet consumed.
  std::size_t pos_ = 0;
  bool helo_ = false;
  // Differs from the session's own flag, which is true from the start when no user name is
  // configured.
  bool did_auth_ = false;
  bool in_mail_ = false;
  bool too_long_ = false;
};

}  // namespace kivo::smtp

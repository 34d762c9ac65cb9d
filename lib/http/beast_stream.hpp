// Internal to lib/http (included only by the .cpp files that parse with Beast): adapts a Conn to
// Beast's synchronous stream concept.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "lib/http/conn.hpp"

namespace kivo::http::detail {

class ConnReadStream {
 public:
  explicit ConnReadStream(Conn* c) : conn_(c) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (idle_.count() > 0) conn_->SetDeadline(Clock::now() + idle_);
      auto r = conn_->Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (idle_.count() > 0) conn_->SetDeadline(Clock::time_point::max());
      if (!r) {
        last_error_ = r.error();
        ec = IsKind(r.error(), ErrorKind::Timeout) ? boost::asio::error::timed_out
                                                  : boost::asio::error::connection_aborted;
        return 0;
      }
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return *r;
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The error behind the last failed read, when the Conn gave one.
  const std::optional<kivo::Error>& last_error() const { return last_error_; }
  Conn* conn() const { return conn_; }
  void reset(Conn* c) { conn_ = c; }
  // Each read from now on waits at most `d` for its bytes (zero: the Conn's own deadline).
  void set_idle_limit(std::chrono::milliseconds d) { idle_ = d; }

 private:
  Conn* conn_;
  std::chrono::milliseconds idle_{0};
  std::optional<kivo::Error> last_error_;
};

// The longest field name or value Beast's field storage can hold (it keeps their lengths in 16
// bits, with 2 bytes of its own): past it the storage throws instead of reporting an error.
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// Beast's parser, refusing a field name or value past kMaxFieldBytes with error::header_limit
// (in the head or in the trailers) before the storage would throw out of the parse.
template <bool isRequest, class Body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

// The longest chunk-size line, extensions and leading zeros included (without its CRLF). Beast
// waits for the line's end without a limit of its own, so a line that never ends would otherwise
// be buffered whole.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// Checks the bytes a chunked body's parser holds while it waits for more: the chunk-size line
// must end within kMaxChunkLineBytes (error::bad_chunk past it) and, after the last chunk, the
// trailer section within `trailer_budget`, what the head left of the header limit
// (error::header_limit past it).
inline boost::beast::error_code CheckChunkFraming(std::string_view pending, std::size_t trailer_budget) {
  namespace bhttp = boost::beast::http;
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk's data
  auto lf = pending.find('\n');
  if (lf == std::string_view::npos) {
    if (pending.size() > kMaxChunkLineBytes + 1) return bhttp::error::bad_chunk;  // + the CR to come
    return {};
  }
  if (lf > kMaxChunkLineBytes + 1) return bhttp::error::bad_chunk;
  // The last chunk's size is all zeros; its trailer section follows the line.
  std::size_t zeros = 0;
  while (zeros < lf && pending[zeros] == '0') ++zeros;
  bool last = zeros > 0 && !std::isxdigit(static_cast<unsigned char>(pending[zeros]));
  if (last && pending.size() - (lf + 1) > trailer_budget) return bhttp::error::header_limit;
  return {};
}

// Beast's http::read_some over a flat buffer, with the chunked-body bounds above checked each time
// the parser needs more bytes. Past a bound: error::bad_chunk (chunk line) or error::header_limit
// (trailers), and nothing more is read.
template <bool isRequest>
std::size_t ReadSomeBounded(ConnReadStream& s, boost::beast::flat_buffer& b,
                            boost::beast::http::basic_parser<isRequest>& p, std::size_t trailer_budget,
                            boost::beast::error_code& ec) {
  namespace bhttp = boost::beast::http;
  std::size_t total = 0;
  ec.clear();
  bool parse = b.size() > 0;
  for (;;) {
    if (parse) {
      auto used = p.put(b.data(), ec);
      total += used;
      b.consume(used);
      if (ec != bhttp::error::need_more) return total;
      if (p.is_header_done() && p.chunked()) {
        auto d = b.data();
        ec = CheckChunkFraming(std::string_view(static_cast<const char*>(d.data()), d.size()), trailer_budget);
        if (ec) return total;
      }
    }
    parse = true;
    // As Beast sizes its reads: what the buffer has room for, at least 512 and at most 64 KiB.
    auto size = boost::beast::read_size(b, 65536);
    if (size == 0) {
      ec = bhttp::error::buffer_overflow;
      return total;
    }
    auto mb = b.prepare(size);
    std::size_t n = s.read_some(mb, ec);
    b.commit(n);
    if (ec == boost::asio::error::eof) {
      if (p.got_some()) {
        ec = {};
        p.put_eof(ec);  // the caller sees the end on its next read
        return total;
      }
      ec = bhttp::error::end_of_stream;
      return total;
    }
    if (ec) return total;
  }
}

}  // namespace kivo::http::detail

// Internal to lib/http (included only by the .cpp files that parse with Beast): adapts a Conn to
// Beast's synchronous stream concept.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <optional>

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
      auto r = conn_->Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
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

 private:
  Conn* conn_;
  std::optional<kivo::Error> last_error_;
};

}  // namespace kivo::http::detail

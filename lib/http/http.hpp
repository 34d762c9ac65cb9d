// The handler model of kivo's HTTP layer.
//
// Handlers are plain synchronous functions: `void(ResponseWriter&, Request&)`. The server gives
// every connection its own thread, so a handler may block (read the body, call an upstream, stream
// an event feed for hours) without holding up anyone else; there are no coroutines to thread
// through middleware. A handler returns when the response is complete; whatever it did not write
// the server finishes (status 200, empty body).
//
// Writing: set fields on Header(), then WriteHeader(status) (optional: the first Write implies
// 200), then Write() body bytes. Small bodies are buffered and sent with a Content-Length; larger
// or flushed ones go out chunked. Flush() pushes buffered bytes to the client now. A 1xx status
// other than 101 is sent at once as an interim response and may be followed by the final one.
//
// Wrapping: a middleware wraps the writer (to capture, compress...) by deriving from
// ResponseWriter and returning the inner writer from Unwrap(). The free functions Flush(w) and
// Hijack(w) walk the Unwrap chain, so an inner handler reaches the connection through any wrapper
// that does not offer the capability itself.
//
// Cancellation: Request::Done() is a stop token that fires when the client has gone away or the
// server is closing; pass it to the client (Request::cancel) to abandon upstream calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/conn.hpp"
#include "lib/http/header.hpp"
#include "lib/http/url.hpp"

namespace kivo::http {

// A readable byte stream: the body of a request or response.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Releases the body; reading afterwards fails. Bodies close themselves when destroyed.
  virtual void Close() {}
};

// A body over bytes held in memory.
std::shared_ptr<Body> StringBody(std::string data);
// Reads the whole body; fails with a BodyTooLarge error when it holds more than `limit` bytes.
Result<std::string> ReadAll(Body& body, std::size_t limit = SIZE_MAX);

struct Request {
  std::string method = "GET";
  URL url;                  // server side: the parsed request target; client side: the full address
  std::string request_uri;  // server side: the target exactly as on the request line
  int proto_major = 1;
  int proto_minor = 1;
  Header header;            // without Host, which is in `host`
  std::string host;         // server side: the Host header (or the URL's host); client side: overrides the URL's
  std::string remote_addr;  // server side: "ip:port" of the peer
  int64_t content_length = 0;  // -1 when unknown (chunked); client side: -1 with a body means chunked
  std::shared_ptr<Body> body;  // never null on the server side (empty body when none)
  bool close = false;          // the connection ends after this exchange

  // Client side only: the exchange is abandoned when `cancel` fires or `deadline` passes.
  std::stop_token cancel;
  Clock::time_point deadline = Clock::time_point::max();
  // Client side only: called for each interim 1xx response (other than 101) the server sends.
  std::function<void(int status, const Header&)> on_informational;

  // Server side: fires when the client has gone away or the server closes.
  std::stop_token Done() const { return done_; }
  // Values the router matched for {name} segments.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { path_values_[std::move(name)] = std::move(value); }
  std::string Proto() const { return fmt::format("HTTP/{}.{}", proto_major, proto_minor); }

  // Internal: set by the server.
  void SetDone(std::stop_token t) { done_ = std::move(t); }

 private:
  std::stop_token done_;
  std::map<std::string, std::string, std::less<>> path_values_;
};

// Builds a client request; fails on an unparsable URL or an invalid method.
Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view url,
                                            std::shared_ptr<Body> body = nullptr);

// A connection taken over from the server (protocol upgrades), or an upgraded client connection:
// bytes already read from the peer that belong to the new protocol are in `buffered`.
struct Hijacked {
  std::unique_ptr<Conn> conn;
  std::string buffered;
};

struct Response {
  int status = 0;
  std::string status_text;  // reason phrase as sent
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  int64_t content_length = -1;  // -1 when unknown
  std::shared_ptr<Body> body;   // never null; empty for HEAD, 1xx, 204, 304
  bool close = false;
  Header trailer;
  // For a 101 answer: the connection, now speaking the new protocol (body is empty then).
  std::unique_ptr<Hijacked> upgraded;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map sent with WriteHeader; changes after it are ignored (except for 1xx).
  virtual http::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first when no status was written).
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  // Capabilities. Defaults report ErrorKind::NotSupported; wrappers override what they offer.
  virtual Status Flush();
  virtual Result<Hijacked> Hijack();
  // Whether Flush pushes bytes out now; asked before a stream commits to anything.
  virtual bool CanFlush() const { return false; }
  // Every later write of this response to the connection must complete by `t` (max: no limit);
  // a write that makes no progress by then fails with ErrorKind::Timeout and the connection is
  // not reused.
  virtual Status SetWriteDeadline(Clock::time_point t);
  // The wrapped writer, or null for the server's own writer.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// Follow the Unwrap chain until a writer supports the capability (the response controller).
Status Flush(ResponseWriter& w);
Result<Hijacked> Hijack(ResponseWriter& w);
bool CanFlush(ResponseWriter& w);
Status SetWriteDeadline(ResponseWriter& w, Clock::time_point t);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options nosniff,
// the status, and `text` followed by a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);
// Redirect as the standard library does it: relative targets resolved against the request path,
// a short HTML body for GET and HEAD.
void Redirect(ResponseWriter& w, Request& r, std::string_view target, int status);

// The user name and password of an "Authorization: Basic ..." header (scheme matched without
// regard to case, standard base64, split at the first colon); nothing when absent or malformed.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> BasicAuth(const Request& r);

// Helpers on header values.
// The host part of "ip:port" (brackets removed), or the text itself when it has no port.
std::string RemoteIP(std::string_view remote_addr);

}  // namespace kivo::http

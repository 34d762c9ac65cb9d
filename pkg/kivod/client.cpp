/*
 * Talks to the daemon over HTTP on a unix socket and turns its JSON answers into typed results. A
 * typed call encodes its request, if it has one, and passes through doDecode to exchange, which
 * builds the request, sends it on the shared httpc_ and reads the whole body; doDecode then
 * decodes a result or extracts an error. Events takes another path: it opens its own client and
 * hands the unread body to an EventStream. The caller pulls lines from that with NextLine, and
 * ParseEventLine turns one line into an event.
 */
#include "pkg/kivod/client.hpp"

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "lib/http/client.hpp"
#include "lib/http/http.hpp"

namespace kivo::kivod {

namespace {

// The URL needs a host to be well formed; the connection itself is set up with the socket path in
// unixClient.
constexpr std::string_view kBase = "http://kivod/api/v1/";

// limit covers the whole exchange; Events passes zero to have none.
std::unique_ptr<http::Client> unixClient(const std::string& path, std::chrono::milliseconds limit) {
  http::TransportOptions t;
  t.unix_socket = path;
  http::ClientOptions o;
  o.transport = std::make_shared<http::Transport>(t);
  o.timeout = limit;
  o.max_redirects = 0;
  return std::make_unique<http::Client>(o);
}

// A body of nullopt means no body and no Content-Type. The cancel and deadline of ctx are copied
// onto the request, so they apply to typed calls and event streams alike.
Result<std::unique_ptr<http::Request>> build(const Context& ctx, std::string_view method, std::string_view path,
                                             std::optional<std::string> body) {
  std::shared_ptr<http::Body> b;
  int64_t len = 0;
  if (body) {
    // The size is taken before the string is moved into the body.
    len = static_cast<int64_t>(body->size());
    b = http::StringBody(std::move(*body));
  }
  auto req = http::NewRequest(method, std::string(kBase) + std::string(path), b);
  if (!req) return Fail(req.error().wrap("creating HTTP request"));
  (*req)->content_length = len;
  if (b) (*req)->header.Set("Content-Type", "application/json");
  (*req)->cancel = ctx.cancel;
  (*req)->deadline = ctx.deadline;
  return req;
}

}  // namespace

// An empty path selects the default socket. The HTTP client is built from socket_path_, not from
// the moved-from parameter, so that member has to be initialised first, which depends on the
// declaration order in the class.
Client::Client(std::string socket_path)
    : socket_path_(socket_path.empty() ? std::string(kDefaultSocket) : std::move(socket_path)),
      httpc_(unixClient(socket_path_, std::chrono::seconds(30))) {}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(std::string socket_path) { return std::make_unique<Client>(std::move(socket_path)); }

std::unique_ptr<Client> newMeshClient() {
  // An unset variable becomes an empty string, which the constructor replaces with the default
  // socket.
  const char* v = std::getenv("KIVO_SOCKET");
  return NewClient(v != nullptr ? std::string(v) : std::string());
}

// status is set once a response has arrived; if building or sending fails, it keeps the caller's
// value.
Result<std::string> Client::exchange(const Context& ctx, std::string_view method, std::string_view path,
                                     std::optional<std::string> body, int& status) {
  auto req = build(ctx, method, path, std::move(body));
  if (!req) return Fail(req.error());
  auto resp = httpc_->Do(**req);
  if (!resp) return Fail(resp.error().wrap("executing request to daemon"));
  status = (*resp)->status;
  auto data = http::ReadAll(*(*resp)->body);
  (*resp)->body->Close();
  if (!data) {
    // An unreadable body is an error only for a 200. For other statuses an empty text is returned,
    // so doDecode can still report the status.
    if (status == 200) return Fail(data.error().wrap("decoding response"));
    return std::string();
  }
  return std::move(*data);
}

template <class T>
Result<T> Client::doDecode(const Context& ctx, std::string_view method, std::string_view path,
                           std::optional<std::string> body) {
  int status = 0;
  auto data = exchange(ctx, method, path, std::move(body), status);
  if (!data) return Fail(data.error());
  // Just 200 counts as success; any other code, 204 included, is turned into an error below.
  if (status == 200) return Decode<T>(*data);
  // Prefers the daemon's own message: a 409 with {"error":"busy"} fails with "busy". A body that
  // is not JSON, not an object or has no non-empty error string falls through to "daemon returned
  // status 409".
  try {
    auto j = json::Unmarshal(*data);
    if (j && j->is_object()) {
      auto it = j->find("error");
      if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) {
        return Fail(it->get<std::string>());
      }
    }
  } catch (const std::exception&) {
  }
  return Fail(fmt::format("daemon returned status {}", status));
}

Result<StatusResponse> Client::Up(const Context& ctx, const UpRequest& req) {
  return doDecode<StatusResponse>(ctx, "POST", "up", Encode(req));
}
// The {} becomes an empty optional, so this POST goes out without a body.
Result<StatusResponse> Client::Down(const Context& ctx) { return doDecode<StatusResponse>(ctx, "POST", "down", {}); }
Result<StatusResponse> Client::Status(const Context& ctx) { return doDecode<StatusResponse>(ctx, "GET", "status", {}); }
Result<StatusResponse> Client::Logout(const Context& ctx) {
  return doDecode<StatusResponse>(ctx, "POST", "mesh/logout", {});
}
Result<EnrollInitResponse> Client::EnrollInit(const Context& ctx, std::string api_addr, std::string token,
                                              std::string environment, std::string redirect_uri) {
  // Filled by position from four strings, so a swapped pair would still compile; keep the order in
  // step with the request struct.
  EnrollInitRequest r{std::move(api_addr), std::move(token), std::move(environment), std::move(redirect_uri)};
  return doDecode<EnrollInitResponse>(ctx, "POST", "mesh/enroll/init", Encode(r));
}
Result<EnrollPollResponse> Client::EnrollPoll(const Context& ctx, std::string api_addr, std::string device_code) {
  EnrollPollRequest r{std::move(api_addr), std::move(device_code)};
  return doDecode<EnrollPollResponse>(ctx, "POST", "mesh/enroll/poll", Encode(r));
}
Result<NodesResponse> Client::Nodes(const Context& ctx, bool probe) {
  // The probe choice travels in the query string, since a GET here carries no body.
  return doDecode<NodesResponse>(ctx, "GET", probe ? "mesh/nodes?probe=1" : "mesh/nodes", {});
}
Result<CountriesResponse> Client::Countries(const Context& ctx) {
  return doDecode<CountriesResponse>(ctx, "GET", "mesh/countries", {});
}
Result<MeshDevicesResponse> Client::TeamDevices(const Context& ctx) {
  return doDecode<MeshDevicesResponse>(ctx, "GET", "mesh/team-devices", {});
}
Result<TraceResponse> Client::Trace(const Context& ctx, std::string target, int32_t probes) {
  TraceRequest r{std::move(target), probes};
  return doDecode<TraceResponse>(ctx, "POST", "mesh/trace", Encode(r));
}
Result<DebugACLTraceResponse> Client::DebugACLTrace(const Context& ctx, std::string src, std::string dst,
                                                    std::string proto, int32_t port) {
  // Source, destination and protocol are all strings, so their order matters here as well.
  DebugACLTraceRequest r{std::move(src), std::move(dst), std::move(proto), port};
  return doDecode<DebugACLTraceResponse>(ctx, "POST", "mesh/debug/acl-trace", Encode(r));
}

Result<std::unique_ptr<EventStream>> Client::Events(const Context& ctx) {
  auto req = build(ctx, "GET", "events", {});
  if (!req) return Fail(req.error());
  // A client of its own without an overall limit: the stream lasts as long as the daemon keeps it.
  auto hc = unixClient(socket_path_, std::chrono::milliseconds(0));
  auto resp = hc->Do(**req);
  if (!resp) return Fail(resp.error().wrap("executing events request"));
  // The status is checked before a stream is handed out, so a refusal reaches the caller as an
  // error and not as an empty stream. The body is closed here because no EventStream will own it.
  if ((*resp)->status != 200) {
    (*resp)->body->Close();
    return Fail(fmt::format("daemon returned status {}", (*resp)->status));
  }
  return std::make_unique<EventStream>((*resp)->body);
}

EventStream::EventStream(std::shared_ptr<http::Body> body) : body_(std::move(body)) {}
// Closing again after an explicit Close reaches the body a second time, so its Close has to accept
// repeated calls.
EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  if (body_) body_->Close();
  done_ = true;
}

// Returns the next line without its line ending, reading more only when buf_ holds no complete
// one. One read may bring several lines or part of one: "a\nb" returns "a" and keeps "b" until its
// newline arrives. An empty line is returned as an empty string, while nullopt means the end.
std::optional<std::string> EventStream::NextLine() {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      return line;
    }
    // Tested after the buffer, so complete lines already received are still delivered once the
    // stream is done.
    if (done_) return std::nullopt;
    char chunk[4096];
    auto n = body_->Read(std::span<char>(chunk, sizeof chunk));
    // A read error and a normal end look the same to the caller, and text without a closing
    // newline is not returned.
    if (!n || *n == 0) {
      done_ = true;
      return std::nullopt;
    }
    buf_.append(chunk, *n);
  }
}

// nullopt means the line is not a data line, such as a blank separator, and can be skipped; a data
// line whose payload does not decode gives a failed Result instead.
std::optional<Result<Event>> ParseEventLine(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  // substr clips at the end of the line, so lines shorter than the prefix simply do not match.
  if (line.substr(0, kData.size()) != kData) return std::nullopt;
  return Decode<Event>(line.substr(kData.size()));
}

}  // namespace kivo::kivod

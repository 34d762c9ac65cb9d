// The client side of the mesh daemon's control interface: HTTP/1.1 on a unix socket, JSON bodies,
// one operation per endpoint, plus the event stream. It keeps no state but the socket path.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "pkg/kivod/records.hpp"

namespace kivo::http {
class Client;
class Body;
}  // namespace kivo::http

namespace kivo::kivod {

inline constexpr std::string_view kDefaultSocket = "/run/kivo/kivod.sock";

// What bounds one call: a cancellation and a deadline (both optional).
struct Context {
  std::stop_token cancel;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // The same cancellation with a deadline no later than `d` from now.
  Context WithTimeout(std::chrono::milliseconds d) const {
    Context c = *this;
    auto t = std::chrono::steady_clock::now() + d;
    if (t < c.deadline) c.deadline = t;
    return c;
  }
};

// The open event stream: lines of "data: <json>" among others.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<http::Body> body);
  ~EventStream();
  // The next line without its trailing CR/LF characters; nullopt at the end of the stream or on a
  // read error (text after the last line feed is dropped).
  std::optional<std::string> NextLine();
  void Close();

 private:
  std::shared_ptr<http::Body> body_;
  std::string buf_;
  bool done_ = false;
};

// An event line's payload: nullopt for lines that carry none, else the decoded event or its error.
std::optional<Result<Event>> ParseEventLine(std::string_view line);

class Client {
 public:
  explicit Client(std::string socket_path);
  ~Client();
  const std::string& SocketPath() const { return socket_path_; }

  Result<StatusResponse> Up(const Context& ctx, const UpRequest& req);
  Result<StatusResponse> Down(const Context& ctx);
  Result<StatusResponse> Status(const Context& ctx);
  Result<StatusResponse> Logout(const Context& ctx);
  Result<EnrollInitResponse> EnrollInit(const Context& ctx, std::string api_addr, std::string token,
                                        std::string environment, std::string redirect_uri);
  Result<EnrollPollResponse> EnrollPoll(const Context& ctx, std::string api_addr, std::string device_code);
  Result<NodesResponse> Nodes(const Context& ctx, bool probe);
  Result<CountriesResponse> Countries(const Context& ctx);
  Result<MeshDevicesResponse> TeamDevices(const Context& ctx);
  Result<TraceResponse> Trace(const Context& ctx, std::string target, int32_t probes);
  Result<DebugACLTraceResponse> DebugACLTrace(const Context& ctx, std::string src, std::string dst,
                                              std::string proto, int32_t port);
  Result<std::unique_ptr<EventStream>> Events(const Context& ctx);

 private:
  Result<std::string> exchange(const Context& ctx, std::string_view method, std::string_view path,
                               std::optional<std::string> body, int& status);
  template <class T>
  Result<T> doDecode(const Context& ctx, std::string_view method, std::string_view path,
                     std::optional<std::string> body);

  std::string socket_path_;
  std::unique_ptr<http::Client> httpc_;
};

// A client for the socket path given (empty: the default path).
std::unique_ptr<Client> NewClient(std::string socket_path);
// KIVO_SOCKET when set and not empty, else the default path; read on every call.
std::unique_ptr<Client> newMeshClient();

}  // namespace kivo::kivod

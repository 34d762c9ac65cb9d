// Loopback peers for the netutil tests: a TCP listener, a UDP DNS responder, a log capture.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"

namespace kivo::netutil::testing {

// Port 0 lets the kernel pick a free port, which PortOf then reads back. SO_REUSEADDR lets a fixed
// port be bound again while old connections on it are in TIME_WAIT. Returns -1 when the bind
// fails; otherwise the caller owns the descriptor.
inline int BindLoopback(int type, const char* ip = "127.0.0.1", int port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives 0 when getsockname fails, since the address starts zeroed.
inline int PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A listening TCP socket that accepts nothing by itself.
struct Listener {
  // -1 when the bind failed. A test that closes it early must set it to -1, or the destructor
  // closes that number again. Declared before `port`, whose initializer reads it.
  int fd;
  int port;
  // The kernel completes handshakes for queued connections by itself, so a client can connect, up
  // to the backlog, although nobody calls accept; it then waits for an answer that does not come.
  explicit Listener(const char* ip = "127.0.0.1", int p = 0, int backlog = 16)
      : fd(BindLoopback(SOCK_STREAM, ip, p)), port(fd >= 0 ? PortOf(fd) : 0) {
    if (fd >= 0) ::listen(fd, backlog);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

using DnsTable = std::map<std::string, std::vector<std::string>>;

// Answers A queries from a table; counts every query. `before` may send extra datagrams first
// (forged answers) through the given send function.
class DnsResponder {
 public:
  using Forger = std::function<void(int fd, const sockaddr_in& to, const std::string& query)>;

  explicit DnsResponder(std::map<std::string, std::vector<std::string>> table, Forger before = nullptr)
      : table_(std::move(table)), before_(std::move(before)), fd_(BindLoopback(SOCK_DGRAM)), port_(PortOf(fd_)) {
    // Started in the constructor body, when all members are initialized, because Run uses them
    // straight away.
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: the flag ends the loop within one 50 ms poll, the join waits for that, and
  // only then may the descriptor be closed, as Run would otherwise still be using it.
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_; }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu_);
    return names_;
  }

  // The answer to `query` with the given addresses (NXDOMAIN when none).
  static std::string Answer(const std::string& query, const std::vector<std::string>& ips) {
    // The first two bytes are the query's ID; a resolver matches an answer to its question by it.
    std::string out = query.substr(0, 2);
    out += ips.empty() ? std::string("\x81\x83", 2) : std::string("\x81\x80", 2);
    // The explicit length is needed because the literal contains a zero byte, at which a string
    // built from the plain literal would end.
    out += std::string("\x00\x01", 2);
    out.push_back(0);
    // The count is written into a single byte after a zero one, so the table may hold at most 255
    // addresses per name.
    out.push_back(static_cast<char>(ips.size()));
    out += std::string(4, '\0');
    // Needs a query of at least 12 bytes, as substr throws beyond the end; Run drops shorter
    // datagrams before calling this.
    out += query.substr(12);  // the question as asked
    // Each address adds 16 bytes, the 12 fixed ones and the 4 of the address in network order.
    for (const auto& ip : ips) {
      out += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
      in_addr a;
      inet_pton(AF_INET, ip.c_str(), &a);
      out.append(reinterpret_cast<const char*>(&a), 4);
    }
    return out;
  }
  static std::string QName(const std::string& query) {
    std::string name;
    for (size_t p = 12; p < query.size() && query[p] != 0;) {
      size_t len = static_cast<unsigned char>(query[p]);
      if (!name.empty()) name.push_back('.');
      name += query.substr(p + 1, len);
      p += 1 + len;
    }
    return name;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout bounds how long a stop request goes unnoticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers a failed receive (-1) as well as datagrams shorter than a DNS header.
      if (n < 12) continue;
      std::string query(buf, static_cast<size_t>(n));
      // Counted and recorded before the answer leaves, so a client that has its answer finds its
      // query in Queries() and Names().
      ++queries_;
      std::string name = QName(query);
      {
        std::lock_guard lk(mu_);
        names_.push_back(name);
      }
      // Called without the lock held, and ahead of the true answer, so forged datagrams sent to
      // the client here go out first.
      if (before_) before_(fd_, from, query);
      auto it = table_.find(name);
      std::string answer = Answer(query, it == table_.end() ? std::vector<std::string>{} : it->second);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }

  std::map<std::string, std::vector<std::string>> table_;
  Forger before_;
  // Must stay ahead of `port_`: members are initialized in declaration order, and the port is read
  // from this descriptor.
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// Captures log records (JSON lines) at trace level for the life of the object.
class LogCapture {
 public:
  // The reset comes first so that settings left by an earlier test do not survive into the
  // capture. The writer is shared with the logger, and this object keeps its own reference to read
  // the text.
  LogCapture() : writer_(std::make_shared<Mem>()) {
    log::ResetForTesting();
    log::SetLevel(log::Level::Trace);
    log::SetFormatter(log::NewJsonFormatter());
    log::SetOutput(writer_);
  }
  ~LogCapture() { log::ResetForTesting(); }
  std::string Text() { return writer_->Text(); }

 private:
  // Locked on both sides because code under test may log from other threads; Text returns a copy
  // taken under the lock.
  struct Mem : log::Writer {
    std::mutex mu;
    std::string text;
    Status Write(std::string_view r) override {
      std::lock_guard lk(mu);
      text += r;
      return Ok();
    }
    std::string Text() {
      std::lock_guard lk(mu);
      return text;
    }
  };
  std::shared_ptr<Mem> writer_;
};

// A small HTTP/1.1 server: records each request head and body, counts connections, answers
// every request with `answer` (keep-alive unless the client asks to close).
class TinyServer {
 public:
  explicit TinyServer(std::string answer_body = "ok", std::string extra_headers = "")
      : body_(std::move(answer_body)), extra_(std::move(extra_headers)), listener_() {
    // The listener is bound and listening by now, so URL() is valid and clients may connect as
    // soon as the constructor returns, even before the thread first polls.
    thread_ = std::thread([this] { Run(); });
  }
  // Answers with whatever `handler` makes of the request (status line and headers; the server
  // adds Content-Length and the body `answer_body`).
  explicit TinyServer(std::function<std::string(const std::string&)> handler)
      : handler_(std::move(handler)), listener_() {
    thread_ = std::thread([this] { Run(); });
  }
  ~TinyServer() {
    stop_ = true;
    // Run joins its connection threads before it returns, so no thread touches the members after
    // this.
    thread_.join();
  }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + path;
  }
  // Counts accepted connections, not requests: three requests over one kept connection count as 1.
  int Connections() const { return connections_; }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Run() {
    // One thread per connection, so an idle kept connection does not hold up others. Only the
    // accepting thread touches this list.
    std::vector<std::thread> conns;
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      conns.emplace_back([this, fd] { Serve(fd); });
    }
    for (auto& t : conns) t.join();
  }
  void Serve(int fd) {
    // Lives across requests: bytes received beyond the current request stay in it and start the
    // next one.
    std::string buf;
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Read(fd, buf)) { ::close(fd); return; }
      }
      std::string head = buf.substr(0, head_end + 4);
      size_t length = 0;
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Searched in a lower-cased copy, since clients differ in spelling. The name with its colon
      // and space is 16 characters, and stoul stops at the line end. Without the header the length
      // stays 0 and the request ends with its head.
      if (auto p = lower.find("content-length: "); p != std::string::npos) length = std::stoul(lower.substr(p + 16));
      while (buf.size() < head.size() + length) {
        if (!Read(fd, buf)) { ::close(fd); return; }
      }
      {
        // Recorded before the answer is sent, so a client holding its answer can already find the
        // request in Requests().
        std::lock_guard lk(mu_);
        requests_.push_back(buf.substr(0, head.size() + length));
      }
      buf.erase(0, head.size() + length);
      // The handler's text must end with a complete header line and no blank line. Content-Length:
      // 0 and the blank line are appended here, so these answers have an empty body.
      std::string resp = handler_ ? handler_(requests_.back()) + "Content-Length: 0\r\n\r\n"
                                  : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n" +
                                        extra_ + "\r\n" + body_;
      ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
      if (lower.find("connection: close") != std::string::npos) { ::close(fd); return; }
    }
  }
  // Appends whatever one receive yields, at most 4096 bytes, so callers loop until they have
  // enough. False means the peer closed, the receive failed or the server is stopping; Serve then
  // closes the descriptor.
  bool Read(int fd, std::string& buf) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  std::function<std::string(const std::string&)> handler_;
  std::string body_;
  std::string extra_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kivo::netutil::testing

// A byte-stream connection (TCP or unix socket, optionally TLS) with blocking reads and writes,
// deadlines and cancellation. It is what Hijack hands over and what the client pools.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::http {

// Error kinds of this layer, carried as payloads: err.find<http::ErrorKind>().
enum class ErrorKind {
  Canceled,          // the caller's stop token fired
  Timeout,           // a deadline passed
  Closed,            // the peer closed the connection before the exchange ended
  NotSupported,      // the writer cannot flush or hijack
  Hijacked,          // the connection was taken over
  BodyTooLarge,
  ServerClosed,
};
Error MakeError(ErrorKind kind, std::string text);
bool IsKind(const Error& e, ErrorKind kind);

using Clock = std::chrono::steady_clock;

struct TLSConfig {
  bool insecure_skip_verify = false;
  std::string server_name;  // SNI and the name checked against the certificate; defaults to the host
  // PEM roots to trust instead of the system's (a private cluster CA, say); empty: system roots.
  std::string root_cas_pem;
  // PEM client certificate (chain) and key presented to servers that ask for one.
  std::string client_cert_pem;
  std::string client_key_pem;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at most buf.size() bytes; 0 means the peer closed its side.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual Status Write(std::string_view data) = 0;
  // Shuts down our sending side (TCP half-close; TLS close_notify).
  virtual void CloseWrite() = 0;
  // Unblocks any reader or writer at once and releases the descriptor. Safe from another thread
  // while a Read is blocked: the Read then fails.
  virtual void Close() = 0;
  // Wakes a blocked Read/Write (they fail with Canceled) without releasing the descriptor; may be
  // called from any thread.
  virtual void Interrupt() = 0;
  // Deadline for every following Read and Write; Clock::time_point::max() for none.
  virtual void SetDeadline(Clock::time_point t) = 0;
  virtual int Fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual bool IsTLS() const { return false; }
};

// Wraps an accepted or connected socket descriptor (the Conn owns it).
std::unique_ptr<Conn> NewSocketConn(int fd);

// Dials "host:port" over TCP (all resolved addresses in turn), within `timeout` (zero: no limit of
// our own) and until `stop` fires.
Result<std::unique_ptr<Conn>> DialTCP(std::string_view host_port, std::chrono::milliseconds timeout,
                                      std::stop_token stop = {});
Result<std::unique_ptr<Conn>> DialUnix(std::string_view path, std::stop_token stop = {});
// Runs a TLS client handshake over `raw`. Verifies the chain against the system roots and the host
// name unless `insecure_skip_verify`.
Result<std::unique_ptr<Conn>> ClientTLS(std::unique_ptr<Conn> raw, const TLSConfig& cfg, std::string_view host,
                                        Clock::time_point deadline);

// Splits "host:port" (IPv6 in brackets); port empty when absent.
void SplitHostPort(std::string_view hp, std::string& host, std::string& port);

}  // namespace kivo::http

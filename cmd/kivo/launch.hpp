// What the launchers share: starting this program again as a child tunnel with its output behind a
// prefix, and (run, detect) finding the TCP ports a command listens on and whether they speak HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/proc/inspect.hpp"
#include "pkg/logstreamer/logstreamer.hpp"

namespace kivo::cmd {

// One run of a child tunnel: this program (started from /proc/self/exe, argv[0] as we were started)
// with `words` after it, no standard input.
struct ChildTunnel {
  std::vector<std::string> words;
  // Laid over our environment.
  std::vector<std::string> env;
  // When >= 0, the child's standard output and error both go straight to this descriptor;
  // otherwise they are copied line by line into the two streamers.
  int direct_fd = -1;
};

struct ChildOutcome {
  bool started = false;
  // The start failure, or the end as "exit status N" / "signal: ..."; none for status 0.
  Status status;
};

// Starts the child, hands its handle to `on_started` (called once, before any output is copied),
// copies its output to the end and waits for it.
ChildOutcome runChildTunnel(const ChildTunnel& child, logstreamer::LogStreamer& out, logstreamer::LogStreamer& err,
                            const std::function<void(const proc::Handle&)>& on_started);

// The restart line a launcher writes after a child ended (with its line feed).
std::string restartLine(const Status& status);

// A listener's IP as a local client dials it: the empty text, "*" and 0.0.0.0 become 127.0.0.1,
// and :: becomes ::1.
std::string dialIP(const std::string& ip);
// "ip:port", an IPv6 IP in brackets ("[::1]:3000").
std::string joinHostPort(const std::string& ip, uint32_t port);

// One look at a process: the listening sockets of the process and of its direct children, in the
// order found. `on_child` sees every child handle. None when the process's own sockets cannot be
// listed (a child whose listing fails is skipped).
std::optional<std::vector<proc::Socket>> listeningSockets(const proc::Handle& process,
                                                         const std::function<void(const proc::Handle&)>& on_child);

// Whether an HTTP GET to the address ("ip:port") gets any answer within 2 s; a silent listener or
// any error means no.
bool isHTTPEndpoint(const std::string& address);

// Probes addresses side by side, each once, so a silent port's probe holds up no other port's.
// Finish takes no further address and waits for the probes under way: a caller that stops the
// program afterwards has every kind decided while the program still listened.
class ProbeSet {
 public:
  using Probe = std::function<bool(const std::string& address)>;
  // At most `max_at_once` probes run; Add waits for a place beyond that.
  explicit ProbeSet(Probe probe, int max_at_once = 64);
  ProbeSet(const ProbeSet&) = delete;
  ProbeSet& operator=(const ProbeSet&) = delete;
  ~ProbeSet();  // waits like Finish

  // Starts the address's probe; false (and nothing started) for a known address or after Finish.
  bool Add(const std::string& address);
  void Finish();
  // Every address added, with whether its probe was answered (false while under way).
  std::map<std::string, bool> Results() const;

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with the probes' threads
};

}  // namespace kivo::cmd

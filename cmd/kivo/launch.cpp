#include "cmd/kivo/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "lib/http/client.hpp"
#include "lib/http/http.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"

namespace kivo::cmd {

namespace {

// The name we were started under, as the system recorded it.
std::string ownArgv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string first = all.substr(0, all.find('\0'));
  return first.empty() ? std::string("kivo") : first;
}

}  // namespace

ChildOutcome runChildTunnel(const ChildTunnel& child, logstreamer::LogStreamer& out, logstreamer::LogStreamer& err,
                            const std::function<void(const proc::Handle&)>& on_started) {
  static const std::string argv0 = ownArgv0();
  proc::Options o;
  // The running image, whatever PATH or the working directory say now.
  o.program = "/proc/self/exe";
  o.argv.push_back(argv0);
  o.argv.insert(o.argv.end(), child.words.begin(), child.words.end());
  o.env = child.env;
  o.stdin_mode = proc::Input::Null;
  if (child.direct_fd >= 0) {
    o.stdout_mode = o.stderr_mode = proc::Output::Inherit;
    o.stdout_fd = o.stderr_fd = child.direct_fd;
  } else {
    o.stdout_mode = o.stderr_mode = proc::Output::Pipe;
  }
  auto started = proc::Process::Start(o);
  if (!started) return {false, Fail(started.error())};
  proc::Process& p = *started;
  // Not yet waited for, so the pid is still our child's.
  if (auto h = proc::Open(p.Pid())) on_started(*h);

  // Until the child is gone: whatever holds its pipes after it is not waited for.
  logstreamer::LogStreamer* sinks[2] = {&out, &err};
  proc::ReadOutputs(p, [&](int stream, std::string_view d) { (void)sinks[stream - 1]->Write(d); });
  return {true, p.Wait()};
}

std::string restartLine(const Status& status) {
  if (status) return "Tunnel exited, restarting  after 5s\n";
  return "Tunnel exited: " + status.error().text() + ", restarting after 5s\n";
}

std::string dialIP(const std::string& ip) {
  if (ip.empty() || ip == "*" || ip == "0.0.0.0") return "127.0.0.1";
  if (ip == "::") return "::1";
  return ip;
}

std::string joinHostPort(const std::string& ip, uint32_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::optional<std::vector<proc::Socket>> listeningSockets(const proc::Handle& process,
                                                         const std::function<void(const proc::Handle&)>& on_child) {
  // Each network namespace's tables once for the whole look: a pre-fork server's children share
  // their parent's, and the tables list every socket of the namespace.
  proc::SocketTables tables;
  auto own = process.Sockets(tables);
  if (!own) return std::nullopt;
  std::vector<proc::Socket> all = std::move(*own);
  if (auto children = process.Children()) {
    for (const auto& c : *children) {
      if (on_child) on_child(c);
      auto theirs = c.Sockets(tables);
      if (!theirs) continue;
      all.insert(all.end(), theirs->begin(), theirs->end());
    }
  }
  std::vector<proc::Socket> out;
  for (auto& s : all) {
    if (s.state == "LISTEN") out.push_back(std::move(s));
  }
  return out;
}

bool isHTTPEndpoint(const std::string& address) {
  http::TransportOptions t;
  t.dial_timeout = std::chrono::seconds(2);
  t.disable_keep_alives = true;
  http::ClientOptions c;
  c.transport = std::make_shared<http::Transport>(t);
  c.timeout = std::chrono::seconds(2);
  // The first answer decides: a redirect is already an HTTP answer, and following it could lead
  // off this machine.
  c.max_redirects = 0;
  http::Client client(c);
  auto resp = client.Get("http://" + address + "/");
  if (!resp) log::Debug("No HTTP answer from {}: {}", address, resp.error().text());
  return resp.has_value();
}

struct ProbeSet::State {
  Probe probe;
  int max_at_once;
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, bool> answered;
  int running = 0;
  bool finished = false;
};

ProbeSet::ProbeSet(Probe probe, int max_at_once) : s_(std::make_shared<State>()) {
  s_->probe = std::move(probe);
  s_->max_at_once = max_at_once;
}

ProbeSet::~ProbeSet() { Finish(); }

bool ProbeSet::Add(const std::string& address) {
  std::unique_lock lock(s_->mu);
  s_->changed.wait(lock, [this] { return s_->running < s_->max_at_once || s_->finished; });
  if (s_->finished || s_->answered.count(address) != 0) return false;
  s_->answered[address] = false;
  ++s_->running;
  std::thread([s = s_, address] {
    bool ok = s->probe(address);
    std::lock_guard lock(s->mu);
    s->answered[address] = ok;
    --s->running;
    s->changed.notify_all();
  }).detach();
  return true;
}

void ProbeSet::Finish() {
  std::unique_lock lock(s_->mu);
  s_->finished = true;
  s_->changed.notify_all();
  s_->changed.wait(lock, [this] { return s_->running == 0; });
}

std::map<std::string, bool> ProbeSet::Results() const {
  std::lock_guard lock(s_->mu);
  return s_->answered;
}

}  // namespace kivo::cmd

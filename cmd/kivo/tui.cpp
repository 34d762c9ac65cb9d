/*
 * Decides whether a command gets the terminal UI, connects that UI to the running tunnel, and
 * turns interrupts and the UI's quit action into one stop request. A command shares a stop queue
 * and a client holder with startTUI, then passes the queue and the resulting UI to notifyStop,
 * which forwards signals into the same queue. The UI callbacks read the client through the holder
 * on each call, so they follow whichever client is current. The string builders return empty text
 * for settings that are off, and addSetting drops those parts, so callers need no conditions of
 * their own.
 */
#include "cmd/kivo/tui.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/http/client.hpp"
#include "lib/sig/sig.hpp"
#include "pkg/httputil/replay.hpp"
#include "pkg/installmethod/installmethod.hpp"

namespace kivo::cmd {

bool StopQueue::Offer(int signo) {
  std::shared_ptr<std::function<void()>> watcher;
  {
    std::lock_guard lk(mu_);
    // The first value wins: SIGINT followed by SIGTERM leaves SIGINT in the slot, and the second
    // call returns false without calling the watcher.
    if (slot_) return false;
    slot_ = signo;
    cv_.notify_all();
    // Copying the shared pointer keeps the function alive if OnOffer replaces it during the call
    // below. A watcher can therefore still run once just after its removal.
    watcher = on_offer_;
  }
  // Outside the lock: the watcher may take the value at once.
  if (watcher) (*watcher)();
  return true;
}

void StopQueue::OnOffer(std::function<void()> fn) {
  std::shared_ptr<std::function<void()>> watcher;
  // An empty function leaves the pointer null, which is what Offer tests for.
  if (fn) watcher = std::make_shared<std::function<void()>>(std::move(fn));
  bool pending = false;
  {
    std::lock_guard lk(mu_);
    on_offer_ = watcher;
    // Read under the same lock that installs the watcher, so no offer is missed: an earlier one
    // shows up here as pending, a later one finds the new watcher. A waiter may drain the slot
    // before the call below, so the watcher must tolerate finding nothing.
    pending = slot_.has_value();
  }
  if (watcher && pending) (*watcher)();
}

int StopQueue::Wait() {
  std::unique_lock lk(mu_);
  // The predicate covers both a value offered before the wait began and a spurious wake-up.
  cv_.wait(lk, [&] { return slot_.has_value(); });
  int s = *slot_;
  slot_.reset();
  return s;
}

std::optional<int> StopQueue::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // False means the slot was still empty when the time ran out; a value already waiting is
  // returned without any delay.
  if (!cv_.wait_for(lk, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
  auto s = slot_;
  slot_.reset();
  return s;
}

bool tuiAllowed(const EnvLookup& env, std::string_view service, bool stdout_terminal, std::string_view log_format,
                std::string_view log_destination) {
  auto set = [&](std::string_view name) { return !env(name).empty(); };
  if (!stdout_terminal || !service.empty()) return false;
  if (env("TERM") == "dumb") return false;
  if (set("CI")) return false;
  if (set("NONINTERACTIVE")) return false;
  if (log_format != "text") return false;
  if (log_destination == "stdout" || log_destination == "stderr") return false;
  // Read after the hard refusals above, so "1" overrides only the agent markers below, not CI or a
  // pipe. Values other than "0" and "1" fall through as if unset.
  const std::string forced = env("KIVO_TUI");
  if (forced == "0") return false;
  if (forced == "1") return true;
  for (const char* marker : {"AI_AGENT", "CLAUDECODE", "CURSOR_AGENT"}) {
    if (set(marker)) return false;
  }
  return true;
}

bool tuiEnabled(std::string_view service) {
  EnvLookup env = [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    // Unset becomes empty, since a null pointer cannot build a std::string.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  const auto& flags = flagValues();
  return tuiAllowed(env, service, ::isatty(1) == 1, flags.log_format, flags.log_destination);
}

std::shared_ptr<tui::TUI> startTUI(std::string_view service, std::shared_ptr<StopQueue> stop,
                                   std::shared_ptr<ClientHolder> holder, tui::Config cfg) {
  if (!tuiEnabled(service)) return nullptr;
  cfg.NoColors = flagValues().no_colors;
  // Each call loads its own reference, so the client stays alive through GetStatus even if the
  // command publishes another one meanwhile.
  cfg.Status = [holder]() -> std::pair<bool, std::string> {
    auto c = holder->load();
    if (!c) return {false, ""};
    return c->GetStatus();
  };
  cfg.Banner = [holder]() -> std::string {
    auto c = holder->load();
    return c ? c->GetBanner() : "";
  };
  cfg.OpenURL = [](const std::string& address) { return openBrowser(address); };
  // The result is ignored: when a stop is already waiting, quitting has nothing to add.
  cfg.Quit = [stop] { stop->Offer(SIGINT); };
  auto ui = tui::TUI::New(std::move(cfg));
  ui->Start();
  return ui;
}

void notifyStop(std::shared_ptr<StopQueue> stop, std::shared_ptr<tui::TUI> ui) {
  // Handed over on the signal dispatcher's thread (an offer never waits): no thread of our own.
  auto sub = sig::SubscribeFunc({SIGINT, SIGTERM}, [stop, ui](int s) {
    if (s == SIGINT && ui && ui->Executing()) return;  // a child screen owns ctrl+c
    stop->Offer(s);
  });
  // Kept until the process ends.
  static std::mutex mu;
  // Allocated once and never freed, so no static destructor drops the subscriptions while the
  // process is exiting.
  static auto* kept = new std::vector<std::shared_ptr<sig::Subscription>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(sub));
}

tui::Info tuiInfo(const client::Client& c, std::string local_addr, std::string inspect_addr) {
  tui::Info info;
  info.Account = c.GetAccount();
  info.LocalAddr = std::move(local_addr);
  info.InspectAddr = std::move(inspect_addr);
  if (auto update = c.IsUpdateAvailable()) {
    auto method = installmethod::Detect();
    // With versions 1.2 and 1.3 this reads "1.2 -> 1.3, " followed by the upgrade text, or by the
    // docs text when the install method has no upgrade.
    info.Update = update->Current + " -> " + update->Latest + ", " +
                  (method.upgrade.empty() ? method.docs : method.upgrade);
  }
  return info;
}

Status tuiReplay(const std::string& public_url, const httputil::Entry& entry, std::chrono::milliseconds limit) {
  if (public_url.empty()) return Fail("tunnel is not connected");
  const auto& rq = entry.Request;
  httputil::ReplayOptions o;
  o.Method = rq.Method;
  // RequestURI carries the query, as in "/items/7?force=1", where Path alone would lose
  // "?force=1".
  o.Path = rq.RequestURI.empty() ? rq.Path : rq.RequestURI;
  o.Body = rq.Body;
  o.Headers = rq.Headers;  // a deep copy: the entry is shared with the store and the inspector
  o.OriginalEncoding = rq.OriginalEncoding;
  o.BodyWasConvertedToDataURI = rq.BodyWasConvertedToDataURI;
  auto req = httputil::NewRequestFromReplayOptions(public_url, o);
  if (!req) return Fail(req.error());
  // A replay that hangs would hold its background thread for good; redirects to another host
  // lose the credentials (the client's rule).
  http::Client client(http::ClientOptions{.timeout = limit});
  auto resp = client.Do(**req);
  if (!resp) return Fail(resp.error());
  (*resp)->body->Close();
  return Ok();
}

void tuiQRCode(int fd, const std::string& url) {
  auto code = client::RenderQRCode(url);
  if (!code) return;
  std::string_view s = *code;
  while (!s.empty()) {
    // A write may take only part of the bytes, so the loop removes what went out and sends the
    // rest.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<tui::Setting> addSetting(std::vector<tui::Setting> settings, std::string label,
                                     const std::vector<std::string>& parts) {
  std::string value;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // Added only once something precedes it, so skipped parts leave no stray separator: {"",
    // "cors", ""} gives "cors".
    if (!value.empty()) value += " · ";
    value += p;
  }
  if (value.empty()) return settings;
  settings.push_back(tui::Setting{std::move(label), std::move(value), false});
  return settings;
}

namespace {
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string& ProgramName() {
  // Handed out by reference so setProgramName can assign to it. There is no lock, so the name has
  // to be set before other threads read it.
  static std::string* name = new std::string("kivo");
  return *name;
}
}  // namespace

std::vector<std::string> cidrParts(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  std::vector<std::string> parts;
  if (!allow.empty()) parts.push_back("cidr allow " + Join(allow, ", "));
  if (!deny.empty()) parts.push_back("cidr deny " + Join(deny, ", "));
  return parts;
}

std::string countPart(std::string_view label, long long count) {
  if (count == 0) return "";
  return std::string(label) + " (" + std::to_string(count) + ")";
}

std::string flagPart(std::string_view label, bool on) { return on ? std::string(label) : ""; }

std::string textPart(std::string_view prefix, std::string_view value) {
  if (value.empty()) return "";
  return std::string(prefix) + std::string(value);
}

void setProgramName(std::string argv0) { ProgramName() = std::move(argv0); }

std::shared_ptr<term::Process> sshWatchCommand(const std::string& id) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which lets the next
  // line fall back to the stored name.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string program = ec || exe.empty() ? ProgramName() : exe.string();
  return std::make_shared<term::Process>(std::vector<std::string>{program, "ssh-session", "watch", id});
}

}  // namespace kivo::cmd

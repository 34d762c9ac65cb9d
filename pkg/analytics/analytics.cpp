#include "pkg/analytics/analytics.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/curl/curl.hpp"
#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "pkg/build/build.hpp"
#include "pkg/netutil/http.hpp"

namespace kivo::analytics {

namespace {

constexpr long kTimeoutMs = 500;
// How long the end of the process waits for a started send to write its request, counted from
// when the send has the HTTP library (opened on first use, which takes longer on a busy machine).
constexpr auto kHandOff = std::chrono::milliseconds(250);
constexpr auto kLoadLimit = std::chrono::seconds(2);

struct Sender {
  std::string url;
  api::AnalyticsPayload payload;
};

// One send in flight. The thread owns copies of everything it uses.
struct Flight {
  std::thread thread;
  std::atomic<bool> loaded{false};  // the HTTP library is open (or could not be)
  std::atomic<bool> sent{false};    // the whole request has been written to the connection
  std::atomic<bool> done{false};
};

std::mutex g_mu;
// Wakes ExitNowIfSending when a flight has sent its request or ended. Never destroyed.
std::condition_variable& flightCv() {
  static auto* cv = new std::condition_variable();
  return *cv;
}
// Written once at start-up. Neither is ever destroyed, so a send still running while the process
// ends finds nothing torn down under it.
Sender* g_sender = nullptr;
std::vector<std::unique_ptr<Flight>>& flights() {
  static auto* v = new std::vector<std::unique_ptr<Flight>>();
  return *v;
}

bool validAgentName(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

void notifyFlights() {
  { std::lock_guard lock(g_mu); }
  flightCv().notify_all();
}

// Marks the flight as sent once every body byte has gone out.
int uploadProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* f = static_cast<Flight*>(clientp);
  if (f != nullptr && ultotal > 0 && ulnow >= ultotal && !f->sent.exchange(true)) notifyFlights();
  return 0;
}

// The body: the payload's JSON (< > & escaped by the writer) and a line feed.
std::string encode(const api::AnalyticsPayload& p) {
  try {
    json::Json j;
    to_json(j, p);
    return json::Marshal(j) + "\n";
  } catch (const std::exception&) {
    return "";
  }
}

void post(const std::string& url, const std::string& body, const std::string& payload_text, Flight* flight) {
  auto lib = curl::Load();  // kept until the handle is cleaned up; like a failed send, quietly dropped
  if (flight != nullptr && !flight->loaded.exchange(true)) notifyFlights();
  if (!lib) return;
  CURL* curl = curl::easy_init();
  if (curl == nullptr) return;
  curl_slist* headers = curl::slist_append(nullptr, "Content-Type: application/json");
  std::string ua = build::UserAgent();
  curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(curl, CURLOPT_POST, 1L);
  curl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl::easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl::easy_setopt(curl, CURLOPT_USERAGENT, ua.c_str());
  curl::easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl::easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl::easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl::easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl::easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl::easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl::easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl::easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl::easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, uploadProgress);
  curl::easy_setopt(curl, CURLOPT_XFERINFODATA, flight);
  CURLcode rc = curl::easy_perform(curl);
  long code = 0;
  if (rc == CURLE_OK) curl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl::easy_cleanup(curl);
  curl::slist_free_all(headers);
  if (rc != CURLE_OK) return;
  log::Trace("Send event: {} ({} {})", payload_text, code, netutil::StatusText(static_cast<int>(code)));
}

}  // namespace

std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__powerpc64__)
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#else
  return "ppc64";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

std::string detectCodingAgent(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto get = [&](std::string_view name) { return getenv(name).value_or(""); };
  if (std::string v = get("AI_AGENT"); validAgentName(v)) return v;
  if (get("CLAUDECODE") == "1") return "claude-code";
  if (!get("CODEX_THREAD_ID").empty()) return "codex";
  if (get("CURSOR_AGENT") == "1") return "cursor";
  if (get("GEMINI_CLI") == "1") return "gemini";
  if (get("OPENCODE") == "1") return "opencode";
  if (get("ROO_CLI_RUNTIME") == "1") return "roo-code";
  std::string term = lower(get("TERM_PROGRAM"));
  if (term == "cursor") return "cursor-terminal";
  if (term == "windsurf") return "windsurf-terminal";
  if (term == "zed") return "zed-terminal";
  return "";
}

std::string detectCodingAgent() {
  return detectCodingAgent([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

void SetupAnalytics(std::string_view base) {
  auto* s = new Sender();
  s->url = fmt::format("{}/v1/analytics", base);
  s->payload.OS = std::string(BuildOS());
  s->payload.Arch = std::string(BuildArch());
  s->payload.Version = std::string(build::Version());
  s->payload.CodingAgent = detectCodingAgent();
  std::lock_guard lock(g_mu);
  delete g_sender;
  g_sender = s;
}

void AddFlag(std::string key, json::Json value) {
  std::lock_guard lock(g_mu);
  if (g_sender == nullptr) return;
  g_sender->payload.Events.push_back(api::AnalyticsEvents{"flag", std::move(key), std::move(value)});
}

void SetCommand(std::string path) {
  std::lock_guard lock(g_mu);
  if (g_sender != nullptr) g_sender->payload.Command = std::move(path);
}

std::string EndpointURL() {
  std::lock_guard lock(g_mu);
  return g_sender != nullptr ? g_sender->url : std::string();
}

api::AnalyticsPayload Payload() {
  std::lock_guard lock(g_mu);
  return g_sender != nullptr ? g_sender->payload : api::AnalyticsPayload{};
}

void Send() {
  std::string url;
  api::AnalyticsPayload payload;
  {
    std::lock_guard lock(g_mu);
    if (g_sender == nullptr) return;
    url = g_sender->url;
    payload = g_sender->payload;
  }
  std::string body = encode(payload);
  if (body.empty()) return;
  post(url, body, payload.String(), nullptr);
}

void SendAsync() {
  std::string url;
  api::AnalyticsPayload payload;
  {
    std::lock_guard lock(g_mu);
    if (g_sender == nullptr) return;
    url = g_sender->url;
    payload = g_sender->payload;
  }
  std::string body = encode(payload);
  if (body.empty()) return;
  std::string text = payload.String();

  auto flight = std::make_unique<Flight>();
  Flight* f = flight.get();
  f->thread = std::thread([f, url = std::move(url), body = std::move(body), text = std::move(text)] {
    post(url, body, text, f);
    f->done.store(true, std::memory_order_release);
    notifyFlights();
  });
  std::lock_guard lock(g_mu);
  flights().push_back(std::move(flight));
}

bool SendsFinished() {
  std::vector<std::unique_ptr<Flight>> ended;
  bool running = false;
  {
    std::lock_guard lock(g_mu);
    auto& v = flights();
    for (auto it = v.begin(); it != v.end();) {
      if ((*it)->done.load(std::memory_order_acquire)) {
        ended.push_back(std::move(*it));
        it = v.erase(it);
      } else {
        running = true;
        ++it;
      }
    }
  }
  // A flight that reported done has only its thread exit left: joining is short.
  for (auto& f : ended) {
    if (f->thread.joinable()) f->thread.join();
  }
  return !running;
}

void ExitNowIfSending(int code) {
  // A run ends soon after its send starts; give the request a moment to reach the wire so the
  // event is not lost, but never wait for the answer.
  {
    std::unique_lock lock(g_mu);
    flightCv().wait_for(lock, kLoadLimit, [] {
      for (const auto& f : flights()) {
        if (!f->loaded.load() && !f->done.load()) return false;
      }
      return true;
    });
    flightCv().wait_for(lock, kHandOff, [] {
      for (const auto& f : flights()) {
        if (!f->sent.load() && !f->done.load()) return false;
      }
      return true;
    });
  }
  if (SendsFinished()) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kivo::analytics

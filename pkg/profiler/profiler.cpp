/*
 * Serves profiling pages over HTTP: the process's command line with secret flag values replaced, a
 * timed CPU profile, and address-to-name lookup. Start runs a detached thread that builds the
 * router through NewServeMux and Handle, wraps it in logRequest and serves it. A CPU profile
 * request takes g_cpu_mu, loads the profiler library if needed, samples into a temporary file
 * while it waits, then sends that file back. The mutex guards both the process-wide profiler and
 * the cached library entry points.
 */
#include "pkg/profiler/profiler.hpp"

#include <dlfcn.h>
#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/http/server.hpp"
#include "lib/log/log.hpp"

namespace kivo::profiler {

namespace {

using namespace std::chrono_literals;

// Bound on a CPU profile's length: serveProfile accepts seconds=59 and refuses seconds=60.
constexpr auto kWriteTimeout = 60s;
constexpr std::string_view kRedacted = "[REDACTED]";

// Flags whose values are credentials. A flag matches by its name with or without "--"/"-".
constexpr std::array<std::string_view, 12> kSecretFlags = {
    "token",    "api-key",     "basic-auth", "key-auth",   "password",    "secret",
    "verify-webhook-secret", "auth", "passphrase", "service-token", "private-key", "certificate",
};

// Expects the name without its dashes. Exact names are tried first, then endings, so "db-password"
// matches by its suffix while "tokenizer" does not match.
bool isSecretFlag(std::string_view name) {
  for (auto f : kSecretFlags) {
    if (name == f) return true;
  }
  // Names such as --webhook-secret or --db-password.
  return name.ends_with("-secret") || name.ends_with("-password") || name.ends_with("-token");
}

std::string envOr(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

void text(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, for plain text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The kernel ends each argument with a NUL, so "kivo\0http\0" gives two arguments. An empty
// argument between two NULs is kept as an empty string, and an unreadable file gives an empty
// list.
std::vector<std::string> readCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Text without a closing NUL becomes the last argument; start then passes the end and the loop
    // stops.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// seconds=N from the query; `def` when absent or not a positive number.
int64_t secondsParam(const http::Request& r, int64_t def) {
  std::string_view q = r.url.raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // The first seconds= pair decides: "seconds=5&seconds=9" gives 5, and a bad first value gives
    // the default without looking further.
    if (pair.starts_with("seconds=")) {
      std::string_view v = pair.substr(8);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character it cannot use, so p must have reached the end.
      // "5x", "0", "-3" and numbers too large for int64_t all give the default.
      if (ec == std::errc() && p == v.data() + v.size() && n > 0) return n;
      return def;
    }
  }
  return def;
}

// Waits `d` or until the client goes away; false when it went away.
bool sleepFor(const http::Request& r, std::chrono::seconds d) {
  // The steady clock keeps the wait unaffected by changes to the system time. The loop polls every
  // 50 ms, so a departed client is noticed soon after its stop request.
  auto until = std::chrono::steady_clock::now() + d;
  std::stop_token done = r.Done();
  while (std::chrono::steady_clock::now() < until) {
    if (done.stop_requested()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::mutex g_cpu_mu;  // one CPU profile at a time

#ifndef KIVO_PROFILER_SONAME
#define KIVO_PROFILER_SONAME "libprofiler.so.0"
#endif

}  // namespace

namespace detail {

Result<CpuProfiler> OpenCpuProfiler(const char* soname) {
  // RTLD_NOW resolves the library's symbols here, so an unresolved one is an error at opening and
  // not in the middle of a profile. RTLD_LOCAL keeps its symbols from serving later lookups by
  // other libraries.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(why != nullptr ? std::string(why) : std::string(soname));
  }
  CpuProfiler p;
  p.start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
  p.stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
  // Only this failure closes the library. On success the handle is dropped without dlclose, so the
  // two function pointers stay valid for the life of the process.
  if (p.start == nullptr || p.stop == nullptr) {
    ::dlclose(lib);
    return Failf("{} has no ProfilerStart/ProfilerStop", soname);
  }
  return p;
}

}  // namespace detail

namespace {

// Called with g_cpu_mu held.
Result<detail::CpuProfiler> loadedCpuProfiler() {
  static std::optional<detail::CpuProfiler> loaded;
  // Only success is cached; after a failure the next request tries to open the library again.
  if (!loaded) {
    auto p = detail::OpenCpuProfiler(KIVO_PROFILER_SONAME);
    if (!p) return p;
    loaded = *p;
  }
  return *loaded;
}

void serveProfile(http::ResponseWriter& w, http::Request& r) {
  int64_t sec = secondsParam(r, 30);
  if (sec >= std::chrono::duration_cast<std::chrono::seconds>(kWriteTimeout).count()) {
    return text(w, 400, "profile duration exceeds server's WriteTimeout");
  }
  // A second request is turned away at once instead of waiting behind a profile that may run for
  // 59 seconds. The lock is held until return, so it also covers loading the library and reading
  // the file.
  std::unique_lock lock(g_cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) return text(w, 500, "Could not enable CPU profiling: cpu profiling already in use");
  std::string path = fmt::format("/tmp/kivo-cpu-{}-{}.prof", ::getpid(),
                                 std::chrono::steady_clock::now().time_since_epoch().count());
  auto profiler = loadedCpuProfiler();
  if (!profiler) return text(w, 500, "Could not enable CPU profiling: " + profiler.error().message());
  // ProfilerStart returns 0 on failure.
  if (profiler->start(path.c_str()) == 0) {
    return text(w, 500, "Could not enable CPU profiling: the profiler could not start");
  }
  bool stayed = sleepFor(r, std::chrono::seconds(sec));
  // Runs whether or not the client stayed, as sampling would otherwise go on. It must also come
  // before the read, because stopping is what flushes the remaining samples to the file.
  profiler->stop();
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  in.close();
  ::unlink(path.c_str());
  // By now the profiler is stopped and the file removed, so a departed client costs nothing but
  // the answer.
  if (!stayed) return;
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(data.str());
}

// dladdr finds the symbol that covers an address, so one inside a function gives that function's
// name. An empty result means no name was found, and serveSymbol leaves the address out.
std::string symbolName(uint64_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  // The status is nonzero for a name that is not mangled, such as the C function getpid, and the
  // raw name is kept. The result is allocated with malloc, hence the free; freeing null does
  // nothing.
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// The pprof symbol protocol: GET answers "num_symbols: 1"; POST (or a query) holds addresses
// joined by '+', answered one "0x<addr> <name>" line per known address.
void serveSymbol(http::ResponseWriter& w, http::Request& r) {
  std::string input;
  if (r.method == "POST") {
    auto body = http::ReadAll(*r.body, 1 << 20);
    if (!body) return text(w, 400, body.error().text());
    input = *body;
  } else {
    input = r.url.raw_query;
  }
  std::string out = "num_symbols: 1\n";
  // Anything but POST ends here with the count line. In the pprof protocol a nonzero count tells
  // the client that symbol lookup is available.
  if (r.method != "POST") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(out);
    return;
  }
  out.clear();
  std::string_view rest = input;
  while (!rest.empty()) {
    auto plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // from_chars does not accept a "0x" prefix in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t addr = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // Skips a word that is not wholly hexadecimal, including the empty one in "10++20". The rest
    // of the list was advanced above, so the loop still moves on.
    if (ec != std::errc() || p != word.data() + word.size()) continue;
    std::string name = symbolName(addr);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(out);
}

// Also answers paths below /debug/pprof/ that have no page of their own: "/debug/pprof/heap" gives
// the name "heap" and a 501, an unknown name a 404.
void serveIndex(http::ResponseWriter& w, http::Request& r) {
  std::string_view path = r.url.path;
  constexpr std::string_view prefix = "/debug/pprof/";
  // The size check comes first because substr throws when the start lies past the end.
  std::string name = path.size() > prefix.size() ? std::string(path.substr(prefix.size())) : "";
  if (!name.empty()) {
    for (std::string_view known : {"allocs", "block", "goroutine", "heap", "mutex", "threadcreate"}) {
      if (name == known) {
        return text(w, 501, fmt::format("Profile {} is not supported by this program", name));
      }
    }
    return text(w, 404, "Unknown profile");
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/\n<br>\n<p>Profiles:</p>\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this process (secret values redacted)</li>\n"
      "<li><a href=\"profile\">profile</a>: CPU profile; add ?seconds=N (default 30, below 60)</li>\n"
      "<li><a href=\"symbol\">symbol</a>: symbol lookup for program addresses (POST 0xaddr+0xaddr)</li>\n"
      "<li>trace: execution traces are not supported by this program</li>\n"
      "</ul>\n</body>\n</html>\n");
}

}  // namespace

std::string redactedCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool redact_next = false;
  for (const auto& a : args) {
    // The argument after a bare secret flag is replaced whatever it looks like, even when it
    // starts with a dash.
    if (redact_next) {
      out.emplace_back(kRedacted);
      redact_next = false;
      continue;
    }
    std::string_view v = a;
    // A lone "-" or "--" is copied like any other argument and does not end the scan, so flags
    // after "--" are still redacted.
    if (v.starts_with("-") && v != "-" && v != "--") {
      std::string_view name = v.substr(v.starts_with("--") ? 2 : 1);
      auto eq = name.find('=');
      std::string_view bare = name.substr(0, eq);
      if (isSecretFlag(bare)) {
        if (eq != std::string_view::npos) {
          // Cuts off just the value. For "--token=abc" the sizes are 11 for v and 9 for name, with
          // eq at 5, so 9 - 5 - 1 = 3 characters go and "--token=" stays.
          out.push_back(std::string(v.substr(0, v.size() - (name.size() - eq - 1))) + std::string(kRedacted));
        } else {
          out.push_back(a);
          // When the flag is the last argument, this stays set with nothing left to replace.
          redact_next = true;
        }
        continue;
      }
    }
    out.push_back(a);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += out[i];
  }
  return joined;
}

void Handle(http::Router& mux) {
  mux.HandleFunc("/debug/pprof/", serveIndex);
  mux.HandleFunc("/debug/pprof/cmdline", [](http::ResponseWriter& w, http::Request&) {
    text(w, 200, redactedCommandLine(readCommandLine()));
  });
  mux.HandleFunc("/debug/pprof/profile", serveProfile);
  mux.HandleFunc("/debug/pprof/symbol", serveSymbol);
  mux.HandleFunc("/debug/pprof/trace", [](http::ResponseWriter& w, http::Request&) {
    text(w, 501, "Execution traces are not supported by this program");
  });
}

std::unique_ptr<http::Router> NewServeMux() {
  auto mux = std::make_unique<http::Router>();
  Handle(*mux);
  return mux;
}

std::string getProfilerPort() { return envOr("PROFILER_PORT", "6060"); }

std::string getProfilerAddr() { return fmt::format("{}:{}", envOr("PROFILER_ADDR", "127.0.0.1"), getProfilerPort()); }

http::Handler logRequest(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Logged before the handler runs, so a long CPU profile shows up when it begins.
    log::Debug("{} {} {}", r.remote_addr, r.method, r.request_uri);
    next(w, r);
  };
}

void Start() {
  // Lock-contention sampling has no counterpart here: this program's locks are not instrumented.
  std::thread([] {
    // Read on the new thread, possibly after Start has returned, so a caller must leave the
    // PROFILER_ variables alone until the server is listening.
    std::string port = getProfilerPort();
    log::Info("Starting pprof webserver on port: {}", port);
    // Lives as long as the process; never destroyed.
    auto* mux = NewServeMux().release();
    http::ServerOptions opts;
    opts.read_header_timeout = 10s;
    opts.idle_timeout = 60s;
    auto* server = new http::Server(logRequest(mux->AsHandler()), opts);
    if (auto st = server->Listen(getProfilerAddr()); !st) {
      log::Fatal("Can not start pprof webserver, err: {}", st.error().text());
    }
    if (auto st = server->Serve(); !st) log::Fatal("Can not start pprof webserver, err: {}", st.error().text());
  }).detach();
}

void CheckAndStart(bool enabled) {
  if (enabled) Start();
}

}  // namespace kivo::profiler

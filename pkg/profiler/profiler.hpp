// The debug profiler of the tunnel commands' hidden --pprof flag: an HTTP server on
// PROFILER_ADDR:PROFILER_PORT (default 127.0.0.1:6060) serving profiling pages under
// /debug/pprof/. CPU profiles come from gperftools (legacy pprof format); pages this platform
// cannot produce answer 501 with a "not supported" text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"
#include "lib/http/router.hpp"

namespace kivo::profiler {

// Calls Start when enabled.
void CheckAndStart(bool enabled);
// Starts the server thread and returns at once. A bind or serve failure is a fatal record.
void Start();
// Registers the profiling pages on the router.
void Handle(http::Router& mux);
std::unique_ptr<http::Router> NewServeMux();

// PROFILER_PORT, or "6060" when unset or empty.
std::string getProfilerPort();
// PROFILER_ADDR (127.0.0.1 when unset or empty), a colon and the port.
std::string getProfilerAddr();
// Logs "<client> <method> <path?query>" at debug level before serving each request.
http::Handler logRequest(http::Handler next);

// The command line as the cmdline page shows it: arguments joined by NUL bytes, with the values
// of secret-bearing flags replaced.
std::string redactedCommandLine(const std::vector<std::string>& args);

namespace detail {

// gperftools' CPU profiler, opened when a profile is first asked for: linked in, it and its
// unwinder would load with every command. Once opened it stays (its signal handler may be set).
struct CpuProfiler {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};
Result<CpuProfiler> OpenCpuProfiler(const char* soname);

}  // namespace detail

}  // namespace kivo::profiler

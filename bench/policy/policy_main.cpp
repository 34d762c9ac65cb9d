// Cost of the traffic policy for one request: ProcessRequest (environment included) on one thread
// for ten rules that are all evaluated and none applies, on a request with 15 headers.
//   policy_bench [iterations, default 200000]
// Prints wall and CPU ns per request; exits 1 if a rule applied (the figure would measure the
// wrong path).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "lib/http/http.hpp"
#include "pkg/exprext/compress.hpp"
#include "pkg/exprext/policy.hpp"

namespace {

using namespace kivo;

// Discards the response and keeps only its status, so `once` can tell whether anything answered
// the request.
class NullWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins. A body written without one counts as 200, so a status of 0 means that
    // nothing was sent.
    if (status == 0) status = s;
  }
  Result<std::size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    return d.size();
  }
  http::Header header;
  int status = 0;
};

std::string policyText() {
  std::string y = "rules:\n";
  for (int i = 0; i < 10; ++i) {
    // Every operand is false, so `||` evaluates all of them.
    y += fmt::format(
        "  - name: rule{0}\n"
        "    expressions:\n"
        "      - \"req.Method == 'DELETE' || req.URL.Path matches '^/admin/{0}/' || "
        "req.Headers['X-Tenant'][0] == 'tenant{0}' || IpInRange(req.RemoteAddr, '10.{0}.0.0/16') || "
        "RandDouble() > 1.0\"\n"
        "    actions:\n"
        "      - type: deny\n",
        i);
  }
  return y;
}

double cpuSeconds() {
  // Counts user plus system time of the calling thread only, so work on other threads stays out of
  // the figure.
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses to 0, which the next line turns into the default, as it does
  // a negative count.
  long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  if (n <= 0) n = 200000;
  auto cfg = exprext::LoadConfigFromString(policyText(), false);
  if (!cfg) {
    std::fprintf(stderr, "policy: %s\n", cfg.error().text().c_str());
    return 1;
  }
  http::Request r;
  r.method = "GET";
  r.request_uri = "/api/v1/items?page=2";
  r.url = *http::ParseRequestTarget(r.request_uri, r.method);
  r.host = "app.example.test";
  r.remote_addr = "192.0.2.10:51234";
  r.body = http::StringBody("");
  const char* names[] = {"Accept", "Accept-Encoding", "Accept-Language", "Cache-Control", "Connection",
                         "Cookie", "Origin", "Referer", "User-Agent", "X-Forwarded-For", "X-Forwarded-Proto",
                         "X-Request-Id", "X-Tenant", "Sec-Fetch-Mode", "Sec-Fetch-Site"};
  for (const char* h : names) r.header.Add(h, fmt::format("value-of-{}", h));
  // Must follow the loop: Set replaces the placeholder added there, while an earlier Set would
  // leave the header with two values.
  r.header.Set("X-Forwarded-For", "192.0.2.10");

  // A fresh writer per call keeps one call's status from leaking into the next. It is closed
  // before the status is read, so output sent on closing counts too.
  auto once = [&] {
    NullWriter w;
    std::vector<std::unique_ptr<http::ResponseWriter>> keep;
    auto res = exprext::ProcessRequest(w, r, cfg->Rules, false, true, keep);
    exprext::CloseWriter(*res.writer);
    return !res.action_type.empty() || res.halted || w.status != 0;
  };
  // Warms up outside the timing and is the only place the outcome is checked; the timed loop
  // ignores it.
  for (int i = 0; i < 2000; ++i) {
    if (once()) {
      std::fprintf(stderr, "a rule applied: the bench request must pass every rule\n");
      return 1;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  for (long i = 0; i < n; ++i) once();
  double c1 = cpuSeconds();
  auto t1 = std::chrono::steady_clock::now();
  double wall_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
  // For example, 0.5 s of CPU over 200000 requests prints as 2500 ns.
  std::printf("%ld requests: %.0f ns wall, %.0f ns CPU per ProcessRequest\n", n, wall_ns, (c1 - c0) * 1e9 / n);
  return 0;
}

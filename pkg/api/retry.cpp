/*
 * Sends an HTTP request and repeats it while the answer is 429 or 5xx. RoundTrip gives each
 * attempt its own time limit, asks RetryBackoff for the wait, and sleeps in sleepCtx, which the
 * caller's context can cut short. RetryBackoff turns to ParseHTTPDate when Retry-After isn't a
 * number. Transport errors end the call at once, without a retry.
 */
#include "pkg/api/retry.hpp"

#include <time.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "lib/log/log.hpp"
#include "lib/text/duration.hpp"
#include "pkg/api/client.hpp"
#include "pkg/envutil/envutil.hpp"

namespace kivo::api {

using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptTimeout = 10s;
constexpr auto kWaitMin = 1s;
constexpr auto kWaitMax = 30s;

// Sleeps for `d` unless the context ends first; then returns the context's error.
Status sleepCtx(const netutil::Context& ctx, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // If stop was already requested, this constructor runs the callback at once on this thread, so
  // mu must not be held yet. Being declared later, lk also unlocks before wake's destructor, which
  // waits for a callback still running.
  std::stop_callback wake(ctx.stop, [&] {
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  });
  auto until = netutil::Clock::now() + d;
  bool cut = false;
  // With a 30 s wait and 8 s left on the deadline, the sleep ends after 8 s, and cut tells that
  // end apart from a full wait.
  if (ctx.deadline && *ctx.deadline < until) {
    until = *ctx.deadline;
    cut = true;
  }
  std::unique_lock lk(mu);
  cv.wait_until(lk, until, [&] { return stopped; });
  if (stopped || (cut && netutil::Clock::now() >= until)) return Fail(ctx.Err());
  return Ok();
}

// Requests are never logged with their headers or bodies: they carry credentials and secrets.
class RetryingTransport final : public netutil::HttpTransport {
 public:
  explicit RetryingTransport(int64_t retry_max)
      : retry_max_(retry_max), inner_(netutil::NewHTTPTransportNoKeepAlive()) {}

  Result<netutil::HttpResponse> RoundTrip(const netutil::HttpRequest& req) override {
    for (int64_t attempt = 0;; ++attempt) {
      logger_.Printf("[DEBUG] {} {}", req.method, req.url);
      netutil::HttpRequest one = req;  // the body is sent again unchanged
      one.ctx = req.ctx.WithTimeout(kAttemptTimeout);
      auto resp = inner_->RoundTrip(one);
      if (!resp) {
        logger_.Printf("[ERR] {} {} request failed: {}", req.method, req.url, resp.error().text());
        // When the caller's own context has ended, its error replaces the transport's, which may
        // only speak of the attempt.
        if (req.ctx.Done()) return Fail(req.ctx.Err());
        return resp;
      }
      if (resp->status != 429 && resp->status < 500) return resp;
      // With retry_max_ 2, attempts 0, 1 and 2 leave 2, 1 and 0, so at most three requests go out;
      // zero or less means one.
      const int64_t remain = retry_max_ - attempt;
      if (remain <= 0) return resp;  // the caller turns the last answer into its error
      auto wait = RetryBackoff(static_cast<int>(attempt), &*resp);
      logger_.Printf("[DEBUG] {} {} (status: {}): retrying in {} ({} left)", req.method, req.url, resp->status,
                     text::FormatDuration(wait), remain);
      if (auto s = sleepCtx(req.ctx, wait); !s) return Fail(s.error());
    }
  }

 private:
  int64_t retry_max_;
  std::shared_ptr<netutil::HttpTransport> inner_;
  TransportLogger logger_;
};

}  // namespace

void TransportLogger::Write(fmt::string_view format, std::string message) const {
  std::string_view f(format.data(), format.size());
  // The level comes from the format and not the finished text, so an argument holding "[ERR]"
  // can't change it.
  if (f.starts_with("[ERR]")) {
    if (message.starts_with("[ERR] ")) message.erase(0, 6);
    log::Error(message);
    return;
  }
  log::Trace(message);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') {
      time_t t = ::timegm(&tm);
      if (t == static_cast<time_t>(-1)) continue;
      return std::chrono::system_clock::from_time_t(t);
    }
  }
  return std::nullopt;
}

std::chrono::nanoseconds RetryBackoff(int attempt, const netutil::HttpResponse* resp,
                                      std::chrono::system_clock::time_point now) {
  if (resp && (resp->status == 429 || resp->status == 503)) {
    if (auto ra = resp->header.Get("Retry-After")) {
      std::optional<std::chrono::nanoseconds> wait;
      int64_t secs = 0;
      if (envutil::ParseInt(*ra, secs)) {
        // The cap is applied in seconds because a huge count would overflow as nanoseconds. A
        // negative number leaves wait empty and falls through to the doubling.
        if (secs >= 0) wait = std::chrono::seconds(std::min<int64_t>(secs, kMaxRetryAfter.count()));
      } else if (auto when = ParseHTTPDate(*ra)) {
        wait = *when > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now) : 0ns;
      }
      if (wait) return std::min<std::chrono::nanoseconds>(*wait, kMaxRetryAfter);
    }
  }
  // A double holds powers such as 2^80 that would overflow an integer; the cap is tested before
  // the cast back.
  const double mult = std::pow(2.0, attempt) * static_cast<double>(std::chrono::nanoseconds(kWaitMin).count());
  const double max = static_cast<double>(std::chrono::nanoseconds(kWaitMax).count());
  if (mult > max) return kWaitMax;
  return std::chrono::nanoseconds(static_cast<int64_t>(mult));
}

std::shared_ptr<netutil::HttpTransport> RetryTransport() {
  return std::make_shared<RetryingTransport>(envutil::IntOrDef("RETRY_MAX", 2));
}

}  // namespace kivo::api

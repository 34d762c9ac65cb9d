// Pieces of the retrying transport that tests drive directly.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "pkg/netutil/http.hpp"

namespace kivo::api {

// The process logger as the retrying client sees it: messages that start with "[ERR]" are
// errors (without that tag), everything else is trace.
class TransportLogger {
 public:
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Write(fmt::string_view(f), fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void Write(fmt::string_view format, std::string message) const;
};

// The wait before retry `attempt` (from 0) after `resp`: Retry-After (seconds or an HTTP date) on
// 429/503, capped at kMaxRetryAfter, else 1 s doubling up to 30 s.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};
std::chrono::nanoseconds RetryBackoff(int attempt, const netutil::HttpResponse* resp,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace kivo::api

// Internal to the configuration record: one GET exchange of the policy download. Kept behind this
// function so it can move onto the shared transport (dialer with IPv4 fall-back, embedded roots)
// once that transport can cap the body it reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "lib/base/error.hpp"

namespace kivo::client::detail {

struct PolicyHop {
  int status = 0;
  std::string status_text;   // "404 Not Found"
  std::string redirect_url;  // absolute target of a 3xx answer with a Location header
  std::string body;          // at most `max_body` bytes
};

// GET `url` without following redirects, proxies of the environment ignored. Reads at most
// `max_body` bytes of the body (more is not an error: the caller sees a full buffer). Ends with
// "context canceled" when `stop` is requested and with a time-out error at `deadline`.
Result<PolicyHop> FetchPolicyHop(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                 const std::string& url, std::size_t max_body);

}  // namespace kivo::client::detail

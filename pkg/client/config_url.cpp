// Downloading a policy document.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/text/quote.hpp"
#include "pkg/client/config.hpp"
#include "pkg/client/config_fetch.hpp"

namespace kivo::client {

namespace {

constexpr std::size_t kMaxPolicyBytes = 1048576;
constexpr int kMaxRedirects = 10;
constexpr auto kPolicyTimeout = std::chrono::seconds(15);

bool isLoopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return (u.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6: {
      auto a = u.host_ipv6_address();
      if (a.is_loopback()) return true;
      // A mapped address keeps its IPv4 part in the last four of 16 bytes, so byte 12 is the first
      // octet: 127 in ::ffff:127.0.0.1.
      if (a.is_v4_mapped()) return a.to_bytes()[12] == 127;
      return false;
    }
    case boost::urls::host_type::name:
      return u.host() == "localhost";
    default:
      return false;
  }
}

Status checkParsed(const boost::urls::url_view& u) {
  // The host comes first, so "/relative/path", which lacks a scheme as well, is reported for its
  // missing host.
  if (u.encoded_host().empty()) return Fail("URL must include host");
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") return Ok();
  if (scheme == "http") {
    if (isLoopbackHost(u)) return Ok();
    return Fail("only https URLs are allowed for non-local hosts");
  }
  return Failf("unsupported URL scheme {}", text::Quote(scheme));
}

bool isBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Status checkPolicyURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return Fail("invalid URL");
  return checkParsed(*parsed);
}

Result<Config> LoadConfigFromURL(std::stop_token stop, const std::string& address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return Fail("invalid URL");
  if (auto st = checkParsed(*parsed); !st) return Fail(st.error());
  boost::urls::url url(*parsed);
  // The accepted scheme may be in capitals; from here on HTTPS reads https.
  url.normalize_scheme();
  std::string next(url.buffer());

  // One deadline is shared by all hops, so a chain of redirects cannot stretch the 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kPolicyTimeout;
  int redirects = 0;
  detail::PolicyHop hop;
  for (;;) {
    // The extra byte tells a full body from an oversized one: 1048576 bytes pass, and 1048577 show
    // that more was there.
    auto got = detail::FetchPolicyHop(stop, deadline, next, kMaxPolicyBytes + 1);
    if (!got) return Fail(got.error());
    hop = std::move(*got);
    // A 3xx answer without a Location also leaves the loop here and then fails the status check.
    if (hop.redirect_url.empty()) break;
    // Every hop must pass the same address rules as the first address.
    if (redirects == kMaxRedirects) return Failf("stopped after {} redirects", kMaxRedirects);
    if (auto st = checkPolicyURL(hop.redirect_url); !st) return Fail(st.error());
    ++redirects;
    next = hop.redirect_url;
  }
  if (hop.status != 200) return Failf("unexpected status: {}", hop.status_text);
  if (hop.body.size() > kMaxPolicyBytes) return Failf("policy is larger than {} bytes", kMaxPolicyBytes);
  if (isBlank(hop.body)) return Fail("policy is empty");

  auto doc = exprext::LoadConfigFromString(hop.body, /*cloud=*/false);
  if (!doc) return Fail(doc.error());
  Config out;
  // Only the rules are taken over; the other fields of the result keep their defaults.
  out.Rules = std::move(doc->Rules);
  return out;
}

}  // namespace kivo::client

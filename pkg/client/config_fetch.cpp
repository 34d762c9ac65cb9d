/*
 * Performs one HTTP GET with libcurl and returns the status, the body up to a cap and the target
 * of a redirect. It does not follow the redirect, so the caller can check each address before
 * asking for it. The callbacks share one Exchange that lives in FetchPolicyHop during the
 * transfer: they collect the body and status line there and watch for a stop request. Afterwards
 * curl's result code and the full flag together decide between a result and an error.
 */
#include "pkg/client/config_fetch.hpp"

#include "lib/curl/curl.hpp"

#include <memory>

#include <fmt/format.h>

namespace kivo::client::detail {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};

// libcurl gets raw pointers to this, so it must stay in place until the transfer ends.
struct Exchange {
  std::stop_token stop;
  std::size_t max_body = 0;
  bool full = false;  // the body cap was reached and the transfer stopped on purpose
  PolicyHop hop;
};

// Accepting fewer bytes than offered makes curl stop with a write error. With a cap of 10, 8 bytes
// held and 5 arriving, room is 2: two bytes are kept and 0 is returned. A body of exactly the cap
// is not marked full.
size_t onBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t n = size * nmemb;
  const size_t room = x->max_body - x->hop.body.size();
  if (n > room) {
    x->hop.body.append(data, room);
    x->full = true;
    return 0;  // stop reading: the caller has all it may use
  }
  x->hop.body.append(data, n);
  return n;
}

// Keeps the last status line seen ("HTTP/1.1 404 Not Found") as "404 Not Found".
size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  // An interim answer has its own status line; the final one comes later and replaces it.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    auto sp = line.find(' ');
    x->hop.status_text = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return n;
}

// A nonzero return makes curl give up with CURLE_ABORTED_BY_CALLBACK, reported below as a
// cancellation.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Result<PolicyHop> FetchPolicyHop(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                 const std::string& url, std::size_t max_body) {
  if (stop.stop_requested()) return Fail("context canceled");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than one millisecond left is cut to 0, which has to be refused here because curl takes a
  // timeout of 0 as no limit.
  if (left.count() <= 0) return Fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  auto lib = curl::Load();  // held until the handle below is cleaned up
  if (!lib) return Fail(lib.error());

  std::unique_ptr<CURL, CurlDeleter> curl(curl::easy_init());
  if (!curl) return Fail("cannot create HTTP client");
  Exchange x{.stop = stop, .max_body = max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl::easy_setopt(c, CURLOPT_URL, url.c_str());
  curl::easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_PROXY, "");  // environment proxies are ignored
  // Keeps libcurl from using signals, which matters in a program with several threads.
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl::easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl::easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // Progress callbacks are off by default; without this line a stop request would go unnoticed
  // during the transfer.
  curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl::easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  const CURLcode rc = curl::easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail("context canceled");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  // A write error counts as success only when onBody caused it at the cap.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.full)) {
    return Fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl::easy_strerror(rc)));
  }
  long status = 0;
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.hop.status = static_cast<int>(status);
  // A status line without a reason, such as "HTTP/2 200", leaves only the code, and so does a
  // missing one.
  if (x.hop.status_text.empty() || x.hop.status_text == std::to_string(status)) {
    x.hop.status_text = std::to_string(status);
  }
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    char* target = nullptr;
    if (curl::easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      // The string belongs to the curl handle, so it is copied before the handle is cleaned up.
      x.hop.redirect_url = target;
    }
  }
  // A member of a local is not moved on return by itself, so the body would be copied without
  // this.
  return std::move(x.hop);
}

}  // namespace kivo::client::detail

/*
 * Builds HTTP requests for a JSON API, sends them and turns the answers into a status, a decoded
 * record or a raw body. Options run once inside New and leave headers, a transport or a time limit
 * on the Client. NewRequest then combines the endpoint, query, body and stored headers, and its
 * result goes to DoRequest or DoStream. DoRequest reads the paging headers, checks the status and
 * hands a 2xx body to the target, while DoStream passes the transport's result straight back.
 */
#include "pkg/api/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "pkg/build/build.hpp"
#include "pkg/core/server_error.hpp"

namespace kivo::api {

namespace {

// EVP_EncodeBlock also writes a closing NUL, hence the extra byte in the buffer. One input byte
// gives a 5-byte buffer, n = 4, and the resize drops the NUL.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a b/c" gives
// "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Gives 0 for a header that is absent, empty, a lone sign, not purely digits or too large, so
// callers can't tell these from a real 0.
int64_t pageValue(const netutil::Headers& h, std::string_view name) {
  auto v = h.Get(name);
  if (!v || v->empty()) return 0;
  std::string_view s = *v;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return 0;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Tests the next step before taking it, since signed overflow is undefined. n never exceeds
    // INT64_MAX, so negating it below is also in range.
    if (n > (INT64_MAX - (s[i] - '0')) / 10) return 0;
    n = n * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -n : n;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Option WithUserToken(std::string token) {
  return [token = std::move(token)](Client& c) { c.SetHeader("X-Kivo-User-Token", token); };
}

Option WithUserApiKey(std::string key) {
  return [key = std::move(key)](Client& c) { c.SetHeader("Authorization", "Bearer " + key); };
}

Option WithUserCertificate(std::string certificate) {
  return [certificate = std::move(certificate)](Client& c) { c.SetUserCertificate(certificate); };
}

Option WithRetry() {
  return [](Client& c) { c.SetTransport(RetryTransport()); };
}

Option WithTimeout(std::chrono::nanoseconds limit) {
  return [limit](Client& c) { c.SetTimeout(limit); };
}

Query ToQuery(const ListOptions& o) {
  return {{"page", std::to_string(o.Page)}, {"page_size", std::to_string(o.PageSize)}};
}

// Takes the query by value because it sorts it. The stable sort keeps repeated keys in the order
// given: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
std::string EncodeQuery(Query q) {
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

void Response::populatePageValues() {
  TotalItems = pageValue(http.header, "X-Total");
  TotalPages = pageValue(http.header, "X-Total-Pages");
  ItemsPerPage = pageValue(http.header, "X-Per-Page");
  CurrentPage = pageValue(http.header, "X-Page");
  NextPage = pageValue(http.header, "X-Next-Page");
  PreviousPage = pageValue(http.header, "X-Prev-Page");
}

std::string joinURLPath(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

Status checkResponse(const netutil::HttpResponse& resp) {
  if (resp.status >= 200 && resp.status <= 299) return Ok();
  auto se = core::UnmarshalServerError(resp.body);
  if (!se) return Failf("failed: {}", resp.body);
  if (se->ErrorDescription.empty()) {
    se->ErrorDescription = fmt::format("Unexpected response code: {} {}", resp.status, netutil::StatusText(resp.status));
  }
  return Fail(core::AsError(std::move(*se)));
}

Result<std::unique_ptr<Client>> Client::New(std::string_view base_url, const std::vector<Option>& options) {
  std::unique_ptr<Client> c(new Client());
  c->endpoint_ = base_url.empty() ? std::string(kDefaultBaseURL) : std::string(base_url);
  c->transport_ = netutil::NewHTTPTransport();
  c->jar_ = netutil::NewCookieJar();
  // Options run after the defaults are in place, so WithRetry replaces the plain transport. For
  // the same setting, the later option wins.
  for (const auto& opt : options) opt(*c);
  return c;
}

void Client::SetHeader(const std::string& name, std::string value) {
  // The canonical key makes names that differ only in case share one entry, and the assignment
  // replaces the old value, so a rotated certificate doesn't add a second header.
  headers_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Client::SetUserCertificate(std::string_view certificate) { SetHeader("X-User-Certificate", base64(certificate)); }

Result<netutil::HttpRequest> Client::NewRequest(std::string_view method, std::string_view path, const Query* query,
                                                const json::Json* body) const {
  std::string url = joinURLPath(endpoint_, path);
  if (query) {
    url.push_back('?');
    url += EncodeQuery(*query);
  }
  if (!isToken(method)) return Failf("net/http: invalid method \"{}\"", method);
  // The query is already escaped, so this catches control bytes, such as a line break, from the
  // base address or path.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Failf("parse \"{}\": net/url: invalid control character in URL", url);
  }
  netutil::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (body) req.body = json::Marshal(*body) + "\n";
  req.header.Set("User-Agent", build::UserAgent());
  for (const auto& [name, values] : headers_) {
    for (const auto& v : values) req.header.Add(name, v);
  }
  if (body) req.header.Set("Content-Type", "application/json");
  return req;
}

Status Client::DoRequest(netutil::HttpRequest req, const Target& target, Response* out) const {
  // The limit is set on the request's context before the transport runs, so retries share one
  // deadline.
  if (timeout_) req.ctx = req.ctx.WithTimeout(*timeout_);
  req.jar = jar_;
  auto r = netutil::Do(*transport_, std::move(req));
  if (!r) return Fail(r.error());
  Response resp;
  resp.http = std::move(*r);
  resp.populatePageValues();
  Status st = checkResponse(resp.http);
  if (st) {
    if (target.write()) {
      target.write()(resp.http.body);
    } else if (target.decode()) {
      // A decoding failure becomes the call's result even though the status was 2xx.
      st = target.decode()(resp.http.body);
    }
  }
  // Moved out last because the target reads the body from resp. The caller also gets the answer
  // when the status check or decoding failed.
  if (out) *out = std::move(resp);
  return st;
}

Result<netutil::HttpResponse> Client::DoStream(netutil::HttpRequest req, const netutil::BodySink& sink) const {
  // Neither timeout_ nor checkResponse applies here, so the caller must check the status itself.
  req.jar = jar_;
  return transport_->RoundTripStream(req, sink);
}

}  // namespace kivo::api

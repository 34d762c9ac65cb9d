#include "pkg/client/middleware/capture.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "lib/http/codec.hpp"
#include "lib/text/timefmt.hpp"
#include "pkg/httputil/base64.hpp"
#include "pkg/httputil/remote_addr.hpp"
#include "pkg/idext/idext.hpp"

namespace kivo::middleware {

namespace {

constexpr std::size_t kMaxDecompressed = 10 * 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string normalize(std::string_view t) {
  std::string s(trim(t));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  return std::string(trim(s));
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}
bool equalsAny(std::string_view s, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), s) != values.end();
}

// Passes the request's own body on and copies every byte read into a bounded buffer.
class CopyingBody final : public http::Body {
 public:
  CopyingBody(std::shared_ptr<http::Body> inner, int64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n > 0) {
      total_ += static_cast<int64_t>(*n);
      if (limit_ > 0 && static_cast<int64_t>(kept_.size()) < limit_) {
        std::size_t room = static_cast<std::size_t>(limit_) - kept_.size();
        kept_.append(buf.data(), std::min(room, *n));
      }
    }
    return n;
  }
  void Close() override {}  // the server closes the request's own body
  const std::string& kept() const { return kept_; }
  int64_t total() const { return total_; }

 private:
  std::shared_ptr<http::Body> inner_;
  int64_t limit_;
  std::string kept_;
  int64_t total_ = 0;
};

class historyResponseWriter final : public http::ResponseWriter {
 public:
  historyResponseWriter(http::ResponseWriter& w, int64_t limit) : w_(w), sizeLimit_(limit) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    statusCode_ = code;
    w_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    auto n = w_.Write(data);
    if (!n) return n;
    totalSize_ += static_cast<int64_t>(*n);
    if (bufferedSize_ < sizeLimit_) {
      std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(sizeLimit_ - bufferedSize_), data.size());
      body_.append(data.substr(0, take));
      bufferedSize_ += static_cast<int64_t>(take);
    }
    return n;
  }
  // Flushes the wrapped writer when it flushes itself; does nothing otherwise.
  Status Flush() override {
    auto st = w_.Flush();
    if (!st && http::IsKind(st.error(), http::ErrorKind::NotSupported)) return Ok();
    return st;
  }
  ResponseWriter* Unwrap() override { return &w_; }

  int statusCode() const { return statusCode_; }
  const std::string& body() const { return body_; }
  int64_t totalSize() const { return totalSize_; }

 private:
  http::ResponseWriter& w_;
  int statusCode_ = 0;
  std::string body_;
  int64_t sizeLimit_;
  int64_t bufferedSize_ = 0;
  int64_t totalSize_ = 0;
};

class upgradeStatusWriter final : public http::ResponseWriter {
 public:
  explicit upgradeStatusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
    w_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  Result<http::Hijacked> Hijack() override { return http::Hijack(w_); }
  ResponseWriter* Unwrap() override { return &w_; }
  int status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

struct requestHistory {
  http::Handler next;
  int64_t sizeLimit;
  std::shared_ptr<httputil::RequestHistoryInterface> history;
  RequestObserver onRequest;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

void requestHistory::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  std::string id(r.header.Get("X-Request-ID"));
  if (id.empty()) {
    id = idext::KSUID();
    r.header.Set("X-Request-ID", id);
  }
  auto createTime = text::Time::Now().UTC();
  auto started = std::chrono::steady_clock::now();

  auto e = std::make_shared<httputil::Entry>();
  e->ID = id;
  e->Host = r.host;
  e->CreateTime = createTime;
  auto& rq = e->Request;
  rq.Host = r.host;
  rq.Proto = r.Proto();
  rq.Method = r.method;
  rq.Path = r.url.path;
  rq.RequestURI = r.url.RequestURI();
  rq.RawQuery = r.url.raw_query;
  rq.UserAgent = std::string(r.header.Get("User-Agent"));
  rq.RemoteAddr = httputil::ParseRemoteAddrString(r);
  auto& rs = e->Response;

  if (r.header.Get("Connection") == "Upgrade") {
    upgradeStatusWriter uw(w);
    next(uw, r);
    rs.StatusCode = uw.status() != 0 ? uw.status() : 101;
  } else if (r.header.Get("Accept") == "text/event-stream") {
    next(w, r);
  } else {
    auto own = r.body;
    auto copying = std::make_shared<CopyingBody>(own ? own : http::StringBody(""), sizeLimit);
    r.body = copying;
    historyResponseWriter hw(w, sizeLimit);
    next(hw, r);
    // Drain what the handler left unread so the body is still captured and sized.
    int64_t want = std::max<int64_t>(sizeLimit, 0) + 1;
    char buf[16384];
    while (want > 0) {
      auto n = copying->Read(std::span<char>(buf, static_cast<std::size_t>(std::min<int64_t>(want, sizeof buf))));
      if (!n || *n == 0) break;
      want -= static_cast<int64_t>(*n);
    }
    r.body = own;
    rq.BodySize = r.content_length > 0 ? r.content_length : copying->total();
    auto reqBody = renderBody(r.header.Get("Content-Type"), r.header.Get("Content-Encoding"), copying->kept(),
                              rq.BodySize, sizeLimit);
    rq.Body = std::move(reqBody.Body);
    rq.OriginalEncoding = std::move(reqBody.OriginalEncoding);
    rq.BodyWasConvertedToDataURI = reqBody.BodyWasConvertedToDataURI;

    rs.StatusCode = hw.statusCode();
    rs.BodySize = hw.totalSize();
    const auto& h = w.Header();
    rs.Headers = h.Map();
    auto respBody = renderBody(h.Get("Content-Type"), h.Get("Content-Encoding"), hw.body(), hw.totalSize(), sizeLimit);
    rs.Body = std::move(respBody.Body);
    rs.OriginalEncoding = std::move(respBody.OriginalEncoding);
    rs.BodyWasConvertedToDataURI = respBody.BodyWasConvertedToDataURI;
  }
  // The entry owns its copy of the request's headers, taken now that the exchange has ended.
  rq.Headers = r.header.Map();
  if (rs.StatusCode == 0) rs.StatusCode = 200;
  e->Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  rs.Status = std::string(http::StatusText(rs.StatusCode));

  httputil::EntryRef done = std::move(e);
  history->Write(done);
  if (onRequest) onRequest(done);
}

}  // namespace

bool isImageContentType(std::string_view t) { return normalize(t).starts_with("image/"); }
bool isVideoContentType(std::string_view t) { return normalize(t).starts_with("video/"); }
bool isAudioContentType(std::string_view t) { return normalize(t).starts_with("audio/"); }
bool isPdfContentType(std::string_view t) { return normalize(t) == "application/pdf"; }

bool isTextContentType(std::string_view t) {
  std::string s = normalize(t);
  if (startsWithAny(s, {"text/", "application/json", "application/xml", "application/xhtml+xml",
                        "application/javascript", "application/x-javascript", "application/ecmascript",
                        "application/x-www-form-urlencoded", "application/graphql", "application/ld+json",
                        "application/manifest+json", "application/schema+json", "application/vnd.api+json",
                        "application/hal+json", "application/problem+json", "application/soap+xml",
                        "application/rss+xml", "application/atom+xml", "application/svg+xml", "image/svg+xml"})) {
    return true;
  }
  return s.ends_with("+json") || s.ends_with("+xml");
}

std::string describeBinaryContentType(std::string_view t) {
  std::string s = normalize(t);
  if (s.starts_with("font/")) return "<font data>";
  if (equalsAny(s, {"application/zip", "application/x-zip-compressed", "application/x-rar-compressed",
                    "application/vnd.rar", "application/x-tar", "application/gzip", "application/x-gzip",
                    "application/x-bzip", "application/x-bzip2", "application/x-7z-compressed", "application/x-xz",
                    "application/x-lzip", "application/x-lzma", "application/zstd"})) {
    return "<archive data>";
  }
  if (startsWithAny(s, {"application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
                        "application/vnd.openxmlformats-officedocument", "application/vnd.oasis.opendocument"})) {
    return "<document data>";
  }
  if (equalsAny(s, {"application/x-executable", "application/x-msdos-program", "application/x-msdownload",
                    "application/vnd.microsoft.portable-executable", "application/x-mach-binary", "application/x-elf"})) {
    return "<executable data>";
  }
  if (s == "application/wasm") return "<wasm module>";
  if (s == "application/protobuf" || s == "application/x-protobuf") return "<protobuf data>";
  return "<binary data>";
}

bool isDataURI(std::string_view text) {
  if (!text.starts_with("data:")) return false;
  auto comma = text.find(',');
  return comma != std::string_view::npos && comma <= 100;
}

std::string toDataURI(std::string_view data, std::string_view mediaType) {
  std::string_view t = trim(mediaType);
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = trim(t.substr(0, semi));
  return "data:" + std::string(t) + ";base64," + httputil::Base64Encode(data);
}

std::pair<std::string, bool> decompressBody(std::string_view data, std::string_view encoding, std::string_view mediaType) {
  std::string enc(trim(encoding));
  std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return std::tolower(c); });
  if (enc.empty() || !isTextContentType(mediaType)) return {std::string(data), false};
  std::optional<http::Coding> coding;
  if (enc == "br") coding = http::Coding::Brotli;
  else if (enc == "gzip") coding = http::Coding::Gzip;
  else if (enc == "zstd") coding = http::Coding::Zstd;
  else if (enc == "deflate") coding = http::Coding::Deflate;
  if (!coding) return {std::string(data), false};
  auto out = http::Decompress(*coding, data, kMaxDecompressed);
  if (!out) return {std::string(data), false};
  return {std::move(*out), true};
}

RenderedBody renderBody(std::string_view T, std::string_view E, std::string_view B, int64_t S, int64_t L) {
  struct Media {
    bool (*test)(std::string_view);
    const char* word;
  };
  static constexpr std::array<Media, 4> media{{{isImageContentType, "image"},
                                               {isVideoContentType, "video"},
                                               {isAudioContentType, "audio"},
                                               {isPdfContentType, "pdf"}}};
  RenderedBody out;
  for (const auto& m : media) {
    if (!m.test(T)) continue;
    if (S > L) {
      out.Body = fmt::format("<{} too large: {} bytes, limit {} bytes>", m.word, S, L);
    } else if (E.empty() && isDataURI(B)) {
      out.Body.assign(B);
    } else if (E.empty()) {
      out.Body = toDataURI(B, T);
      out.BodyWasConvertedToDataURI = true;
    } else {
      out.Body = fmt::format("<compressed {} data>", m.word);
    }
    return out;
  }
  if (isTextContentType(T)) {
    auto [text, ok] = decompressBody(B, E, T);
    out.Body = std::move(text);
    if (ok) out.OriginalEncoding.assign(E);
    return out;
  }
  if (!T.empty()) {
    out.Body = describeBinaryContentType(T);
    if (!E.empty()) out.Body.replace(0, 1, "<compressed ");
    return out;
  }
  out.Body.assign(B);
  return out;
}

Result<http::Handler> NewRequestHistory(http::Handler next, int64_t sizeLimit,
                                        std::shared_ptr<httputil::RequestHistoryInterface> history,
                                        RequestObserver onRequest) {
  auto link = std::make_shared<const requestHistory>(
      requestHistory{std::move(next), sizeLimit, std::move(history), std::move(onRequest)});
  return http::Handler([link](http::ResponseWriter& w, http::Request& r) { link->ServeHTTP(w, r); });
}

}  // namespace kivo::middleware

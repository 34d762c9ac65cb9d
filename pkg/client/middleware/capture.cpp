#include "pkg/client/middleware/capture.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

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

// A media type trimmed, cut at the first ';' and lower-cased. Every captured body asks several
// of the tests below, so the usual short type is lowered into a buffer on the stack.
class MediaType {
 public:
  explicit MediaType(std::string_view t) {
    t = trim(t);
    if (auto semi = t.find(';'); semi != std::string_view::npos) t = trim(t.substr(0, semi));
    char* out = buf_;
    if (t.size() > sizeof buf_) {
      heap_.resize(t.size());
      out = heap_.data();
    }
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
    view_ = std::string_view(out, t.size());
  }
  MediaType(const MediaType&) = delete;
  MediaType& operator=(const MediaType&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[64];
  std::string heap_;
  std::string_view view_;
};

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}
bool equalsAny(std::string_view s, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), s) != values.end();
}

bool isText(std::string_view s) {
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

// The wall-clock time in UTC, without the local zone look-up (a lock shared by every thread).
text::Time utcNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  text::Time t;
  t.unix_seconds = ns / 1'000'000'000;
  t.nanos = static_cast<int32_t>(ns % 1'000'000'000);
  t.offset_seconds = 0;
  return t;
}

// Kept body bytes end up in the store, which counts their size: a buffer with spare room gives
// it back.
httputil::BodyString takeKept(httputil::BodyString& kept) {
  if (kept.capacity() - kept.size() > kept.size() / 8 + 64) kept.shrink_to_fit();
  return std::move(kept);
}

// A body kept while it is captured grows in blocks of up to this size, each reserved from the
// store's byte bound before it is filled: a slow upload holds only the blocks it has filled, and
// joining them at the end needs at most one block besides the body.
constexpr std::size_t kMaxKeptBlock = std::size_t{1} << 20;
constexpr std::size_t kMinKeptBlock = 4 * 1024;

// The first `limit` bytes of one body, kept within the store's byte bound. Once the bound has no
// room for the next block, the rest of the body is not kept (the body is cut, as one longer than
// the limit is).
class KeptBody {
 public:
  KeptBody(httputil::RequestHistoryInterface& store, int64_t limit)
      : reservation_(store), limit_(limit > 0 ? static_cast<std::size_t>(limit) : 0) {}
  // The first block takes the declared length (an application's, up to the limit and one block).
  void expect(int64_t declared) {
    if (declared > 0 && blocks_.empty())
      firstBlock_ = std::min({static_cast<std::size_t>(declared), limit_, kMaxKeptBlock});
  }
  void add(std::string_view data) {
    if (cut_ || taken_) return;
    data = data.substr(0, std::min(data.size(), limit_ - kept_));
    while (!data.empty()) {
      if (room_ == 0 && !newBlock(data.size())) {
        cut_ = true;
        return;
      }
      std::size_t k = std::min(room_, data.size());
      blocks_.back().append(data.substr(0, k));
      kept_ += k;
      room_ -= k;
      data.remove_prefix(k);
    }
  }
  bool cut() const { return cut_; }
  // The kept bytes in one buffer. Their reserved bytes stay in reservation().
  httputil::BodyString take() {
    taken_ = true;
    if (blocks_.size() == 1) return takeKept(blocks_.front());
    httputil::BodyString out;
    out.reserve(kept_);
    for (auto& b : blocks_) {
      out.append(b);
      httputil::BodyString().swap(b);  // each block goes as soon as it is copied
    }
    blocks_.clear();
    return out;
  }
  httputil::BodyReservation& reservation() { return reservation_; }

 private:
  bool newBlock(std::size_t want) {
    std::size_t size = firstBlock_ > 0      ? std::exchange(firstBlock_, 0)
                       : blocks_.empty() ? std::min(want, kMaxKeptBlock)
                                         : std::clamp(std::max(want, kept_), kMinKeptBlock, kMaxKeptBlock);
    size = std::min(size, limit_ - kept_);
    // Near the bound a block may not fit where fewer bytes do: halve it until one fits, so the
    // body keeps all the room there is (to within a byte) before it counts as cut.
    while (!reservation_.Grow(size)) {
      if (size <= 1) return false;
      size /= 2;
    }
    blocks_.emplace_back().reserve(size);
    room_ = size;
    return true;
  }

  httputil::BodyReservation reservation_;
  std::size_t limit_;
  std::vector<httputil::BodyString> blocks_;
  std::size_t firstBlock_ = 0;
  std::size_t room_ = 0;  // bytes reserved for the last block and not filled
  std::size_t kept_ = 0;
  bool cut_ = false;
  bool taken_ = false;
};

// Passes the request's own body on and copies every byte read into a bounded buffer.
class CopyingBody final : public http::Body {
 public:
  // The buffer grows as bytes come: a visitor's declared length reserves nothing.
  CopyingBody(std::shared_ptr<http::Body> inner, std::shared_ptr<httputil::RequestHistoryInterface> store, int64_t limit)
      : inner_(std::move(inner)), store_(std::move(store)), kept_(*store_, limit) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n > 0) {
      total_ += static_cast<int64_t>(*n);
      kept_.add(std::string_view(buf.data(), *n));
    }
    return n;
  }
  void Close() override {}  // the server closes the request's own body
  KeptBody& kept() { return kept_; }
  int64_t total() const { return total_; }

 private:
  std::shared_ptr<http::Body> inner_;
  std::shared_ptr<httputil::RequestHistoryInterface> store_;  // outlives kept_'s reservation
  KeptBody kept_;
  int64_t total_ = 0;
};

class historyResponseWriter final : public http::ResponseWriter {
 public:
  historyResponseWriter(http::ResponseWriter& w, httputil::RequestHistoryInterface& store, int64_t limit)
      : w_(w), body_(store, limit), sizeLimit_(limit) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    statusCode_ = code;
    w_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    auto n = w_.Write(data);
    if (!n) return n;
    if (totalSize_ == 0 && sizeLimit_ > 0) {
      // The header has gone out with the first write: its declared length sizes the buffer.
      auto cl = w_.Header().Get("Content-Length");
      int64_t declared = 0;
      std::from_chars(cl.data(), cl.data() + cl.size(), declared);
      body_.expect(declared);
    }
    totalSize_ += static_cast<int64_t>(*n);
    body_.add(data);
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
  KeptBody& body() { return body_; }
  int64_t totalSize() const { return totalSize_; }

 private:
  http::ResponseWriter& w_;
  int statusCode_ = 0;
  KeptBody body_;
  int64_t sizeLimit_;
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

// The media type of a data URI: trimmed, cut at the first ';', letter case kept.
std::string_view dataURIType(std::string_view t) {
  t = trim(t);
  if (auto semi = t.find(';'); semi != std::string_view::npos) t = trim(t.substr(0, semi));
  return t;
}
std::size_t dataURISize(std::size_t bytes, std::string_view type) { return 5 + type.size() + 8 + (bytes + 2) / 3 * 4; }

template <class String>
String dataURIIn(std::string_view data, std::string_view mediaType) {
  std::string_view t = dataURIType(mediaType);
  String out;
  out.reserve(dataURISize(data.size(), t));  // kept in the store: no spare room
  out.append("data:").append(t).append(";base64,");
  httputil::AppendBase64(out, data);
  return out;
}
httputil::BodyString dataURIBody(std::string_view data, std::string_view mediaType) {
  return dataURIIn<httputil::BodyString>(data, mediaType);
}

// The kept bytes `B` are handed over: a body shown as it came is moved, not copied. `room`, when
// given, reserves what a data URI or decompressed text needs beyond B; without room the body
// shows as cut (a media body as too large, with nothing kept) or as it came. `cut`: the store's
// bound, `storeLimit` bytes shared by every body in flight, left no room for the rest of B. A
// media body cut so says that bound as its limit: it is what stopped it, and what a user can
// raise (the bytes kept, often 0, read as a limit set that low).
RenderedBody render(std::string_view T, std::string_view E, httputil::BodyString&& B, int64_t S, int64_t L,
                    httputil::BodyReservation* room = nullptr, bool cut = false, int64_t storeLimit = 0) {
  RenderedBody out;
  MediaType mt(T);
  const std::string_view m = mt.view();
  const char* word = m.starts_with("image/")   ? "image"
                     : m.starts_with("video/") ? "video"
                     : m.starts_with("audio/") ? "audio"
                     : m == "application/pdf"  ? "pdf"
                                               : nullptr;
  if (word) {
    auto tooLarge = [&](int64_t limit) { return fmt::format("<{} too large: {} bytes, limit {} bytes>", word, S, limit); };
    if (S > L) {
      out.Body = tooLarge(L);
    } else if (cut) {
      out.Body = tooLarge(storeLimit);
    } else if (E.empty() && isDataURI(B)) {
      out.Body = std::move(B);
    } else if (E.empty() && room && !room->Grow(dataURISize(B.size(), dataURIType(T)))) {
      out.Body = tooLarge(storeLimit);
    } else if (E.empty()) {
      out.Body = dataURIBody(B, T);
      out.BodyWasConvertedToDataURI = true;
    } else {
      out.Body = fmt::format("<compressed {} data>", word);
    }
    return out;
  }
  if (isText(m)) {
    auto [text, ok] = E.empty() ? std::pair<std::string, bool>{} : decompressBody(B, E, T);
    if (ok && room && !room->Grow(text.size())) ok = false;
    if (ok) {
      out.Body = httputil::ToBody(text);
      out.OriginalEncoding.assign(E);
    } else {
      out.Body = std::move(B);
    }
    return out;
  }
  if (!T.empty()) {
    out.Body = describeBinaryContentType(T);
    if (!E.empty()) out.Body.replace(0, 1, "<compressed ");
    return out;
  }
  out.Body = std::move(B);
  return out;
}

struct requestHistory {
  http::Handler next;
  int64_t sizeLimit;
  std::shared_ptr<httputil::RequestHistoryInterface> history;
  RequestObserver onRequest;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// The first Content-Type and Content-Encoding values, in one pass over the fields.
struct ContentFields {
  std::string_view type, encoding;
};
ContentFields contentFields(const http::Header& h) {
  ContentFields out;
  bool haveType = false, haveEncoding = false;
  for (const auto& [name, value] : h) {
    if (!haveType && name == "Content-Type") {
      out.type = value;
      haveType = true;
    } else if (!haveEncoding && name == "Content-Encoding") {
      out.encoding = value;
      haveEncoding = true;
    }
  }
  return out;
}

// "HTTP/1.1" without the formatter for the versions the server speaks.
std::string protoText(const http::Request& r) {
  if (r.proto_major == 1 && r.proto_minor == 1) return "HTTP/1.1";
  if (r.proto_major == 1 && r.proto_minor == 0) return "HTTP/1.0";
  return r.Proto();
}

void requestHistory::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // One pass over the request's fields for the four this link reads before the exchange (Get's
  // first value of each name). The names are canonical, as the fields are stored.
  std::string_view idView, ua, connection, accept;
  bool haveId = false, haveUa = false, haveConn = false, haveAccept = false;
  for (const auto& [name, value] : r.header) {
    if (!haveId && name == "X-Request-Id") {
      idView = value;
      haveId = true;
    } else if (!haveUa && name == "User-Agent") {
      ua = value;
      haveUa = true;
    } else if (!haveConn && name == "Connection") {
      connection = value;
      haveConn = true;
    } else if (!haveAccept && name == "Accept") {
      accept = value;
      haveAccept = true;
    }
  }
  const bool upgrade = connection == "Upgrade";
  const bool eventStream = accept == "text/event-stream";
  auto e = std::make_shared<httputil::Entry>();
  auto& rq = e->Request;
  rq.UserAgent.assign(ua);
  std::string id(idView);  // the views end here: Set below may move the fields
  if (id.empty()) {
    id = idext::KSUID();
    r.header.Set("X-Request-Id", id);
  }
  auto createTime = utcNow();
  auto started = std::chrono::steady_clock::now();

  e->ID = std::move(id);
  e->Host = r.host;
  e->CreateTime = createTime;
  rq.Host = r.host;
  rq.Proto = protoText(r);
  rq.Method = r.method;
  rq.Path = r.url.path;
  rq.RequestURI = r.url.RequestURI();
  rq.RawQuery = r.url.raw_query;
  rq.RemoteAddr = httputil::ParseRemoteAddrString(r);
  auto& rs = e->Response;
  std::size_t handedOver = 0;  // bytes of the store's bound that the entry's bodies take

  if (upgrade) {
    upgradeStatusWriter uw(w);
    next(uw, r);
    rs.StatusCode = uw.status() != 0 ? uw.status() : 101;
  } else if (eventStream) {
    next(w, r);
  } else {
    auto own = r.body;
    auto copying = std::make_shared<CopyingBody>(own ? own : http::StringBody(""), history, sizeLimit);
    r.body = copying;
    struct Restore {  // also when the handler throws: the copy and its reserved bytes go with it
      http::Request& r;
      std::shared_ptr<http::Body>& own;
      ~Restore() { r.body = std::move(own); }
    } restore{r, own};
    historyResponseWriter hw(w, *history, sizeLimit);
    next(hw, r);
    // Drain what the handler left unread so the body is still captured and sized.
    int64_t want = std::max<int64_t>(sizeLimit, 0) + 1;
    char buf[16384];
    while (want > 0) {
      auto n = copying->Read(std::span<char>(buf, static_cast<std::size_t>(std::min<int64_t>(want, sizeof buf))));
      if (!n || *n == 0) break;
      want -= static_cast<int64_t>(*n);
    }
    // Both bodies' reserved bytes go to the entry, with what rendering them needs besides.
    KeptBody& reqKept = copying->kept();
    KeptBody& respKept = hw.body();
    httputil::BodyReservation rendering(*history);
    rq.BodySize = r.content_length > 0 ? r.content_length : copying->total();
    auto reqContent = contentFields(r.header);
    const int64_t storeLimit = history->ByteLimit();
    auto reqBody = render(reqContent.type, reqContent.encoding, reqKept.take(), rq.BodySize, sizeLimit, &rendering,
                          reqKept.cut(), storeLimit);
    rq.Body = std::move(reqBody.Body);
    rq.OriginalEncoding = std::move(reqBody.OriginalEncoding);
    rq.BodyWasConvertedToDataURI = reqBody.BodyWasConvertedToDataURI;

    rs.StatusCode = hw.statusCode();
    rs.BodySize = hw.totalSize();
    const auto& h = w.Header();
    rs.Headers = httputil::EntryHeaders::FromFields(h.Fields());
    auto respContent = contentFields(h);
    auto respBody = render(respContent.type, respContent.encoding, respKept.take(), hw.totalSize(), sizeLimit,
                           &rendering, respKept.cut(), storeLimit);
    rs.Body = std::move(respBody.Body);
    rs.OriginalEncoding = std::move(respBody.OriginalEncoding);
    rs.BodyWasConvertedToDataURI = respBody.BodyWasConvertedToDataURI;
    handedOver = reqKept.reservation().HandOver() + respKept.reservation().HandOver() + rendering.HandOver();
  }
  // The entry owns its copy of the request's headers, taken now that the exchange has ended.
  rq.Headers = httputil::EntryHeaders::FromFields(r.header.Fields());
  if (rs.StatusCode == 0) rs.StatusCode = 200;
  e->Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  rs.Status = std::string(http::StatusText(rs.StatusCode));

  // The observer gets the entry as the store hands it out, so that one it holds (the terminal
  // UI's queue) stays counted by the store's bound.
  httputil::EntryRef held = history->Write(std::move(e), handedOver);
  if (onRequest) onRequest(held);
}

}  // namespace

bool isImageContentType(std::string_view t) { return MediaType(t).view().starts_with("image/"); }
bool isVideoContentType(std::string_view t) { return MediaType(t).view().starts_with("video/"); }
bool isAudioContentType(std::string_view t) { return MediaType(t).view().starts_with("audio/"); }
bool isPdfContentType(std::string_view t) { return MediaType(t).view() == "application/pdf"; }
bool isTextContentType(std::string_view t) { return isText(MediaType(t).view()); }

std::string describeBinaryContentType(std::string_view t) {
  MediaType m(t);
  std::string_view s = m.view();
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
  return dataURIIn<std::string>(data, mediaType);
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
  return render(T, E, httputil::ToBody(B), S, L);
}

Result<http::Handler> NewRequestHistory(http::Handler next, int64_t sizeLimit,
                                        std::shared_ptr<httputil::RequestHistoryInterface> history,
                                        RequestObserver onRequest) {
  auto link = std::make_shared<const requestHistory>(
      requestHistory{std::move(next), sizeLimit, std::move(history), std::move(onRequest)});
  return http::Handler([link](http::ResponseWriter& w, http::Request& r) { link->ServeHTTP(w, r); });
}

}  // namespace kivo::middleware

/*
 * Picks a coding from Accept-Encoding and compresses the response while it is written.
 * WrapCompress negotiates and, on a match, puts a compressResponseWriter before the given writer.
 * The first final WriteHeader decides between compressing and passing through; Write then feeds an
 * encoder borrowed from a pool that requests share by coding. Encoder output collects in out_,
 * which Emit sends on and empties. CloseWriter must run after the last write, or the compressed
 * stream lacks its end.
 */
#include "pkg/exprext/compress.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace kivo::exprext {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, whatever the locale; other bytes stay unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

template <class F>
void Split(std::string_view s, char sep, F each) {
  // Empty pieces are passed on as well, so "a,,b" makes three calls and an empty text one; the
  // callbacks have to skip what they do not want.
  for (;;) {
    auto i = s.find(sep);
    each(s.substr(0, i));
    if (i == std::string_view::npos) return;
    s.remove_prefix(i + 1);
  }
}

// A strict decimal float: digits with an optional fraction and exponent, nothing else.
bool ParseWeight(std::string_view s, double& out) {
  if (s.empty() || s.size() > 32) return false;
  std::string text(s);
  // strtod alone would also take "inf", "nan", hex digits and leading blanks. This filter keeps
  // those out, and the end pointer check below rejects leftovers such as "1-2".
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  out = v;
  return true;
}

// ---- encoder pools ----

// Idle encoders kept per coding; beyond this, released ones are freed.
constexpr std::size_t kMaxIdle = 32;

// `mu` guards only `idle`; coding and level never change after construction and are read without
// it.
struct Pool {
  Pool(http::Coding c, int l) : coding(c), level(l) {}
  const http::Coding coding;
  const int level;
  std::mutex mu;
  std::vector<std::unique_ptr<http::Encoder>> idle;
};

Pool* PoolFor(std::string_view coding) {
  // gzip and deflate at zlib's default level, brotli at quality 6, zstd at its default level.
  static Pool gzip(http::Coding::Gzip, -1), deflate(http::Coding::Deflate, -1), br(http::Coding::Brotli, 6),
      zstd(http::Coding::Zstd, -1);
  auto c = http::ParseCoding(coding);
  if (!c) return nullptr;
  switch (*c) {
    case http::Coding::Gzip: return &gzip;
    case http::Coding::Deflate: return &deflate;
    case http::Coding::Brotli: return &br;
    case http::Coding::Zstd: return &zstd;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& supportedCompressAlgorithms() {
  static const std::vector<std::string> list = {"gzip", "deflate", "br", "zstd"};
  return list;
}

std::vector<encodingPref> parseAcceptEncoding(std::string_view header) {
  std::vector<encodingPref> out;
  Split(header, ',', [&](std::string_view part) {
    part = Trim(part);
    if (part.empty()) return;
    auto semi = part.find(';');
    std::string name = Lower(Trim(part.substr(0, semi)));
    if (name.empty()) return;
    double q = 1;
    if (semi != std::string_view::npos) {
      Split(part.substr(semi + 1), ';', [&](std::string_view param) {
        auto eq = param.find('=');
        if (eq == std::string_view::npos) return;
        if (Lower(Trim(param.substr(0, eq))) != "q") return;
        double v = 0;
        if (ParseWeight(Trim(param.substr(eq + 1)), v) && v >= 0 && v <= 1) q = v;
      });
    }
    out.push_back(encodingPref{std::move(name), q, static_cast<int>(out.size())});
  });
  return out;
}

// Returns the offered coding with the highest weight, in the spelling of `offered`, or "" when
// none is acceptable. At equal weight the one the client named first wins.
std::string negotiateEncoding(std::string_view accept_encoding, const std::vector<std::string>& offered) {
  auto prefs = parseAcceptEncoding(accept_encoding);
  if (prefs.empty()) return "";
  const encodingPref* wildcard = nullptr;
  for (const auto& p : prefs) {
    if (p.name == "*") {
      wildcard = &p;
      break;
    }
  }
  auto find = [&](std::string_view name) -> const encodingPref* {
    for (const auto& p : prefs) {
      if (p.name != "*" && p.name == name) return &p;
    }
    return nullptr;
  };
  bool have = false;
  double best_q = 0;
  int best_pos = 0;
  std::string best;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    std::string name = Lower(offered[i]);
    double q;
    int pos;
    if (const auto* e = find(name)) {
      q = e->q;
      pos = e->pos;
    } else if (wildcard) {
      q = wildcard->q;
      // Codings covered only by "*" rank behind all named ones and then in offered order: for "*,
      // gzip" gzip has position 1 and the others start at 2.
      pos = static_cast<int>(prefs.size() + i);
    } else {
      continue;
    }
    // Weight 0 forbids a coding. A named entry is looked up before the wildcard, so "gzip;q=0, *"
    // excludes gzip but not the rest.
    if (q <= 0) continue;
    if (!have || q > best_q || (q == best_q && pos < best_pos)) {
      have = true;
      best_q = q;
      best_pos = pos;
      best = offered[i];
    }
  }
  return best;
}

bool isCompressibleContentType(std::string_view content_type) {
  std::string ct = Lower(Trim(content_type));
  // SVG is text and shrinks well, so it must be tested before the general "image/" prefix rejects
  // it.
  if (ct.starts_with("image/svg")) return true;
  for (const char* p : {"image/", "video/", "audio/", "font/woff"}) {
    if (ct.starts_with(p)) return false;
  }
  for (const char* s : {"zip", "compress", "zstd", "brotli", "bzip", "lzma", "xz", "vnd.rar"}) {
    if (ct.find(s) != std::string::npos) return false;
  }
  return true;
}

// Ownership passes to the caller, who gives the encoder back through releaseCompressor. A new
// encoder is built after the lock is dropped, so others need not wait for it.
std::unique_ptr<http::Encoder> acquireCompressor(std::string_view coding) {
  Pool* pool = PoolFor(coding);
  if (pool == nullptr) return nullptr;
  {
    std::lock_guard lock(pool->mu);
    if (!pool->idle.empty()) {
      auto e = std::move(pool->idle.back());
      pool->idle.pop_back();
      return e;
    }
  }
  return http::NewEncoder(pool->coding, pool->level);
}

void releaseCompressor(std::string_view coding, std::unique_ptr<http::Encoder> enc) {
  Pool* pool = PoolFor(coding);
  // A stream left half-way is dropped here, so the next user starts clean.
  if (pool == nullptr || !enc || !enc->Reset()) return;
  std::lock_guard lock(pool->mu);
  if (pool->idle.size() < kMaxIdle) pool->idle.push_back(std::move(enc));
}

compressResponseWriter::compressResponseWriter(http::ResponseWriter& inner, std::string method, std::string encoding)
    : inner_(inner), method_(std::move(method)), encoding_(std::move(encoding)) {}

compressResponseWriter::~compressResponseWriter() {
  // Reached with an encoder only if Close did not finish the stream. The encoder is returned, but
  // nothing more is written to the client.
  if (enc_) releaseCompressor(encoding_, std::move(enc_));
}

void compressResponseWriter::WriteHeader(int code) {
  // Interim 1xx answers come before the final one, so they must not fix the decision on
  // compression.
  if (code >= 100 && code <= 199) {
    inner_.WriteHeader(code);
    return;
  }
  if (wrote_header_) {
    inner_.WriteHeader(code);
    return;
  }
  wrote_header_ = true;
  http::Header& h = inner_.Header();
  // These answers are already encoded, are byte ranges of the plain body, carry no body or would
  // hardly shrink, so their headers must stay untouched.
  if (hijacked_ || h.Has("Content-Encoding") || h.Has("Content-Range") || method_ == "HEAD" || code == 204 ||
      code == 304 || !isCompressibleContentType(h.Get("Content-Type"))) {
    skip_ = true;
    inner_.WriteHeader(code);
    return;
  }
  // The length counts the uncompressed bytes and would no longer match what is sent.
  h.Del("Content-Length");
  h.Del("Accept-Ranges");
  if (h.Has("ETag")) {
    std::string etag(h.Get("ETag"));
    // A strong ETag promises identical bytes, which compression breaks, so "abc" in quotes becomes
    // W/"abc".
    if (!etag.starts_with("W/")) h.Set("ETag", "W/" + etag);
  }
  h.Set("Content-Encoding", encoding_);
  // Tells caches that the answer depends on the request's Accept-Encoding, so they do not serve it
  // to a client that cannot decode it.
  h.Add("Vary", "Accept-Encoding");
  inner_.WriteHeader(code);
}

Status compressResponseWriter::Emit() {
  if (out_.empty()) return Ok();
  auto n = inner_.Write(out_);
  // Cleared even when the write failed, so a later call does not send the same bytes again.
  out_.clear();
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::size_t> compressResponseWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (skip_) return inner_.Write(data);
  if (!enc_) {
    enc_ = acquireCompressor(encoding_);
    if (!enc_) return Failf("no encoder for {}", encoding_);
  }
  if (auto st = enc_->Write(data, out_); !st) return Fail(st.error());
  if (auto st = Emit(); !st) return Fail(st.error());
  // Reports the caller's own byte count, not the compressed one. The encoder may hold data back,
  // in which case Emit had nothing to send.
  return data.size();
}

Status compressResponseWriter::Flush() {
  if (!wrote_header_ && !hijacked_) WriteHeader(200);
  if (enc_) {
    // The encoder has to give up its held-back bytes before the inner writer is flushed, or the
    // client would wait for them.
    if (enc_->Flush(out_)) (void)Emit();
    out_.clear();
  }
  return inner_.Flush();
}

Result<http::Hijacked> compressResponseWriter::Hijack() {
  auto h = inner_.Hijack();
  if (!h) {
    if (http::IsKind(h.error(), http::ErrorKind::NotSupported))
      return Fail(http::MakeError(http::ErrorKind::NotSupported, "underlying ResponseWriter does not support hijacking"));
    return h;
  }
  hijacked_ = true;
  // From here on Write passes straight through and Close adds nothing to the connection.
  skip_ = true;
  return h;
}

Status compressResponseWriter::Close() {
  if (hijacked_ || skip_) return Ok();
  if (!enc_) {
    // No header means no compressed stream was announced, so there is nothing to end. With a
    // header but no body, Content-Encoding has been sent, and an encoder is taken just to produce
    // a valid empty stream.
    if (!wrote_header_) return Ok();
    enc_ = acquireCompressor(encoding_);
    if (!enc_) return Failf("no encoder for {}", encoding_);
  }
  auto st = enc_->Finish(out_);
  auto emitted = Emit();
  // Moving enc_ out leaves it null, so the destructor does not release it twice; skip_ then turns
  // a second Close into a no-op.
  releaseCompressor(encoding_, std::move(enc_));
  skip_ = true;
  if (!st) return st;
  return emitted;
}

http::ResponseWriter& WrapCompress(http::ResponseWriter& w, const http::Request& r,
                                   const std::vector<std::string>& offered,
                                   std::vector<std::unique_ptr<http::ResponseWriter>>& keep) {
  // A writer that already compresses is returned as it is, so the body is not compressed twice.
  if (dynamic_cast<compressResponseWriter*>(&w) != nullptr) return w;
  std::string coding = negotiateEncoding(r.header.Get("Accept-Encoding"), offered);
  if (coding.empty()) return w;
  // `keep` owns the wrapper, so the returned reference lasts as long as its entry there; growth of
  // the vector moves only the pointers. `w` must outlive the wrapper, which holds a reference to
  // it.
  keep.push_back(std::make_unique<compressResponseWriter>(w, r.method, std::move(coding)));
  return *keep.back();
}

void CloseWriter(http::ResponseWriter& w) {
  if (auto* c = dynamic_cast<compressResponseWriter*>(&w)) (void)c->Close();
}

}  // namespace kivo::exprext

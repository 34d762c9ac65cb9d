/*
 * Compresses and decompresses gzip, raw deflate, brotli and zstd through one streaming interface,
 * with a class per library wrapping its native state. NewEncoder and NewDecoder choose the class;
 * callers then pass input in pieces to Write, which appends whatever output is ready to the
 * caller's string, and end with Finish. On the encoding side Finish emits the stream's tail, while
 * on the decoding side it only checks that the stream was complete. Decoders keep a running total
 * of output across Write calls and fail once it passes their cap. Compress and Decompress run the
 * same sequence for data already in memory.
 */
#include "lib/http/codec.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>

namespace kivo::http {
namespace {

// Step by which the zlib and zstd loops grow the output string; the unused part is cut off again
// after each library call.
constexpr std::size_t kChunk = 16 * 1024;

// The error carries a DecodedTooLarge value besides its text, which the corrupt-input errors below
// do not, so the two cases can be told apart.
Error tooLarge(std::size_t cap) {
  return Error::with(fmt::format("decoded body exceeds {} bytes", cap), DecodedTooLarge{});
}

// ---- zlib (gzip and raw deflate) ----

class ZlibEncoder final : public Encoder {
 public:
  // The window bits also select the container: 16 + MAX_WBITS gives a gzip header and trailer, a
  // negative value gives bare deflate data. A negative level means zlib's default and one above 9
  // is lowered to 9. A failed init is only remembered here and reported by the first call that
  // needs the stream.
  ZlibEncoder(int window_bits, int level) {
    ok_ = deflateInit2(&z_, level < 0 ? Z_DEFAULT_COMPRESSION : std::min(level, 9), Z_DEFLATED, window_bits, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibEncoder() override {
    if (ok_) deflateEnd(&z_);
  }
  Status Write(std::string_view in, std::string& out) override { return run(in, Z_NO_FLUSH, out); }
  Status Flush(std::string& out) override { return run({}, Z_SYNC_FLUSH, out); }
  Status Finish(std::string& out) override { return run({}, Z_FINISH, out); }
  // Keeps the level and container, so one encoder can produce several independent streams without
  // allocating its state again.
  Status Reset() override {
    if (!ok_ || deflateReset(&z_) != Z_OK) return Fail("deflate: reset failed");
    finished_ = false;
    return Ok();
  }

 private:
  // Shared loop behind Write, Flush and Finish; only the flush mode differs. With 100 bytes
  // already in out, the string grows to 16484; if deflate leaves avail_out at 16084, it wrote 300
  // bytes and out is cut to 400.
  Status run(std::string_view in, int flush, std::string& out) {
    if (!ok_) return Fail("deflate: init failed");
    // An empty call after the end succeeds, so a repeated Finish does no harm, while real data is
    // refused until Reset.
    if (finished_) return in.empty() ? Ok() : Fail("deflate: write after finish");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      std::size_t old = out.size();
      out.resize(old + kChunk);
      // Must be set again on each pass, because the resize may have moved the string's buffer.
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z_.avail_out = kChunk;
      int rc = deflate(&z_, flush);
      out.resize(old + (kChunk - z_.avail_out));
      if (rc == Z_STREAM_END) {
        finished_ = true;
        return Ok();
      }
      // Z_BUF_ERROR is deliberately let through: zlib returns it when there was nothing left to
      // do, for instance on a second flush without new input.
      if (rc == Z_STREAM_ERROR) return Failf("deflate: error {}", rc);
      // Spare room in the chunk shows that zlib has nothing more to hand out for this call. A full
      // chunk may hide pending output, so the loop goes round again. Finishing is complete only at
      // Z_STREAM_END, handled above.
      if (z_.avail_out != 0 && flush != Z_FINISH) return Ok();
    }
  }
  z_stream z_{};
  bool ok_ = false;
  bool finished_ = false;
};

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(bool gzip, std::size_t cap) : gzip_(gzip), cap_(cap) {
    // These window bits must match the encoder's: 16 + MAX_WBITS expects the gzip wrapper,
    // -MAX_WBITS expects none.
    ok_ = inflateInit2(&z_, gzip ? 16 + MAX_WBITS : -MAX_WBITS) == Z_OK;
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  Status Write(std::string_view in, std::string& out) override {
    if (!ok_) return Fail("inflate: init failed");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // gzip allows several members back to back; raw deflate ends at its final block.
        if (!gzip_) return Ok();
        inflateReset(&z_);
        ended_ = false;
      }
      std::size_t old = out.size();
      out.resize(old + kChunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z_.avail_out = kChunk;
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t got = kChunk - z_.avail_out;
      out.resize(old + got);
      total_ += got;
      // The check follows the append, so out can overshoot the cap by up to one chunk. With a cap
      // of 20000, a first full chunk gives 16384 and passes; a second gives 32768 and fails.
      // Exactly 20000 bytes would be accepted. The total is not cleared between gzip members, so
      // they share one cap.
      if (total_ > cap_) return Fail(tooLarge(cap_));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // No progress was possible, which zlib does not treat as corruption, so this is not reported
      // as a failure.
      if (rc == Z_BUF_ERROR && got == 0) break;
      if (rc != Z_OK) return Failf("{}: {}", gzip_ ? "gzip" : "flate", z_.msg ? z_.msg : "corrupt input");
    }
    return Ok();
  }
  // ended_ is cleared again when another gzip member starts, so a truncated later member fails
  // here too, as does a body with no bytes at all.
  Status Finish(std::string&) override {
    if (!ended_) return Fail(gzip_ ? "gzip: unexpected EOF" : "flate: unexpected EOF");
    return Ok();
  }

 private:
  z_stream z_{};
  bool gzip_;
  std::size_t cap_;
  std::size_t total_ = 0;
  bool ok_ = false;
  bool ended_ = false;
};

// ---- brotli ----

class BrotliEnc final : public Encoder {
 public:
  // A negative level selects quality 6, and one above brotli's maximum of 11 is lowered to it.
  explicit BrotliEnc(int level) : quality_(level < 0 ? 6 : std::min(level, 11)) { create(); }
  ~BrotliEnc() override {
    if (s_) BrotliEncoderDestroyInstance(s_);
  }
  Status Write(std::string_view in, std::string& out) override { return run(in, BROTLI_OPERATION_PROCESS, out); }
  Status Flush(std::string& out) override { return run({}, BROTLI_OPERATION_FLUSH, out); }
  Status Finish(std::string& out) override { return run({}, BROTLI_OPERATION_FINISH, out); }
  // The library has no reset of its own: a fresh instance (the ring buffer is allocated lazily).
  Status Reset() override {
    if (s_) BrotliEncoderDestroyInstance(s_);
    create();
    return s_ ? Ok() : Fail("brotli: reset failed");
  }

 private:
  // Passes no output buffer (avail_out is 0), so brotli keeps the result in its own storage and
  // BrotliEncoderTakeOutput lends it out. The bytes must be copied before the next call on the
  // encoder. A Write may well add nothing to out, since brotli can hold input back until a flush
  // or finish.
  Status run(std::string_view in, BrotliEncoderOperation op, std::string& out) {
    if (!s_) return Fail("brotli: init failed");
    if (BrotliEncoderIsFinished(s_)) return in.empty() ? Ok() : Fail("brotli: write after finish");
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t avail_in = in.size();
    for (;;) {
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(s_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
        return Fail("brotli: compression failed");
      size_t n = 0;
      const uint8_t* p = BrotliEncoderTakeOutput(s_, &n);
      out.append(reinterpret_cast<const char*>(p), n);
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(s_)) {
        // Having no output waiting does not yet prove that the last block was written, so
        // finishing goes on until the library itself reports the end.
        if (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(s_)) continue;
        return Ok();
      }
    }
  }
  // Quality belongs to the instance, so it has to be set again each time Reset makes a new one. On
  // failure s_ is null, which the other methods check.
  void create() {
    s_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (s_) BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality_));
  }
  int quality_;
  BrotliEncoderState* s_ = nullptr;
};

class BrotliDec final : public Decoder {
 public:
  explicit BrotliDec(std::size_t cap) : s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), cap_(cap) {}
  ~BrotliDec() override {
    if (s_) BrotliDecoderDestroyInstance(s_);
  }
  Status Write(std::string_view in, std::string& out) override {
    if (!s_) return Fail("brotli: init failed");
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t avail_in = in.size();
    for (;;) {
      size_t avail_out = 0;
      BrotliDecoderResult r = BrotliDecoderDecompressStream(s_, &avail_in, &next_in, &avail_out, nullptr, nullptr);
      size_t n = 0;
      const uint8_t* p = BrotliDecoderTakeOutput(s_, &n);
      total_ += n;
      // Checked before the append, unlike in the zlib and zstd decoders, so output past the cap
      // never reaches out.
      if (total_ > cap_) return Fail(tooLarge(cap_));
      out.append(reinterpret_cast<const char*>(p), n);
      if (r == BROTLI_DECODER_RESULT_ERROR)
        return Failf("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s_)));
      // The output taken above made room inside the decoder, so it can go on even when all input
      // has been consumed.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      return Ok();  // needs more input, or the stream is complete
    }
  }
  Status Finish(std::string&) override {
    if (!s_ || !BrotliDecoderIsFinished(s_)) return Fail("brotli: unexpected EOF");
    return Ok();
  }

 private:
  BrotliDecoderState* s_;
  std::size_t cap_;
  std::size_t total_ = 0;
};

// ---- zstd ----

class ZstdEnc final : public Encoder {
 public:
  explicit ZstdEnc(int level) : c_(ZSTD_createCCtx()) {
    // Any negative level means 3 here, so zstd's own negative fast levels cannot be selected.
    if (c_) ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level < 0 ? 3 : level);
  }
  ~ZstdEnc() override { ZSTD_freeCCtx(c_); }
  Status Write(std::string_view in, std::string& out) override { return run(in, ZSTD_e_continue, out); }
  Status Flush(std::string& out) override { return run({}, ZSTD_e_flush, out); }
  Status Finish(std::string& out) override {
    if (finished_) return Ok();
    // Without this flag a second Finish would append another, empty frame.
    finished_ = true;
    return run({}, ZSTD_e_end, out);
  }
  Status Reset() override {
    // Resets the session only, which leaves the compression level set in the constructor in force.
    if (!c_ || ZSTD_isError(ZSTD_CCtx_reset(c_, ZSTD_reset_session_only))) return Fail("zstd: reset failed");
    finished_ = false;
    return Ok();
  }

 private:
  Status run(std::string_view in, ZSTD_EndDirective mode, std::string& out) {
    if (!c_) return Fail("zstd: init failed");
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      std::size_t old = out.size();
      out.resize(old + kChunk);
      ZSTD_outBuffer ob{out.data() + old, kChunk, 0};
      size_t rem = ZSTD_compressStream2(c_, &ob, &ib, mode);
      out.resize(old + ob.pos);
      if (ZSTD_isError(rem)) return Failf("zstd: {}", ZSTD_getErrorName(rem));
      // The return value means different things by mode. For flush and end it is the number of
      // bytes still held inside zstd, so 0 means done. For continue it is only a hint, so the test
      // is whether all input was taken, even if nothing came out yet.
      bool done = mode == ZSTD_e_continue ? ib.pos == ib.size : rem == 0;
      if (done) return Ok();
    }
  }
  ZSTD_CCtx* c_;
  bool finished_ = false;
};

class ZstdDec final : public Decoder {
 public:
  explicit ZstdDec(std::size_t cap) : d_(ZSTD_createDCtx()), cap_(cap) {
    // Refuse frames that would need a window beyond 128 MiB; a hostile frame header cannot make
    // us allocate more.
    if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 27);
  }
  ~ZstdDec() override { ZSTD_freeDCtx(d_); }
  Status Write(std::string_view in, std::string& out) override {
    if (!d_) return Fail("zstd: init failed");
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      std::size_t old = out.size();
      out.resize(old + kChunk);
      ZSTD_outBuffer ob{out.data() + old, kChunk, 0};
      std::size_t before = ib.pos;
      size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
      out.resize(old + ob.pos);
      total_ += ob.pos;
      if (ZSTD_isError(rc)) return Failf("zstd: {}", ZSTD_getErrorName(rc));
      if (total_ > cap_) return Fail(tooLarge(cap_));
      if (!in.empty()) started_ = true;
      // Updated only when the call consumed or produced something. After a finished frame, a call
      // without input returns a nonzero hint for the next frame, which would otherwise make a
      // complete stream look truncated. When a further frame follows, its first bytes turn the
      // flag false until that frame ends as well.
      if (ob.pos > 0 || ib.pos > before) frame_done_ = rc == 0;
      // Consumed input is not enough to stop: a completely filled chunk with a nonzero rc can mean
      // that decoded bytes are still waiting inside zstd.
      if (ib.pos == ib.size && (ob.pos < ob.size || rc == 0)) return Ok();
    }
  }
  Status Finish(std::string&) override {
    if (!d_ || !started_ || !frame_done_) return Fail("zstd: unexpected EOF");
    return Ok();
  }

 private:
  ZSTD_DCtx* d_;
  std::size_t cap_;
  std::size_t total_ = 0;
  bool started_ = false;
  bool frame_done_ = false;
};

}  // namespace

// Trims whitespace and ignores case, then needs an exact match: " GZIP " gives Gzip, while
// "gzip;q=0.5", "identity" and an empty name give nullopt. Parameters must therefore be split off
// beforehand.
std::optional<Coding> ParseCoding(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n == "gzip") return Coding::Gzip;
  if (n == "deflate") return Coding::Deflate;
  if (n == "br") return Coding::Brotli;
  if (n == "zstd") return Coding::Zstd;
  return std::nullopt;
}

// Gives the spelling ParseCoding accepts, so the two must change together. The views refer to
// string literals and stay valid for good.
std::string_view CodingName(Coding c) {
  switch (c) {
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
    case Coding::Brotli: return "br";
    case Coding::Zstd: return "zstd";
  }
  return "";
}

// Null is returned only for a value outside the listed codings. A library that failed to
// initialise still yields an object, whose first Write reports the failure.
std::unique_ptr<Encoder> NewEncoder(Coding c, int level) {
  switch (c) {
    case Coding::Gzip: return std::make_unique<ZlibEncoder>(16 + MAX_WBITS, level);
    case Coding::Deflate: return std::make_unique<ZlibEncoder>(-MAX_WBITS, level);
    case Coding::Brotli: return std::make_unique<BrotliEnc>(level);
    case Coding::Zstd: return std::make_unique<ZstdEnc>(level);
  }
  return nullptr;
}

std::unique_ptr<Decoder> NewDecoder(Coding c, std::size_t max_output) {
  switch (c) {
    case Coding::Gzip: return std::make_unique<ZlibDecoder>(true, max_output);
    case Coding::Deflate: return std::make_unique<ZlibDecoder>(false, max_output);
    case Coding::Brotli: return std::make_unique<BrotliDec>(max_output);
    case Coding::Zstd: return std::make_unique<ZstdDec>(max_output);
  }
  return nullptr;
}

// The coding must be one of the listed values, since the encoder is used without a null check.
// Empty data still gives a valid compressed stream, written by Finish.
Result<std::string> Compress(Coding c, std::string_view data, int level) {
  auto e = NewEncoder(c, level);
  std::string out;
  if (auto s = e->Write(data, out); !s) return Fail(s.error());
  if (auto s = e->Finish(out); !s) return Fail(s.error());
  return out;
}

// Finish is what turns truncated input into an error, because Write accepts a stream that merely
// stops early. Empty data fails for the same reason. On failure the partial output is dropped.
Result<std::string> Decompress(Coding c, std::string_view data, std::size_t max_output) {
  auto d = NewDecoder(c, max_output);
  std::string out;
  if (auto s = d->Write(data, out); !s) return Fail(s.error());
  if (auto s = d->Finish(out); !s) return Fail(s.error());
  return out;
}

}  // namespace kivo::http

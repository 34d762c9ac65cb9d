/*
 * Encodes an animated GIF through giflib and passes the bytes to the caller's sink as they are
 * produced. New checks the sizes, opens the encoder and writes the screen, palette and loop block;
 * AddFrame then adds images, and Finish closes the file, after which both calls fail. toSink
 * stores the sink's first error in the shared State, and gifError prefers it to giflib's own
 * message.
 */
#include "pkg/termrender/gif.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace kivo::termrender {

// giflib holds a raw pointer to this object as its user data, so it lives on the heap and keeps
// its address when the owning pointer moves.
struct GIFWriter::State {
  GifFileType* gif = nullptr;
  Sink sink;
  std::optional<Error> sinkError;
  int width = 0, height = 0;
  std::vector<GifPixelType> line;
  // Closes a writer that was dropped before Finish, or by an early return in New. Closing can
  // still write through toSink, which works because the members outlive this body.
  ~State() {
    if (gif) EGifCloseFile(gif, nullptr);
  }
};

namespace {

// Returning fewer bytes than asked tells giflib that the write failed. After one failure the sink
// is not called again.
int toSink(GifFileType* g, const GifByteType* data, int n) {
  auto* s = static_cast<GIFWriter::State*>(g->UserData);
  if (s->sinkError) return 0;
  auto st = s->sink(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
  if (!st) {
    s->sinkError = st.error();
    return 0;
  }
  return n;
}

Error gifError(const GIFWriter::State& s, GifFileType* g, const char* what) {
  if (s.sinkError) return *s.sinkError;
  const char* why = g ? GifErrorString(g->Error) : nullptr;
  return Error(fmt::format("{}: {}", what, why ? why : "unknown error"));
}

}  // namespace

GIFWriter::GIFWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
GIFWriter::~GIFWriter() = default;

Result<std::unique_ptr<GIFWriter>> GIFWriter::New(int width, int height, const std::vector<RGBA>& palette,
                                                  Sink sink) {
  // GIF stores the screen sides in 16 bits, hence the upper bound.
  if (width < 1 || height < 1 || width > 65535 || height > 65535)
    return Failf("gif: screen size {}x{} out of range", width, height);
  if (palette.empty() || palette.size() > 256) return Failf("gif: palette of {} colours", palette.size());
  auto s = std::make_unique<State>();
  s->width = width;
  s->height = height;
  s->line.assign(static_cast<size_t>(width), 0);
  s->sink = std::move(sink);
  int err = 0;
  s->gif = EGifOpen(s.get(), toSink, &err);
  if (!s->gif) return Failf("gif: {}", GifErrorString(err) ? GifErrorString(err) : "open failed");
  // The table size must be a power of two; the unused tail stays black and is never referenced.
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  std::vector<GifColorType> colors(static_cast<size_t>(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < palette.size(); ++i) colors[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
  ColorMapObject* map = GifMakeMapObject(size, colors.data());
  if (!map) return Fail("gif: out of memory");
  // Must precede the screen descriptor, which writes the version; the loop block and frame delays
  // belong to GIF89a.
  EGifSetGifVersion(s->gif, true);
  int rc = EGifPutScreenDesc(s->gif, width, height, 8, 0, map);
  GifFreeMapObject(map);  // the screen keeps its own copy
  if (rc != GIF_OK) return Fail(gifError(*s, s->gif, "gif: screen"));
  // NETSCAPE2.0 loop block, count 0: repeat forever.
  static const GifByteType kApp[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static const GifByteType kLoop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(s->gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
      EGifPutExtensionBlock(s->gif, sizeof kApp, kApp) != GIF_OK ||
      EGifPutExtensionBlock(s->gif, sizeof kLoop, kLoop) != GIF_OK || EGifPutExtensionTrailer(s->gif) != GIF_OK)
    return Fail(gifError(*s, s->gif, "gif: loop extension"));
  return std::unique_ptr<GIFWriter>(new GIFWriter(std::move(s)));
}

Status GIFWriter::AddFrame(const PalettedImage& frame, int delay) {
  if (!s_->gif) return Fail("gif: writer is finished");
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
  gcb.UserInputFlag = false;
  // The delay field has 16 bits, so 70000 becomes 65535 and a negative delay 0.
  gcb.DelayTime = std::clamp(delay, 0, 65535);
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  GifByteType ext[4];
  size_t n = EGifGCBToExtension(&gcb, ext);
  // The control block applies to the image that follows it, so it goes out before the image
  // descriptor.
  if (EGifPutExtension(s_->gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) != GIF_OK)
    return Fail(gifError(*s_, s_->gif, "gif: frame delay"));
  if (EGifPutImageDesc(s_->gif, 0, 0, s_->width, s_->height, false, nullptr) != GIF_OK)
    return Fail(gifError(*s_, s_->gif, "gif: image"));
  const int w = std::min(frame.width, s_->width);
  for (int y = 0; y < s_->height; ++y) {
    auto& line = s_->line;
    if (y < frame.height && w > 0) {
      // Rows are found by the frame's own width, not the screen's: in a 9-pixel-wide frame row 2
      // starts at index 18, even if 6 pixels are copied. pix must hold width × height entries.
      std::memcpy(line.data(), frame.pix.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.width),
                  static_cast<size_t>(w));
      std::fill(line.begin() + w, line.end(), 0);
    } else {
      std::fill(line.begin(), line.end(), 0);
    }
    if (EGifPutLine(s_->gif, line.data(), s_->width) != GIF_OK) return Fail(gifError(*s_, s_->gif, "gif: pixels"));
  }
  return Ok();
}

Status GIFWriter::Finish() {
  if (!s_->gif) return Fail("gif: writer is finished");
  int err = 0;
  int rc = EGifCloseFile(s_->gif, &err);
  // Cleared whatever the result, so that neither the destructor nor a second Finish closes the
  // handle again.
  s_->gif = nullptr;
  // Looked at before rc, so a sink that failed on the last bytes is reported even if giflib
  // returned success.
  if (s_->sinkError) return Fail(*s_->sinkError);
  if (rc != GIF_OK) return Failf("gif: {}", GifErrorString(err) ? GifErrorString(err) : "close failed");
  return Ok();
}

}  // namespace kivo::termrender

// Animated GIF on giflib, written frame by frame to a sink: one global palette, loop forever.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/termrender/termrender.hpp"

namespace kivo::termrender {

class GIFWriter {
 public:
  // Takes every byte of the file in order; a failure ends the writer with that error.
  using Sink = std::function<Status(std::string_view)>;

  // A screen of width×height pixels (each 1–65535) with `palette` (1–256 colours, alpha dropped)
  // as the global colour table. The header goes to the sink at once.
  static Result<std::unique_ptr<GIFWriter>> New(int width, int height, const std::vector<RGBA>& palette,
                                                Sink sink);
  ~GIFWriter();
  GIFWriter(const GIFWriter&) = delete;
  GIFWriter& operator=(const GIFWriter&) = delete;

  // One full-screen frame shown for `delay` hundredths of a second. The frame's indices refer to the
  // global palette; a smaller frame is padded right and below with index 0, a larger one cut.
  Status AddFrame(const PalettedImage& frame, int delay);
  // The trailer. The writer is done after it.
  Status Finish();

 struct State;  // reached by giflib's write callback

 private:
  explicit GIFWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kivo::termrender

// Animated GIF on giflib, built frame by frame into memory: one global palette, loop forever.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "pkg/termrender/termrender.hpp"

namespace kivo::termrender {

class GIFWriter {
 public:
  // A screen of width×height pixels (each 1–65535) with `palette` (1–256 colours, alpha dropped)
  // as the global colour table.
  static Result<std::unique_ptr<GIFWriter>> New(int width, int height, const std::vector<RGBA>& palette);
  ~GIFWriter();
  GIFWriter(const GIFWriter&) = delete;
  GIFWriter& operator=(const GIFWriter&) = delete;

  // One full-screen frame shown for `delay` hundredths of a second. The frame's indices refer to the
  // global palette; a smaller frame is padded right and below with index 0, a larger one cut.
  Status AddFrame(const PalettedImage& frame, int delay);
  // The trailer; gives the file's bytes. The writer is done after it.
  Result<std::string> Finish();

 private:
  struct State;
  explicit GIFWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kivo::termrender

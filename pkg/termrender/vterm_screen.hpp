// A VT100 emulator (libvterm) behind the renderer's Screen: UTF-8 input, alternate screen on.
#pragma once

#include <mutex>

#include <string_view>

#include "pkg/termrender/termrender.hpp"

typedef struct VTerm VTerm;

namespace kivo::termrender {

class VTermEmulator final : public Screen {
 public:
  VTermEmulator(int cols, int rows);
  ~VTermEmulator() override;
  VTermEmulator(const VTermEmulator&) = delete;
  VTermEmulator& operator=(const VTermEmulator&) = delete;

  // Feeds terminal output; takes the lock, so never call it while a frame is drawn.
  void write(std::string_view bytes);
  void resize(int cols, int rows);
  int cols() const { return cols_; }
  int rows() const { return rows_; }

  std::mutex& mutex() override { return mu_; }
  // Indexed colours as 0–255, the defaults as kDefaultForeground/kDefaultBackground, direct
  // colours as 0x2000000 | 0xRRGGBB; the second half of a wide character has nothing to draw.
  // Outside the screen: a blank cell.
  Cell cellAt(int col, int row) const override;

 private:
  ::VTerm* vt_ = nullptr;
  std::mutex mu_;
  int cols_, rows_;
};

}  // namespace kivo::termrender

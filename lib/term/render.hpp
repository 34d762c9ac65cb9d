// Turns successive frames into the bytes that update the screen, redrawing only changed lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::term {

class Renderer {
 public:
  // Full-screen frames (alternate screen): lines are placed by absolute cursor moves, so only
  // lines that differ from the previous frame are written. Inline frames are rewritten in place
  // below the cursor where the first frame began.
  explicit Renderer(bool full_screen = true) : full_screen_(full_screen) {}

  // The bytes that bring the screen from the last frame to `frame`. Lines beyond `height` and
  // columns beyond `width` are clipped (0 = unknown, nothing clipped).
  std::string Render(std::string_view frame, int width, int height);
  // Forget what is on the screen: the next Render clears the screen and draws every line.
  void Repaint() {
    lines_.clear();
    clear_ = true;
  }
  void SetFullScreen(bool on) {
    if (on != full_screen_) {
      full_screen_ = on;
      Repaint();
      inline_rows_ = 0;
    }
  }
  // For an inline frame that stays behind when the program ends: moves below it.
  std::string Finish();

 private:
  bool full_screen_;
  bool clear_ = true;
  std::vector<std::string> lines_;
  int inline_rows_ = 0;  // rows of the last inline frame (cursor sits on its last row)
};

}  // namespace kivo::term

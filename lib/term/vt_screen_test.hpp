// Test helper: a libvterm screen that test output is fed into, with the cell grid and the terminal
// modes the program switched read back.
#pragma once

#include <utf8proc.h>
#include <vterm.h>

#include <string>
#include <vector>

namespace kivo::term::testing {

// Feeds program output to an in-memory libvterm terminal and reads back what it shows. Feed runs
// the bytes through the parser, which updates the cell grid and, during that call, reports mode
// changes to OnProp and unhandled OSC sequences to OnOsc. Row, Rows, Text and CellAttrs query the
// grid, while the small getters return what the callbacks stored. libvterm keeps pointers to this
// object and to its callback tables, so the object must stay where it was built and copying is
// deleted.
class VtScreen {
 public:
  VtScreen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Without this libvterm refuses the switch to the alternate screen and OnProp is not told of
    // it.
    vterm_screen_enable_altscreen(screen_, 1);
    cbs_.settermprop = &VtScreen::OnProp;
    vterm_screen_set_callbacks(screen_, &cbs_, this);
    fallbacks_.osc = &VtScreen::OnOsc;
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks_, this);
    // The reset comes after the callbacks are set, so the initial properties it reports already
    // reach OnProp.
    vterm_screen_reset(screen_, 1);
  }
  // Frees the screen as well, which belongs to vt_.
  ~VtScreen() { vterm_free(vt_); }
  VtScreen(const VtScreen&) = delete;
  VtScreen& operator=(const VtScreen&) = delete;

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void Resize(int rows, int cols) {
    // Row and Rows loop over these sizes, so they must follow the size libvterm has.
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }

  // The row's characters, trailing blanks removed.
  std::string Row(int row) const {
    std::string out;
    for (int col = 0; col < cols_;) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      // A cell without a character still takes a column, so it becomes a space.
      if (cell.chars[0] == 0) {
        out += ' ';
      } else {
        // A cell can hold a base character followed by combining marks, ended by 0 unless the
        // array is full.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          utf8proc_uint8_t buf[4];
          auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cell.chars[i]), buf);
          out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        }
      }
      // A wide character covers two columns; stepping by its width skips the second cell, which
      // has no character of its own.
      col += cell.width > 0 ? cell.width : 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(Row(r));
    return out;
  }
  std::string Text() const {
    std::string out;
    for (int r = 0; r < rows_; ++r) out += Row(r) + "\n";
    return out;
  }

  struct Attrs {
    bool bold = false;
    int fg = -1;  // palette index, -1 = default
  };
  Attrs CellAttrs(int row, int col) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    Attrs a;
    a.bold = cell.attrs.bold;
    // An RGB colour has no palette index and reads as -1, like the default.
    if (!VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_INDEXED(&cell.fg)) a.fg = cell.fg.indexed.idx;
    return a;
  }

  bool alt_screen() const { return alt_; }
  bool cursor_visible() const { return cursor_visible_; }
  const std::string& title() const { return title_; }
  const std::vector<std::string>& oscs() const { return oscs_; }

 private:
  static int OnProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VtScreen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_ = val->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean;
    if (prop == VTERM_PROP_TITLE) self->title_ = val->string ? val->string : "";
    return 1;
  }
  static int OnOsc(const char* command, size_t len, void* user) {
    static_cast<VtScreen*>(user)->oscs_.emplace_back(command, len);
    return 1;
  }

  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks cbs_{};
  VTermParserCallbacks fallbacks_{};
  int rows_, cols_;
  bool alt_ = false;
  bool cursor_visible_ = true;
  std::string title_;
  std::vector<std::string> oscs_;
};

}  // namespace kivo::term::testing

// Key presses decoded from the bytes a terminal sends in raw mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::term {

enum class KeyType {
  Runes,  // typed text
  Ctrl,   // a control character: ctrl+<letter>
  Space,
  Enter,
  Tab,
  Backspace,
  Esc,
  Up,
  Down,
  Right,
  Left,
  Home,
  End,
  PgUp,
  PgDown,
  Insert,
  Delete,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

struct KeyMsg {
  KeyType type = KeyType::Runes;
  std::string text;  // the typed text: Runes (one character), Space (" "); empty otherwise
  char letter = 0;   // KeyType::Ctrl: 'a'..'z', '@', '\\', ']', '^', '_'
  bool ctrl = false;   // modifiers reported with a named key (ctrl+up, shift+tab)
  bool alt = false;    // also set for ESC-prefixed keys (alt+x)
  bool shift = false;

  // The keystroke's name with its modifiers: "ctrl+c", "up", "shift+tab", "alt+x", "space", "a".
  std::string Name() const;
  // The name key bindings use: the typed text when the key typed text other than a blank (and no
  // alt), otherwise Name().
  std::string String() const;

  bool operator==(const KeyMsg&) const = default;
};

// Turns a byte stream into keys. Bytes of a sequence that has not fully arrived are kept for the
// next Feed; the caller calls Flush when nothing more arrived within the escape time-out, which
// makes a lone ESC the esc key and swallows a split sequence. Unknown sequences and bytes that are
// not valid UTF-8 are swallowed.
class KeyDecoder {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  std::vector<KeyMsg> Flush();
  bool Pending() const { return !buf_.empty(); }
  void Reset() { buf_.clear(); }

 private:
  std::string buf_;
};

}  // namespace kivo::term

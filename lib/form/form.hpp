// Small terminal dialogs drawn inline: a yes/no confirmation and a single-choice list. Each reads
// keys from a terminal in raw mode (always restored afterwards) and draws on another descriptor.
//
//   bool ok = false;
//   form::Confirm c("Delete endpoint ep_1?", &ok);
//   if (auto st = form::Run(c, {.in = 0, .out = 2}); !st) ...   // form::IsAborted(st.error())
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::form {

// A key press as the dialogs see it.
enum class Key { None, Up, Down, Left, Right, Tab, BackTab, Enter, Home, End, Abort, Rune };
struct KeyEvent {
  Key key = Key::None;
  char32_t rune = 0;  // for Key::Rune
};

// One dialog field. View() is the whole text to draw (lines separated by '\n', no final '\n').
class Field {
 public:
  virtual ~Field() = default;
  // Returns true when the field is complete.
  virtual bool Update(const KeyEvent& ev) = 0;
  virtual std::string View(bool styled) const = 0;
};

// "Yes"/"No" choice; the initial answer is the value behind `value` (false: "No").
class Confirm : public Field {
 public:
  Confirm(std::string title, bool* value, std::string affirmative = "Yes", std::string negative = "No");
  bool Update(const KeyEvent& ev) override;
  std::string View(bool styled) const override;

 private:
  std::string title_;
  bool* value_;
  std::string yes_;
  std::string no_;
};

// One entry per option; the chosen option's text is stored in `value`.
class Select : public Field {
 public:
  Select(std::string title, std::vector<std::string> options, std::string* value, size_t height = 10);
  bool Update(const KeyEvent& ev) override;
  std::string View(bool styled) const override;

 private:
  std::string title_;
  std::vector<std::string> options_;
  std::string* value_;
  size_t height_;
  size_t cursor_ = 0;
  size_t offset_ = 0;
};

struct IO {
  int in = 0;   // read keys from here (a terminal)
  int out = 2;  // draw here
};

// Runs the field until it completes. The user's abort key (Ctrl+C) gives an error for which
// IsAborted is true; a closed input or a terminal failure gives another error.
Status Run(Field& field, IO io = {});
bool IsAborted(const Error& err);

// Puts back the terminal mode and cursor of a dialog that is running right now (no-op otherwise),
// for code that ends the process while another thread shows a dialog. Async-signal-safe.
void RestoreTerminal();

// Decodes the next key from raw terminal input, consuming the bytes used. Returns Key::None when
// `buf` holds only the start of a sequence.
KeyEvent DecodeKey(std::string& buf, bool final);

}  // namespace kivo::form

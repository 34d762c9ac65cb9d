// Plain line loggers: each call writes a prefix, an optional date/time and a text as one line,
// in a single write under the logger's own lock, so lines of several threads never mix.
//
//   log::LineLogger out(log::Stdout(), "[child] ", 0);
//   out.Print("started");                  // "[child] started\n"
//   log::Plain().Printf("{} left", name);  // "2026/12/17 06:40:01 bob left\n" on stderr
//
// The process has one of them, `Plain()`, whose writer and flags a full-screen UI swaps while it
// runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/log/log.hpp"

namespace kivo::log {

// What a line logger writes before the text.
enum LineFlags : int {
  kLineDate = 1,          // 2009/01/23
  kLineTime = 2,          // 01:23:23
  kLineMicroseconds = 4,  // 01:23:23.123123 (implies the time)
  kLineUTC = 32,          // date and time in UTC rather than the local zone
  kLineMsgPrefix = 64,    // the prefix after the date and time rather than before
  kLineStdFlags = kLineDate | kLineTime,
};

class LineLogger {
 public:
  LineLogger(std::shared_ptr<Writer> out, std::string prefix, int flags);

  // Writes one line: prefix, date/time per the flags, the text, and a line feed unless the text
  // ends with one. Write errors of the destination are not reported.
  void Print(std::string_view text);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

  std::shared_ptr<Writer> Output() const;
  void SetOutput(std::shared_ptr<Writer> out);
  int Flags() const;
  void SetFlags(int flags);
  std::string Prefix() const;
  void SetPrefix(std::string prefix);

  // The line exactly as Print would write it at `when` (for callers that format elsewhere).
  static std::string Format(std::string_view prefix, int flags, std::chrono::system_clock::time_point when,
                            std::string_view text);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  int flags_;
};

// The process's plain line logger: standard error, no prefix, date and time.
LineLogger& Plain();

// A writer that drops everything.
std::shared_ptr<Writer> Discard();

}  // namespace kivo::log

// The process-wide structured logger: levels, records with fields, text/JSON/plain formatters,
// hooks and exit handlers. Every call is thread-safe; formatting and writing are serialised.
//
//   log::Info("Forwarding {} -> {}", public_url, local_addr);
//   log::WithField("name", name).Warn("Reconnecting in {}", text::FormatDuration(d));
//   log::WithFields({{"status", 502}, {"err", err}}).Error("Request failed");
//   log::Fatal("Failed to listen: {}", err.text());   // runs exit handlers, exits 1
//
// A literal message is a format string (checked at compile time); a message held in a variable
// (std::string, string_view, char pointer) is written as it is, braces included.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.hpp"

namespace kivo::log {

// Most severe first; a logger at level L writes records of L and every more severe level.
enum class Level : int { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

inline constexpr Level kAllLevels[] = {Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                                       Level::Info,  Level::Debug, Level::Trace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// panic, fatal, error, warn, warning, info, debug, trace in any case. Anything else fails with
// `not a valid log level: "<text>"`.
Result<Level> ParseLevel(std::string_view text);

// One field value. Strings, integers, booleans, floating point numbers, durations and errors.
class Value {
 public:
  enum class Kind { String, Int, Uint, Bool, Double, Duration, Error };

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // An error is carried as its text.
  Value(const kivo::Error& e) : v_(ErrorText{e.text()}) {}
  Value(const std::error_code& ec) : v_(ErrorText{ec.message()}) {}

  Kind kind() const;
  // The value as the text formats write it before quoting: strings and error texts as they are,
  // numbers in decimal, booleans "true"/"false", durations as "1m30s".
  std::string Text() const;
  // True for a string value that is empty.
  bool IsEmptyString() const;

  // Typed access for formatters; each is valid only for its kind.
  const std::string& str() const;
  int64_t i64() const { return std::get<int64_t>(v_); }
  uint64_t u64() const { return std::get<uint64_t>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  double f64() const { return std::get<double>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  struct ErrorText {
    std::string text;
    bool operator==(const ErrorText&) const = default;
  };
  std::variant<std::string, int64_t, uint64_t, bool, double, std::chrono::nanoseconds, ErrorText> v_;
};

// Fields by name; iteration is in name order, which is the order the formatters write them.
using Fields = std::map<std::string, Value, std::less<>>;

// One log record as hooks and formatters see it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// Where formatted records go. The terminal UI replaces the process output with its own writer.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole formatted record. Returns an error text on failure.
  virtual Status Write(std::string_view record) = 0;
  // Whether the destination is a terminal (decides colours when they are not forced either way).
  virtual bool IsTerminal() const { return false; }
  // The descriptor records go to, for a child process that should write there itself; -1 when
  // the writer is not a plain descriptor.
  virtual int Fd() const { return -1; }
};

// Writes to a file descriptor; closes it on destruction when `owned`.
std::shared_ptr<Writer> NewFdWriter(int fd, bool owned = false);
// The process's own streams: the same object on every call, so a component that takes the
// output over can tell them apart from any other writer (a file on fd 2 included).
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Stdout();

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One whole record including its final line feed. `to_terminal` tells whether the writer the
  // record is going to is a terminal.
  virtual std::string Format(const Record& record, bool to_terminal) const = 0;
};

enum class Colors {
  Auto,    // coloured when the writer is a terminal
  Always,  // coloured whatever the writer is
  Never,
};

struct TextOptions {
  // Clock time "15:04:05" in every record. When false: in colour the whole seconds since the
  // process started ("[0012]"), without colour the date and time in RFC 3339 form.
  bool clock_time = false;
  Colors colors = Colors::Auto;
};

// key=value text, or "INFO[15:04:05] message   key=value" in colour.
std::shared_ptr<Formatter> NewTextFormatter(TextOptions options = {});
// One JSON object per line, keys in name order: level, msg, time and the fields.
std::shared_ptr<Formatter> NewJsonFormatter();
// The bare message, after "Error: " (panic, fatal, error) or "Warning: " (warn).
std::shared_ptr<Formatter> NewPlainFormatter();

// Called for records of the levels it names, before formatting; may add or change fields.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Status Fire(Record& record) = 0;
};
using LevelHooks = std::map<Level, std::vector<std::shared_ptr<Hook>>>;

// --- process logger settings ---
void SetLevel(Level level);
Level GetLevel();
bool IsEnabled(Level level);
void SetFormatter(std::shared_ptr<Formatter> formatter);
std::shared_ptr<Formatter> GetFormatter();
void SetOutput(std::shared_ptr<Writer> writer);
std::shared_ptr<Writer> GetOutput();
void AddHook(std::shared_ptr<Hook> hook);
// Installs `hooks` and returns the previous set (for a component that takes logging over a while).
LevelHooks ReplaceHooks(LevelHooks hooks);
// A copy of the installed hook lists.
LevelHooks GetHooks();

// Exit handlers run, in order, when a fatal record ends the process (or on Exit()).
void RegisterExitHandler(std::function<void()> handler);  // runs after those already registered
void DeferExitHandler(std::function<void()> handler);     // runs before those already registered
// Installs `handlers` and returns the previous list.
std::vector<std::function<void()>> ReplaceExitHandlers(std::vector<std::function<void()>> handlers);
// The function that finally ends the process; the default flushes stdio and calls _exit, so no
// static destructor runs while other threads are still logging. Returns the previous one.
using ExitFunc = std::function<void(int)>;
ExitFunc SetExitFunc(ExitFunc fn);
// Runs the exit handlers and the exit function. Only the first caller proceeds; others wait forever.
[[noreturn]] void Exit(int code);

// Restores the state before any set-up (info, stderr, default text format, no hooks or handlers).
// For tests.
void ResetForTesting();

namespace detail {
template <class T>
concept RuntimeText = std::same_as<std::remove_cvref_t<T>, std::string> ||
                      std::same_as<std::remove_cvref_t<T>, std::string_view> ||
                      std::same_as<std::remove_cvref_t<T>, const char*> || std::same_as<std::remove_cvref_t<T>, char*>;
}  // namespace detail

// A record under construction: fields now, level and message at the call.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  // The field "error" with the error's text.
  Entry WithError(const kivo::Error& err) const { return WithField("error", err); }
  const Fields& fields() const { return fields_; }

  // Any level; fatal and panic keep their exit behaviour.
  template <class... Args>
  void Log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (level == Level::Fatal) LogFatal(fmt::format(f, std::forward<Args>(args)...));
    if (level == Level::Panic) LogPanic(fmt::format(f, std::forward<Args>(args)...));
    if (IsEnabled(level)) Write(level, fmt::format(f, std::forward<Args>(args)...));
  }
  template <detail::RuntimeText S>
  void Log(Level level, const S& msg) const {
    if (level == Level::Fatal) LogFatal(std::string(msg));
    if (level == Level::Panic) LogPanic(std::string(msg));
    if (IsEnabled(level)) Write(level, std::string(msg));
  }

#define KIVO_LOG_LEVEL_METHOD(Name, Lvl)                                        \
  template <class... Args>                                                      \
  void Name(fmt::format_string<Args...> f, Args&&... args) const {              \
    if (IsEnabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<Args>(args)...)); \
  }                                                                             \
  template <detail::RuntimeText S>                                              \
  void Name(const S& msg) const {                                               \
    if (IsEnabled(Lvl)) Write(Lvl, std::string(msg));                           \
  }
  KIVO_LOG_LEVEL_METHOD(Error, Level::Error)
  KIVO_LOG_LEVEL_METHOD(Warn, Level::Warn)
  KIVO_LOG_LEVEL_METHOD(Info, Level::Info)
  KIVO_LOG_LEVEL_METHOD(Debug, Level::Debug)
  KIVO_LOG_LEVEL_METHOD(Trace, Level::Trace)
#undef KIVO_LOG_LEVEL_METHOD

  // Writes the record (when fatal is enabled), runs the exit handlers and exits with status 1.
  template <class... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const {
    LogFatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <detail::RuntimeText S>
  [[noreturn]] void Fatal(const S& msg) const {
    LogFatal(std::string(msg));
  }
  // Writes the record and ends the process with status 2 without running exit handlers.
  template <class... Args>
  [[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) const {
    LogPanic(fmt::format(f, std::forward<Args>(args)...));
  }
  template <detail::RuntimeText S>
  [[noreturn]] void Panic(const S& msg) const {
    LogPanic(std::string(msg));
  }

  // Writes a record of `level` unconditionally of the exit behaviour (no exit for fatal/panic).
  void Write(Level level, std::string message) const;

 private:
  [[noreturn]] void LogFatal(std::string message) const;
  [[noreturn]] void LogPanic(std::string message) const;

  Fields fields_;
};

inline Entry WithField(std::string key, Value value) { return Entry().WithField(std::move(key), std::move(value)); }
inline Entry WithFields(const Fields& fields) { return Entry(fields); }
inline Entry WithError(const kivo::Error& err) { return Entry().WithError(err); }

template <class... Args>
void Log(Level level, fmt::format_string<Args...> f, Args&&... args) {
  Entry().Log(level, f, std::forward<Args>(args)...);
}
template <detail::RuntimeText S>
void Log(Level level, const S& msg) {
  Entry().Log(level, msg);
}

#define KIVO_LOG_LEVEL_FUNCTION(Name, Lvl)                                                        \
  template <class... Args>                                                                        \
  void Name(fmt::format_string<Args...> f, Args&&... args) {                                      \
    if (IsEnabled(Lvl)) Entry().Write(Lvl, fmt::format(f, std::forward<Args>(args)...));          \
  }                                                                                               \
  template <detail::RuntimeText S>                                                                \
  void Name(const S& msg) {                                                                       \
    if (IsEnabled(Lvl)) Entry().Write(Lvl, std::string(msg));                                     \
  }
KIVO_LOG_LEVEL_FUNCTION(Error, Level::Error)
KIVO_LOG_LEVEL_FUNCTION(Warn, Level::Warn)
KIVO_LOG_LEVEL_FUNCTION(Info, Level::Info)
KIVO_LOG_LEVEL_FUNCTION(Debug, Level::Debug)
KIVO_LOG_LEVEL_FUNCTION(Trace, Level::Trace)
#undef KIVO_LOG_LEVEL_FUNCTION

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Fatal(f, std::forward<Args>(args)...);
}
template <detail::RuntimeText S>
[[noreturn]] void Fatal(const S& msg) {
  Entry().Fatal(msg);
}
template <class... Args>
[[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) {
  Entry().Panic(f, std::forward<Args>(args)...);
}
template <detail::RuntimeText S>
[[noreturn]] void Panic(const S& msg) {
  Entry().Panic(msg);
}

}  // namespace kivo::log

/*
 * Turns log calls into text records and writes them to one process-wide output. A record is built
 * in Entry::Write, passes through the hooks of its level, which may change it, and is then
 * formatted and written under a single mutex. Formatter and output, hooks, and exit settings each
 * have their own lock, while the level is an atomic that callers read before they build a message.
 * Fatal records continue into Exit, which runs the handlers in one thread and parks the others;
 * panic records end the process without handlers.
 */
#include "lib/log/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/log/line.hpp"
#include "lib/text/duration.hpp"
#include "lib/text/json.hpp"
#include "lib/text/quote.hpp"

namespace kivo::log {

namespace {

// Taken when the program starts: the short colour time stamp counts seconds from here.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

// Independent of the C locale: bytes outside A-Z, including those of UTF-8 sequences, pass through
// unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only when the value was cast from a number that has no enumerator.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower.push_back(AsciiLower(c));
  // "warn" and "warning" both map to Level::Warn, so each name LevelName gives for a level can be
  // parsed back.
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  // The match is exact after lowering and nothing is trimmed: "wArNiNg" is accepted, "info " with
  // its trailing space is not.
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return Failf("not a valid log level: {}", text::Quote(text));
}

// --- Value ---

Value::Kind Value::kind() const {
  // The case numbers are the positions of the alternatives in the declaration of v_. Adding or
  // moving an alternative there means renumbering here; position 6, ErrorText, falls to the
  // default.
  switch (v_.index()) {
    case 0: return Kind::String;
    case 1: return Kind::Int;
    case 2: return Kind::Uint;
    case 3: return Kind::Bool;
    case 4: return Kind::Double;
    case 5: return Kind::Duration;
    default: return Kind::Error;
  }
}

// Serves both String and Error; for the other kinds std::get throws std::bad_variant_access. The
// reference points into this Value and must not outlive it.
const std::string& Value::str() const {
  if (const auto* e = std::get_if<ErrorText>(&v_)) return e->text;
  return std::get<std::string>(v_);
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::String:
    case Kind::Error: return str();
    case Kind::Int: return std::to_string(i64());
    case Kind::Uint: return std::to_string(u64());
    case Kind::Bool: return boolean() ? "true" : "false";
    case Kind::Double: return fmt::format("{}", f64());
    case Kind::Duration: return text::FormatDuration(duration());
  }
  return {};
}

// An error whose text is empty does not count, because it is held as ErrorText and not as
// std::string.
bool Value::IsEmptyString() const {
  const auto* s = std::get_if<std::string>(&v_);
  return s != nullptr && s->empty();
}

// --- writers ---

namespace {

class FdWriter final : public Writer {
 public:
  // The terminal check is made once, here, so IsTerminal costs no system call per record and keeps
  // its answer even if the descriptor is redirected later.
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned), terminal_(::isatty(fd) == 1) {}
  ~FdWriter() override {
    if (owned_) ::close(fd_);
  }
  // write() may accept only part of the data, so the loop drops what was taken and sends the rest:
  // if 60 of 100 bytes go out, the next call starts at byte 60.
  Status Write(std::string_view record) override {
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        // A signal arrived before anything was written; the same bytes are tried again.
        if (errno == EINTR) continue;
        return Fail(Error::from(std::error_code(errno, std::generic_category())));
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  bool IsTerminal() const override { return terminal_; }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
  bool terminal_;
};

// Reports the logger's own failures. It takes no lock and does not use the configured output, so
// Entry::Write can call it while holding the mutex; if stderr fails too, the text is dropped.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::shared_ptr<Writer> NewFdWriter(int fd, bool owned) { return std::make_shared<FdWriter>(fd, owned); }
// Never destroyed, like the logger state: threads may log during static destruction.
std::shared_ptr<Writer> Stderr() {
  static const auto* w = new std::shared_ptr<Writer>(NewFdWriter(2));
  return *w;
}
std::shared_ptr<Writer> Stdout() {
  static const auto* w = new std::shared_ptr<Writer>(NewFdWriter(1));
  return *w;
}

// --- formatters ---

namespace {

struct LocalTime {
  struct tm tm {};
  long offset = 0;  // seconds east of UTC
};

// Splits a time into local calendar fields and the zone's offset at that moment, so the offset
// follows daylight saving time.
LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  LocalTime lt;
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the record's second is the floor of its time.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  // localtime_r fills the caller's struct, whereas localtime would share one static buffer between
  // threads.
  localtime_r(&secs, &lt.tm);
  lt.offset = lt.tm.tm_gmtoff;
  return lt;
}

std::string ClockText(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:02}:{:02}:{:02}", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

// "2006-01-02T15:04:05+07:00", or "...Z" for a zero offset.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  if (lt.offset == 0) {
    out += 'Z';
  } else {
    long off = lt.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that hours and minutes both come out positive: -19800 gives
    // '-', 19800 / 3600 = 5 and 330 % 60 = 30, hence "-05:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Fields named like the fixed keys are renamed "fields.<name>" so they cannot hide them.
Fields WithoutClashes(const Fields& fields) {
  if (!fields.contains("time") && !fields.contains("msg") && !fields.contains("level")) return fields;
  Fields out = fields;
  for (std::string_view key : {"time", "msg", "level"}) {
    auto it = out.find(key);
    if (it == out.end()) continue;
    // The value is moved out before the erase, which destroys the map node holding it.
    Value v = std::move(it->second);
    out.erase(it);
    // A field already stored as "fields.msg" is replaced when "msg" is renamed to it.
    out["fields." + std::string(key)] = std::move(v);
  }
  return out;
}

// Anything outside this ASCII set forces quotes, so "02:19:30" is quoted for its colons and
// "héllo" for its non-ASCII bytes. An empty text needs none and is written as `key=`.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, const std::string& text) {
  if (NeedsQuoting(text)) {
    out += text::Quote(text);
  } else {
    out += text;
  }
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so "привет" gives 6
// although it takes 12 bytes. The result is a number of code points, not of screen columns.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ANSI foreground colours: 31 red, 33 yellow, 36 cyan, 37 white.
int LevelColor(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Debug:
    case Level::Trace: return 37;
    case Level::Info: return 36;
  }
  return 36;
}

class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(TextOptions options) : options_(options) {}

  std::string Format(const Record& r, bool to_terminal) const override {
    Fields fields = WithoutClashes(r.fields);
    bool colored = options_.colors == Colors::Always || (options_.colors == Colors::Auto && to_terminal);
    std::string out;
    if (colored) {
      int color = LevelColor(r.level);
      std::string level;
      // Four letters keep the column width equal for all levels: "warning" becomes WARN, "error"
      // becomes ERRO.
      for (char c : LevelName(r.level).substr(0, 4)) level.push_back(static_cast<char>(std::toupper(c)));
      std::string_view msg = r.message;
      // One final line feed is dropped because the message is written raw here and would split the
      // record. The uncoloured layout keeps it, since quoting turns it into \n.
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      std::string stamp;
      if (options_.clock_time) {
        stamp = ClockText(r.time);
      } else {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(r.time - kProcessStart).count();
        // Four digits is a minimum, not a limit: 12 seconds gives "0012", 12345 seconds gives
        // "12345".
        stamp = fmt::format("{:04}", secs);
      }
      out = fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", color, level, stamp, msg);
      // Pads the message to 44 code points so the fields of successive records line up. "Bye" gets
      // 41 spaces; a message of 50 gets none and is followed only by the separator below.
      for (size_t n = CodePoints(msg); n < 44; ++n) out += ' ';
      out += ' ';
      for (const auto& [key, value] : fields) {
        out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, key);
        AppendValue(out, value.Text());
      }
    } else {
      auto pair = [&out](std::string_view key, const std::string& value) {
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        AppendValue(out, value);
      };
      pair("time", options_.clock_time ? ClockText(r.time) : Rfc3339(r.time));
      pair("level", std::string(LevelName(r.level)));
      // An empty message leaves the key out altogether, unlike the JSON format, which writes
      // "msg":"".
      if (!r.message.empty()) pair("msg", r.message);
      for (const auto& [key, value] : fields) pair(key, value.Text());
    }
    out += '\n';
    return out;
  }

 private:
  TextOptions options_;
};

// Numbers and booleans keep their JSON type, while durations become text such as "1.5s".
json::Json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Error: return v.str();
    case Value::Kind::Int: return v.i64();
    case Value::Kind::Uint: return v.u64();
    case Value::Kind::Bool: return v.boolean();
    case Value::Kind::Double: return v.f64();
    case Value::Kind::Duration: return v.Text();
  }
  return nullptr;
}

class JsonFormatter final : public Formatter {
 public:
  std::string Format(const Record& r, bool) const override {
    // The map puts fixed keys and fields into one name order before the object is filled.
    std::map<std::string, json::Json> sorted;
    for (const auto& [key, value] : WithoutClashes(r.fields)) sorted[key] = ToJson(value);
    sorted["time"] = Rfc3339(r.time);
    sorted["msg"] = r.message;
    sorted["level"] = std::string(LevelName(r.level));
    json::Json obj = json::Json::object();
    for (auto& [key, value] : sorted) obj[key] = std::move(value);
    std::string out = json::Marshal(obj);
    out += '\n';
    return out;
  }
};

class PlainFormatter final : public Formatter {
 public:
  // Fields and time are left out. Info, debug and trace records get no prefix.
  std::string Format(const Record& r, bool) const override {
    std::string out;
    switch (r.level) {
      case Level::Panic:
      case Level::Fatal:
      case Level::Error: out = "Error: "; break;
      case Level::Warn: out = "Warning: "; break;
      default: break;
    }
    out += r.message;
    out += '\n';
    return out;
  }
};

}  // namespace

std::shared_ptr<Formatter> NewTextFormatter(TextOptions options) { return std::make_shared<TextFormatter>(options); }
std::shared_ptr<Formatter> NewJsonFormatter() { return std::make_shared<JsonFormatter>(); }
std::shared_ptr<Formatter> NewPlainFormatter() { return std::make_shared<PlainFormatter>(); }

// --- the process logger ---

namespace {

// The three mutexes are separate so that replacing a hook or an exit handler does not wait for a
// slow write. No function here holds two of them at once.
struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};

  std::mutex mu;  // formatter, output and every write
  std::shared_ptr<Formatter> formatter = NewTextFormatter();
  std::shared_ptr<Writer> output = Stderr();

  std::mutex hooks_mu;
  LevelHooks hooks;

  std::mutex exit_mu;
  std::vector<std::function<void()>> exit_handlers;
  ExitFunc exit_func;
  // Goes from false to true once and is not put back, not even by ResetForTesting.
  std::atomic<bool> exiting{false};
  // The default id matches no running thread, so a caller that finds `exiting` set before this is
  // stored does not take itself for the exiting thread.
  std::atomic<std::thread::id> exiting_thread{};
};

// Never destroyed: records may be written from threads that outlive static destruction.
State& S() {
  static State* state = new State();
  return *state;
}

[[noreturn]] void HardExit(int code) {
  // _exit discards unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  ::_exit(code);
}

// Copies the hook list under the lock and fires without it, so a hook may change the hooks without
// deadlock. The shared pointers keep each hook alive if it is removed meanwhile.
void FireHooks(Record& r) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(S().hooks_mu);
    auto it = S().hooks.find(r.level);
    if (it == S().hooks.end()) return;
    hooks = it->second;
  }
  for (const auto& hook : hooks) {
    auto st = hook->Fire(r);
    // A failing hook stops neither the hooks after it nor the record itself.
    if (!st) WriteStderr(fmt::format("Failed to fire hook: {}\n", st.error().text()));
  }
}

}  // namespace

void SetLevel(Level level) { S().level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(S().level.load()); }
// Lower numbers are more severe: with the level at Warn (3), Error (2) passes and Info (4) does
// not. Relaxed order is enough because no other data is published through this value.
bool IsEnabled(Level level) { return static_cast<int>(level) <= S().level.load(std::memory_order_relaxed); }

void SetFormatter(std::shared_ptr<Formatter> formatter) {
  // Null selects the default, so Entry::Write can use the pointer without a check.
  if (!formatter) formatter = NewTextFormatter();
  std::lock_guard lock(S().mu);
  S().formatter = std::move(formatter);
}
std::shared_ptr<Formatter> GetFormatter() {
  std::lock_guard lock(S().mu);
  return S().formatter;
}
void SetOutput(std::shared_ptr<Writer> writer) {
  if (!writer) writer = Stderr();
  std::lock_guard lock(S().mu);
  // If the logger held the last reference, the old writer is destroyed here, which closes an owned
  // descriptor. The lock ensures that no record is being written to it.
  S().output = std::move(writer);
}
std::shared_ptr<Writer> GetOutput() {
  std::lock_guard lock(S().mu);
  return S().output;
}

void AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(S().hooks_mu);
  // The hook must not be null. It is listed once under each level it names, and adding it twice
  // makes it fire twice.
  for (Level level : hook->Levels()) S().hooks[level].push_back(hook);
}
LevelHooks GetHooks() {
  std::lock_guard lock(S().hooks_mu);
  return S().hooks;
}
LevelHooks ReplaceHooks(LevelHooks hooks) {
  std::lock_guard lock(S().hooks_mu);
  // Swapping under one lock leaves no gap in which a hook added by another thread could be lost.
  std::swap(S().hooks, hooks);
  return hooks;
}

void RegisterExitHandler(std::function<void()> handler) {
  std::lock_guard lock(S().exit_mu);
  S().exit_handlers.push_back(std::move(handler));
}
void DeferExitHandler(std::function<void()> handler) {
  std::lock_guard lock(S().exit_mu);
  // Inserting at the front means the handler deferred last runs first.
  S().exit_handlers.insert(S().exit_handlers.begin(), std::move(handler));
}
std::vector<std::function<void()>> ReplaceExitHandlers(std::vector<std::function<void()>> handlers) {
  std::lock_guard lock(S().exit_mu);
  std::swap(S().exit_handlers, handlers);
  return handlers;
}
ExitFunc SetExitFunc(ExitFunc fn) {
  std::lock_guard lock(S().exit_mu);
  std::swap(S().exit_func, fn);
  return fn;
}

void Exit(int code) {
  State& s = S();
  bool expected = false;
  // The exchange lets exactly one thread through, even when several call Exit together.
  if (!s.exiting.compare_exchange_strong(expected, true)) {
    // A handler that logs fatally again must not wait for itself.
    if (s.exiting_thread.load() == std::this_thread::get_id()) HardExit(code);
    // pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  s.exiting_thread.store(std::this_thread::get_id());
  std::vector<std::function<void()>> handlers;
  ExitFunc fn;
  {
    std::lock_guard lock(s.exit_mu);
    // Handlers run from a copy and without the lock, so they may call the registration functions.
    // What they change, the exit function included, no longer affects this exit.
    handlers = s.exit_handlers;
    fn = s.exit_func;
  }
  for (auto& handler : handlers) {
    // An exception is reported and swallowed so that the remaining handlers run and the process
    // still ends.
    try {
      handler();
    } catch (const std::exception& e) {
      WriteStderr(fmt::format("Error: exit handler failed: {}\n", e.what()));
    } catch (...) {
      WriteStderr("Error: exit handler failed\n");
    }
  }
  if (fn) fn(code);
  // Also reached when a custom exit function returns, which keeps the [[noreturn]] promise.
  HardExit(code);
}

void ResetForTesting() {
  State& s = S();
  s.level.store(static_cast<int>(Level::Info));
  {
    std::lock_guard lock(s.mu);
    s.formatter = NewTextFormatter();
    s.output = Stderr();
  }
  {
    std::lock_guard lock(s.hooks_mu);
    s.hooks.clear();
  }
  std::lock_guard lock(s.exit_mu);
  s.exit_handlers.clear();
  s.exit_func = nullptr;
}

// --- Entry ---

Entry Entry::WithField(std::string key, Value value) const {
  // Works on a copy, so a base entry can be reused for several records. An existing field of the
  // same name is overwritten.
  Entry e = *this;
  e.fields_.insert_or_assign(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [key, value] : fields) e.fields_.insert_or_assign(key, value);
  return e;
}

// Does not check the level; the callers do, before they format the message.
void Entry::Write(Level level, std::string message) const {
  Record r{std::chrono::system_clock::now(), level, std::move(message), fields_};
  // Runs before the output lock is taken, so a hook may itself log. It also means hooks see
  // records that are dropped below.
  FireHooks(r);
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.output == Discard()) return;  // a UI took the output over: nothing to format
  // The terminal question is asked for each record, so colours follow a replaced output at once.
  std::string text = s.formatter->Format(r, s.output->IsTerminal());
  auto st = s.output->Write(text);
  // Logging this failure normally would lock the same mutex again and deadlock.
  if (!st) WriteStderr(fmt::format("Failed to write to log, {}\n", st.error().text()));
}

void Entry::LogFatal(std::string message) const {
  // Filtering hides only the record: with the level at Panic nothing is written, yet the process
  // exits with status 1.
  if (IsEnabled(Level::Fatal)) Write(Level::Fatal, std::move(message));
  Exit(1);
}

void Entry::LogPanic(std::string message) const {
  // No level check is needed, as Panic has the lowest number and passes at every named level.
  Write(Level::Panic, std::move(message));
  HardExit(2);
}

}  // namespace kivo::log

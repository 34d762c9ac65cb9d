/*
 * Checks the logger from the outside: level parsing, the exact bytes of each format, filtering,
 * hooks, serialised writing and the ways a process ends. The format tests call a formatter
 * directly with a fixed time and a zone set by ZoneGuard, so the expected text is constant. The
 * LoggerTest cases go through the process-wide logger with a writer that collects records in
 * memory, and the fixture resets that shared state around each case. Whatever ends the process
 * runs inside EXPECT_EXIT, in a child whose status and stderr are compared.
 */
#include "lib/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T23:19:30Z, shown as 02:19:30 in a zone three hours east.
const std::chrono::system_clock::time_point kWhen = std::chrono::system_clock::from_time_t(1797463170);

// Sets the time zone for one scope and restores it afterwards. The environment belongs to the
// whole process, so no other thread should be formatting times while a guard is created or
// destroyed. tzset() makes the C library take up the new value, which localtime_r need not do by
// itself.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // comma keeps both assignments under the if.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // A variable that was unset must be removed again, because an empty TZ is not the same as
    // none.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Gives each record the same fixed time, so whole lines can be compared.
Record Rec(Level level, std::string msg, Fields fields = {}) { return Record{kWhen, level, std::move(msg), std::move(fields)}; }

// Collects records in memory.
class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(bool terminal = false) : terminal_(terminal) {}
  Status Write(std::string_view record) override {
    // The logger's lock covers only its own writes; this one also covers a test that reads text()
    // meanwhile.
    std::lock_guard lock(mu_);
    text_ += record;
    return Ok();
  }
  bool IsTerminal() const override { return terminal_; }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  bool terminal_;
};

// Level, output, hooks and handlers are process-wide, so they are reset before each test and after
// it, and nothing leaks into the next one.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST(ParseLevelTest, NamesInAnyCase) {
  struct Case {
    std::string_view text;
    Level want;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error}, {"WARN", Level::Warn},
      {"warning", Level::Warn}, {"wArNiNg", Level::Warn}, {"info", Level::Info}, {"DEBUG", Level::Debug},
      {"trace", Level::Trace},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The message must show the text as it was given: surrounding spaces stay, and quotes and line
// feeds appear escaped.
TEST(ParseLevelTest, RejectedTextIsQuoted) {
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"verbose", "not a valid log level: \"verbose\""},
      {"", "not a valid log level: \"\""},
      {"info ", "not a valid log level: \"info \""},
      {"a\"b\n", "not a valid log level: \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(FormatTest, UncolouredText) {
  // POSIX zone strings count westward, so "XYZ-3" lies three hours east of UTC: 23:19:30Z becomes
  // 02:19:30 on the following day.
  ZoneGuard zone("XYZ-3");
  auto clock = NewTextFormatter({.clock_time = true, .colors = Colors::Never});
  auto rfc = NewTextFormatter({.clock_time = false, .colors = Colors::Never});
  struct Case {
    std::shared_ptr<Formatter> formatter;
    Record record;
    std::string want;
  } cases[] = {
      {clock, Rec(Level::Info, "Forwarding https://a.example.com -> localhost:8080"),
       "time=\"02:19:30\" level=info msg=\"Forwarding https://a.example.com -> localhost:8080\"\n"},
      {clock, Rec(Level::Warn, "Bye"), "time=\"02:19:30\" level=warning msg=Bye\n"},
      {clock, Rec(Level::Error, ""), "time=\"02:19:30\" level=error\n"},
      {clock, Rec(Level::Debug, "line\n"), "time=\"02:19:30\" level=debug msg=\"line\\n\"\n"},
      {clock,
       Rec(Level::Info, "Request",
           {{"plain", "a-Z_0.9/x@y^z+"},
            {"spaced", "GET /"},
            {"empty", ""},
            {"count", 42},
            {"neg", -7},
            {"ok", true},
            {"ratio", 0.25},
            {"wait", 90s},
            {"err", kivo::Error("dial tcp: connection refused")},
            {"tab", "a\tb\"c\\"},
            {"utf", "héllo"}}),
       "time=\"02:19:30\" level=info msg=Request count=42 empty= err=\"dial tcp: connection refused\" neg=-7 ok=true "
       "plain=a-Z_0.9/x@y^z+ ratio=0.25 spaced=\"GET /\" tab=\"a\\tb\\\"c\\\\\" utf=\"héllo\" wait=1m30s\n"},
      // A field cannot hide the fixed keys.
      {clock, Rec(Level::Trace, "x", {{"msg", "m"}, {"level", "l"}, {"time", "t"}, {"z", 1}}),
       "time=\"02:19:30\" level=trace msg=x fields.level=l fields.msg=m fields.time=t z=1\n"},
      {rfc, Rec(Level::Fatal, "Failed to parse level: not a valid log level: \"verbose\""),
       "time=\"2026-12-17T02:19:30+03:00\" level=fatal "
       "msg=\"Failed to parse level: not a valid log level: \\\"verbose\\\"\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.formatter->Format(c.record, false), c.want);
    // Not coloured whatever the destination.
    EXPECT_EQ(c.formatter->Format(c.record, true), c.want);
  }
}

TEST(FormatTest, TimeZones) {
  auto rfc = NewTextFormatter({.colors = Colors::Never});
  {
    // A zero offset has to be written as Z and not as +00:00.
    ZoneGuard zone("UTC0");
    EXPECT_EQ(rfc->Format(Rec(Level::Info, "a"), false), "time=\"2026-12-16T23:19:30Z\" level=info msg=a\n");
  }
  {
    // Five and a half hours west: 23:19:30 minus 5:30 is 17:49:30 on the same date. The half hour
    // exercises the minutes of the offset.
    ZoneGuard zone("XYZ+5:30");
    EXPECT_EQ(rfc->Format(Rec(Level::Info, "a"), false), "time=\"2026-12-16T17:49:30-05:30\" level=info msg=a\n");
  }
}

// Repeats the formatter's padding to 44. The caller passes the character count because size()
// counts bytes: "привет" is 12 bytes but 6 characters, so it gets 38 spaces. A count above 44
// would wrap the unsigned subtraction.
std::string Pad(std::string_view msg, size_t runes) { return std::string(msg) + std::string(44 - runes, ' '); }

TEST(FormatTest, ColouredText) {
  ZoneGuard zone("XYZ-3");
  auto auto_colors = NewTextFormatter({.clock_time = true, .colors = Colors::Auto});
  auto forced = NewTextFormatter({.clock_time = true, .colors = Colors::Always});
  // The first message has 50 characters, over the padding width, so just one space follows it. In
  // the cases with fields, that space and the one before each key make two.
  struct Case {
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  } cases[] = {
      {Level::Info, "Forwarding https://a.example.com -> localhost:8080", {},
       "\x1b[36mINFO\x1b[0m[02:19:30] Forwarding https://a.example.com -> localhost:8080 \n"},
      {Level::Info, "Welcome to Kivo", {}, "\x1b[36mINFO\x1b[0m[02:19:30] " + Pad("Welcome to Kivo", 15) + " \n"},
      {Level::Warn, "Bye\n", {{"name", "web"}},
       "\x1b[33mWARN\x1b[0m[02:19:30] " + Pad("Bye", 3) + "  \x1b[33mname\x1b[0m=web\n"},
      {Level::Error, "boom", {{"b", "x y"}, {"a", 1}},
       "\x1b[31mERRO\x1b[0m[02:19:30] " + Pad("boom", 4) + "  \x1b[31ma\x1b[0m=1 \x1b[31mb\x1b[0m=\"x y\"\n"},
      {Level::Fatal, "", {}, "\x1b[31mFATA\x1b[0m[02:19:30] " + Pad("", 0) + " \n"},
      {Level::Panic, "p", {}, "\x1b[31mPANI\x1b[0m[02:19:30] " + Pad("p", 1) + " \n"},
      {Level::Debug, "привет", {}, "\x1b[37mDEBU\x1b[0m[02:19:30] " + Pad("привет", 6) + " \n"},
      {Level::Trace, "t", {}, "\x1b[37mTRAC\x1b[0m[02:19:30] " + Pad("t", 1) + " \n"},
  };
  for (const auto& c : cases) {
    Record r = Rec(c.level, c.msg, c.fields);
    EXPECT_EQ(auto_colors->Format(r, true), c.want);
    // Forced colours must give the same bytes even when the destination is not a terminal.
    EXPECT_EQ(forced->Format(r, false), c.want);
    // With automatic colours and no terminal, not a single escape character may appear.
    EXPECT_EQ(auto_colors->Format(r, false).find('\x1b'), std::string::npos);
  }
}

// An empty text is rejected, as all_of alone would accept it.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(FormatTest, DefaultTextFormat) {
  auto def = NewTextFormatter();
  // Uses the current time because the coloured stamp counts from the start of the program; the
  // fixed time would give an arbitrary number.
  Record r{std::chrono::system_clock::now(), Level::Warn, "hi", {{"k", "v"}}};
  // In colour: whole seconds since the start, four digits in brackets.
  std::string coloured = def->Format(r, true);
  std::string head = "\x1b[33mWARN\x1b[0m[";
  // "hi" has 2 characters, so 42 spaces fill it to 44, followed by the two separating spaces.
  std::string tail = "] hi" + std::string(42, ' ') + "  \x1b[33mk\x1b[0m=v\n";
  // The stamp itself cannot be predicted, so the total size is checked first; it must leave
  // exactly four characters between head and tail.
  ASSERT_EQ(coloured.size(), head.size() + 4 + tail.size()) << coloured;
  EXPECT_EQ(coloured.substr(0, head.size()), head);
  EXPECT_TRUE(AllDigits(coloured.substr(head.size(), 4))) << coloured;
  EXPECT_EQ(coloured.substr(head.size() + 4), tail);
  // Without colour: the date and time in RFC 3339 form.
  ZoneGuard zone("XYZ-3");
  // Back to the fixed time, since this layout prints the full date.
  EXPECT_EQ(def->Format(Rec(Level::Warn, "hi", {{"k", "v"}}), false),
            "time=\"2026-12-17T02:19:30+03:00\" level=warning msg=hi k=v\n");
}

TEST(FormatTest, Json) {
  ZoneGuard zone("XYZ-3");
  auto f = NewJsonFormatter();
  // The cases cover name order across fixed keys and fields, an empty message that is still
  // written, escaping of <, > and &, and renamed clashing fields.
  struct Case {
    Record record;
    std::string want;
  } cases[] = {
      {Rec(Level::Info, "Forwarding https://a.example.com -> localhost:8080"),
       R"({"level":"info","msg":"Forwarding https://a.example.com -\u003e localhost:8080","time":"2026-12-17T02:19:30+03:00"})"
       "\n"},
      {Rec(Level::Warn, "", {{"name", "web"}}), R"({"level":"warning","msg":"","name":"web","time":"2026-12-17T02:19:30+03:00"})"
                                                "\n"},
      {Rec(Level::Error, "<b> & \"q\"",
           {{"err", kivo::Error("EOF")}, {"n", 3}, {"ok", false}, {"wait", 1500ms}, {"aa", 0.5}, {"u", 7u}}),
       R"({"aa":0.5,"err":"EOF","level":"error","msg":"\u003cb\u003e \u0026 \"q\"","n":3,"ok":false,)"
       R"("time":"2026-12-17T02:19:30+03:00","u":7,"wait":"1.5s"})"
       "\n"},
      {Rec(Level::Debug, "x", {{"time", "t"}, {"level", "l"}}),
       R"({"fields.level":"l","fields.time":"t","level":"debug","msg":"x","time":"2026-12-17T02:19:30+03:00"})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->Format(c.record, false), c.want);
    // JSON output must not depend on whether the destination is a terminal.
    EXPECT_EQ(f->Format(c.record, true), c.want);
  }
}

TEST(FormatTest, Plain) {
  auto f = NewPlainFormatter();
  struct Case {
    Level level;
    std::string want;
  } cases[] = {
      {Level::Panic, "Error: Secret not found\n"}, {Level::Fatal, "Error: Secret not found\n"},
      {Level::Error, "Error: Secret not found\n"}, {Level::Warn, "Warning: Secret not found\n"},
      {Level::Info, "Secret not found\n"},         {Level::Debug, "Secret not found\n"},
      {Level::Trace, "Secret not found\n"},
  };
  for (const auto& c : cases) {
    // The field k=v is passed in but must not show up in the output.
    EXPECT_EQ(f->Format(Rec(c.level, "Secret not found", {{"k", "v"}}), true), c.want);
  }
}

TEST_F(LoggerTest, LevelFiltersRecords) {
  auto out = std::make_shared<MemoryWriter>();
  SetOutput(out);
  SetFormatter(NewPlainFormatter());
  SetLevel(Level::Warn);
  EXPECT_TRUE(IsEnabled(Level::Warn));
  EXPECT_FALSE(IsEnabled(Level::Info));
  Info("dropped {}", 1);
  Debug("dropped");
  Warn("kept {} of {}", 1, 2);
  // A std::string picks the overload that writes text as it is, here on an entry that carries a
  // field.
  WithField("k", "v").Error(std::string("kept too"));
  Log(Level::Info, "dropped");
  Log(Level::Error, "via {}", "Log");
  EXPECT_EQ(out->text(), "Warning: kept 1 of 2\nError: kept too\nError: via Log\n");
  // Messages in variables are not format strings.
  std::string braces = "a {} b";
  const char* ptr = "c {x}";
  Warn(braces);
  Warn(std::string_view(braces));
  Warn(ptr);
  // A literal still goes through fmt, where doubled braces stand for single ones, so it comes out
  // as "lit {}".
  Warn("lit {{}}");
  // The writer still holds the three earlier records, so only the end is compared.
  EXPECT_THAT(out->text(), ::testing::EndsWith("Warning: a {} b\nWarning: a {} b\nWarning: c {x}\nWarning: lit {}\n"));
  // A fresh writer makes the exact comparison below possible.
  out = std::make_shared<MemoryWriter>();
  SetOutput(out);
  SetLevel(Level::Trace);
  Trace("now {}", "shown");
  EXPECT_EQ(out->text(), "now shown\n");
}

TEST_F(LoggerTest, ColoursFollowTheWriter) {
  auto term = std::make_shared<MemoryWriter>(true);
  SetOutput(term);
  // Colours stay on Auto, and the formatter is not replaced when the output changes further down.
  SetFormatter(NewTextFormatter({.clock_time = true}));
  Info("a");
  auto file = std::make_shared<MemoryWriter>(false);
  SetOutput(file);
  Info("b");
  EXPECT_NE(term->text().find("\x1b[36mINFO"), std::string::npos);
  EXPECT_EQ(file->text().find('\x1b'), std::string::npos);
  EXPECT_NE(file->text().find("level=info msg=b"), std::string::npos);
}

// Fails the test when two writes overlap.
class OverlapWriter : public Writer {
 public:
  Status Write(std::string_view record) override {
    // fetch_add returns the count before the addition, so anything but 0 means another thread is
    // still inside Write.
    if (in_flight_.fetch_add(1) != 0) overlapped_ = true;
    text_ += record;  // unsynchronised on purpose: the logger must serialise
    // Giving up the processor while still counted as in flight makes an overlap more likely to be
    // caught.
    std::this_thread::yield();
    in_flight_.fetch_sub(1);
    return Ok();
  }
  std::atomic<int> in_flight_{0};
  std::atomic<bool> overlapped_{false};
  std::string text_;
};

TEST_F(LoggerTest, WritesFromManyThreadsAreSerialised) {
  auto out = std::make_shared<OverlapWriter>();
  SetOutput(out);
  SetFormatter(NewJsonFormatter());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < 200; ++n) WithFields({{"t", t}, {"n", n}}).Info("record");
    });
  }
  // The joins must come first, as text_ has no lock of its own and is read from here on.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(out->overlapped_);
  size_t lines = 0;
  size_t start = 0;
  // Walks the output line by line; `start` is the first byte of the current line and moves just
  // past each line feed.
  for (size_t nl = out->text_.find('\n'); nl != std::string::npos; nl = out->text_.find('\n', start)) {
    std::string_view line(out->text_.data() + start, nl - start);
    // In name order the keys are level, msg, n, t, time, so "n" comes right after the message. A
    // torn record would break this prefix or the closing brace.
    EXPECT_TRUE(line.starts_with("{\"level\":\"info\",\"msg\":\"record\",\"n\":") && line.ends_with("}")) << line;
    ++lines;
    start = nl + 1;
  }
  // 8 threads with 200 records each make 1600 lines.
  EXPECT_EQ(lines, 8u * 200u);
  // The last line feed must be the last byte, so no partial record is left behind it.
  EXPECT_EQ(start, out->text_.size());
}

class AddFieldHook : public Hook {
 public:
  AddFieldHook(std::vector<Level> levels, std::string key, Value value)
      : levels_(std::move(levels)), key_(std::move(key)), value_(std::move(value)) {}
  std::vector<Level> Levels() const override { return levels_; }
  Status Fire(Record& r) override {
    ++fired;
    // try_emplace leaves an existing field alone, so a value set by the caller wins over the
    // hook's.
    r.fields.try_emplace(key_, value_);
    return Ok();
  }
  std::atomic<int> fired{0};

 private:
  std::vector<Level> levels_;
  std::string key_;
  Value value_;
};

TEST_F(LoggerTest, HooksAddFieldsForTheirLevels) {
  auto out = std::make_shared<MemoryWriter>();
  SetOutput(out);
  SetFormatter(NewJsonFormatter());
  auto hook = std::make_shared<AddFieldHook>(std::vector<Level>{Level::Warn}, "name", "web");
  AddHook(hook);
  Info("no hook");
  Warn("hooked");
  WithField("name", "own").Warn("own field wins");
  // Two warnings fired the hook; the info record did not, as the hook names only Warn.
  EXPECT_EQ(hook->fired, 2);
  std::string text = out->text();
  // "name" would sort between "msg" and "time", so finding these two side by side shows that no
  // field was added.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"no hook","time")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"hooked","name":"web")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"own field wins","name":"own")"));

  // A component can take the hooks over and give them back.
  LevelHooks old = ReplaceHooks({});
  Warn("unhooked");
  EXPECT_EQ(hook->fired, 2);
  // Putting the old set back restores the same hook object, so its count goes on from 2 to 3.
  ReplaceHooks(std::move(old));
  Warn("again");
  EXPECT_EQ(hook->fired, 3);
}

TEST_F(LoggerTest, WithFieldsMerges) {
  auto out = std::make_shared<MemoryWriter>();
  SetOutput(out);
  SetFormatter(NewTextFormatter({.clock_time = true, .colors = Colors::Never}));
  Entry base = WithFields({{"a", 1}, {"b", "x"}});
  // Each step returns a new entry. "b" is overwritten in the chain, and the error lands under the
  // key "error".
  base.WithField("b", "y").WithFields({{"c", true}}).WithError(kivo::Error("bad")).Info("m");
  base.Info("n");
  std::string text = out->text();
  EXPECT_THAT(text, ::testing::HasSubstr("msg=m a=1 b=y c=true error=bad\n"));
  // The base entry must keep b=x and gain none of the chained fields.
  EXPECT_THAT(text, ::testing::HasSubstr("msg=n a=1 b=x\n"));
}

class FailingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::Info}; }
  Status Fire(Record&) override { return Fail("hook broke"); }
};

TEST_F(LoggerTest, FailingHookIsReportedAndRecordStillWritten) {
  auto out = std::make_shared<MemoryWriter>();
  SetOutput(out);
  SetFormatter(NewPlainFormatter());
  AddHook(std::make_shared<FailingHook>());
  ::testing::internal::CaptureStderr();
  Info("still here");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The capture works on the descriptor, so it also sees text the logger sends with a raw write().
  EXPECT_EQ(err, "Failed to fire hook: hook broke\n");
  EXPECT_EQ(out->text(), "still here\n");
}

void FatalWithHandlers() {
  SetFormatter(NewPlainFormatter());
  // Raw writes to descriptor 2 appear at once and in the order the handlers run. The "!" uses up
  // the result, which a plain cast to void does not always silence.
  RegisterExitHandler([] { (void)!::write(2, "second\n", 7); });
  // Registered second but deferred, so it has to print before "second".
  DeferExitHandler([] { (void)!::write(2, "first\n", 6); });
  Fatal("Failed to parse level: {}", "x");
}

TEST_F(LoggerTest, FatalRunsExitHandlersAndExitsOne) {
  // The pattern also fixes the order: the record comes out before any handler runs.
  EXPECT_EXIT(FatalWithHandlers(), ::testing::ExitedWithCode(1), "^Error: Failed to parse level: x\nfirst\nsecond\n$");
}

TEST_F(LoggerTest, ExitHandlersCanBeSwapped) {
  EXPECT_EXIT(
      {
        SetFormatter(NewPlainFormatter());
        RegisterExitHandler([] { (void)!::write(2, "old\n", 4); });
        auto old = ReplaceExitHandlers({[] { (void)!::write(2, "new\n", 4); }});
        EXPECT_EQ(old.size(), 1u);
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "^Error: bye\nnew\n$");
}

// Fatal is 1 and the level is Panic, 0, so the record is filtered. The child must still exit with
// status 1 and leave stderr empty.
TEST_F(LoggerTest, FatalWhenFatalIsFilteredStillExits) {
  EXPECT_EXIT(
      {
        SetLevel(Level::Panic);
        Fatal("not shown");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// The handler's Fatal enters Exit a second time on the same thread. That call must end the process
// immediately instead of waiting for the first one to finish.
TEST_F(LoggerTest, ExitHandlerThatLogsFatallyDoesNotHang) {
  EXPECT_EXIT(
      {
        SetFormatter(NewPlainFormatter());
        RegisterExitHandler([] { Fatal("from handler"); });
        Fatal("first");
      },
      ::testing::ExitedWithCode(1), "Error: first\nError: from handler\n");
}

TEST_F(LoggerTest, ExitFuncSeesTheCode) {
  EXPECT_EXIT(
      {
        SetExitFunc([](int code) { ::_exit(code + 40); });
        Fatal("x");
      },
      ::testing::ExitedWithCode(41), "");
}

// A fatal record from one thread while others keep logging ends the process with status 1: no
// crash from static destructors running under the other threads.
void FatalWhileOthersLog() {
  auto out = std::make_shared<MemoryWriter>();
  SetOutput(out);
  // Set once a record has been written, so the fatal call comes while logging is really under way.
  std::atomic<bool> started{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&started, i] {
      // These loops have no end; only the exit of the process stops them.
      for (int n = 0;; ++n) {
        WithFields({{"thread", i}, {"n", n}}).Info("busy {}", n);
        started = true;
      }
    });
  }
  while (!started) std::this_thread::yield();
  // The fatal call is made off the main thread, which waits in join() until the process ends.
  std::thread([] {
    // The message must reach stderr to be matched. The busy threads then write there too, which is
    // why the expected pattern has no anchors.
    SetOutput(Stderr());
    SetFormatter(NewPlainFormatter());
    Fatal("stopping");
  }).join();
  // Not reached, because the join above does not return.
  for (auto& t : threads) t.join();
}

TEST_F(LoggerTest, FatalFromAnyThreadWhileOthersLog) {
  // This style starts the test binary afresh for the child instead of continuing from a bare fork,
  // which is the suitable mode when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Repeated because the outcome depends on how the threads happen to be scheduled.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EXIT(FatalWhileOthersLog(), ::testing::ExitedWithCode(1), "Error: stopping\n");
  }
}

}  // namespace
}  // namespace kivo::log

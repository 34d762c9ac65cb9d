/*
 * Checks the quoting, query and event id helpers declared in monitor.hpp without sending a report.
 * Three tests walk tables of inputs and expected results. The fourth joins quoted words into one
 * line, lets shellWords run it through /bin/sh, and compares what the shell printed with the
 * original words.
 */
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kivo/monitor.hpp"

namespace kivo::cmd {
namespace {

// What a real POSIX shell makes of a command line: printf '%s\n' with the line's words.
std::vector<std::string> shellWords(const std::string& line) {
  std::string cmd = "printf '%s\\n' " + line;
  // popen already passes its string to a shell, so the command is quoted once more for that outer
  // shell and the inner one receives cmd unchanged. A single quote inside becomes '\'': close,
  // literal quote, reopen.
  std::string quoted = "'";
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = ::popen(("/bin/sh -c " + quoted).c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A zero wait status means the shell exited cleanly, so a line it cannot parse fails here with
  // the line shown.
  EXPECT_EQ(::pclose(p), 0) << line;
  std::vector<std::string> words;
  size_t start = 0;
  // Each line feed ends one word, which keeps an empty word as an empty entry.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    words.push_back(out.substr(start, nl - start));
  }
  return words;
}

TEST(QuoteShellWord, Forms) {
  // Blanks select the single-quoted form, otherwise each special character gets a backslash. A
  // tilde is escaped only at the start, hence "~user" against "a~b".
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain-word_1.txt", "plain-word_1.txt"},
      {"a b", "'a b'"},
      {"it's here", "'it'\\''s here'"},
      {"'x y'", "\\''x y'\\'"},
      {"$HOME", "\\$HOME"},
      {"*.c", "\\*.c"},
      {"#note", "\\#note"},
      {"~user", "\\~user"},
      {"a~b", "a~b"},
      {"a\"b", "a\\\"b"},
      {"x;y&z|w", "x\\;y\\&z\\|w"},
      {"(a)<b>[c]{d}", "\\(a\\)\\<b\\>\\[c]\\{d}"},
      {"`q`?!\\", "\\`q\\`\\?\\!\\\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteShellWord(in), want) << in;
}

TEST(QuoteShellWord, TheShellSplitsTheLineBackIntoTheSameWords) {
  const std::vector<std::string> words = {
      "plain", "two words", "", "it's", "'", "''", "$HOME", "${x}", "*", "a*b?", "#c", "x # y", "~", "~/d",
      "\"q\"", "`id`", "$(id)", "a;b", "a&&b", "a|b", "<in", ">out", "(sub)", "[x]", "{a,b}", "!hist",
      "back\\slash", "tab\there", "new\nline", "mixed 'quote' $x *",
  };
  std::string line;
  // The empty-line test works as a separator rule because quoteShellWord never returns an empty
  // string, even for an empty word.
  for (const auto& w : words) line += (line.empty() ? "" : " ") + quoteShellWord(w);
  // A word holding a line feed comes back as two printed lines.
  std::vector<std::string> want;
  for (const auto& w : words) {
    if (w == "new\nline") {
      want.push_back("new");
      want.push_back("line");
    } else {
      want.push_back(w);
    }
  }
  EXPECT_EQ(shellWords(line), want);
}

TEST(MonitorPingQuery, KeysInOrderAndFormEncoded) {
  struct Case {
    monitorPingCommandOptions opts;
    std::string want;
  };
  // The last row puts & and = inside a state: unescaped, they would read as a further parameter.
  const Case cases[] = {
      {{"k", "ping", "", "agent1"}, "host=agent1&state=ping"},
      {{"k", "fail", "Error: Job was not successful", "h"}, "host=h&message=Error%3A+Job+was+not+successful&state=fail"},
      {{"k", "start", "", ""}, "host=&state=start"},
      {{"k", "a&b=c", "100% done/ok", "h h"}, "host=h+h&message=100%25+done%2Fok&state=a%26b%3Dc"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitorPingQuery(c.opts), c.want);
}

TEST(ParseMonitorEventID, PositiveDecimalsOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The rows around kMax cover the exact limit, one past it, and a number too large even for
  // uint64_t.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"42", 42},
      {"+7", 7},
      {"0", 0},
      {"-1", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 12", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseMonitorEventID(in), want) << in.value_or("<absent>");
}

}  // namespace
}  // namespace kivo::cmd

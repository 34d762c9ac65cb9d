/*
 * Builds a text line from prefix, time stamp and message and hands it to a writer in one call.
 * Format does the building without touching any logger, while Print runs it under the mutex that
 * also guards the writer, prefix and flags, so a setter never takes effect halfway through a line.
 * The shared logger and the discarding writer are created on first use and kept for the life of
 * the process.
 */
#include "lib/log/line.hpp"

#include <time.h>

namespace kivo::log {

// A null writer means standard error, here and in SetOutput, so Print can use out_ without a
// check.
LineLogger::LineLogger(std::shared_ptr<Writer> out, std::string prefix, int flags)
    : out_(out ? std::move(out) : Stderr()), prefix_(std::move(prefix)), flags_(flags) {}

std::string LineLogger::Format(std::string_view prefix, int flags, std::chrono::system_clock::time_point when,
                               std::string_view text) {
  std::string line;
  // 28 is the longest stamp, "2026/12/17 02:19:30.004071 " with 27 characters, plus the line feed.
  line.reserve(prefix.size() + text.size() + 28);
  if (!(flags & kLineMsgPrefix)) line += prefix;
  if (flags & (kLineDate | kLineTime | kLineMicroseconds)) {
    auto since = when.time_since_epoch();
    // Rounds down rather than toward zero, so the microseconds stay non-negative before 1970 too:
    // -0.25 s becomes second -1 and 750000.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    time_t t = static_cast<time_t>(secs.count());
    struct tm tm {};
    if (flags & kLineUTC) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
    if (flags & kLineDate) {
      line += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    if (flags & (kLineTime | kLineMicroseconds)) {
      line += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags & kLineMicroseconds) line += fmt::format(".{:06}", micros);
      line += ' ';
    }
  }
  if (flags & kLineMsgPrefix) line += prefix;
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

void LineLogger::Print(std::string_view text) {
  // Taken before the lock, so waiting for another thread's write does not shift the stamp.
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  (void)out_->Write(Format(prefix_, flags_, now, text));
}

// Returns a shared owner, so the writer stays alive for the caller even if SetOutput replaces it
// meanwhile.
std::shared_ptr<Writer> LineLogger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}
void LineLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = out ? std::move(out) : Stderr();
}
int LineLogger::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}
void LineLogger::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}
std::string LineLogger::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}
void LineLogger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

LineLogger& Plain() {
  // Never destroyed: lines may be written from threads that outlive static destruction.
  static LineLogger* plain = new LineLogger(Stderr(), "", kLineStdFlags);
  return *plain;
}

namespace {
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};
}  // namespace

std::shared_ptr<Writer> Discard() {
  static const auto* discard = new std::shared_ptr<Writer>(std::make_shared<DiscardWriter>());
  return *discard;
}

}  // namespace kivo::log

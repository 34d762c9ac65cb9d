// `kivo ssh-session watch`: replays a finished recording with its timing, or follows a live one.
#include "cmd/kivo/ssh_session_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/ssh_session.hpp"
#include "lib/sig/sig.hpp"
#include "pkg/asciicast/asciicast.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/sshserver/command.hpp"

namespace kivo::cmd {

namespace {

// Longest pause before a follower looks for new data again; SIGINT ends it early.
constexpr auto kPoll = std::chrono::milliseconds(150);

// write may take only part of the data, so the loop drops what was written and sends the rest; an
// interrupted call is repeated.
Status writeOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write stdout: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// True when SIGINT arrived during the wait.
bool interrupted(sig::Subscription& sub, std::chrono::milliseconds d) { return sub.WaitFor(d).has_value(); }

// Plays one event line: output events only, bytes as recorded.
Status playLine(std::string_view line) {
  auto ev = parseOutputEvent(line);
  if (!ev) return Ok();
  return writeOut(ev->Data);
}

}  // namespace

// Bytes before pos_ in buf_ have been handed out already. With "a\nbc" buffered, the first call
// returns "a\n" and moves pos_ to 2; the next finds no line feed and reads more.
LineReader::Next LineReader::next(std::string& line) {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_ + 1);
      pos_ = nl + 1;
      return Next::Line;
    }
    // Only the unfinished line is kept, moved to the front, so the buffer doesn't grow with the
    // file; pos_ must return to 0 with it.
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = std::strerror(errno);
      return Next::Error;
    }
    // End is not final: a later call reads the descriptor again and picks up bytes appended since.
    if (n == 0) return Next::End;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Empties the buffer, so call it only when no more bytes will come; taken early, an unfinished
// line would be split into two parts.
std::string LineReader::takeRest() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

std::optional<asciicast::Event> parseOutputEvent(std::string_view line) {
  size_t b = line.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = line.find_last_not_of(" \t\r\n\v\f");
  auto ev = asciicast::ReadEvent(line.substr(b, e - b + 1));
  if (!ev || ev->Type != "o") return std::nullopt;
  return std::move(*ev);
}

std::chrono::milliseconds replayDelay(double gap, double speed) {
  // Written as a negation so that NaN gives no pause, just like zero and negative gaps.
  if (!(gap > 0)) return std::chrono::milliseconds(0);
  double secs = std::min(gap, 2.0) / speed;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(secs * 1000)));
}

// Playback can stop with colours set, the cursor hidden or the alternate screen open; these
// sequences undo all three. The size minus one leaves out the terminating NUL.
void resetTerminal() {
  static constexpr char kReset[] = "\x1b[0m\x1b[?25h\x1b[?1049l\n";
  (void)!::write(STDOUT_FILENO, kReset, sizeof kReset - 1);
}

// Expects the header line to be consumed already. The first output event plays at once, since
// there is no earlier time to measure from, and SIGINT during a pause is a normal end.
Status replayCastSession(LineReader& r, double speed) {
  auto sub = sig::Subscribe({SIGINT});
  bool first = true;
  double prev = 0;
  std::string line;
  for (;;) {
    auto got = r.next(line);
    if (got == LineReader::Next::Error) return Fail(r.error());
    // The leftover goes through the same steps as a full line, and the loop returns after it; an
    // empty leftover parses to nothing.
    if (got == LineReader::Next::End) line = r.takeRest();
    if (auto ev = parseOutputEvent(line)) {
      if (!first) {
        auto d = replayDelay(ev->Time - prev, speed);
        if (d.count() > 0 && interrupted(*sub, d)) return Ok();
      }
      first = false;
      // Only output events move this on: with output at 1.0 s, input at 1.5 s and output at 2.0 s,
      // the pause is worked out from a gap of 1.0 s.
      prev = ev->Time;
      if (auto st = writeOut(ev->Data); !st) return st;
    }
    if (got == LineReader::Next::End) return Ok();
  }
}

// Recorded times are ignored: what is already in the file prints at once, then new lines as they
// arrive.
Status followCastSession(LineReader& r, const std::string& dir, const std::string& id) {
  auto sub = sig::Subscribe({SIGINT});
  std::string line;
  for (;;) {
    auto got = r.next(line);
    if (got == LineReader::Next::Line) {
      if (auto st = playLine(line); !st) return st;
      continue;
    }
    if (got == LineReader::Next::Error) return Fail(r.error());
    // The writer may add lines between the End above and the session becoming inactive, so the
    // file is read to its end once more. Only then is the leftover taken as a last line, and a
    // read error at this point ends playback quietly.
    if (!sshserver::IsSessionActive(dir, id)) {
      for (;;) {
        got = r.next(line);
        if (got == LineReader::Next::Error) return Ok();
        if (got == LineReader::Next::End) return playLine(r.takeRest());
        if (auto st = playLine(line); !st) return st;
      }
    }
    // A last line without its line feed stays in the reader until the rest of it is written.
    if (interrupted(*sub, kPoll)) return Ok();
  }
}

Status playCastSession(const std::string& path, const std::string& dir, const std::string& id, double speed) {
  if (speed <= 0) return Failf("скорость воспроизведения должна быть положительной, получено: {:.2f}", speed);
  // Asked before the file is opened; if the session ends in between, the follower still drains the
  // file and stops.
  bool active = sshserver::IsSessionActive(dir, id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  LineReader r(fd);
  std::string header;
  // Takes the header off the reader so that neither player sees it. A live recording also fails
  // here if its first line isn't complete yet.
  auto got = r.next(header);
  if (got != LineReader::Next::Line) {
    ::close(fd);
    return Fail(Error(got == LineReader::Next::End ? "unexpected EOF" : r.error()).wrap("failed to read header"));
  }
  Status result = active ? followCastSession(r, dir, id) : replayCastSession(r, speed);
  // Runs after failed playback too, because part of the output may already be on the screen.
  resetTerminal();
  ::close(fd);
  return result;
}

// Copies raw bytes without parsing them. At end of file it checks the metadata, and once the
// session is inactive it makes one more pass for bytes written just before that, then stops.
Status followSessionFile(const std::string& raw, const std::string& meta) {
  auto sub = sig::Subscribe({SIGINT});
  int fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error("open " + raw + ": " + std::strerror(errno)).wrap("не удалось открыть файл сессии"));
  std::string chunk(32768, '\0');
  bool draining = false;
  Status result = Ok();
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error during the final pass isn't reported, as the session is already over.
      if (!draining) result = Fail(Error(std::string("read ") + raw + ": " + std::strerror(errno)).wrap("ошибка чтения файла сессии"));
      break;
    }
    if (n > 0) {
      if (auto st = writeOut(std::string_view(chunk.data(), static_cast<size_t>(n))); !st) {
        result = st;
        break;
      }
      continue;
    }
    if (draining) break;
    auto m = readMetaFromFile(meta);
    // Metadata that can't be read counts as still active, so polling goes on.
    if (m && !m->Active) {
      draining = true;
      continue;
    }
    if (interrupted(*sub, kPoll)) break;
  }
  ::close(fd);
  return result;
}

// A finished session is printed in one go, without timing; an active one is followed.
Status playLegacySession(const std::string& raw, const std::string& meta) {
  auto m = readMetaFromFile(meta);
  if (!m) return Fail(m.error());
  struct stat st {};
  if (::stat(raw.c_str(), &st) != 0) return Fail("session file does not exist");
  if (m->Active) return followSessionFile(raw, meta);
  std::ifstream f(raw, std::ios::binary);
  if (!f) return Fail("open " + raw + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return writeOut(ss.str());
}

std::unique_ptr<cli::Command> sshSessionWatchCommand() {
  auto cmd = std::make_unique<cli::Command>();
  // Shared with the run callback because the flag is filled in after this function has returned.
  auto speed = std::make_shared<double>();
  cmd->use = "watch [session] [flags]";
  cmd->aliases = {"play"};
  cmd->short_help = "Watch SSH session";
  cmd->Flags().Float(speed.get(), "speed", 1.0, "Playback speed multiplier");
  cmd->pre_run = analyticsPreRun;
  cmd->run = [speed](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Session must be specified"));
    const double v = *speed;
    const std::string& arg = args[0];
    auto slash = arg.find_last_of('/');
    // "a/b" becomes "b", so only the last part names the files.
    std::string id = slash == std::string::npos ? arg : arg.substr(slash + 1);
    std::string dir = pathext::GetSessionRecordsPath();
    std::string cast = dir + "/" + id + ".cast";
    struct stat st {};
    // The .cast file wins if both kinds exist. The older kind is a raw file without an extension
    // beside a .meta file, and the speed has no effect on it.
    if (::stat(cast.c_str(), &st) == 0) return playCastSession(cast, dir, id, v);
    if (::stat((dir + "/" + id + ".meta").c_str(), &st) == 0)
      return playLegacySession(dir + "/" + id, dir + "/" + id + ".meta");
    return Failf("session {} does not exist", id);
  };
  return cmd;
}

}  // namespace kivo::cmd

// Playback of recorded sessions: the pieces the watch command is made of, shared with its tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"
#include "pkg/asciicast/asciicast.hpp"

namespace kivo::cmd {

// Lines of a file read through a 4096-byte buffer; at the end a line without its line feed stays
// buffered (takeRest) so a follower can wait for the rest of it.
class LineReader {
 public:
  enum class Next { Line, End, Error };
  explicit LineReader(int fd) : fd_(fd) {}
  Next next(std::string& line);
  std::string takeRest();
  const std::string& error() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  std::string err_;
};

// The event of an output line; nothing for blank, unparsable or other-typed lines.
std::optional<asciicast::Event> parseOutputEvent(std::string_view line);
// The pause before an event `gap` seconds after the previous one: capped at 2 s, then divided by speed.
std::chrono::milliseconds replayDelay(double gap, double speed);
void resetTerminal();

Status replayCastSession(LineReader& r, double speed);
Status followCastSession(LineReader& r, const std::string& dir, const std::string& id);
Status playCastSession(const std::string& path, const std::string& dir, const std::string& id, double speed);
Status playLegacySession(const std::string& raw, const std::string& meta);
Status followSessionFile(const std::string& raw, const std::string& meta);
std::unique_ptr<cli::Command> sshSessionWatchCommand();

}  // namespace kivo::cmd

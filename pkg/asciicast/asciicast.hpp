// Recorded terminal sessions in the asciicast v2 format: a header line, then one line per event.
// The writer is shared by a session's input, output and resize tasks; lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::asciicast {

struct Header {
  int Version = 2;
  int Width = 0;
  int Height = 0;
  int64_t Timestamp = 0;
  std::map<std::string, std::string> Env;  // written in key byte order
  std::string KivoSessionID;
  std::string KivoUser;
  int64_t KivoUserID = 0;
  int64_t KivoTeamID = 0;
};

struct Event {
  double Time = 0;
  std::string Type;  // "o", "i", "r"
  std::string Data;
};

// Legacy metadata beside old raw recordings (read only).
struct SessionMeta {
  std::string ID;
  std::string StartedAt;
  std::string FinishedAt;
  std::string User;
  bool Active = false;
  int64_t Duration = 0;
};
Result<SessionMeta> ParseSessionMeta(std::string_view text);

// Where the lines go: writes all of the data or fails.
using Sink = std::function<Status(std::string_view)>;
// Where a recording is read from: fills the buffer, 0 at the end.
using Source = std::function<Result<size_t>(std::span<char>)>;

// The header line without its line feed.
Result<std::string> MarshalHeader(const Header& h);
// A JSON string the way recordings store text: \b and \f short forms, <>& and control bytes as
// \u escapes, each invalid UTF-8 byte as \ufffd.
std::string Quote(std::string_view s);

class Writer {
 public:
  // Writes the header (version forced to 2) and starts the clock.
  static Result<std::shared_ptr<Writer>> New(Sink sink, Header header);

  Status WriteOutput(std::string_view data);
  Status WriteInput(std::string_view data);
  Status WriteResize(int cols, int rows);
  // Sinks turning each chunk into one "o" / "i" event.
  Sink OutputWriter();
  Sink InputWriter();

  Writer(Sink sink, std::chrono::steady_clock::time_point start) : sink_(std::move(sink)), start_(start) {}

 private:
  Status writeEvent(std::string_view type, std::string_view data);
  std::mutex mu_;
  Sink sink_;
  std::chrono::steady_clock::time_point start_;
};

Result<Header> ReadHeader(const Source& source);
Result<Event> ReadEvent(std::string_view line);

}  // namespace kivo::asciicast

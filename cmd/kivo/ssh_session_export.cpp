// `kivo ssh-session export`: output events drawn through a VT100 emulator into a looping GIF.
#include "cmd/kivo/ssh_session_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/ssh_session_watch.hpp"
#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "pkg/asciicast/asciicast.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/termrender/gif.hpp"
#include "pkg/termrender/termrender.hpp"
#include "pkg/termrender/vterm_screen.hpp"

namespace kivo::cmd {

namespace {

// Output that comes less than this long after the last drawn frame gets no frame of its own. It
// stays in the emulator and shows with the next frame.
constexpr double kMergeWindow = 0.05;  // seconds
// In hundredths of a second: the last frame stays for three seconds before the animation starts
// over.
constexpr int kLastFrameDelay = 300;
// One frame's pixels: GIF sides stop at 65535, and a frame this size already takes 128 MiB in
// true colour while drawn. A recording asking for more cannot be drawn.
constexpr long long kMaxFramePixels = 1LL << 25;

std::string sysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Closes the descriptor on every return path. Copying is disabled because two owners would close
// the same number twice; a negative value, from a failed open, is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Go-style integer text errors, which the messages carry.
Result<int> atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The emptiness test rejects "" and a lone sign, for which all_of would be true.
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return Failf("strconv.Atoi: parsing {}: invalid syntax", text::Quote(s));
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // The limit is one above the int maximum so that the digits of -2147483648 pass; the check
    // after the loop rejects 2147483648 without a minus. Testing at each digit also stops a very
    // long number before it can overflow v.
    if (v > std::numeric_limits<int>::max() + 1LL)
      return Failf("strconv.Atoi: parsing {}: value out of range", text::Quote(s));
  }
  if (s[0] == '-') v = -v;
  if (v > std::numeric_limits<int>::max()) return Failf("strconv.Atoi: parsing {}: value out of range", text::Quote(s));
  return static_cast<int>(v);
}

struct Size {
  int cols, rows;
};

// A resize the export follows: parsed, positive, and drawable at this cell size.
std::optional<Size> usableResize(std::string_view data, int cellW, int cellH) {
  auto r = parseResizeData(data);
  if (!r || r->first <= 0 || r->second <= 0) return std::nullopt;
  // Widened before multiplying, since columns near the int maximum times the cell width would
  // overflow an int. The area is computed below only once both sides are known to be at most
  // 65535.
  long long w = 1LL * r->first * cellW, h = 1LL * r->second * cellH;
  if (w > 65535 || h > 65535 || w * h > kMaxFramePixels) return std::nullopt;
  return Size{r->first, r->second};
}

// Every frame and the GIF's screen take the largest size of the whole recording, so a terminal
// that grows after the first frame still encodes. The header line is already consumed.
Status largestSize(LineReader& r, int cellW, int cellH, Size& largest) {
  std::string line;
  for (;;) {
    auto got = r.next(line);
    if (got == LineReader::Next::Error) return Fail(Error(r.error()).wrap("ошибка чтения файла"));
    // The last line may lack a line feed. What remains is handled like any other line, and the
    // loop ends at the bottom, after that line has been looked at.
    if (got == LineReader::Next::End) line = r.takeRest();
    std::string_view l = trimSpace(line);
    // Only lines that can be resizes are decoded.
    if (l.find("\"r\"") != std::string_view::npos) {
      auto ev = asciicast::ReadEvent(l);
      if (ev && ev->Type == "r") {
        if (auto s = usableResize(ev->Data, cellW, cellH)) {
          // Wide from one resize and tall from another may not add up to a drawable screen: such a
          // frame is cut to the screen instead.
          Size grown{std::max(largest.cols, s->cols), std::max(largest.rows, s->rows)};
          if (1LL * grown.cols * cellW * grown.rows * cellH <= kMaxFramePixels) largest = grown;
        }
      }
    }
    if (got == LineReader::Next::End) return Ok();
  }
}

// The header has to end with a line feed. A file that is empty or stops within its first line
// reports EOF, even if the text would parse.
Result<std::string> readHeaderLine(LineReader& r) {
  std::string line;
  auto got = r.next(line);
  if (got == LineReader::Next::Error) return Fail(Error(r.error()).wrap("не удалось прочитать заголовок"));
  if (got == LineReader::Next::End) return Fail(Error("EOF").wrap("не удалось прочитать заголовок"));
  return line;
}

// Creates the missing parents first, by recursion: for "a/b/c" it makes "a", then "a/b", then
// "a/b/c". EEXIST from mkdir is accepted because another process may create the directory between
// the stat and the call. An empty path means the current directory and needs nothing.
Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(sysError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(sysError("mkdir", dir, errno));
  return Ok();
}

// A write may take only part of the data, so the loop continues with the remainder; an interrupted
// call is repeated. On an error, part of the data may already be in the file.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The GIF is written under a temporary name beside the target and renamed into place at the end,
// so frames never pile up in memory and a failed export leaves no file behind.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  // Cleans up after an export that did not finish. A successful commit has reset both members, so
  // nothing is closed or removed then.
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status open() {
    auto slash = path_.find_last_of('/');
    // "out.gif" gives an empty directory, "/out.gif" gives "/", and "a/b/out.gif" gives "a/b".
    std::string dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path_.substr(0, slash));
    if (auto s = mkdirAll(dir); !s) return Fail(s.error().wrap("не удалось создать каталог"));
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The temporary file lies in the target's own directory because rename works only within one
    // file system.
    std::string tmpl = (dir.empty() ? "." : dir) + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(Error(sysError("open", path_, errno)).wrap("не удалось создать файл"));
    fd_ = fd;
    // mkostemp has replaced the X characters in tmpl with the name it chose, so the name is stored
    // only after the call.
    tmp_ = tmpl;
    // The mask can be read only by setting it, hence the second call that puts it back. mkostemp
    // creates the file with mode 0600; the finished GIF gets the mode of an ordinary new file
    // instead, 0644 with a mask of 022.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return Ok();
  }
  Status write(std::string_view data) { return writeAll(fd_, data, path_); }
  // The descriptor is forgotten before close so that the destructor cannot close it again, even
  // when close fails. The temporary name is cleared only after the rename, so a failure in either
  // step still removes the file.
  Status commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error(sysError("close", path_, errno)).wrap("не удалось закодировать GIF"));
    if (::rename(tmp_.c_str(), path_.c_str()) != 0)
      return Fail(Error(sysError("rename", path_, errno)).wrap("не удалось создать файл"));
    tmp_.clear();
    return Ok();
  }

 private:
  std::string path_, tmp_;
  int fd_ = -1;
};

}  // namespace

// A gap of 10 with maxIdle 2 and speed 2 is cut to 2 seconds, halved to 1 and gives 100. The
// negated comparisons also catch NaN, which is false in every comparison and would otherwise reach
// the cast to int.
int frameDelay(double gap, double maxIdle, double speed) {
  if (!(gap > 0)) gap = 0;  // events out of order count as no gap
  gap = std::min(gap, maxIdle);
  double d = std::trunc(gap / speed * 100);
  // A gap of 0.0199 at speed 1 becomes 1.99, is cut to 1 and raised to 2.
  if (!(d >= 2)) return 2;
  return d > 65535 ? 65535 : static_cast<int>(d);  // a GIF delay is 16 bits
}

// Splits at the first 'x', so "1x2x3" fails on the height "2x3". Signs and zero are accepted here;
// usableResize is what rejects sizes that are not positive.
Result<std::pair<int, int>> parseResizeData(std::string_view data) {
  auto x = data.find('x');
  if (x == std::string_view::npos) return Failf("некорректный формат resize: {}", text::Quote(data));
  auto w = atoi(data.substr(0, x));
  if (!w) return Fail(w.error().wrap("некорректная ширина"));
  auto h = atoi(data.substr(x + 1));
  if (!h) return Fail(h.error().wrap("некорректная высота"));
  return std::pair{*w, *h};
}

// Reads the recording twice through one descriptor: once for the largest terminal size, which the
// GIF needs before its first frame, and once to replay the events. Frames go to the encoder as
// they are drawn, so only one finished frame is held at a time.
Status exportSessionToGIFFromPath(const std::string& path, const std::string& output, double speed,
                                  double fontSize, double maxIdle) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Fail(Error(sysError("open", path, errno)).wrap("не удалось открыть файл сессии"));
  LineReader reader(f.fd);
  auto headerLine = readHeaderLine(reader);
  if (!headerLine) return Fail(headerLine.error());
  std::string_view hl = *headerLine;
  // Hands the parser just the line already read, in pieces as large as it asks for. The view
  // shrinks with each call, and 0 bytes mark its end, so the file position stays under the control
  // of the line reader.
  auto header = asciicast::ReadHeader([&hl](std::span<char> b) -> Result<size_t> {
    size_t n = std::min(b.size(), hl.size());
    std::memcpy(b.data(), hl.data(), n);
    hl.remove_prefix(n);
    return n;
  });
  if (!header) return Fail(header.error().wrap("не удалось распарсить заголовок"));
  if (header->Width <= 0 || header->Height <= 0)
    return Failf("некорректные размеры терминала: {}x{}", header->Width, header->Height);

  auto renderer = termrender::NewRenderer(fontSize);
  if (!renderer) return Fail(renderer.error().wrap("не удалось создать рендерер"));
  // Closes the renderer on every return below. It is declared after the renderer and therefore
  // destroyed before it.
  struct CloseFont {
    termrender::Renderer& r;
    ~CloseFont() { r.Close(); }
  } closeFont{*renderer};
  const auto [cellW, cellH] = renderer->CellSize();
  {
    // The same limits as for a resize, but here they are fatal: a resize can be skipped, while
    // without a first size there is no terminal to start with.
    long long w = 1LL * header->Width * cellW, h = 1LL * header->Height * cellH;
    if (w > 65535 || h > 65535 || w * h > kMaxFramePixels)
      return Failf("некорректные размеры терминала: {}x{}", header->Width, header->Height);
  }

  // First pass: the largest size. Second pass: the frames.
  Size largest{header->Width, header->Height};
  if (auto st = largestSize(reader, cellW, cellH, largest); !st) return st;
  // The first pass ran to the end of the file. The second starts from the beginning with a new
  // reader and has to step over the header line again.
  if (::lseek(f.fd, 0, SEEK_SET) != 0) return Fail(Error(sysError("seek", path, errno)).wrap("ошибка чтения файла"));
  LineReader r(f.fd);
  if (auto again = readHeaderLine(r); !again) return Fail(again.error());

  // Starts at the header's size, not the largest, because lines must wrap where they did in the
  // recorded terminal.
  termrender::VTermEmulator emu(header->Width, header->Height);
  // Declared before gif, whose write callback refers to it, so the file is destroyed after the
  // writer.
  OutputFile file(output);
  std::unique_ptr<termrender::GIFWriter> gif;
  // Opened with the first frame that is encoded: a recording without output writes nothing.
  auto encode = [&](const termrender::PalettedImage& img, int delay) -> Status {
    if (!gif) {
      if (auto st = file.open(); !st) return st;
      auto g = termrender::GIFWriter::New(largest.cols * cellW, largest.rows * cellH,
                                          termrender::buildGIFPalette(termrender::defaultTheme()),
                                          [&file](std::string_view d) { return file.write(d); });
      if (!g) return Fail(g.error().wrap("не удалось закодировать GIF"));
      gif = std::move(*g);
    }
    if (auto st = gif->AddFrame(img, delay); !st) return Fail(st.error().wrap("не удалось закодировать GIF"));
    return Ok();
  };

  // Frames go to the encoder one behind: a frame's delay is known when the next one comes.
  termrender::PalettedImage held;
  double heldTime = 0;
  int frames = 0;
  long long totalDelay = 0;
  bool warned = false, limitReached = false;
  bool pending = false;  // output merged since the last frame
  double pendingTime = 0;
  Status encodeErr = Ok();
  // Draws the current screen, then encodes the frame before it, whose delay has just become known.
  // The first call only stores its frame. The lambda returns nothing, so callers must look at
  // encodeErr afterwards.
  auto addFrame = [&](double t) {
    termrender::PalettedImage img = renderer->RenderFrame(emu, emu.cols(), emu.rows());
    if (frames > 0) {
      int d = frameDelay(t - heldTime, maxIdle, speed);
      totalDelay += d;
      encodeErr = encode(held, d);
    }
    held = std::move(img);
    heldTime = t;
    ++frames;
  };

  std::string line;
  for (;;) {
    auto got = r.next(line);
    if (got == LineReader::Next::Error) return Fail(Error(r.error()).wrap("ошибка чтения файла"));
    if (got == LineReader::Next::End) line = r.takeRest();
    std::string_view l = trimSpace(line);
    // Starts as an error so that blank lines fall through the tests below just like lines that
    // cannot be decoded.
    Result<asciicast::Event> ev = Fail("blank line");
    if (!l.empty()) ev = asciicast::ReadEvent(l);
    if (ev && ev->Type == "r") {
      // A resize draws no frame by itself. Its effect shows with the next output.
      if (auto s = usableResize(ev->Data, cellW, cellH)) emu.resize(s->cols, s->rows);
    } else if (ev && ev->Type == "o") {
      emu.write(ev->Data);
      // Checked only when more output arrives, so a recording that ends at exactly the limit is
      // not reported as cut.
      if (frames >= kExportFrameLimit) {
        limitReached = true;
        break;
      }
      if (!warned && frames >= kExportFrameWarning) {
        warned = true;
        log::Warn("Уже {} кадров — GIF может занять много памяти", frames);
      }
      // Measured from the last drawn frame, not the last output, so steady output cannot postpone
      // a frame forever. With frames at 0 and 1.0, output at 1.02 is merged and output at 1.05 or
      // later is drawn. Output stamped earlier than the last frame merges too.
      if (frames > 0 && ev->Time - heldTime < kMergeWindow) {
        pending = true;
        pendingTime = ev->Time;
      } else {
        addFrame(ev->Time);
        // The frame just drawn already contains the merged output, since the emulator had received
        // it.
        pending = false;
        if (!encodeErr) return encodeErr;
      }
    }
    if (got == LineReader::Next::End) break;
  }
  // Output merged into nothing yet still shows, whatever lines came after it.
  if (pending && !limitReached) addFrame(pendingTime);
  if (!encodeErr) return encodeErr;

  // Without a frame encode has never run, so neither the directory nor the temporary file was
  // created.
  if (frames == 0) return Fail("в сессии нет событий вывода");
  if (limitReached) log::Warn("Достигнут лимит кадров ({}), GIF обрезан", kExportFrameLimit);
  totalDelay += kLastFrameDelay;
  // The held frame has no successor to set its delay. With a single frame this call is also the
  // one that opens the file and creates the writer, so gif is set below.
  if (auto st = encode(held, kLastFrameDelay); !st) return st;
  // Finish must come before commit, which closes the descriptor the writer's callback uses.
  if (auto st = gif->Finish(); !st) return Fail(st.error().wrap("не удалось закодировать GIF"));
  if (auto st = file.commit(); !st) return st;

  struct stat st {};
  // Only for the message: if the size cannot be read, 0 KB is printed and the export still
  // succeeds.
  long long kb = ::stat(output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) / 1024 : 0;
  log::Info("GIF saved to {} ({} KB, {} frames, {:.0f}s)", output, kb, frames, static_cast<double>(totalDelay) / 100);
  return Ok();
}

Status exportSessionToGIF(const std::string& session, const std::string& output, double speed, double fontSize,
                          double maxIdle) {
  // Written as a negation so that NaN is rejected along with zero and negative speeds.
  if (!(speed > 0)) return Failf("скорость воспроизведения должна быть положительной, получено: {:.2f}", speed);
  if (maxIdle < 0) return Failf("максимальное время простоя не может быть отрицательным, получено: {:.2f}", maxIdle);
  auto slash = session.find_last_of('/');
  // Only the last path component counts: "some/dir/ab12" looks up "ab12" in the records directory.
  std::string id = slash == std::string::npos ? session : session.substr(slash + 1);
  std::string cast = pathext::GetSessionRecordsPath() + "/" + id + ".cast";
  struct stat st {};
  if (::stat(cast.c_str(), &st) != 0) return Failf("session {} does not exist", id);
  std::string out = output.empty() ? pathext::GetSessionExportPath() + "/ssh_session_" + id + ".gif" : output;
  return exportSessionToGIFFromPath(cast, out, speed, fontSize, maxIdle);
}

std::unique_ptr<cli::Command> sshSessionExportCommand() {
  struct Options {
    std::string output;
    double speed = 0, fontSize = 0, maxIdle = 0;
  };
  // The flags write into this object after the function has returned; the run closure keeps it
  // alive.
  auto o = std::make_shared<Options>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "export [session] [flags]";
  cmd->short_help = "Export SSH session to GIF";
  auto& f = cmd->Flags();
  f.String(&o->output, "output", "", "Output file path (default: ~/Videos/kivo/ssh_session_<id>.gif)").Short("o");
  f.Float(&o->speed, "speed", 1.0, "Playback speed multiplier");
  f.Float(&o->fontSize, "font-size", 14.0, "Font size in pixels");
  f.Float(&o->maxIdle, "max-idle", 2.0, "Maximum idle time between frames in seconds");
  cmd->pre_run = analyticsPreRun;
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Session must be specified"));
    return exportSessionToGIF(args[0], o->output, o->speed, o->fontSize, o->maxIdle);
  };
  return cmd;
}

}  // namespace kivo::cmd

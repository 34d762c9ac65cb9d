// The QR-code screen: run while the UI has handed the terminal back.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "lib/sig/sig.hpp"
#include "lib/term/reader.hpp"
#include "pkg/tui/model.hpp"

namespace kivo::tui {

namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr std::string_view kClear = "\033[H\033[2J";

}  // namespace

void qrScreen::Cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  if (reader_) reader_->Cancel();
}

kivo::Status qrScreen::Run() {
  WriteAll(stdout_, std::string(kClear) + "\n");
  // Whatever way the screen ends, the UI comes back on an empty screen.
  struct ClearOnExit {
    int fd;
    ~ClearOnExit() { WriteAll(fd, kClear); }
  } clear_on_exit{stdout_};

  if (render_) render_(stdout_, url_);
  WriteAll(stdout_, "\n " + sanitizeLine(url_) + "\n\n Press Enter to return…");

  auto opened = term::CancelReader::Open(stdin_);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<term::CancelReader> reader = std::move(*opened);
  {
    std::lock_guard lk(mu_);
    reader_ = reader.get();
    if (cancelled_) reader->Cancel();
  }
  // ctrl+c raises SIGINT now that the terminal is in its normal mode: it ends the read.
  auto interrupt = sig::Subscribe({SIGINT});
  std::thread canceller([&interrupt, r = reader.get()] {
    if (interrupt->Wait()) r->Cancel();
  });
  struct Teardown {
    qrScreen& self;
    std::shared_ptr<sig::Subscription>& sub;
    std::thread& th;
    std::unique_ptr<term::CancelReader>& reader;
    ~Teardown() {
      sub->Stop();
      th.join();
      {
        std::lock_guard lk(self.mu_);
        self.reader_ = nullptr;
      }
      reader->Close();
    }
  } teardown{*this, interrupt, canceller, reader};

  char c;
  for (;;) {
    auto n = reader->Read(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    if (c == '\n' || c == '\r') break;
  }
  return Ok();
}

}  // namespace kivo::tui

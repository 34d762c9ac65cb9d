// Test helper: a pseudo-terminal whose output a reader thread feeds into a libvterm screen.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/term/vt_screen_test.hpp"

namespace kivo::term::testing {

using namespace std::chrono_literals;

inline bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// A pseudo-terminal whose output is fed into libvterm by a reader thread.
class Pty {
 public:
  Pty(int rows = 24, int cols = 80) : vt_(rows, cols) {
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    EXPECT_EQ(::tcgetattr(slave_, &original_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          return;
        }
        std::lock_guard lk(mu_);
        vt_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        raw_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Pty() {
    ::close(slave_);
    reader_.join();
    ::close(master_);
  }

  int slave() const { return slave_; }
  const termios& original() const { return original_; }
  termios Mode() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  bool Cooked() const { return SameMode(Mode(), original_); }

  void Type(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void Resize(int rows, int cols) {
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &ws);
    std::lock_guard lk(mu_);
    vt_.Resize(rows, cols);
  }

  // Waits until pred(screen) holds; fails the test with the screen after `limit`, which only a
  // hang reaches (not a busy machine).
  template <class F>
  bool WaitFor(F pred, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (pred(vt_)) return true;
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "screen never matched:\n" << vt_.Text();
          return false;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  bool WaitRow(int row, const std::string& text) {
    return WaitFor([&](const VtScreen& s) { return s.Row(row) == text; });
  }
  template <class F>
  auto With(F f) {
    std::lock_guard lk(mu_);
    return f(vt_);
  }
  std::string Raw() {
    std::lock_guard lk(mu_);
    return raw_;
  }

 private:
  int master_ = -1, slave_ = -1;
  termios original_{};
  std::mutex mu_;
  VtScreen vt_;
  std::string raw_;
  std::thread reader_;
};

// Runs f with a deadline that only a hang misses: past it the test fails naming `what`, and the
// process ends at once (the stuck call still uses the test's objects).
inline void endsWithin(std::chrono::seconds d, const char* what, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  if (ended.wait_for(d) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end within " << d.count() << " s";
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kivo::term::testing

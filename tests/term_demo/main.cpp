// term_demo: a full-screen program on lib/term for the end-to-end tests.
//   q, ctrl+c  quit                       x  run a child with the terminal released
//   c          copy a text (OSC 52)       !  abort (the crash path must restore the terminal)
// SIGTERM and SIGHUP kill the program (terminal restored at once); SIGINT is ignored so that
// ctrl+c typed into the child does not end the demo. TERM_DEMO_CHILD replaces the child's shell
// command; TERM_DEMO_PIDFILE receives the process id.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/term/program.hpp"
#include "lib/term/style.hpp"

namespace term = kivo::term;

namespace {

struct ExecDone {
  std::string result;
};

class Demo : public term::Model {
 public:
  term::Cmd Init() override { return term::Tick(std::chrono::milliseconds(1000), 1); }

  term::Cmd Update(const term::Msg& msg) override {
    if (const auto* k = std::get_if<term::KeyMsg>(&msg)) {
      last_key_ = k->String();
      ++keys_;
      if (last_key_ == "q" || last_key_ == "ctrl+c") return term::Quit();
      if (last_key_ == "!") std::abort();
      if (last_key_ == "c") {
        ++copies_;
        return term::SetClipboard("copied by term_demo");
      }
      if (last_key_ == "x") {
        const char* child = std::getenv("TERM_DEMO_CHILD");
        std::string script = child ? child : "printf 'child running, type a line: '; read line; [ \"$line\" = hello ]";
        auto proc = std::make_shared<term::Process>(std::vector<std::string>{"/bin/sh", "-c", script});
        exec_ = "running";
        return term::Exec(proc, [](const kivo::Status& st) {
          return std::optional<term::Msg>(ExecDone{st ? "ok" : st.error().text()});
        });
      }
    } else if (const auto* ws = std::get_if<term::WindowSizeMsg>(&msg)) {
      width_ = ws->width;
      height_ = ws->height;
    } else if (std::get_if<term::TickMsg>(&msg)) {
      ++ticks_;
      return term::Tick(std::chrono::milliseconds(1000), 1);
    } else if (const auto* d = term::UserMsg<ExecDone>(msg)) {
      exec_ = d->result;
    }
    return term::Cmd();
  }

  term::Frame View() override {
    const term::Style title{true, -1}, dim{false, 8}, ok{false, 2};
    std::vector<std::string> lines = {
        title.Render(" term demo"),
        fmt::format(" size: {}x{}", width_, height_),
        fmt::format(" last key: {}   keys: {}", last_key_.empty() ? "-" : last_key_, keys_),
        fmt::format(" exec: {}", exec_),
        fmt::format(" copies: {}   ticks: {}", copies_, ticks_),
        " wide: 日本語 " + ok.Render("ok"),
        " long: " + std::string(200, '=') + " end",
    };
    const std::string hints = dim.Render(" q quit  x run child  c copy  ! crash");
    // The hints stay on the last row whatever the height.
    while (height_ > 0 && static_cast<int>(lines.size()) < height_ - 1) lines.emplace_back("");
    lines.push_back(hints);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += width_ > 0 ? term::Truncate(lines[i], width_, "…") : lines[i];
    }
    return term::Frame{text, "term demo", true};
  }

 private:
  int width_ = 0, height_ = 0, keys_ = 0, copies_ = 0, ticks_ = 0;
  std::string last_key_;
  std::string exec_ = "-";
};

}  // namespace

int main() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread started from here inherits the mask

  if (const char* pidfile = std::getenv("TERM_DEMO_PIDFILE")) std::ofstream(pidfile) << getpid() << "\n";

  Demo demo;
  term::Program program(demo);
  std::thread([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      if (sig == SIGINT) continue;
      program.Kill();
      return;
    }
  }).detach();

  kivo::Status st = program.Run();
  if (!st) {
    if (term::IsKilled(st.error())) {
      std::fputs("term_demo: killed\n", stderr);
      std::_Exit(1);
    }
    std::fprintf(stderr, "term_demo: %s\n", st.error().text().c_str());
    std::_Exit(2);
  }
  std::puts("term_demo: bye");
  std::fflush(stdout);
  std::_Exit(0);
}

// Something the program runs while it has handed the terminal back: a child process, or a small
// screen of its own that reads the terminal directly.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::term {

class ExecCommand {
 public:
  virtual ~ExecCommand() = default;
  // The program hands over its terminal input, its terminal output and the process's standard
  // error before Run.
  virtual void SetStdin(int fd) = 0;
  virtual void SetStdout(int fd) = 0;
  virtual void SetStderr(int fd) = 0;
  // Runs to the end; the error is what the completion event carries.
  virtual Status Run() = 0;
  // From any thread: makes a running (or the next) Run end soon, so that a program being stopped
  // or killed never waits on a child that owns the terminal.
  virtual void Cancel() {}
};

// A child process: argv[0] is looked up in PATH when it holds no slash. The child starts with the
// default disposition and an empty mask for every signal, so it reacts to ctrl+c even when this
// process blocks or ignores SIGINT, and stays in this process's process group (the terminal's
// foreground group). Nothing but the three descriptors given crosses over.
class Process : public ExecCommand {
 public:
  explicit Process(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  void SetStdin(int fd) override { stdin_ = fd; }
  void SetStdout(int fd) override { stdout_ = fd; }
  void SetStderr(int fd) override { stderr_ = fd; }
  // None for exit status 0; otherwise "exit status N", "signal: <name>" or the start failure.
  Status Run() override;
  // Ends the child: SIGTERM, then SIGKILL when it is still there 2 s later. A Cancel before Run
  // makes Run fail without starting it.
  void Cancel() override;

  const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
  int stdin_ = 0, stdout_ = 1, stderr_ = 2;
  std::mutex mu_;
  bool cancelled_ = false;
  int wake_fd_ = -1;  // eventfd Run waits on beside the child, while it runs
};

}  // namespace kivo::term

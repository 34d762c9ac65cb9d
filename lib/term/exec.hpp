// Something the program runs while it has handed the terminal back: a child process, or a small
// screen of its own that reads the terminal directly.
#pragma once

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
};

// A child process: argv[0] is looked up in PATH when it holds no slash. The child starts with the
// default disposition and an empty mask for every signal, so it reacts to ctrl+c even when this
// process blocks or ignores SIGINT, and stays in this process's process group (the terminal's
// foreground group).
class Process : public ExecCommand {
 public:
  explicit Process(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  void SetStdin(int fd) override { stdin_ = fd; }
  void SetStdout(int fd) override { stdout_ = fd; }
  void SetStderr(int fd) override { stderr_ = fd; }
  // None for exit status 0; otherwise "exit status N", "signal: <name>" or the start failure.
  Status Run() override;

  const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
  int stdin_ = 0, stdout_ = 1, stderr_ = 2;
};

// The exit description of a wait status: none for 0, "exit status N" or "signal: <name>".
Status ExitStatusError(int wait_status);

}  // namespace kivo::term

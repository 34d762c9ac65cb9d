// A reader on a file descriptor (usually standard input) whose pending read can be cancelled from
// another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "lib/base/error.hpp"

namespace kivo::term {

// Payload of the error a cancelled read returns.
struct ReadCancelled {};
bool IsReadCancelled(const Error& e);

class CancelReader {
 public:
  // Does not take ownership of `fd`.
  static Result<std::unique_ptr<CancelReader>> Open(int fd);
  ~CancelReader();
  CancelReader(const CancelReader&) = delete;
  CancelReader& operator=(const CancelReader&) = delete;

  // Waits for input and reads up to buf.size() bytes: 0 at end of input, the ReadCancelled error
  // once Cancel was called (before or during the wait).
  Result<size_t> Read(std::span<char> buf);
  // As Read, but gives up after `timeout` and returns std::nullopt.
  Result<std::optional<size_t>> ReadFor(std::span<char> buf, std::chrono::milliseconds timeout);
  // Thread-safe; makes the pending and every later read return the cancelled error.
  void Cancel();
  // Releases the wake-up descriptor; reads afterwards fail as cancelled. Call it once no read is
  // pending (the destructor does).
  void Close();

 private:
  CancelReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  int fd_;
  std::atomic<int> wake_fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kivo::term

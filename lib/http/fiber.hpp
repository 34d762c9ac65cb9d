// Internal to lib/http: the I/O threads the server runs its connections on, and the waits that
// suspend a connection's fiber instead of blocking a thread.
//
// Each I/O thread is a loop over one epoll set with its own stackful fibers; a fiber stays on the
// loop that started it (so thread-locals and errno stay right across a suspension). Code that is
// not on a fiber (a plain thread) gets the same calls as ordinary blocking waits, so a Conn or the
// client works the same from either side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/conn.hpp"

namespace kivo::http::detail {

class Loop;
struct Fiber;

// A fixed set of I/O loops.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);  // 0: one per core
  ~Runtime();                             // Stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a new fiber of the next loop that is not stuck in a blocking call.
  void Spawn(std::function<void()> fn);
  // Lets every loop end once its fibers have ended, and joins the threads.
  void Stop();
  std::size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
  std::mutex mu_;
};

// True on a fiber of some Runtime.
bool OnFiber();
// Runs `fn` on a new fiber of the calling loop (a plain thread when not on a loop thread).
void Go(std::function<void()> fn);
// Waits until `fd` is ready for `events` (POLLIN or POLLOUT; hang-ups and errors count as ready,
// the next I/O call tells them) or `deadline` passes (a Timeout error).
Status WaitFd(int fd, short events, Clock::time_point deadline);
// Calls `cb(true)` on the loop once `fd` is readable, or `cb(false)` when `deadline` passes. Only
// on a fiber; the fiber may end meanwhile (an idle connection holds no fiber and no thread).
// Returns true instead, without keeping `cb`, when `fd` may be readable already: the caller
// reads on its own fiber.
bool WatchReadable(int fd, Clock::time_point deadline, std::function<void(bool)> cb);
// Called before a descriptor that may have been waited on is closed, so that a later descriptor
// with the same number is not taken for it.
void ForgetFd(int fd);
void SleepUntil(Clock::time_point t);
// A Write on a socket connection (NewSocketConn) during which the peer takes no byte for `limit`
// fails with ErrorKind::Timeout (zero: no such limit); kept besides the connection's deadline.
void SetWriteIdleLimit(Conn& c, std::chrono::milliseconds limit);
// Runs `fn` on a small shared pool of threads for calls that block (name look-ups); the fiber
// waits without holding its loop. Off a fiber it just calls `fn`.
void RunBlocking(const std::function<void()>& fn);

// A one-shot signal a fiber or a thread can wait on; Set may come from any thread.
class Event {
 public:
  void Set();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  Fiber* fiber_ = nullptr;
  Loop* loop_ = nullptr;
};

}  // namespace kivo::http::detail

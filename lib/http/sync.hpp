// A wait for handlers that share state with other requests: on a server fiber it suspends the
// fiber, so the I/O thread goes on serving its other connections; on a plain thread it blocks.
#pragma once

#include "lib/http/fiber.hpp"

namespace kivo::http {

// A one-shot signal: Set from any thread (more than once is harmless), Wait from a fiber or a
// thread.
using Event = detail::Event;

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or `deadline` passes (a Timeout
// error); on a fiber only the fiber waits. ForgetFd is called before closing a descriptor that was
// waited on.
using detail::ForgetFd;
using detail::WaitFd;

}  // namespace kivo::http

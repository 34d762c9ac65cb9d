// Small socket helpers shared by the dialer and the DNS stub.
#pragma once

#include <sys/socket.h>

#include <string>

#include "pkg/netutil/dial.hpp"

namespace kivo::netutil {

// An errno value as an error: the system's message with a lower-case first letter
// ("connection refused"), the code searchable with is_code.
Error SysError(int err);

// Waits until `fd` has one of `events` (poll flags), the context is cancelled or its deadline
// passes. The error is the context's error.
Status WaitFd(const Context& ctx, int fd, short events);

// "1.2.3.4" / "::1" of a socket address; empty for other families.
std::string SockaddrIP(const sockaddr_storage& ss);
// "1.2.3.4:80" / "[::1]:80".
std::string SockaddrText(const sockaddr_storage& ss);

}  // namespace kivo::netutil

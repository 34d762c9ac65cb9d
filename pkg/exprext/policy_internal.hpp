// Internal to the policy engine.
#pragma once

namespace boost::asio {
class io_context;
}

namespace kivo::exprext::detail {

// The I/O context of the policy's rate-limit timers. Created on first use and never destroyed, so
// no limiter outlives it; the thread that runs it starts with the first limited request.
boost::asio::io_context& PolicyIO();
// Starts that thread once.
void StartPolicyIO();

}  // namespace kivo::exprext::detail

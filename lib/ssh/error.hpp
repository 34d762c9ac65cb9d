// One error enum for the SSH library, carried as a std::error_code inside kivo::Error.
#pragma once

#include <string>
#include <system_error>

#include "lib/base/error.hpp"

namespace kivo::ssh {

enum class Errc {
  truncated = 1,         // a message ended before its last field
  malformed,             // a field holds a value the protocol does not allow
  protocol,              // a message arrived that the state does not allow
  no_common_algorithm,   // negotiation found no algorithm both sides support
  kex_failed,            // key exchange computation or signature check failed
  mac_failed,            // packet integrity check failed
  host_key_rejected,     // the host-key callback refused the server's key
  auth_failed,           // every authentication method was refused
  disconnected,          // the peer sent DISCONNECT
  closed,                // the connection is closed (locally or by EOF)
  timeout,               // a time limit passed (handshake)
  request_failed,        // a global or channel request was refused
  open_failed,           // a channel open was refused
  unsupported,           // a key or algorithm we do not implement
  crypto,                // libcrypto reported a failure
  key_format,            // a key text or blob could not be parsed
};

const std::error_category& category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// An Error whose text is `text` and whose code is `e` (found with Error::is_code(Errc::...)).
inline Error make_error(Errc e, std::string text) { return Error::from(make_error_code(e), std::move(text)); }
inline tl::unexpected<Error> fail(Errc e, std::string text) { return Fail(make_error(e, std::move(text))); }

}  // namespace kivo::ssh

template <>
struct std::is_error_code_enum<kivo::ssh::Errc> : std::true_type {};

/*
 * Turns the library's error codes into std::error_code values that carry readable text. category()
 * hands out the single Category object, make_error_code() in the header pairs it with the number
 * of an Errc, and message() maps that number back to its text when the error is printed.
 */
#include "lib/ssh/error.hpp"

namespace kivo::ssh {
namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssh"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::truncated: return "message truncated";
      case Errc::malformed: return "malformed message";
      case Errc::protocol: return "protocol error";
      case Errc::no_common_algorithm: return "no common algorithm";
      case Errc::kex_failed: return "key exchange failed";
      case Errc::mac_failed: return "message authentication failed";
      case Errc::host_key_rejected: return "host key rejected";
      case Errc::auth_failed: return "authentication failed";
      case Errc::disconnected: return "disconnected by peer";
      case Errc::closed: return "connection closed";
      case Errc::timeout: return "timed out";
      case Errc::request_failed: return "request failed";
      case Errc::open_failed: return "channel open failed";
      case Errc::unsupported: return "unsupported";
      case Errc::crypto: return "crypto failure";
      case Errc::key_format: return "invalid key format";
    }
    return "unknown ssh error";
  }
};
}  // namespace

const std::error_category& category() {
  // std::error_category compares by address, so codes match only while this one instance serves
  // every caller.
  static const Category c;
  return c;
}

}  // namespace kivo::ssh

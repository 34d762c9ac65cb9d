#include "pkg/wardkit/wardkit.hpp"

namespace kivo::wardkit {

std::string_view String(SessionState s) {
  switch (s) {
    case SessionState::Pending: return "pending";
    case SessionState::Running: return "running";
    case SessionState::Terminated: return "terminated";
  }
  return "";
}

}  // namespace kivo::wardkit

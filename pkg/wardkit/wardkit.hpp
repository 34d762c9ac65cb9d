// The bastion toolkit's shared names.
#pragma once

#include <string_view>

namespace kivo::wardkit {

// The life of a bastion session as the service reports it.
enum class SessionState { Pending, Running, Terminated };

// "pending", "running", "terminated"; "" for a value outside the enumeration.
std::string_view String(SessionState s);

}  // namespace kivo::wardkit

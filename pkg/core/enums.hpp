// Integer kinds shared with the service, each with a fixed name table.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::core {

enum class Location : int { Unknown = 0, Ru = 1, Nl = 2, Global = 3 };
enum class TeamType : int { Personal = 0, Pro = 1 };
enum class DomainType : int { Dynamic = 0, Static = 1, External = 2, Free = 3 };
enum class MonitorEventType : int { Ping = 0, Start = 1, Finish = 2, Fail = 3, Pause = 4, Resume = 5 };
enum class CertificateRequestStage : int { Pending = 0, Approved = 1, Rejected = 2 };

// The name of a value; a value missing from the table gives the empty text.
std::string String(Location v);
std::string String(TeamType v);
std::string String(DomainType v);
std::string String(MonitorEventType v);
std::string String(CertificateRequestStage v);

// "ru" and "nl" in any letter case (no trimming). Anything else, "global" and "unknown" included,
// gives Location::Unknown and "unknown location: <text as given>".
Result<Location> ParseLocation(std::string_view text);

}  // namespace kivo::core

/*
 * Turns the service's integer kinds into names and reads a location back from text. Each String
 * overload goes through one bounds-checked table lookup, while ParseLocation accepts fewer names
 * than the table holds.
 */
#include "pkg/core/enums.hpp"

#include <array>
#include <cctype>

namespace kivo::core {

namespace {
template <size_t N>
std::string lookup(const std::array<const char*, N>& table, int v) {
  // A value cast from an unknown integer ends here with empty text instead of reading past the
  // table.
  if (v < 0 || static_cast<size_t>(v) >= N) return "";
  return table[static_cast<size_t>(v)];
}

// The position in each table is the enumerator's integer value, so a new or moved enumerator needs
// the same change here.
constexpr std::array<const char*, 4> kLocations = {"unknown", "ru", "nl", "global"};
constexpr std::array<const char*, 2> kTeamTypes = {"personal", "pro"};
constexpr std::array<const char*, 4> kDomainTypes = {"dynamic", "static", "external", "free"};
constexpr std::array<const char*, 6> kMonitorEventTypes = {"ping", "start", "finish", "fail", "pause", "resume"};
constexpr std::array<const char*, 3> kCertificateRequestStages = {"pending", "approved", "rejected"};
}  // namespace

std::string String(Location v) { return lookup(kLocations, static_cast<int>(v)); }
std::string String(TeamType v) { return lookup(kTeamTypes, static_cast<int>(v)); }
std::string String(DomainType v) { return lookup(kDomainTypes, static_cast<int>(v)); }
std::string String(MonitorEventType v) { return lookup(kMonitorEventTypes, static_cast<int>(v)); }
std::string String(CertificateRequestStage v) { return lookup(kCertificateRequestStages, static_cast<int>(v)); }

Result<Location> ParseLocation(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "ru") return Location::Ru;
  if (lower == "nl") return Location::Nl;
  return Failf("unknown location: {}", text);
}

}  // namespace kivo::core

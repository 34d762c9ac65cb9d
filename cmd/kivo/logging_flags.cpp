// SetupLogger on the values of the global flags (kept apart from logging.cpp so test helpers can
// link the set-up without the command tree).
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"

namespace kivo::cmd {

namespace {
LogSettings FromFlags() {
  const FlagValues& v = flagValues();
  return LogSettings{v.log_level, v.log_format, v.log_destination, v.no_colors};
}
}  // namespace

void SetupLogger(std::optional<log::Fields> fields) { SetupLoggerWith(FromFlags(), std::move(fields)); }
void SetupPlainLogger() { SetupPlainLoggerWith(FromFlags()); }
bool logOutputIsTerminal() { return logOutputIsTerminal(flagValues().log_destination); }

}  // namespace kivo::cmd

// Logger set-up for a command run from the global flags (--log-format, --log-level, --log,
// --no-colors), the plain variant of the secrets commands, and the hook that adds a command's
// global fields (the tunnel name) to every JSON record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.hpp"

namespace kivo::cmd {

// Configures the process logger from the global flags. Called first by the run function of every
// command that logs; tunnel commands pass {{"name", tunnel_name}}. Ends the process with a fatal
// record on an unparsable level or an unopenable log file.
void SetupLogger(std::optional<log::Fields> fields = std::nullopt);
// SetupLogger without fields, then the plain formatter unless the format is "json" or --log is set.
void SetupPlainLogger();
// Whether the destination named by --log is a terminal.
bool logOutputIsTerminal();

// The values SetupLogger reads from the global flags.
struct LogSettings {
  std::string level;
  std::string format;
  std::string destination;
  bool no_colors = false;
};
// SetupLogger / SetupPlainLogger / logOutputIsTerminal on given values.
void SetupLoggerWith(const LogSettings& settings, std::optional<log::Fields> fields = std::nullopt);
void SetupPlainLoggerWith(const LogSettings& settings);
bool logOutputIsTerminal(std::string_view destination);

// Adds each global field to every record that lacks a field of that name; JSON format only.
class GlobalFieldsHook : public log::Hook {
 public:
  explicit GlobalFieldsHook(log::Fields fields) : Fields(std::move(fields)) {}
  std::vector<log::Level> Levels() const override;
  Status Fire(log::Record& record) override;

  const log::Fields Fields;
};

}  // namespace kivo::cmd

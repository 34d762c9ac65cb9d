// Test helper: sets the logger up as a command would and writes the records named on the command
// line, so the end-to-end tests can check formats, destinations and fatal stops.
//
//   log_probe [--log-level L] [--log-format F] [--log DEST] [--no-colors] [--plain]
//             [--field k=v]... [+k=v]... LEVEL:MESSAGE ...
//
// --field adds a global field (as a tunnel command's name); +k=v adds a field to the next record.
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/kivo/logging.hpp"

using namespace kivo;

int main(int argc, char** argv) {
  cmd::LogSettings settings;
  std::optional<log::Fields> globals;
  bool plain = false;
  int i = 1;
  auto next = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag);
      std::exit(2);
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--log-level") {
      settings.level = next("--log-level");
    } else if (a == "--log-format") {
      settings.format = next("--log-format");
    } else if (a == "--log") {
      settings.destination = next("--log");
    } else if (a == "--no-colors") {
      settings.no_colors = true;
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--field") {
      std::string kv = next("--field");
      size_t eq = kv.find('=');
      if (!globals) globals.emplace();
      globals->insert_or_assign(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      break;
    }
  }
  if (plain) {
    cmd::SetupPlainLoggerWith(settings);
  } else {
    cmd::SetupLoggerWith(settings, globals);
  }
  log::Fields fields;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("+")) {
      size_t eq = a.find('=');
      fields.insert_or_assign(std::string(a.substr(1, eq - 1)), std::string(a.substr(eq + 1)));
      continue;
    }
    size_t colon = a.find(':');
    auto level = log::ParseLevel(a.substr(0, colon));
    if (!level || colon == std::string_view::npos) {
      std::fprintf(stderr, "bad record %s\n", argv[i]);
      return 2;
    }
    log::WithFields(fields).Log(*level, std::string(a.substr(colon + 1)));
    fields.clear();
  }
  return 0;
}

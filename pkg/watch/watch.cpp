#include "pkg/watch/watch.hpp"

#include <vector>

#include "lib/log/log.hpp"
#include "pkg/api/codec.hpp"
#include "pkg/api/secrets.hpp"

namespace kivo::watch {

std::string ParseWatchEvent(std::string_view event) {
  std::vector<std::string_view> lines;
  while (!event.empty()) {
    size_t lf = event.find('\n');
    std::string_view piece = event.substr(0, lf);
    if (!piece.empty()) lines.push_back(piece);
    if (lf == std::string_view::npos) break;
    event.remove_prefix(lf + 1);
  }
  if (lines.size() != 2) {
    log::Debug("Unable to parse API response; invalid length");
    return "";
  }
  if (lines[0] != "event: message") {
    log::Debug("Unable to parse API response; invalid event");
    return "";
  }
  if (!lines[1].starts_with("data: ")) {
    log::Debug("Unable to parse API response; invalid data");
    return "";
  }
  api::SecretsSecretWatch w;
  if (auto s = api::codec::Unmarshal(lines[1].substr(6), w, ""); !s) {
    log::Debug("Unable to parse API response: {}", s.error().text());
    return "";
  }
  return w.Type;
}

}  // namespace kivo::watch

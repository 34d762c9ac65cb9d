// The rules-only view shown by the local inspector, with credentials masked.
#include <algorithm>
#include <cctype>

#include "pkg/client/config.hpp"
#include "pkg/client/config_yaml.hpp"
#include "lib/text/yaml.hpp"
#include "pkg/stringext/stringext.hpp"

namespace kivo::client {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The kind is tested first because get<std::string>() is meant for a JSON string; values of
// another kind stay as they are.
void maskText(json::Json& v) {
  if (v.is_string()) v = stringext::MaskToken(v.get<std::string>());
}

// The headers check stands outside the two type tests, so it covers an action of whatever type
// whose config holds a headers object.
void maskCredentials(const Action& action, json::Json& cfg) {
  if (action.Type == "basic_auth") {
    if (auto it = cfg.find("userList"); it != cfg.end() && it->is_object()) {
      for (auto& user : it->items()) maskText(user.value());
    }
  }
  if (action.Type == "verify_webhook") {
    if (auto it = cfg.find("secret"); it != cfg.end()) maskText(*it);
  }
  if (auto it = cfg.find("headers"); it != cfg.end() && it->is_object()) {
    for (auto& header : it->items()) {
      if (IsCredentialHeader(header.key())) maskText(header.value());
    }
  }
}

}  // namespace

// Case does not matter: X-Api-Key is lowered to x-api-key and matches through "key", whereas
// X-Plain passes none of the tests.
bool IsCredentialHeader(std::string_view name) {
  const std::string n = lower(std::string(name));
  return n == "authorization" || n == "cookie" || n == "proxy-authorization" || n == "x-token" ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("key") != std::string::npos;
}

// Puts just the rules in the document. An exception while building or writing it ends as an empty
// text instead of reaching the caller.
std::string PublicConfig::String() const {
  try {
    json::Json doc = json::Json::object();
    doc["rules"] = detail::RulesToJson(Rules, maskCredentials);
    return yaml::Marshal(doc);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace kivo::client

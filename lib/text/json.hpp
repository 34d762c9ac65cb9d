// The one JSON writer every record goes through: keys in declared order, HTML-safe escaping.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kivo::json {

// Objects keep insertion order, so a record's to_json decides the key order of its text.
using Json = nlohmann::ordered_json;

// Writes `v` as compact JSON (indent < 0) or indented by `indent` spaces per level ("key": value).
// Strings escape '<', '>', '&', U+2028 and U+2029 as \uXXXX; invalid UTF-8 becomes U+FFFD.
std::string Marshal(const Json& v, int indent = -1);

// Appends `s` as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace kivo::json

// The one JSON writer every record goes through: keys in declared order, HTML-safe escaping.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace kivo::json {

// Objects keep insertion order, so a record's to_json decides the key order of its text.
using Json = nlohmann::ordered_json;

// Writes `v` as compact JSON (indent < 0) or indented by `indent` spaces per level ("key": value).
// Strings escape '<', '>', '&', U+2028 and U+2029 as \uXXXX; invalid UTF-8 becomes U+FFFD.
// Floats take their shortest form ("3", "0.5", "1e-7", "1e+21"); NaN and infinities are null.
std::string Marshal(const Json& v, int indent = -1);

// True for what an "omitted when empty" key leaves out: null, false, 0, "", [] and {}.
bool IsEmptyValue(const Json& v);

// Sets obj[key] unless the value is empty in the sense above (an omit-empty field).
template <class T>
void SetOmitEmpty(Json& obj, const std::string& key, T&& value) {
  Json j(std::forward<T>(value));
  if (!IsEmptyValue(j)) obj[key] = std::move(j);
}

// Parses one JSON document (object keys keep their order); the parser's message on failure.
Result<Json> Unmarshal(std::string_view text);

// Appends `s` as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace kivo::json

/*
 * Reads single JSON values into plain C++ types and turns body text into JSON. The scalar
 * overloads check the JSON type first and write `out` only on success, so a failed read leaves the
 * old value. Null fails in all of them but the Json one, so callers that allow null must handle it
 * first.
 */
#include "pkg/api/codec.hpp"

namespace kivo::api::codec {

std::string KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // The integer, unsigned and float types all read as "number" in messages.
    default: return "number";
  }
}

Status Decode(const Json& j, std::string& out, const char* type, const char* field) {
  if (!j.is_string()) return Fail(TypeError(j, type, field, "string"));
  out = j.get<std::string>();
  return Ok();
}

Status Decode(const Json& j, bool& out, const char* type, const char* field) {
  if (!j.is_boolean()) return Fail(TypeError(j, type, field, "bool"));
  out = j.get<bool>();
  return Ok();
}

Status Decode(const Json& j, double& out, const char* type, const char* field) {
  // Whole numbers pass too: 3 is read as 3.0.
  if (!j.is_number()) return Fail(TypeError(j, type, field, "float64"));
  out = j.get<double>();
  return Ok();
}

Status Decode(const Json& j, Time& out, const char* type, const char* field) {
  if (!j.is_string()) return Fail(TypeError(j, type, field, "time"));
  auto t = Time::Parse(j.get<std::string>());
  // The time parser's own error is passed on, without the type and field that TypeError would add.
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status Decode(const Json& j, std::chrono::nanoseconds& out, const char* type, const char* field) {
  int64_t v = 0;
  if (auto s = Decode(j, v, type, field); !s) return s;
  // The JSON value is a whole count of nanoseconds: 1500000000 is 1.5 seconds.
  out = std::chrono::nanoseconds(v);
  return Ok();
}

Status Decode(const Json& j, Json& out, const char*, const char*) {
  out = j;
  return Ok();
}

Result<Json> Parse(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  // An empty or blank body gets its own message; a truncated one such as `{"a":` goes on to the
  // parser and comes back as invalid JSON.
  if (i == body.size()) return Fail(Error("unexpected end of JSON input"));
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    return Fail(Error(fmt::format("invalid JSON: {}", e.what())));
  }
}

}  // namespace kivo::api::codec

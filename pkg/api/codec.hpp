// The JSON rules of the service's records: reading tolerates missing keys and null, checks types
// and ranges; writing keeps declared key order, writes unset lists as null and leaves out the
// fields marked so when they are empty.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"
#include "lib/text/timefmt.hpp"

namespace kivo::api::codec {

using json::Json;
using Time = text::Time;

// Never writes a field whatever its value; Empty drops the key when IsEmpty holds. Reader accepts
// the argument and ignores it, so one field list can serve both directions.
enum class Omit { Never, Empty };

std::string KindName(const Json& j);

// An empty type name selects the shorter text, without a field. With type `TeamShort`, field
// `name`, want `string` and a JSON 5, the text is `json: cannot unmarshal number into field
// TeamShort.name of type string`.
inline Error TypeError(const Json& j, const char* type, const char* field, const char* want) {
  if (!*type) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(j), want));
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(j), type, field, want));
}

// A type becomes a record by having a FromJSON that returns Status. Encode uses the same test but
// calls to_json, so a record that is to be written needs both.
template <class T>
concept Record = requires(const Json& j, T& r) {
  { FromJSON(j, r) } -> std::same_as<Status>;
};

// ---- reading ----

Status Decode(const Json& j, std::string& out, const char* type, const char* field);
Status Decode(const Json& j, bool& out, const char* type, const char* field);
Status Decode(const Json& j, double& out, const char* type, const char* field);
Status Decode(const Json& j, Time& out, const char* type, const char* field);
Status Decode(const Json& j, std::chrono::nanoseconds& out, const char* type, const char* field);
Status Decode(const Json& j, Json& out, const char* type, const char* field);

// A number with a fraction or exponent is stored as a float, so 1.0 fails here although its value
// is whole. bool is integral in C++ but is kept out; its own overload takes only true and false.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status Decode(const Json& j, T& out, const char* type, const char* field) {
  const char* want = std::is_signed_v<T> ? (sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8")
                                         : (sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8");
  // The parser stores non-negative integers as unsigned and negative ones as signed. This branch
  // goes first because is_number_integer is true for both. 300 read into uint8_t exceeds 255 and
  // fails instead of wrapping.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeError(j, type, field, want));
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    // A negative number fails for an unsigned target. For a signed one the limits are tested in 64
    // bits before narrowing, so -129 does not fit int8_t.
    if (v < 0 && !std::is_signed_v<T>) return Fail(TypeError(j, type, field, want));
    if (std::is_signed_v<T> && (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                                v > static_cast<int64_t>(std::numeric_limits<T>::max()))) {
      return Fail(TypeError(j, type, field, want));
    }
    out = static_cast<T>(v);
    return Ok();
  }
  return Fail(TypeError(j, type, field, want));
}

// The outer type and field are dropped: the record's FromJSON supplies its own name, so an error
// names the innermost record.
template <Record T>
Status Decode(const Json& j, T& out, const char*, const char*) {
  return FromJSON(j, out);
}

template <class T>
Status Decode(const Json& j, std::optional<T>& out, const char* type, const char* field) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  // Read into a fresh value, so a failure leaves `out` as it was and a record inside does not
  // inherit fields from the previous one.
  T v{};
  if (auto s = Decode(j, v, type, field); !s) return s;
  out = std::move(v);
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::vector<T>& out, const char* type, const char* field) {
  // Cleared before anything is checked: null gives an empty list, and a failure part way leaves
  // the items read so far.
  out.clear();
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(TypeError(j, type, field, "list"));
  for (const auto& item : j) {
    T v{};
    // Items reach Decode without the Reader's null check, so `["a", null]` fails for a list of
    // strings, while optional and record items accept null.
    if (auto s = Decode(item, v, type, field); !s) return s;
    out.push_back(std::move(v));
  }
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out, const char* type, const char* field) {
  out.clear();
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(TypeError(j, type, field, "map"));
  for (const auto& [k, item] : j.items()) {
    T v{};
    if (auto s = Decode(item, v, type, field); !s) return s;
    out.emplace(k, std::move(v));
  }
  return Ok();
}

// Visits a record's fields for reading. Missing keys and null leave a field as it is (an
// optional becomes absent); the first failure is kept.
class Reader {
 public:
  Reader(const Json& j, const char* type) : j_(j), type_(type) {}
  template <class T>
  void operator()(const char* key, T& field, Omit = Omit::Never) {
    // Once a field has failed, later calls do nothing, so the visitor can run through its whole
    // list and the fields after the bad one keep their values.
    if (!status_) return;
    auto it = j_.find(key);
    if (it == j_.end()) return;
    if (it->is_null()) {
      // Types with reset(), such as optional, change on null; a list, string or number keeps what
      // it held.
      if constexpr (requires { field.reset(); }) field.reset();
      return;
    }
    status_ = Decode(*it, field, type_, key);
  }
  Status status() const { return status_; }

 private:
  const Json& j_;
  const char* type_;
  Status status_;
};

// ---- writing ----

inline Json Encode(const std::string& v) { return v; }
inline Json Encode(bool v) { return v; }
inline Json Encode(double v) { return v; }
inline Json Encode(const Time& v) { return v.FormatRFC3339Nano(); }
inline Json Encode(std::chrono::nanoseconds v) { return static_cast<int64_t>(v.count()); }
inline Json Encode(const Json& v) { return v; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Json Encode(T v) {
  if constexpr (std::is_signed_v<T>) return static_cast<int64_t>(v);
  else return static_cast<uint64_t>(v);
}
template <Record T>
Json Encode(const T& v) {
  Json j;
  to_json(j, v);
  return j;
}
template <class T>
Json Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : Json(nullptr);
}
template <class T>
Json Encode(const std::vector<T>& v) {
  if (v.empty()) return nullptr;  // an unset list
  Json a = Json::array();
  for (const auto& item : v) a.push_back(Encode(item));
  return a;
}
template <class T>
Json Encode(const std::map<std::string, T>& v) {
  // An empty map is written as null, like an empty list, not as `{}`.
  if (v.empty()) return nullptr;
  Json o = Json::object();
  for (const auto& [k, item] : v) o[k] = Encode(item);
  return o;
}

// Zero, false, an empty string or container and an absent optional are empty. An optional holding
// 0 is not, so it is still written under Omit::Empty. A type with none of these tests never counts
// as empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::same_as<T, std::string>) return v.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

class Writer {
 public:
  // Whatever `j` held is discarded. Starting from an object means that a record whose fields are
  // all omitted becomes `{}` and not null.
  explicit Writer(Json& j) : j_(j) { j_ = Json::object(); }
  template <class T>
  void operator()(const char* key, const T& field, Omit omit = Omit::Never) {
    if (omit == Omit::Empty && IsEmpty(field)) return;
    j_[key] = Encode(field);
  }

 private:
  Json& j_;
};

// Reads `j` into a record through its field visitor; null leaves the record as it is.
template <class F>
Status ReadRecord(const Json& j, const char* type, F&& visit) {
  // Because null succeeds here, a null answer body or list item leaves the record with the values
  // it already had.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into value of type {}", KindName(j), type);
  Reader r(j, type);
  visit(r);
  return r.status();
}

// Parses a whole answer body and reads it into `out`.
template <class T>
Status Unmarshal(std::string_view body, T& out, const char* type);
Result<Json> Parse(std::string_view body);

// A syntax error returns before `out` is touched; a wrong type found later can leave it partly
// filled.
template <class T>
Status Unmarshal(std::string_view body, T& out, const char* type) {
  auto j = Parse(body);
  if (!j) return Fail(j.error());
  return Decode(*j, out, type, "");
}

}  // namespace kivo::api::codec

/*
 * Turns a failed service call into text, JSON and an error value, and reads the record back from
 * the service's JSON answer. AsError packs the record together with its text, and the free
 * IsPermanentError later finds that record in the chain and asks it about its code. Both JSON
 * directions run through the to_json and from_json overloads, which the JSON library picks by
 * argument type, so their keys must stay in step.
 */
#include "pkg/core/server_error.hpp"

#include <array>

#include <fmt/format.h>

#include "lib/text/json.hpp"

namespace kivo::core {

std::string ServerError::Error() const {
  std::string out = ErrorDescription;
  for (const auto& d : Errors) {
    out += fmt::format("\n  - {}: {}", d.Name, d.Message);
    if (!d.Environment.empty()) out += fmt::format(" (environment {})", d.Environment);
  }
  if (!ErrorCode.empty()) out += fmt::format("\n  Code: {}", ErrorCode);
  if (!DocumentationURL.empty()) out += fmt::format("\n  Details: {}", DocumentationURL);
  if (!RequestID.empty()) out += fmt::format("\n  Request ID: {}", RequestID);
  return out;
}

bool ServerError::IsPermanentError() const {
  // Codes are compared exactly, case and spaces included. An empty or unlisted code falls through
  // to false.
  static constexpr std::array<std::string_view, 6> kPermanent = {
      "NotFound", "Forbidden", "BadRequest", "Unauthorized", "PaymentRequired", "UpgradeRequired"};
  for (auto code : kPermanent) {
    if (ErrorCode == code) return true;
  }
  return false;
}

kivo::Error AsError(ServerError se) {
  // The text is built before the record is moved from, because the move may empty it.
  std::string text = se.Error();
  return kivo::Error::with(std::move(text), std::move(se));
}

bool IsPermanentError(const kivo::Error& err) {
  const auto* se = err.find<ServerError>();
  return se != nullptr && se->IsPermanentError();
}

void to_json(json::Json& j, const ServerErrorDetail& d) {
  j = json::Json::object();
  j["name"] = d.Name;
  if (!d.Environment.empty()) j["environment"] = d.Environment;
  j["error"] = d.Message;
}

void to_json(json::Json& j, const ServerError& e) {
  j = json::Json::object();
  j["code"] = e.ErrorCode;
  j["error"] = e.ErrorDescription;
  if (!e.Errors.empty()) j["errors"] = e.Errors;
  if (!e.DocumentationURL.empty()) j["documentation_url"] = e.DocumentationURL;
  if (!e.RequestID.empty()) j["request_id"] = e.RequestID;
}

std::string MarshalServerError(const ServerError& e, int indent) {
  return json::Marshal(json::Json(e), indent);
}

namespace {
void readText(const json::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing key and a null both leave the field as it was; another non-string value makes get
  // throw, which UnmarshalServerError turns into a failure.
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}
}  // namespace

void from_json(const json::Json& j, ServerErrorDetail& d) {
  readText(j, "name", d.Name);
  readText(j, "environment", d.Environment);
  readText(j, "error", d.Message);
}

void from_json(const json::Json& j, ServerError& e) {
  readText(j, "code", e.ErrorCode);
  readText(j, "error", e.ErrorDescription);
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) e.Errors = it->get<std::vector<ServerErrorDetail>>();
  readText(j, "documentation_url", e.DocumentationURL);
  readText(j, "request_id", e.RequestID);
}

Result<ServerError> UnmarshalServerError(std::string_view body) {
  try {
    auto j = json::Json::parse(body);
    // Needed because find on an array or a string just reports no match, so "[]" would otherwise
    // pass as an empty record.
    if (!j.is_object()) return Fail("service error answer is not a JSON object");
    return j.get<ServerError>();
  } catch (const json::Json::exception& ex) {
    return Failf("invalid service error answer: {}", ex.what());
  }
}

}  // namespace kivo::core

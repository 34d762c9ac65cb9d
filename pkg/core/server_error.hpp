// The record of a failed service call, and the error value that carries it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.hpp"

namespace kivo::core {

struct ServerErrorDetail {
  std::string Name;
  std::string Environment;  // "environment", left out when empty
  std::string Message;      // "error"
};

struct ServerError {
  std::string ErrorCode;         // "code", always written
  std::string ErrorDescription;  // "error", always written
  std::vector<ServerErrorDetail> Errors;
  std::string DocumentationURL;
  std::string RequestID;

  // Multi-line text: the description, one line per detail, then code, documentation and request
  // id lines when present. No trailing newline.
  std::string Error() const;

  // Retrying the same call cannot help (the service refused it for good).
  bool IsPermanentError() const;
};

// The error value for a failed service call: its text is ServerError::Error(), and
// err.find<core::ServerError>() finds the record anywhere in a wrapped chain.
kivo::Error AsError(ServerError se);

// True when the chain carries a ServerError whose code is permanent.
bool IsPermanentError(const kivo::Error& err);

// JSON form with keys code, error, errors, documentation_url, request_id (the last three left out
// when empty). The same object is the command line's JSON error output and the inspector's error
// answer.
void to_json(nlohmann::ordered_json& j, const ServerErrorDetail& d);
void to_json(nlohmann::ordered_json& j, const ServerError& e);
std::string MarshalServerError(const ServerError& e, int indent = -1);

// Reads the service's error answer. Missing keys stay empty; a body that is not a JSON object
// (or whose fields have the wrong types) is an error.
void from_json(const nlohmann::ordered_json& j, ServerErrorDetail& d);
void from_json(const nlohmann::ordered_json& j, ServerError& e);
Result<ServerError> UnmarshalServerError(std::string_view body);

}  // namespace kivo::core

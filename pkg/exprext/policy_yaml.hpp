// Internal: the YAML form of policy rules, shared by the policy loader and the configuration file.
// Decoding failures are thrown as DecodeError (message starting "yaml: line N: " where known).
#pragma once

#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "pkg/exprext/policy.hpp"

namespace kivo::exprext::yaml {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decoding helpers shared with the configuration file's decoder.
std::string lineOf(const YAML::Node& n);                           // "yaml: line N: " or "yaml: "
[[noreturn]] void badKind(const YAML::Node& n, const char* into);  // "cannot unmarshal !!map into …"
bool isNull(const YAML::Node& n);
std::string decodeText(const YAML::Node& n);  // null → "", non-scalar → badKind

// A YAML node as a value: plain scalars resolve to null, booleans and numbers as a YAML 1.2 reader
// takes them; quoted scalars stay texts.
json::Json NodeToJson(const YAML::Node& n);

// `strict` refuses keys the records do not list. Expressions are compiled and action types
// checked while decoding; parameters are left for ParseRules.
RuleList DecodeRules(const YAML::Node& n, bool strict);

}  // namespace kivo::exprext::yaml

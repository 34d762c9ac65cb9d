// Renaming secrets for the programs that read them, and writing a set of secrets as a file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::secrets {

// Name to value; std::map keeps names in byte-wise order.
using SecretMap = std::map<std::string, std::string>;

// The transformer names in table order.
const std::vector<std::string>& ValidTransformers();
// The transformers whose every result can be an environment variable name, in table order.
std::vector<std::string> EnvCompatTransformers();
bool IsEnvCompatTransformer(std::string_view transformer);

// "unknown name transformer: X (use one of: ...)" for a name outside the table (case-sensitive).
Result<std::string> TransformName(std::string_view name, std::string_view transformer);
// Every name transformed, values kept; an empty transformer gives the map unchanged.
Result<SecretMap> TransformSecretNames(const SecretMap& secrets, std::string_view transformer);

// The format names in the order messages list them.
const std::vector<std::string>& Formats();
// The set in one of Formats(); "unknown format: X" otherwise.
Result<std::string> Render(const SecretMap& secrets, std::string_view format);

// KEY=VALUE texts to a map: cut at the first '=', texts without one skipped, later keys win.
SecretMap ParseEnvStrings(const std::vector<std::string>& env);
// KEY=VALUE texts sorted byte-wise as whole texts.
std::vector<std::string> MapToEnvFormat(const SecretMap& m);

// Unicode simple case mapping of every code point; bytes of invalid UTF-8 are kept.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace kivo::secrets

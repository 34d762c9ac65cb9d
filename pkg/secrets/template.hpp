// Rendering a template over a config's secrets (mounted files, substitution).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "pkg/secrets/format.hpp"

namespace kivo::secrets {

// The template named "secrets" over name -> value, with tojson and fromjson, where naming a
// missing secret is an error.
Result<std::string> RenderTemplate(const SecretMap& secrets, std::string_view text);

}  // namespace kivo::secrets

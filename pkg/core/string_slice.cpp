/*
 * Reads a YAML node as a list of texts, taking an absent or null node as empty.
 */
#include "pkg/core/string_slice.hpp"

#include <yaml-cpp/yaml.h>

namespace kivo::core {

Result<StringSlice> DecodeStringSlice(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return StringSlice{};
  if (node.IsScalar()) return StringSlice{node.Scalar()};
  try {
    return node.as<StringSlice>();
  } catch (const YAML::Exception& ex) {
    return Fail(ex.what());
  }
}

}  // namespace kivo::core

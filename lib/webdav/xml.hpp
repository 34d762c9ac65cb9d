// Namespace-aware reading of WebDAV request bodies on top of pugixml (which keeps prefixes as
// written). Internal to lib/webdav.
#pragma once

#include <pugixml.hpp>

#include <compare>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::webdav::xml {

struct QName {
  std::string ns;
  std::string local;
  auto operator<=>(const QName&) const = default;
};

using Scope = std::map<std::string, std::string, std::less<>>;  // prefix ("" for default) -> URI

// Adds the element's xmlns declarations to `scope`. A prefix bound to the empty URI is an error.
Status Enter(pugi::xml_node n, Scope& scope);
// The element's expanded name under `scope` (which already includes its own declarations).
Result<QName> NameOf(pugi::xml_node n, const Scope& scope);
// Marker payload of InnerXML's error when the content would pass its size limit.
struct TooLarge {};

// The content of `n` (text and elements) written out with every namespace explicit, so it reads
// the same outside the document it came from. Fails once it would be longer than `max_bytes`
// (a TooLarge error), or when elements nest too deeply.
Result<std::string> InnerXML(pugi::xml_node n, const Scope& scope, std::size_t max_bytes);
// Escapes text for element content and attribute values.
std::string Escape(std::string_view s);

// Parses a request body; fails on malformed XML or a missing root element.
Status Parse(pugi::xml_document& doc, std::string_view body);

}  // namespace kivo::webdav::xml

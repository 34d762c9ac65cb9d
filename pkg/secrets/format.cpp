/*
 * Converts secret names between naming styles and turns a set of secrets into text or KEY=VALUE
 * lists. One static table drives the naming half: lookup, listing and the environment check all
 * walk it, so a new row is enough to add a style. The camel and dotnet rows build on upperCamel,
 * which in turn relies on the code-point mapping behind ToUpper and ToLower. Rendering and the
 * KEY=VALUE helpers are independent of that table and take their order from the sorted SecretMap.
 */
#include "pkg/secrets/format.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/text/json.hpp"
#include "lib/text/quote.hpp"
#include "lib/text/yaml.hpp"

namespace kivo::secrets {

namespace {

// Maps every code point through `fn`; an invalid byte is copied as it is, never replaced.
std::string mapRunes(std::string_view s, utf8proc_int32_t (*fn)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = text::DecodeRune(s, i, cp);
    // U+FFFD with a length of 1 marks a byte that failed to decode. A genuine U+FFFD in the text
    // takes three bytes, so it goes through the mapping like other characters.
    if (cp == U'\uFFFD' && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);
    } else {
      text::AppendRune(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(cp))));
    }
    i += n;
  }
  return out;
}

// First code point upper-cased, the rest lower-cased.
std::string titlePart(std::string_view part) {
  // Cuts by decoded length, not by one byte, so "émile" splits after the two bytes of "é".
  // upperCamel passes only non-empty parts.
  char32_t cp = 0;
  size_t n = text::DecodeRune(part, 0, cp);
  return ToUpper(part.substr(0, n)) + ToLower(part.substr(n));
}

std::string firstLower(const std::string& s) {
  if (s.empty()) return s;
  char32_t cp = 0;
  size_t n = text::DecodeRune(s, 0, cp);
  return ToLower(std::string_view(s).substr(0, n)) + s.substr(n);
}

// Empty pieces between underscores vanish: "API__KEY" gives "Api", nothing, "Key", so "ApiKey".
// After the last piece start becomes size() + 1, which ends the loop; an empty name runs it once
// and yields "".
std::string upperCamel(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) out += titlePart(name.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sections split at "__" taken from the left, each converted as upper-camel.
std::vector<std::string> dotnetSections(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = name.find("__", start);
    if (end == std::string_view::npos) {
      out.push_back(upperCamel(name.substr(start)));
      return out;
    }
    out.push_back(upperCamel(name.substr(start, end - start)));
    start = end + 2;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

struct Transformer {
  std::string name;
  // False only for dotnet, whose sections are joined with ':'.
  bool env_compat;
  std::function<std::string(std::string_view)> transform;
};

// Built once on first use and kept until the program ends, so references to it stay valid. The row
// order is visible to users through ValidTransformers and the error text.
const std::vector<Transformer>& transformers() {
  static const std::vector<Transformer> table = {
      {"upper-camel", true, [](std::string_view n) { return upperCamel(n); }},
      {"camel", true, [](std::string_view n) { return firstLower(upperCamel(n)); }},
      {"lower-snake", true, [](std::string_view n) { return ToLower(n); }},
      {"lower-kebab", true,
       [](std::string_view n) {
         std::string s(n);
         std::replace(s.begin(), s.end(), '_', '-');
         return ToLower(s);
       }},
      {"tf-var", true, [](std::string_view n) { return "TF_VAR_" + ToLower(n); }},
      {"dotnet", false, [](std::string_view n) { return join(dotnetSections(n), ":"); }},
      {"dotnet-env", true, [](std::string_view n) { return join(dotnetSections(n), "__"); }},
  };
  return table;
}

}  // namespace

// One code point maps to one code point without looking at its neighbours, so a Greek capital
// sigma becomes "σ" even at the end of a word.
std::string ToUpper(std::string_view s) { return mapRunes(s, utf8proc_toupper); }
std::string ToLower(std::string_view s) { return mapRunes(s, utf8proc_tolower); }

const std::vector<std::string>& ValidTransformers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& t : transformers()) v.push_back(t.name);
    return v;
  }();
  return names;
}

std::vector<std::string> EnvCompatTransformers() {
  std::vector<std::string> v;
  for (const auto& t : transformers()) {
    if (t.env_compat) v.push_back(t.name);
  }
  return v;
}

bool IsEnvCompatTransformer(std::string_view transformer) {
  for (const auto& t : transformers()) {
    if (t.name == transformer) return t.env_compat;
  }
  return false;
}

Result<std::string> TransformName(std::string_view name, std::string_view transformer) {
  for (const auto& t : transformers()) {
    if (t.name == transformer) return t.transform(name);
  }
  return Failf("unknown name transformer: {} (use one of: {})", transformer, join(ValidTransformers(), ", "));
}

// Names that become equal collapse into one entry, and the later one in byte order wins: under
// upper-camel "A_B" and "A__B" both give "AB", which keeps the value of "A__B". The first failing
// name discards the whole result. With an empty set no name is looked up, so an unknown
// transformer goes unreported.
Result<SecretMap> TransformSecretNames(const SecretMap& secrets, std::string_view transformer) {
  if (transformer.empty()) return secrets;
  SecretMap out;
  for (const auto& [name, value] : secrets) {
    auto n = TransformName(name, transformer);
    if (!n) return Fail(n.error());
    out[*n] = value;
  }
  return out;
}

const std::vector<std::string>& Formats() {
  static const std::vector<std::string> f = {"env", "env-no-quotes", "json", "yaml", "docker"};
  return f;
}

Result<std::string> Render(const SecretMap& secrets, std::string_view format) {
  std::string out;
  if (format == "env") {
    for (const auto& [k, v] : secrets) out += k + "=" + text::Quote(v) + "\n";
    return out;
  }
  if (format == "env-no-quotes" || format == "docker") {
    // Values go out raw, so one that contains a newline spreads over several lines.
    for (const auto& [k, v] : secrets) out += k + "=" + v + "\n";
    return out;
  }
  if (format == "json" || format == "yaml") {
    json::Json obj = json::Json::object();
    for (const auto& [k, v] : secrets) obj[k] = v;
    if (format == "json") return json::Marshal(obj, 2) + "\n";
    // Natural order puts "a2" before "a10", unlike the map's byte order.
    yaml::SortKeysNaturally(obj);
    return yaml::Marshal(obj, 4);
  }
  return Failf("unknown format: {}", format);
}

SecretMap ParseEnvStrings(const std::vector<std::string>& env) {
  SecretMap m;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

std::vector<std::string> MapToEnvFormat(const SecretMap& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  // Map order is not enough, because it compares names without the '='. The map has "A" before
  // "A1", but as whole texts "A1=y" sorts before "A=x", since '1' is below '='.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kivo::secrets

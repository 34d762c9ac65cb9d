/*
 * Turns policy text in YAML into a Config and writes a Config back out as YAML.
 * LoadConfigFromString parses the text, walks the top-level map and hands the value of "rules" to
 * DecodeRules, which builds each rule with its compiled expressions and its actions. The decoders
 * report trouble by throwing DecodeError, and the loader turns those exceptions into a failed
 * Result. ParseRules runs last, on the fully decoded Config, because decoding leaves the action
 * parameters as plain JSON.
 */
#include "pkg/exprext/policy_yaml.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "lib/text/quote.hpp"
#include "lib/text/yaml.hpp"
#include "lib/text/yaml_read.hpp"

namespace kivo::exprext {

namespace yaml {

std::string lineOf(const YAML::Node& n) {
  const auto m = n.Mark();
  if (m.is_null()) return "yaml: ";
  return fmt::format("yaml: line {}: ", m.line + 1);
}

// Gives the tag used in error messages from the node's shape alone. A scalar is not resolved
// first, so `rules: 5` is reported as !!str.
static const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: return "!!str";
    default: return "!!null";
  }
}

[[noreturn]] void badKind(const YAML::Node& n, const char* into) {
  throw DecodeError(fmt::format("{}cannot unmarshal {} into {}", lineOf(n), kindName(n), into));
}

// IsDefined has to be asked first: yaml-cpp throws when an invalid node is asked for its type, and
// the short circuit avoids that.
bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

std::string decodeText(const YAML::Node& n) {
  if (isNull(n)) return "";
  if (!n.IsScalar()) badKind(n, "string");
  // The scalar is taken as written, without resolving it, so a plain `name: 007` gives the text
  // "007".
  return n.Scalar();
}

namespace {

[[noreturn]] void unknownField(const YAML::Node& key, const char* type) {
  throw DecodeError(fmt::format("{}field {} not found in type {}", lineOf(key), key.Scalar(), type));
}

// Plain scalars as a YAML 1.2 core reader resolves them.
json::Json resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  // Only the view loses its sign, so the shape checks below see bare digits. The string s keeps
  // it, for the conversions and for the sign of infinity.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (v.empty()) return s;
  const bool digits = std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (digits) {
    errno = 0;
    char* end = nullptr;
    // Parsing s with its sign lets the lowest 64-bit value, -9223372036854775808, through without
    // overflow. When the number is out of range, errno is set and control falls on to the checks
    // below.
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return static_cast<std::int64_t>(n);
  }
  // The prefix is cut off and the sign applied afterwards: 0x1F gives 31, 0o17 gives 15 and -0x10
  // gives -16. Text such as 0xZZ fails the end check and is returned as text by the float scan.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    errno = 0;
    char* end = nullptr;
    const std::string digits_text(v.substr(2));
    long long n = std::strtoll(digits_text.c_str(), &end, v[1] == 'x' ? 16 : 8);
    if (errno == 0 && *end == '\0') return static_cast<std::int64_t>(s[0] == '-' ? -n : n);
  }
  // Floats: digits with one dot and/or an exponent.
  bool dot = false, exp = false, digit = false;
  for (size_t i = 0; i < v.size(); i++) {
    const char c = v[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit && !exp) {
      exp = true;
      if (i + 1 < v.size() && (v[i + 1] == '+' || v[i + 1] == '-')) i++;
      // Digits are required again after the exponent, so "1e" stays text while "2.5e-3" becomes
      // 0.0025. A second dot, as in "1.2.3", also leaves the value as text.
      digit = false;
    } else {
      return s;
    }
  }
  // Digits with neither a dot nor an exponent reach this point only when they did not fit a 64-bit
  // integer. They are returned as text, not rounded to a double.
  if (digit && (dot || exp)) return std::strtod(s.c_str(), nullptr);
  return s;
}

std::shared_ptr<Expression> expression(const YAML::Node& n) {
  // A null expression would have nothing to evaluate; refuse it here rather than at request time.
  if (isNull(n)) throw DecodeError(fmt::format("{}expression is nil", lineOf(n)));
  auto e = std::make_shared<Expression>();
  e->Raw = decodeText(n);
  auto p = CompileExpression(e->Raw);
  // The compiler's own message is passed on without a line prefix.
  if (!p) throw DecodeError(p.error().text());
  e->Program = std::make_shared<const expr::Program>(std::move(*p));
  return e;
}

std::shared_ptr<Action> action(const YAML::Node& n, bool strict) {
  // A null item gives a null pointer, which the caller still appends. Code that walks Actions must
  // therefore expect null entries; rule() does the same for the rule list.
  if (isNull(n)) return nullptr;
  if (!n.IsMap()) badKind(n, "Action");
  auto a = std::make_shared<Action>();
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    if (key == "name") {
      a->Name = decodeText(kv.second);
    } else if (key == "type") {
      a->Type = decodeText(kv.second);
      if (!IsValidActionType(a->Type)) throw DecodeError(fmt::format("invalid action type {}", text::Quote(a->Type)));
    } else if (key == "config") {
      if (isNull(kv.second)) continue;
      if (!kv.second.IsMap()) badKind(kv.second, "map[string]interface {}");
      // Config values keep their YAML types here: a plain 5 becomes an integer and a quoted "5"
      // stays text.
      a->Config = NodeToJson(kv.second);
    } else if (strict) {
      unknownField(kv.first, "Action");
    }
  }
  // A missing type is not one of the twelve either.
  if (!IsValidActionType(a->Type)) throw DecodeError(fmt::format("invalid action type {}", text::Quote(a->Type)));
  return a;
}

std::shared_ptr<Rule> rule(const YAML::Node& n, bool strict) {
  if (isNull(n)) return nullptr;
  if (!n.IsMap()) badKind(n, "Rule");
  auto r = std::make_shared<Rule>();
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    if (key == "name") {
      r->Name = decodeText(kv.second);
    } else if (key == "expressions") {
      // An explicit null is treated like an absent key and leaves the list empty, while any other
      // value that is not a sequence is an error.
      if (isNull(kv.second)) continue;
      if (!kv.second.IsSequence()) badKind(kv.second, "[]*Expression");
      for (const auto& ex : kv.second) r->Expressions.push_back(expression(ex));
    } else if (key == "actions") {
      if (isNull(kv.second)) continue;
      if (!kv.second.IsSequence()) badKind(kv.second, "[]*Action");
      for (const auto& a : kv.second) r->Actions.push_back(action(a, strict));
    } else if (strict) {
      unknownField(kv.first, "Rule");
    }
  }
  return r;
}

}  // namespace

json::Json NodeToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::Json out = json::Json::object();
      // JSON keys must be texts, so a key that is itself a map or sequence is stored under the
      // empty string. Scalar keys are not resolved: the key `1` becomes "1".
      for (const auto& kv : n) out[kv.first.IsScalar() ? kv.first.Scalar() : std::string()] = NodeToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::Json out = json::Json::array();
      for (const auto& item : n) out.push_back(NodeToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      // A quoted (or explicitly tagged) scalar is a text; a plain one is resolved.
      if (n.Tag() == "?") return resolvePlain(n.Scalar());
      return n.Scalar();
    default:
      return nullptr;
  }
}

RuleList DecodeRules(const YAML::Node& n, bool strict) {
  RuleList out;
  if (isNull(n)) return out;
  if (!n.IsSequence()) badKind(n, "[]*Rule");
  for (const auto& r : n) out.push_back(rule(r, strict));
  return out;
}

}  // namespace yaml

Result<Config> LoadConfigFromString(std::string_view text, bool cloud) {
  Config cfg;
  // The leading :: is needed because a plain `yaml` in this namespace means the nested
  // exprext::yaml.
  auto loaded = ::kivo::yaml::Load(text);
  if (!loaded) return Fail(loaded.error());
  try {
    const YAML::Node& root = *loaded;
    // An empty document is accepted: it skips the decoding and goes on to ParseRules with no
    // rules.
    if (root.IsDefined() && !root.IsNull()) {
      if (!root.IsMap()) {
        return Fail(fmt::format("yaml: line {}: cannot unmarshal {} into exprext.Config", root.Mark().line + 1,
                                root.IsSequence() ? "!!seq" : "!!str"));
      }
      for (const auto& kv : root) {
        const std::string key = kv.first.Scalar();
        if (key != "rules") {
          return Fail(fmt::format("yaml: line {}: field {} not found in type exprext.Config", kv.first.Mark().line + 1,
                                  key));
        }
        // Strict decoding carries the top-level refusal of unknown keys down into rules and
        // actions, so a misspelt key fails the load and is not silently dropped.
        cfg.Rules = yaml::DecodeRules(kv.second, /*strict=*/true);
      }
    }
  } catch (const yaml::DecodeError& ex) {
    return Fail(ex.what());
  } catch (const YAML::Exception& ex) {
    return Fail(ex.what());
  } catch (const std::bad_alloc&) {
    return Fail("yaml: out of memory");
  }
  // The flag is set before ParseRules so that it is already in place while the parameters are
  // parsed.
  cfg.cloud = cloud;
  if (auto st = cfg.ParseRules(); !st) return Fail(st.error());
  return cfg;
}

std::string Config::String() const {
  json::Json doc = json::Json::object();
  // The rules sit under the same single key that the loader accepts.
  doc["rules"] = RulesToJson(Rules);
  return kivo::yaml::Marshal(doc);
}

}  // namespace kivo::exprext

/*
 * Turns the YAML text of a configuration into a Config record and back, and reads and writes it as
 * a file. Decoding walks the parsed nodes with Decoder, which reports a wrong shape by throwing;
 * LoadConfigFromString turns that into a failed Result. LoadConfigFromFile adds the reading and
 * the rule check, which a caller of LoadConfigFromString has to do itself through ParseRules.
 * Writing goes the other way: EncodeConfig builds a JSON value and prints it as YAML, and
 * SaveConfigToFile puts that text on disk.
 */
#include "pkg/client/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <cstdlib>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "lib/text/quote.hpp"
#include "lib/text/yaml.hpp"
#include "lib/text/yaml_read.hpp"
#include "pkg/ioext/ioext.hpp"
#include "pkg/client/config_yaml.hpp"
#include "pkg/exprext/policy_yaml.hpp"

namespace kivo::client {

namespace {

using exprext::yaml::badKind;
using exprext::yaml::DecodeError;
using exprext::yaml::decodeText;
using exprext::yaml::isNull;
using exprext::yaml::lineOf;

// A key with no value counts as 0. Text that is not a whole number, or one that does not fit 64
// bits, throws with its line.
std::int64_t decodeInt(const YAML::Node& n) {
  if (isNull(n)) return 0;
  if (!n.IsScalar()) badKind(n, "int");
  std::int64_t v = 0;
  if (!YAML::convert<std::int64_t>::decode(n, v)) {
    throw DecodeError(fmt::format("{}cannot unmarshal {} into int", lineOf(n), text::Quote(n.Scalar())));
  }
  return v;
}

// Callers handle null before this check, because a key with nothing under it is allowed while a
// list or plain text is not.
void requireMap(const YAML::Node& n, const char* into) {
  if (!n.IsMap()) badKind(n, into);
}

[[noreturn]] void unknownField(const YAML::Node& key, const char* type) {
  throw DecodeError(fmt::format("{}field {} not found in type {}", lineOf(key), key.Scalar(), type));
}

// Only config and rules look at strict. The other methods need not, since in strict mode config
// refuses their keys before they are called.
struct Decoder {
  bool strict = false;

  Rules rules(const YAML::Node& n) const {
    return exprext::yaml::DecodeRules(n, strict);
  }

  std::shared_ptr<Tunnel> tunnel(const YAML::Node& n) const {
    // A name with nothing under it stays without a value: `start` refuses such an entry.
    if (isNull(n)) return nullptr;
    auto t = std::make_shared<Tunnel>();
    requireMap(n, "Tunnel");
    for (const auto& kv : n) {
      const std::string key = kv.first.Scalar();
      if (key == "tags") {
        auto tags = core::DecodeStringSlice(kv.second);
        // DecodeStringSlice returns its error; it is thrown here so that it takes the same way out
        // as the others.
        if (!tags) throw DecodeError(tags.error().text());
        t->Tags = std::move(*tags);
      } else if (key == "commandLine") {
        t->CommandLine = decodeText(kv.second);
      }
    }
    return t;
  }

  SecretsConfig secrets(const YAML::Node& n) const {
    SecretsConfig s;
    if (isNull(n)) return s;
    requireMap(n, "SecretsConfig");
    for (const auto& kv : n) {
      // Keys other than scoped are skipped, and a null scoped leaves the map empty.
      if (kv.first.Scalar() != "scoped" || isNull(kv.second)) continue;
      requireMap(kv.second, "map[string]SecretsScopedEntry");
      for (const auto& entry : kv.second) {
        SecretsScopedEntry e;
        // A directory with nothing under it is still recorded, with both fields empty.
        if (!isNull(entry.second)) {
          requireMap(entry.second, "SecretsScopedEntry");
          for (const auto& f : entry.second) {
            if (f.first.Scalar() == "project") e.Project = decodeText(f.second);
            if (f.first.Scalar() == "config") e.Config = decodeText(f.second);
          }
        }
        s.Scoped[decodeText(entry.first)] = std::move(e);
      }
    }
    return s;
  }

  // A null pointer means the key was absent or had no value, and EncodeConfig then leaves it out.
  // An empty map gives a record of default values, which is written back as an empty map.
  std::shared_ptr<OneCConfig> oneC(const YAML::Node& n) const {
    if (isNull(n)) return nullptr;
    requireMap(n, "OneCConfig");
    auto c = std::make_shared<OneCConfig>();
    for (const auto& kv : n) {
      const std::string key = kv.first.Scalar();
      if (key == "home") c->Home = decodeText(kv.second);
      else if (key == "platform") c->Platform = decodeText(kv.second);
      else if (key == "name") c->Name = decodeText(kv.second);
      else if (key == "infobase") c->Infobase = decodeText(kv.second);
      else if (key == "port") c->Port = decodeInt(kv.second);
    }
    return c;
  }

  Config config(const YAML::Node& root) const {
    Config cfg;
    // An empty document is a valid configuration with default values.
    if (isNull(root)) return cfg;
    requireMap(root, "Config");
    for (const auto& kv : root) {
      // A key that is not plain text becomes empty text, which matches no name below: it is
      // ignored, or refused when strict.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      // Has to come before the strict test, as this is the one top-level key allowed there. Even a
      // known key such as version is refused in strict mode.
      if (key == "rules") {
        cfg.Rules = rules(kv.second);
        continue;
      }
      if (strict) unknownField(kv.first, "Config");
      if (key == "version") cfg.Version = decodeText(kv.second);
      else if (key == "token") cfg.Token = decodeText(kv.second);
      else if (key == "apiKey") cfg.ApiKey = decodeText(kv.second);
      else if (key == "location") cfg.Location = decodeText(kv.second);
      else if (key == "inspectAddr") cfg.InspectAddr = decodeText(kv.second);
      else if (key == "inspectSizeLimit") cfg.InspectSizeLimit = decodeInt(kv.second);
      else if (key == "inspectBytesLimit") cfg.InspectBytesLimit = decodeInt(kv.second);
      else if (key == "tunnels") {
        if (isNull(kv.second)) continue;
        requireMap(kv.second, "map[string]*Tunnel");
        // The stored pointer is null for a name without a value, so code that reads Tunnels has to
        // test it, as EncodeConfig does.
        for (const auto& t : kv.second) cfg.Tunnels[decodeText(t.first)] = tunnel(t.second);
      } else if (key == "secrets") cfg.Secrets = secrets(kv.second);
      else if (key == "1c") cfg.OneC = oneC(kv.second);
    }
    return cfg;
  }
};

}  // namespace

namespace detail {

// Encodes the rules and, when a filter is given, passes it each action together with the JSON form
// of its config, where it can change what is shown. Without a filter the plain encoding is
// returned.
json::Json RulesToJson(const Rules& rules, const ConfigFilter& filter) {
  json::Json out = exprext::RulesToJson(rules);
  if (!filter) return out;
  // Positions in the JSON arrays match those in rules and Actions. Null rules and actions are
  // therefore skipped without shifting the index.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i]) continue;
    auto& actions = out[i]["actions"];
    for (std::size_t j = 0; j < rules[i]->Actions.size(); ++j) {
      const auto& action = rules[i]->Actions[j];
      // Actions encoded without a config are not filtered and do not gain an empty one.
      if (action && actions[j].contains("config")) filter(*action, actions[j]["config"]);
    }
  }
  return out;
}

}  // namespace detail

Result<Config> LoadConfigFromString(std::string_view text, bool strict) {
  auto root = kivo::yaml::Load(text);
  if (!root) return Fail(root.error());
  // yaml-cpp can throw its own exceptions while nodes are read, so these are caught next to
  // DecodeError and callers get a Result either way.
  try {
    return Decoder{strict}.config(*root);
  } catch (const DecodeError& ex) {
    return Fail(ex.what());
  } catch (const YAML::Exception& ex) {
    return Fail(ex.what());
  } catch (const std::bad_alloc&) {
    return Fail("yaml: out of memory");
  }
}

Result<Config> LoadConfigFromFile(const std::string& path) {
  if (path.empty()) return Config{};
  // Tells an absent file, which means an empty configuration, from one that could not be read. The
  // second must be an error, or unreadable settings would look like none at all.
  bool missing = false;
  // Bounded: a device, a FIFO or a huge file is refused, never read until memory runs out.
  auto data = kivo::yaml::ReadFile(path, &missing);
  if (!data && missing) return Config{};
  if (!data) return Fail(data.error());
  auto cfg = LoadConfigFromString(*data, /*strict=*/false);
  // A refusal by the document bounds names the file; other decoding errors stay the reader's own.
  if (!cfg && cfg.error().has<kivo::yaml::LimitError>()) return Fail(cfg.error().wrap(path));
  if (!cfg) return cfg;
  // A record with a rule that fails the check is not returned.
  if (auto st = cfg->ParseRules(); !st) return Fail(st.error());
  return cfg;
}

Result<std::string> EncodeConfig(const Config& cfg) {
  json::Json j = json::Json::object();
  j["version"] = cfg.Version;
  j["token"] = cfg.Token;
  j["apiKey"] = cfg.ApiKey;
  j["location"] = cfg.Location;
  j["inspectAddr"] = cfg.InspectAddr;
  j["inspectSizeLimit"] = cfg.InspectSizeLimit;
  // Left out at 0, which is also what decoding gives when the key is absent, so the value survives
  // a round trip.
  if (cfg.InspectBytesLimit != 0) j["inspectBytesLimit"] = cfg.InspectBytesLimit;
  json::Json tunnels = json::Json::object();
  for (const auto& [name, t] : cfg.Tunnels) {
    json::Json tj = json::Json::object();
    // A tunnel without a value is written with empty fields, so reading the text again gives an
    // empty Tunnel and not a null pointer.
    tj["tags"] = t ? json::Json(t->Tags) : json::Json::array();
    tj["commandLine"] = t ? t->CommandLine : std::string();
    tunnels[name] = std::move(tj);
  }
  j["tunnels"] = std::move(tunnels);
  j["rules"] = detail::RulesToJson(cfg.Rules);
  json::Json scoped = json::Json::object();
  for (const auto& [dir, entry] : cfg.Secrets.Scoped) {
    scoped[dir] = json::Json::object({{"project", entry.Project}, {"config", entry.Config}});
  }
  j["secrets"] = json::Json::object({{"scoped", std::move(scoped)}});
  if (cfg.OneC) {
    const auto& c = *cfg.OneC;
    json::Json oc = json::Json::object();
    // Empty fields and a zero port are dropped; decoding restores them as the defaults.
    if (!c.Home.empty()) oc["home"] = c.Home;
    if (!c.Platform.empty()) oc["platform"] = c.Platform;
    if (!c.Name.empty()) oc["name"] = c.Name;
    if (!c.Infobase.empty()) oc["infobase"] = c.Infobase;
    if (c.Port != 0) oc["port"] = c.Port;
    j["1c"] = std::move(oc);
  }
  return yaml::Marshal(j);
}

namespace {

// mkdir -p with owner-only permissions for the directories it creates.
void mkdirAll(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st{};
  // Whatever already exists at this path ends the recursion.
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  // Parents come first because mkdir creates only the last component. For "/a/b" this first
  // handles "/a", whose only slash is at position 0, and stops there.
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0700);
}

// "c.yml" gives ".", "/c.yml" gives "/" and "/etc/kivo/c.yml" gives "/etc/kivo".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status SaveConfigToFile(const std::string& path, Config& cfg) {
  // Changes the caller's record, and the change stays even if a later step fails. Encoding comes
  // before any disk access, so a failure there leaves the old file alone.
  cfg.Version = "1";
  auto data = EncodeConfig(cfg);
  if (!data) return Fail(data.error());

  // A symlinked configuration file (a dotfiles checkout, say) is updated where it points.
  std::string target = path;
  // realpath allocates the result itself, hence the free. It fails for a file that does not exist
  // yet, and then the given path is kept.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  mkdirAll(parentOf(target));
  // The file holds the token and API key: private, and a failure part-way never loses the old file.
  return ioext::WriteFileAtomic(path, *data, 0600);
}

// Copies pointers, so both records share the tunnels and rules afterwards. With rules a, b here
// and c in the other record the order becomes a, b, c. A null tunnel replaces a same-named one
// too.
void Config::Merge(const Config& other) {
  for (const auto& [name, t] : other.Tunnels) Tunnels[name] = t;
  Rules.insert(Rules.end(), other.Rules.begin(), other.Rules.end());
}

Status Config::ParseRules() const { return exprext::ParseRules(Rules, /*cloud=*/false); }

// Carries the rules unmasked and leaves out the token, API key and secrets; masking happens when
// String makes the text.
PublicConfig Config::PublicFormat() const { return PublicConfig{Rules}; }

}  // namespace kivo::client

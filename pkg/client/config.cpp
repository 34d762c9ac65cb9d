#include "pkg/client/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "lib/text/quote.hpp"
#include "pkg/client/config_yaml.hpp"

namespace kivo::client {

namespace {

// Decoding failures travel as exceptions inside this file only.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lineOf(const YAML::Node& n) {
  const auto m = n.Mark();
  if (m.is_null()) return "yaml: ";
  return fmt::format("yaml: line {}: ", m.line + 1);
}

const char* kindName(const YAML::Node& n) {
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

bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

std::string decodeText(const YAML::Node& n) {
  if (isNull(n)) return "";
  if (!n.IsScalar()) badKind(n, "string");
  return n.Scalar();
}

std::int64_t decodeInt(const YAML::Node& n) {
  if (isNull(n)) return 0;
  if (!n.IsScalar()) badKind(n, "int");
  std::int64_t v = 0;
  if (!YAML::convert<std::int64_t>::decode(n, v)) {
    throw DecodeError(fmt::format("{}cannot unmarshal {} into int", lineOf(n), text::Quote(n.Scalar())));
  }
  return v;
}

void requireMap(const YAML::Node& n, const char* into) {
  if (!n.IsMap()) badKind(n, into);
}

[[noreturn]] void unknownField(const YAML::Node& key, const char* type) {
  throw DecodeError(fmt::format("{}field {} not found in type {}", lineOf(key), key.Scalar(), type));
}

struct Decoder {
  bool strict = false;

  std::shared_ptr<Action> action(const YAML::Node& n) const {
    if (isNull(n)) return nullptr;
    requireMap(n, "Action");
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
        requireMap(kv.second, "map[string]interface {}");
        if (kv.second.size() == 0) continue;
        YAML::Emitter e;
        detail::EmitNode(e, kv.second);
        a->ConfigYAML = e.c_str();
      } else if (strict) {
        unknownField(kv.first, "Action");
      }
    }
    return a;
  }

  std::shared_ptr<Rule> rule(const YAML::Node& n) const {
    if (isNull(n)) return nullptr;
    requireMap(n, "Rule");
    auto r = std::make_shared<Rule>();
    for (const auto& kv : n) {
      const std::string key = kv.first.Scalar();
      if (key == "name") {
        r->Name = decodeText(kv.second);
      } else if (key == "expressions") {
        if (isNull(kv.second)) continue;
        if (!kv.second.IsSequence()) badKind(kv.second, "[]*Expression");
        for (const auto& ex : kv.second) {
          // A null expression would have nothing to evaluate; refuse it here rather than later.
          if (isNull(ex)) throw DecodeError(fmt::format("{}expression is nil", lineOf(ex)));
          r->Expressions.push_back(decodeText(ex));
        }
      } else if (key == "actions") {
        if (isNull(kv.second)) continue;
        if (!kv.second.IsSequence()) badKind(kv.second, "[]*Action");
        for (const auto& a : kv.second) r->Actions.push_back(action(a));
      } else if (strict) {
        unknownField(kv.first, "Rule");
      }
    }
    return r;
  }

  Rules rules(const YAML::Node& n) const {
    Rules out;
    if (isNull(n)) return out;
    if (!n.IsSequence()) badKind(n, "[]*Rule");
    for (const auto& r : n) out.push_back(rule(r));
    return out;
  }

  std::shared_ptr<Tunnel> tunnel(const YAML::Node& n) const {
    auto t = std::make_shared<Tunnel>();
    if (isNull(n)) return t;
    requireMap(n, "Tunnel");
    for (const auto& kv : n) {
      const std::string key = kv.first.Scalar();
      if (key == "tags") {
        auto tags = core::DecodeStringSlice(kv.second);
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
      if (kv.first.Scalar() != "scoped" || isNull(kv.second)) continue;
      requireMap(kv.second, "map[string]SecretsScopedEntry");
      for (const auto& entry : kv.second) {
        SecretsScopedEntry e;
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
    if (isNull(root)) return cfg;
    requireMap(root, "Config");
    for (const auto& kv : root) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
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
      else if (key == "tunnels") {
        if (isNull(kv.second)) continue;
        requireMap(kv.second, "map[string]*Tunnel");
        for (const auto& t : kv.second) cfg.Tunnels[decodeText(t.first)] = tunnel(t.second);
      } else if (key == "secrets") cfg.Secrets = secrets(kv.second);
      else if (key == "1c") cfg.OneC = oneC(kv.second);
    }
    return cfg;
  }
};

// Plain scalars that a YAML 1.1 or 1.2 reader might resolve to null, a boolean, a number or a
// time. Erring towards quoting is harmless: a quoted scalar always reads back as the same text.
bool resolvesToNonString(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",    "null", "Null", "NULL", "y",     "Y",     "yes",   "Yes", "YES", "n",   "N",   "no",  "No",
      "NO",   "true", "True", "TRUE", "false", "False", "FALSE", "on",  "On",  "ON",  "off", "Off", "OFF",
      ".nan", ".NaN", ".NAN", "=",    "<<"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty()) return false;
  const bool numericStart = std::isdigit(static_cast<unsigned char>(s[0])) ||
                            (s[0] == '.' && s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[1])));
  if (!numericStart) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && std::string_view("_.:+-xXoO").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace detail {

void EmitText(YAML::Emitter& e, const std::string& s) {
  if (s.empty() || resolvesToNonString(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

void EmitNode(YAML::Emitter& e, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      if (n.size() == 0) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      e << YAML::Block << YAML::BeginMap;
      for (const auto& kv : n) {
        e << YAML::Key;
        EmitNode(e, kv.first);
        e << YAML::Value;
        EmitNode(e, kv.second);
      }
      e << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (n.size() == 0) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::Block << YAML::BeginSeq;
      for (const auto& item : n) EmitNode(e, item);
      e << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar:
      // A quoted scalar in the source ("!" tag) stays a text; a plain one keeps its kind.
      if (n.Tag() == "!") {
        EmitText(e, n.Scalar());
      } else {
        e << n.Scalar();
      }
      return;
    default:
      e << YAML::Null;
      return;
  }
}

void EmitRules(YAML::Emitter& e, const Rules& rules, const ConfigFilter& filter) {
  if (rules.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  e << YAML::Block << YAML::BeginSeq;
  for (const auto& rule : rules) {
    if (!rule) {
      e << YAML::Null;
      continue;
    }
    e << YAML::BeginMap;
    if (!rule->Name.empty()) {
      e << YAML::Key << "name" << YAML::Value;
      EmitText(e, rule->Name);
    }
    if (!rule->Expressions.empty()) {
      e << YAML::Key << "expressions" << YAML::Value << YAML::BeginSeq;
      for (const auto& ex : rule->Expressions) EmitText(e, ex);
      e << YAML::EndSeq;
    }
    e << YAML::Key << "actions" << YAML::Value;
    if (rule->Actions.empty()) {
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      e << YAML::BeginSeq;
      for (const auto& action : rule->Actions) {
        if (!action) {
          e << YAML::Null;
          continue;
        }
        e << YAML::BeginMap;
        if (!action->Name.empty()) {
          e << YAML::Key << "name" << YAML::Value;
          EmitText(e, action->Name);
        }
        e << YAML::Key << "type" << YAML::Value;
        EmitText(e, action->Type);
        if (!action->ConfigYAML.empty()) {
          YAML::Node cfg = YAML::Load(action->ConfigYAML);
          if (filter) filter(*action, cfg);
          e << YAML::Key << "config" << YAML::Value;
          EmitNode(e, cfg);
        }
        e << YAML::EndMap;
      }
      e << YAML::EndSeq;
    }
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
}

}  // namespace detail

Result<Config> LoadConfigFromString(std::string_view text, bool strict) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Decoder{strict}.config(root);
  } catch (const DecodeError& ex) {
    return Fail(ex.what());
  } catch (const YAML::Exception& ex) {
    return Fail(ex.what());
  }
}

namespace {

Error errnoError(int err, const std::string& op, const std::string& path) {
  std::error_code ec(err, std::generic_category());
  return Error::from(ec, fmt::format("{} {}: {}", op, path, ec.message()));
}

// Reads the whole file; nullopt-with-ENOENT is told apart by the caller through the code.
Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Fail(errnoError(errno, "open", path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(errnoError(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<Config> LoadConfigFromFile(const std::string& path) {
  if (path.empty()) return Config{};
  bool missing = false;
  auto data = readFile(path, missing);
  if (!data) return Fail(data.error());
  if (missing) return Config{};
  auto cfg = LoadConfigFromString(*data, /*strict=*/false);
  if (!cfg) return cfg;
  if (auto st = cfg->ParseRules(); !st) return Fail(st.error());
  return cfg;
}

Result<std::string> EncodeConfig(const Config& cfg) {
  try {
    YAML::Emitter e;
    e << YAML::BeginMap;
    e << YAML::Key << "version" << YAML::Value;
    detail::EmitText(e, cfg.Version);
    e << YAML::Key << "token" << YAML::Value;
    detail::EmitText(e, cfg.Token);
    e << YAML::Key << "apiKey" << YAML::Value;
    detail::EmitText(e, cfg.ApiKey);
    e << YAML::Key << "location" << YAML::Value;
    detail::EmitText(e, cfg.Location);
    e << YAML::Key << "inspectAddr" << YAML::Value;
    detail::EmitText(e, cfg.InspectAddr);
    e << YAML::Key << "inspectSizeLimit" << YAML::Value << cfg.InspectSizeLimit;
    e << YAML::Key << "tunnels" << YAML::Value;
    if (cfg.Tunnels.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      e << YAML::BeginMap;
      for (const auto& [name, t] : cfg.Tunnels) {
        e << YAML::Key;
        detail::EmitText(e, name);
        e << YAML::Value << YAML::BeginMap;
        e << YAML::Key << "tags" << YAML::Value;
        if (!t || t->Tags.empty()) {
          e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        } else {
          e << YAML::BeginSeq;
          for (const auto& tag : t->Tags) detail::EmitText(e, tag);
          e << YAML::EndSeq;
        }
        e << YAML::Key << "commandLine" << YAML::Value;
        detail::EmitText(e, t ? t->CommandLine : std::string());
        e << YAML::EndMap;
      }
      e << YAML::EndMap;
    }
    e << YAML::Key << "rules" << YAML::Value;
    detail::EmitRules(e, cfg.Rules);
    e << YAML::Key << "secrets" << YAML::Value << YAML::BeginMap << YAML::Key << "scoped" << YAML::Value;
    if (cfg.Secrets.Scoped.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      e << YAML::BeginMap;
      for (const auto& [dir, entry] : cfg.Secrets.Scoped) {
        e << YAML::Key;
        detail::EmitText(e, dir);
        e << YAML::Value << YAML::BeginMap << YAML::Key << "project" << YAML::Value;
        detail::EmitText(e, entry.Project);
        e << YAML::Key << "config" << YAML::Value;
        detail::EmitText(e, entry.Config);
        e << YAML::EndMap;
      }
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
    if (cfg.OneC) {
      const auto& c = *cfg.OneC;
      e << YAML::Key << "1c" << YAML::Value;
      if (c.Home.empty() && c.Platform.empty() && c.Name.empty() && c.Infobase.empty() && c.Port == 0) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      } else {
        e << YAML::BeginMap;
        auto text = [&](const char* key, const std::string& v) {
          if (v.empty()) return;
          e << YAML::Key << key << YAML::Value;
          detail::EmitText(e, v);
        };
        text("home", c.Home);
        text("platform", c.Platform);
        text("name", c.Name);
        text("infobase", c.Infobase);
        if (c.Port != 0) e << YAML::Key << "port" << YAML::Value << c.Port;
        e << YAML::EndMap;
      }
    }
    e << YAML::EndMap;
    if (!e.good()) return Failf("yaml: {}", e.GetLastError());
    std::string out = e.c_str();
    out += '\n';
    return out;
  } catch (const YAML::Exception& ex) {
    return Fail(ex.what());
  }
}

namespace {

// mkdir -p with owner-only permissions for the directories it creates.
void mkdirAll(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0700);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status SaveConfigToFile(const std::string& path, Config& cfg) {
  cfg.Version = "1";
  auto data = EncodeConfig(cfg);
  if (!data) return Fail(data.error());

  // A symlinked configuration file (a dotfiles checkout, say) is updated where it points.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const std::string dir = parentOf(target);
  mkdirAll(dir);

  // The file holds the token and API key: write a private temporary file beside it, make it
  // durable, then swap it in so a failure part-way never loses the old file.
  std::string tmpl = dir + "/." + target.substr(target.find_last_of('/') + 1) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoError(errno, "open", path));
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(errnoError(err, op, path));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod");
  const char* p = data->data();
  size_t left = data->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(errnoError(err, "close", path));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(errnoError(err, "rename", path));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

void Config::Merge(const Config& other) {
  for (const auto& [name, t] : other.Tunnels) Tunnels[name] = t;
  Rules.insert(Rules.end(), other.Rules.begin(), other.Rules.end());
}

Status Config::ParseRules() const { return CheckRules(Rules); }

PublicConfig Config::PublicFormat() const { return PublicConfig{Rules}; }

}  // namespace kivo::client

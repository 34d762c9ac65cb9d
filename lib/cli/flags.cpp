/*
 * Binds named flags to variables owned by the caller: a Flag holds a typed pointer, and Set and
 * Env parse text and write the result through it. The FlagSet methods store the default in the
 * variable, register the flag, then record the default's text, in that order. The kind and the
 * pointer type must agree, because every access picks the pointer by kind and std::get throws on a
 * mismatch. The changed_ mark separates values given through Set from defaults, which decides
 * whether a list is replaced or extended.
 */
#include "lib/cli/flags.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "lib/text/duration.hpp"

namespace kivo::cli {

namespace {

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty input gives one empty string.
// There is no quoting, so a part can never contain a comma.
std::vector<std::string> SplitComma(std::string_view s, bool trim) {
  std::vector<std::string> out;
  while (true) {
    auto pos = s.find(',');
    // On the last part pos is npos, and substr then takes all that remains.
    std::string_view part = s.substr(0, pos);
    out.emplace_back(trim ? Trim(part) : part);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// Only these exact spellings count; "yes" or " true" gives nullopt.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view v) {
  // from_chars rejects a leading plus sign, so it is dropped first to let "+5" read as 5.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Comparing ptr with the end rejects trailing text: "12ab" parses as 12 but stops at the "a".
  // Values outside the range of int are reported through ec.
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

std::optional<double> ParseFloat(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Infinities and NaN parse, but no multiplier, size or time means them.
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// The shortest text that reads back as `v`, with a fraction digit when it has none ("1.0", "0.25").
std::string FormatFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // "1" becomes "1.0", while "0.25" and "1e+20" stay as they are. The "n" in the set leaves inf
  // and nan alone.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

// An empty list gives "[]". Elements are not quoted, so one containing a comma looks like two.
std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  out += ']';
  return out;
}

}  // namespace

// Neither reads nor writes the target; the default's text is not recorded until CaptureDefault
// runs.
Flag::Flag(FlagKind kind, Target target, std::string name, std::string usage)
    : kind_(kind), target_(target), name_(std::move(name)), usage_(std::move(usage)) {}

Flag& Flag::Short(std::string shorthand) {
  shorthand_ = std::move(shorthand);
  return *this;
}

Flag& Flag::MarkHidden(bool on) {
  hidden_ = on;
  return *this;
}

Flag& Flag::MarkRequired(bool on) {
  required_ = on;
  return *this;
}

Flag& Flag::Complete(CompletionFunc fn) {
  complete_ = std::move(fn);
  return *this;
}

// Lets an environment variable replace the declared default. It writes the target at once, so it
// belongs with the flag's declaration, before any Set; a later call would overwrite parsed values.
// It leaves changed_ alone, so a list taken from the environment is still replaced by the first
// Set.
Flag& Flag::Env(std::string var) {
  env_var_ = std::move(var);
  const char* raw = std::getenv(env_var_.c_str());
  if (raw == nullptr) return *this;
  std::string_view v(raw);
  switch (kind_) {
    case FlagKind::String:
      *std::get<std::string*>(target_) = std::string(v);
      break;
    case FlagKind::Bool:
      *std::get<bool*>(target_) = ParseBool(v).value_or(false);
      break;
    case FlagKind::Int:
      // Text that does not parse is ignored and the declared default stays; Duration and Float do
      // the same.
      if (auto n = ParseInt(v)) *std::get<int*>(target_) = *n;
      break;
    case FlagKind::Duration:
      if (auto d = text::ParseDuration(v)) *std::get<std::chrono::nanoseconds*>(target_) = *d;
      break;
    case FlagKind::Float:
      if (auto f = ParseFloat(v)) *std::get<double*>(target_) = *f;
      break;
    case FlagKind::StringArray:
    case FlagKind::StringSlice:
      *std::get<std::vector<std::string>*>(target_) = SplitComma(v, true);
      break;
  }
  // Records the text again, so the default shown is the value now in effect.
  CaptureDefault();
  return *this;
}

// The separate mark lets an empty string count as a value that was set.
Flag& Flag::NoOptDefault(std::string value) {
  has_no_opt_ = true;
  no_opt_ = std::move(value);
  return *this;
}

// Takes a snapshot: later writes to the target do not change the recorded text.
void Flag::CaptureDefault() { default_text_ = ValueText(); }

// Scalars are parsed before the target is touched, so a rejected value leaves both the variable
// and changed_ as they were.
Status Flag::Set(std::string_view value) {
  auto bad = [&](std::string_view why) {
    // Names the flag as "-p, --port" when it has a shorthand, otherwise as "--port".
    std::string flag = shorthand_.empty() ? "--" + name_ : fmt::format("-{}, --{}", shorthand_, name_);
    return Failf("invalid argument \"{}\" for \"{}\" flag: {}", value, flag, why);
  };
  switch (kind_) {
    case FlagKind::String:
      *std::get<std::string*>(target_) = std::string(value);
      break;
    case FlagKind::Bool: {
      auto b = ParseBool(value);
      if (!b) return bad("expected a boolean (true or false)");
      *std::get<bool*>(target_) = *b;
      break;
    }
    case FlagKind::Int: {
      auto n = ParseInt(value);
      if (!n) return bad("expected an integer");
      *std::get<int*>(target_) = *n;
      break;
    }
    case FlagKind::Duration: {
      auto d = text::ParseDuration(value);
      if (!d) return bad(d.error().text());
      *std::get<std::chrono::nanoseconds*>(target_) = *d;
      break;
    }
    case FlagKind::Float: {
      auto f = ParseFloat(value);
      if (!f) return bad("expected a finite number");
      *std::get<double*>(target_) = *f;
      break;
    }
    case FlagKind::StringArray:
    case FlagKind::StringSlice: {
      auto* vec = std::get<std::vector<std::string>*>(target_);
      // The first occurrence replaces the default; later ones add to it.
      if (!changed_) vec->clear();
      // With default "a", setting "b" and then "c,d" leaves a StringArray with "b" and "c,d", but
      // a StringSlice with "b", "c" and "d". An empty value adds nothing to a slice, so as the
      // first one it empties the list.
      if (kind_ == FlagKind::StringArray) {
        vec->emplace_back(value);
      } else if (!value.empty()) {
        for (auto& part : SplitComma(value, false)) vec->push_back(std::move(part));
      }
      break;
    }
  }
  changed_ = true;
  return Ok();
}

// Reads the variable as it is now, including changes the caller made directly.
std::string Flag::ValueText() const {
  switch (kind_) {
    case FlagKind::String:
      return *std::get<std::string*>(target_);
    case FlagKind::Bool:
      return *std::get<bool*>(target_) ? "true" : "false";
    case FlagKind::Int:
      return std::to_string(*std::get<int*>(target_));
    case FlagKind::Duration:
      return text::FormatDuration(*std::get<std::chrono::nanoseconds*>(target_));
    case FlagKind::Float:
      return FormatFloat(*std::get<double*>(target_));
    case FlagKind::StringArray:
    case FlagKind::StringSlice:
      return JoinList(*std::get<std::vector<std::string>*>(target_));
  }
  return {};
}

// Returns the caller's own vector, not a copy, so later Set calls show through it. Other kinds
// give null.
const std::vector<std::string>* Flag::ListValue() const {
  if (kind_ != FlagKind::StringArray && kind_ != FlagKind::StringSlice) return nullptr;
  return std::get<std::vector<std::string>*>(target_);
}

std::string Flag::TypeName() const {
  switch (kind_) {
    case FlagKind::String:
      return "string";
    case FlagKind::Bool:
      return "";
    case FlagKind::Int:
      return "int";
    case FlagKind::Duration:
      return "duration";
    case FlagKind::Float:
      return "float";
    case FlagKind::StringArray:
      return "stringArray";
    case FlagKind::StringSlice:
      return "strings";
  }
  return {};
}

// Only long names are compared, since a shorthand is attached after this returns. The returned
// reference survives growth of flags_, because the vector holds pointers to the flags.
Flag& FlagSet::Add(std::unique_ptr<Flag> f) {
  // Declaring a flag twice on one command is a programming error, caught on the first run.
  if (Lookup(f->name()) != nullptr) {
    std::fprintf(stderr, "flag redefined: %s\n", f->name().c_str());
    std::abort();
  }
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The default must reach the target before CaptureDefault, which reads it back from there. The
// target must outlive the flag. The other typed methods follow the same steps.
Flag& FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  auto& f = Add(std::make_unique<Flag>(FlagKind::String, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

Flag& FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  auto& f = Add(std::make_unique<Flag>(FlagKind::Bool, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

Flag& FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  auto& f = Add(std::make_unique<Flag>(FlagKind::Int, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

Flag& FlagSet::Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                        std::string usage) {
  *target = def;
  auto& f = Add(std::make_unique<Flag>(FlagKind::Duration, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

Flag& FlagSet::Float(double* target, std::string name, double def, std::string usage) {
  *target = def;
  auto& f = Add(std::make_unique<Flag>(FlagKind::Float, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

Flag& FlagSet::StringArray(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                           std::string usage) {
  *target = std::move(def);
  auto& f = Add(std::make_unique<Flag>(FlagKind::StringArray, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

// Elements of the default are stored whole; splitting at commas happens only to text passed to Set
// or Env.
Flag& FlagSet::StringSlice(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                           std::string usage) {
  *target = std::move(def);
  auto& f = Add(std::make_unique<Flag>(FlagKind::StringSlice, target, std::move(name), std::move(usage)));
  f.CaptureDefault();
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(std::string_view shorthand) const {
  // Flags without a shorthand store an empty one, so an empty query would otherwise match the
  // first of them.
  if (shorthand.empty()) return nullptr;
  for (auto& f : flags_) {
    if (f->shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

// An empty set counts as having nothing visible.
bool FlagSet::HasVisible() const {
  for (auto& f : flags_) {
    if (!f->hidden()) return true;
  }
  return false;
}

}  // namespace kivo::cli

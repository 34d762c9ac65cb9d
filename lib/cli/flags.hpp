// Typed command-line flags bound to caller-owned variables.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::cli {

class Command;

// What a flag's value is. Callers that treat list flags specially (help decorations) switch on it.
enum class FlagKind {
  String,
  Bool,
  Int,
  Duration,
  Float,
  StringArray,  // each occurrence is one element, taken whole
  StringSlice,  // each occurrence is split at commas
};

// Candidates for a completion request, one "value" or "value\tdescription" per entry.
struct Completions {
  std::vector<std::string> candidates;
  int directive = 0;  // ShellCompDirective bits (completion.hpp)
};
using CompletionFunc =
    std::function<Completions(Command& cmd, const std::vector<std::string>& args, std::string_view to_complete)>;

class Flag {
 public:
  using Target =
      std::variant<std::string*, bool*, int*, std::chrono::nanoseconds*, double*, std::vector<std::string>*>;

  Flag(FlagKind kind, Target target, std::string name, std::string usage);

  // Builder-style settings, each returning the flag so calls chain at declaration.
  Flag& Short(std::string shorthand);  // one character, e.g. "p"
  Flag& MarkHidden(bool on = true);
  Flag& MarkRequired(bool on = true);
  // The default comes from `var` when it is set in the environment, even to the empty text. Booleans
  // read 1/t/T/TRUE/true/True as true and anything else as false; numbers, durations that do not
  // parse keep the declared default; lists are split at commas with blanks trimmed.
  Flag& Env(std::string var);
  Flag& Complete(CompletionFunc fn);
  // The value "--name" alone gives (a text flag then needs "--name=value" for any other value).
  Flag& NoOptDefault(std::string value);

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  void set_usage(std::string usage) { usage_ = std::move(usage); }
  bool hidden() const { return hidden_; }
  bool required() const { return required_; }
  FlagKind kind() const { return kind_; }
  const std::string& env_var() const { return env_var_; }
  const CompletionFunc& completion() const { return complete_; }

  // True once the command line gave a value.
  bool changed() const { return changed_; }
  // Whether "--name" alone is complete (booleans); otherwise the next word is the value.
  bool takes_value() const { return kind_ != FlagKind::Bool && !has_no_opt_; }
  // What "--name" alone sets: "true" for booleans, else the NoOptDefault value.
  std::string no_opt_value() const { return has_no_opt_ ? no_opt_ : "true"; }
  bool has_no_opt_default() const { return has_no_opt_; }
  // Parses one occurrence from the command line into the bound variable.
  Status Set(std::string_view value);
  // The bound variable as text, and the default as captured at declaration (or from Env()).
  std::string ValueText() const;
  // The bound list of a list flag; null for the other kinds.
  const std::vector<std::string>* ListValue() const;
  const std::string& DefaultText() const { return default_text_; }
  // Type word shown in help ("string", "int", "duration", "float", "strings", "stringArray"; empty
  // for bool).
  std::string TypeName() const;

 private:
  friend class FlagSet;
  void CaptureDefault();

  FlagKind kind_;
  Target target_;
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  std::string env_var_;
  std::string default_text_;
  bool hidden_ = false;
  bool required_ = false;
  bool changed_ = false;
  bool has_no_opt_ = false;
  std::string no_opt_;
  CompletionFunc complete_;
};

// The flags one command declares in one role (local or persistent), in declaration order.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binding sets *target to `def` right away, so a freshly built command starts from defaults.
  Flag& String(std::string* target, std::string name, std::string def, std::string usage);
  Flag& Bool(bool* target, std::string name, bool def, std::string usage);
  Flag& Int(int* target, std::string name, int def, std::string usage);
  Flag& Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                 std::string usage);
  // A finite decimal number ("1", "0.5", "2e3"); its text keeps a fraction digit ("1.0").
  Flag& Float(double* target, std::string name, double def, std::string usage);
  Flag& StringArray(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                    std::string usage);
  Flag& StringSlice(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                    std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(std::string_view shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }
  bool HasVisible() const;

 private:
  Flag& Add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace kivo::cli

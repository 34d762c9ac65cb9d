// The command framework: a tree of commands with typed flags, help, and shell completion.
//
//   auto cmd = std::make_unique<cli::Command>();
//   cmd->use = "http [port]";
//   cmd->short_help = "Start an HTTP tunnel";
//   cmd->args = cli::MaximumNArgs(1);
//   cmd->Flags().String(&opts->domain, "domain", "", "Reserved domain").Env("KIVO_DOMAIN");
//   cmd->run = [opts](cli::Command& c, const cli::Args& args) -> Status { ... };
//   root->AddCommand(std::move(cmd));
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/flags.hpp"

namespace kivo::cli {

using Args = std::vector<std::string>;
using RunFunc = std::function<Status(Command& cmd, const Args& args)>;
using ArgsValidator = std::function<Status(const Command& cmd, const Args& args)>;

// Positional-argument validators.
ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
ArgsValidator ExactArgs(int n);
ArgsValidator MinimumNArgs(int n);
ArgsValidator MaximumNArgs(int n);
ArgsValidator RangeArgs(int min, int max);
// Only names in the command's valid_args (the part before a tab).
ArgsValidator OnlyValidArgs();

struct Group {
  std::string id;
  std::string title;
};

// Renders help for a command onto its output stream (the executor installs the styled one).
using HelpFunc = std::function<void(Command& cmd)>;

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Use line: the first word is the command's name, the rest describes its arguments.
  std::string use;
  std::string short_help;
  std::string long_help;
  std::string example;  // shown verbatim (indent it yourself)
  std::string group_id;
  std::vector<std::string> aliases;
  bool hidden = false;

  // Positional-argument check; unset means any arguments for a leaf, and "must name a subcommand"
  // for a command that has subcommands and no run function.
  ArgsValidator args;
  // Static completion candidates for positional arguments ("value" or "value\tdescription").
  std::vector<std::string> valid_args;
  CompletionFunc valid_args_function;

  // The nearest persistent_pre_run up the tree runs before pre_run, for this command and those below.
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  RunFunc run;

  // Stop reading flags at the first positional argument; everything after it is positional. For
  // commands that run another program with its own flags.
  bool stop_at_first_positional = false;
  // Hand every argument to run untouched; no flag (not even --help) is parsed.
  bool disable_flag_parsing = false;

  bool silence_errors = false;  // the framework prints no "Error: ..." line
  bool silence_usage = false;   // the framework prints no usage text after an error

  // --- tree ---
  Command& AddCommand(std::unique_ptr<Command> child);
  // Removes and returns a child (nullptr when it is not one).
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Children sorted by name.
  std::vector<Command*> Commands() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasSubCommands() const { return !children_.empty(); }
  bool Runnable() const { return static_cast<bool>(run); }

  // Help groups that children may name in group_id, in the order they are shown.
  void AddGroup(std::string id, std::string title);
  const std::vector<Group>& Groups() const { return groups_; }
  bool ContainsGroup(std::string_view id) const;
  // Group of the framework's `help` command (and of the children added at execution).
  void SetHelpCommandGroupId(std::string id) { help_group_id_ = std::move(id); }

  std::string Name() const;
  // Names from the root down, separated by blanks ("kivo secrets list").
  std::string CommandPath() const;
  // The command path followed by the arguments part of `use`, with " [flags]" when it has flags.
  std::string UseLine() const;
  bool HasAlias(std::string_view name) const;
  bool IsAvailable() const;  // not hidden; runnable or has available children, or is `help`

  // --- flags ---
  FlagSet& Flags() { return *local_flags_; }
  FlagSet& PersistentFlags() { return *persistent_flags_; }
  const FlagSet& Flags() const { return *local_flags_; }
  const FlagSet& PersistentFlags() const { return *persistent_flags_; }
  // Any flag that applies to this command: its own, then inherited persistent ones.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(std::string_view shorthand) const;
  // Persistent flags of the ancestors that this command does not shadow.
  std::vector<Flag*> InheritedFlags() const;
  // This command's own flags (local and persistent), in declaration order.
  std::vector<Flag*> LocalFlags() const;
  bool FlagChanged(std::string_view name) const;
  // Adds a local -h/--help flag with this usage (no -h when that shorthand is taken).
  Flag& AddHelpFlag(std::string usage);
  // Adds -h/--help ("help for <name>") unless a help flag is already there.
  void InitDefaultHelpFlag();
  // Positional arguments that stood before "--" on the command line; -1 without "--".
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // --- running ---
  struct Found {
    Command* cmd = nullptr;
    Args args;  // the arguments left for that command (flags included)
  };
  // Resolves the command that `args` names without running anything.
  Result<Found> Find(const Args& args);

  // Walks `args` down the tree the way a launcher checks another command line: each word that is
  // neither a flag nor a flag's value selects the child of that name or alias, and the flags met
  // before it are parsed by the command they follow (their error is returned). The walk ends
  // quietly at the first word that names no child, at "--" or at the end; `args` of the result are
  // the words from the reached command's level on, its own flags unparsed. Unlike Find, an unknown
  // word is not an error and flags are parsed on the way.
  Result<Found> Traverse(const Args& args);

  // Parses `args` into this command's flags (its own and inherited) as a run would, and returns
  // the positional arguments. Runs nothing.
  Result<Args> ParseFlags(const Args& args);

  // Runs the command that `args` names (from the root). Errors are printed unless silenced.
  Status Execute(const Args& args);
  // As Execute, also telling which command ran (or was found when parsing failed).
  Status ExecuteC(const Args& args, Command** executed);

  // Output streams; children use the root's unless they set their own.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  void SetHelpFunc(HelpFunc fn) { help_func_ = std::move(fn); }
  // Writes help for this command with the nearest installed help function (or the plain one).
  void Help();
  // The plain help text (no styling).
  std::string HelpText() const;
  std::string UsageText() const;

 private:
  friend class Parser;
  Status ExecuteFound(const Args& args);
  void InitDefaultHelpCmd();
  void InitDefaultCompleteCmd();
  void PrepareTree();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Group> groups_;
  std::string help_group_id_;
  std::unique_ptr<FlagSet> local_flags_;
  std::unique_ptr<FlagSet> persistent_flags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  HelpFunc help_func_;
  int args_len_at_dash_ = -1;
  std::unique_ptr<bool> help_value_;
};

// Depth first: the command, then each child in name order.
void Walk(Command& cmd, const std::function<void(Command&)>& fn);

// Removes styling escapes (ESC [ ... m) from `text`.
std::string StripStyles(std::string_view text);
// Whether `os` is the process's stdout or stderr and that descriptor is a terminal.
bool IsTerminal(const std::ostream& os);

struct ExecuteOptions {
  // Called once when the run fails, with a stream on the root's error output that drops styling
  // the terminal cannot show.
  std::function<void(std::ostream& err, const Error& error)> error_handler;
};

// The styled executor: silences the framework's own error and usage printing, installs the styled
// help renderer, runs, and reports a failure through options.error_handler.
Status ExecuteStyled(Command& root, const Args& args, const ExecuteOptions& options);
// The styled help renderer itself (what ExecuteStyled installs).
void StyledHelp(Command& cmd);

}  // namespace kivo::cli

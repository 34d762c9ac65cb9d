/*
 * Matches a command line to one command of a tree, sets its flags and runs it. ExecuteC climbs to
 * the root, completes the tree with help and completion commands, lets Find pick the target and
 * hands the remaining words to ExecuteFound, which parses flags, validates arguments and calls the
 * hooks and run. Traverse is the other way down: it parses flags level by level. Parents own their
 * children, and children point back through parent_, which is how persistent flags, output streams
 * and help functions are inherited.
 */
#include "lib/cli/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "lib/cli/completion.hpp"

namespace kivo::cli {

namespace {

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out;
}

// Edit distance ignoring case, keeping two rows of the table: prev for the characters of a handled
// so far, cur for the next one. "stauts" against "status" gives 2, as two swapped letters count as
// two substitutions.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                            std::tolower(static_cast<unsigned char>(b[j - 1]))
                        ? 0
                        : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes prev, so the result is read from there. With an empty a the loop
    // never runs and the initial row already holds b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Indexes of the words in `args` that are neither flags nor flag values, up to a "--".
std::vector<size_t> NonFlagPositions(const Command& c, const Args& args) {
  std::vector<size_t> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.size() > 2 && s.starts_with("--") && s.find('=') == std::string::npos) {
      Flag* f = c.LookupFlag(std::string_view(s).substr(2));
      // An unknown flag is assumed to take a value, so in "--what x" the x is not mistaken for a
      // command. "--what=x" carries its value and skips nothing.
      if (f == nullptr || f->takes_value()) ++i;  // "--flag value": skip the value
    } else if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
      Flag* f = c.LookupShortFlag(std::string_view(s).substr(1));
      if (f == nullptr || f->takes_value()) ++i;
    } else if (!s.empty() && s[0] != '-') {
      out.push_back(i);
    }
  }
  return out;
}

// Children are tried in name order, and the first whose name or alias matches wins.
Command* FindChild(const Command& c, std::string_view name) {
  for (Command* child : c.Commands()) {
    if (child->Name() == name || child->HasAlias(name)) return child;
  }
  return nullptr;
}

Error UnknownCommand(const Command& c, const std::string& name) {
  std::string text = fmt::format("unknown command \"{}\" for \"{}\"", name, c.CommandPath());
  std::vector<std::string> suggestions;
  for (Command* child : c.Commands()) {
    if (!child->IsAvailable()) continue;
    // Up to two edits away, or a prefix of the name. The empty word is excluded from the prefix
    // test because it would match each child.
    if (Levenshtein(name, child->Name()) <= 2 ||
        (!name.empty() && child->Name().starts_with(name))) {
      suggestions.push_back(child->Name());
    }
  }
  if (!suggestions.empty()) {
    text += "\n\nDid you mean this?";
    for (auto& s : suggestions) text += "\n\t" + s;
  }
  return Error(text);
}

// Parses flags of `c` out of `args`, leaving positional arguments in `positional`.
Status ParseFlags(Command& c, const Args& args, Args* positional, int* len_at_dash) {
  *len_at_dash = -1;
  // On return len_at_dash is the number of positional arguments before "--", or -1 when no "--"
  // was reached: {"a", "--", "-b"} leaves {"a", "-b"} and 1.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      *len_at_dash = static_cast<int>(positional->size());
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return Ok();
    }
    if (s.size() > 2 && s.starts_with("--")) {
      std::string_view body = std::string_view(s).substr(2);
      auto eq = body.find('=');
      // Without '=' eq is npos and substr takes the whole body.
      std::string_view name = body.substr(0, eq);
      Flag* f = c.LookupFlag(name);
      if (f == nullptr) return Failf("unknown flag: --{}", name);
      Status st;
      if (eq != std::string_view::npos) {
        st = f->Set(body.substr(eq + 1));
      } else if (!f->takes_value()) {
        // Such a flag never consumes the next word: it gets its no_opt_value, and a different
        // value has to be written as "--flag=value".
        st = f->Set(f->no_opt_value());
      } else if (i + 1 < args.size()) {
        st = f->Set(args[++i]);
      } else {
        return Failf("flag needs an argument: --{}", name);
      }
      // Flags set before the failing one keep their new values; nothing is rolled back.
      if (!st) return st;
      continue;
    }
    // A lone "-" is too short for this test and is kept as a positional argument.
    if (s.size() > 1 && s[0] == '-') {
      std::string_view rest = std::string_view(s).substr(1);
      // Walks a group of shorthands until one takes a value. If v takes none and n does, "-vn5"
      // sets v and then n to "5", while "-vn 5" takes the next word.
      while (!rest.empty()) {
        std::string_view ch = rest.substr(0, 1);
        Flag* f = c.LookupShortFlag(ch);
        if (f == nullptr) return Failf("unknown shorthand flag: '{}' in {}", ch, s);
        Status st;
        // Tested before takes_value(), so a flag that needs no value can still be given one, as in
        // "-v=false".
        if (rest.size() > 1 && rest[1] == '=') {
          st = f->Set(rest.substr(2));
          rest = {};
        } else if (!f->takes_value()) {
          st = f->Set(f->no_opt_value());
          rest.remove_prefix(1);
        } else if (rest.size() > 1) {
          st = f->Set(rest.substr(1));
          rest = {};
        } else if (i + 1 < args.size()) {
          st = f->Set(args[++i]);
          rest = {};
        } else {
          return Failf("flag needs an argument: '{}' in {}", ch, s);
        }
        if (!st) return st;
      }
      continue;
    }
    positional->push_back(s);
    if (c.stop_at_first_positional) {
      // The rest is copied as it stands, including flags and any "--", so len_at_dash stays -1
      // here.
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

ArgsValidator NoArgs() {
  return [](const Command& cmd, const Args& args) -> Status {
    // A leftover word is reported as an unknown command, since on a command without arguments it
    // is probably a mistyped child.
    if (!args.empty()) return Failf("unknown command \"{}\" for \"{}\"", args[0], cmd.CommandPath());
    return Ok();
  };
}

ArgsValidator ArbitraryArgs() {
  return [](const Command&, const Args&) -> Status { return Ok(); };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) != n) return Failf("accepts {} arg(s), received {}", n, args.size());
    return Ok();
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) < n) {
      return Failf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return Ok();
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) > n) return Failf("accepts at most {} arg(s), received {}", n, args.size());
    return Ok();
  };
}

// Both bounds are included: RangeArgs(1, 3) accepts one, two or three arguments.
ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Status {
    int n = static_cast<int>(args.size());
    if (n < min || n > max) return Failf("accepts between {} and {} arg(s), received {}", min, max, n);
    return Ok();
  };
}

ArgsValidator OnlyValidArgs() {
  return [](const Command& cmd, const Args& args) -> Status {
    for (const auto& a : args) {
      bool ok = false;
      for (const auto& v : cmd.valid_args) {
        // An entry may carry a description after a tab; just the part before it is compared.
        // Without a tab the whole entry counts.
        if (std::string_view(v).substr(0, v.find('\t')) == a) ok = true;
      }
      if (!ok) return Failf("invalid argument \"{}\" for \"{}\"", a, cmd.CommandPath());
    }
    return Ok();
  };
}

Command::Command() : local_flags_(std::make_unique<FlagSet>()), persistent_flags_(std::make_unique<FlagSet>()) {}
Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The reference survives later additions: the vector holds pointers, so growing it does not move
  // the commands.
  return *children_.back();
}

// Hands ownership back to the caller. Null means that the command is not a direct child, and the
// tree is unchanged.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      auto out = std::move(*it);
      children_.erase(it);
      // Without this the detached command would still look up flags and streams through its former
      // parent.
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

// Builds a new sorted list on each call; children_ keeps insertion order, which also decides
// between equal names.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

void Command::AddGroup(std::string id, std::string title) { groups_.push_back({std::move(id), std::move(title)}); }

bool Command::ContainsGroup(std::string_view id) const {
  return std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.id == id; });
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool has_flags = LocalFlags().size() + InheritedFlags().size() > 0;
  // A use text that places "[flags]" itself does not get a second one.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

// A command that cannot run itself counts as available when some descendant is. A hidden one does
// not, whatever lies below it.
bool Command::IsAvailable() const {
  if (hidden) return false;
  if (Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(), [](auto& c) { return c->IsAvailable(); });
}

// The nearest definition wins: own local flags, then own persistent ones, then those of each
// ancestor going up. An ancestor's local flags are not visible here.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_flags_->Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_->Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(std::string_view shorthand) const {
  if (Flag* f = local_flags_->LookupShort(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    // An ancestor's flag whose name a nearer flag shadows is gone, its shorthand with it.
    if (Flag* f = c->persistent_flags_->LookupShort(shorthand)) return LookupFlag(f->name()) == f ? f : nullptr;
  }
  return nullptr;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (auto& f : local_flags_->all()) out.push_back(f.get());
  for (auto& f : persistent_flags_->all()) out.push_back(f.get());
  return out;
}

// Own names go into the set first, and the walk goes upward, so a name defined at several levels
// is listed once, from the nearest ancestor, and not at all if this command defines it.
std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  std::set<std::string> seen;
  for (Flag* f : LocalFlags()) seen.insert(f->name());
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (auto& f : c->persistent_flags_->all()) {
      if (seen.insert(f->name()).second) out.push_back(f.get());
    }
  }
  return out;
}

bool Command::FlagChanged(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f != nullptr && f->changed();
}

Flag& Command::AddHelpFlag(std::string usage) {
  // The flag keeps a pointer to this bool, so the command owns it and does not replace it on a
  // second call.
  if (!help_value_) help_value_ = std::make_unique<bool>(false);
  auto& f = local_flags_->Bool(help_value_.get(), "help", false, std::move(usage));
  // A command that already uses or inherits "h" keeps it, and help then has its long name alone.
  if (LookupShortFlag("h") == nullptr) f.Short("h");
  return f;
}

void Command::InitDefaultHelpFlag() {
  // Also makes repeated calls harmless, as happens when the same tree is executed twice.
  if (LookupFlag("help") != nullptr) return;
  AddHelpFlag("help for " + Name());
}

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

void Command::Help() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->help_func_) {
      // The function may belong to an ancestor, but it is given the command whose help was asked
      // for.
      c->help_func_(*this);
      return;
    }
  }
  OutOrStdout() << HelpText();
}

// Descends one command word at a time and parses the flags seen before that word on the level they
// were written for. If --v takes no value, {"--v", "sub", "x"} sets it on this command and returns
// sub with {"x"}.
Result<Command::Found> Command::Traverse(const Args& args) {
  Command* c = this;
  std::size_t from = 0;  // first word of the current command's level
  Args flags;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.size() > 2 && s.starts_with("--")) {
      flags.push_back(s);
      if (s.find('=') == std::string::npos) {
        Flag* f = c->LookupFlag(std::string_view(s).substr(2));
        // An unknown flag may take a value: the next word is taken as one.
        if ((f == nullptr || f->takes_value()) && i + 1 < args.size()) flags.push_back(args[++i]);
      }
      continue;
    }
    if (s.size() == 2 && s[0] == '-') {
      flags.push_back(s);
      Flag* f = c->LookupShortFlag(std::string_view(s).substr(1));
      // Same rule as for long flags: an unknown shorthand takes the next word with it.
      if ((f == nullptr || f->takes_value()) && i + 1 < args.size()) flags.push_back(args[++i]);
      continue;
    }
    // Longer groups such as "-n5" are collected without looking at the next word.
    if (s.size() > 1 && s[0] == '-') {
      flags.push_back(s);
      continue;
    }
    Command* next = FindChild(*c, s);
    // Flags gathered since the last command word are not parsed here. The returned arguments start
    // at from, which lies before them, so the caller still gets them.
    if (next == nullptr) break;
    if (!flags.empty()) {
      auto parsed = c->ParseFlags(flags);
      if (!parsed) return Fail(parsed.error());
    }
    flags.clear();
    c = next;
    from = i + 1;
  }
  return Found{c, Args(args.begin() + static_cast<long>(from), args.end())};
}

// Removes the command words and leaves flags in place: {"--x=1", "sub", "y"} gives sub with
// {"--x=1", "y"}. Flags written before a command word are therefore parsed by the final command,
// which sees its ancestors' persistent flags but not their local ones.
Result<Command::Found> Command::Find(const Args& args) {
  Command* c = this;
  Args rest = args;
  while (true) {
    // Recomputed at each level, because the child may know flags the parent does not, and that
    // changes which words are flag values.
    auto pos = NonFlagPositions(*c, rest);
    if (pos.empty()) break;
    Command* next = FindChild(*c, rest[pos[0]]);
    if (next == nullptr) break;
    rest.erase(rest.begin() + static_cast<long>(pos[0]));
    c = next;
  }
  // A command that only groups others must be given one of them.
  if (!c->args && c->HasSubCommands() && (c->parent_ == nullptr || !c->Runnable())) {
    // Reached only without an args validator; a command that sets one judges its leftover words
    // itself.
    auto pos = NonFlagPositions(*c, rest);
    if (!pos.empty()) return Fail(UnknownCommand(*c, rest[pos[0]]));
  }
  return Found{c, std::move(rest)};
}

void Command::InitDefaultHelpCmd() {
  // An existing "help" child, the caller's own or one from an earlier run, is left alone.
  if (!HasSubCommands() || FindChild(*this, "help") != nullptr) return;
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_help = "Help about any command";
  help->long_help = fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full "
      "details.",
      Name());
  help->group_id = help_group_id_;
  help->valid_args_function = [](Command& cmd, const Args& args, std::string_view to_complete) {
    Completions out;
    out.directive = kCompNoFileComp;
    // The words already typed choose the level whose children are offered.
    auto found = cmd.Root().Find(args);
    if (!found) return out;
    for (Command* child : found->cmd->Commands()) {
      if (!child->IsAvailable() || child == &cmd) continue;
      if (child->Name().starts_with(to_complete)) out.candidates.push_back(child->Name() + "\t" + child->short_help);
    }
    return out;
  };
  help->run = [](Command& cmd, const Args& args) -> Status {
    auto found = cmd.Root().Find(args);
    if (!found) {
      std::string topic;
      for (auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      return Failf("unknown help topic \"{}\"", topic);
    }
    found->cmd->InitDefaultHelpFlag();
    found->cmd->Help();
    return Ok();
  };
  AddCommand(std::move(help));
}

void Command::PrepareTree() {
  InitDefaultHelpCmd();
  InitDefaultCompleteCmd();
  // Comes last so that the commands added above get a help flag too.
  Walk(*this, [](Command& c) { c.InitDefaultHelpFlag(); });
}

Result<Args> Command::ParseFlags(const Args& args) {
  Args positional;
  // The words come back untouched, "--" included, and args_len_at_dash_ is not updated.
  if (disable_flag_parsing) return args;
  if (Status st = cli::ParseFlags(*this, args, &positional, &args_len_at_dash_); !st) return Fail(st.error());
  return positional;
}

Status Command::Execute(const Args& args) { return ExecuteC(args, nullptr); }

Status Command::ExecuteC(const Args& args, Command** executed) {
  // Execution starts at the root whichever command it was called on, so args must name the path
  // from there.
  if (parent_ != nullptr) return Root().ExecuteC(args, executed);
  PrepareTree();
  // Checks the root's direct children; groups at deeper levels are not looked at.
  for (Command* c : Commands()) {
    if (!c->group_id.empty() && !ContainsGroup(c->group_id)) {
      return Failf("group id \"{}\" is not defined for subcommand \"{}\"", c->group_id, c->CommandPath());
    }
  }
  auto found = Find(args);
  if (!found) {
    // No command was matched, so the root is reported as the executed one.
    if (executed) *executed = this;
    if (!silence_errors) {
      ErrOrStderr() << "Error: " << found.error().text() << "\n"
                    << "Run '" << CommandPath() << " --help' for usage.\n";
    }
    return Fail(found.error());
  }
  Command* cmd = found->cmd;
  if (executed) *executed = cmd;
  Status st = cmd->ExecuteFound(found->args);
  if (!st) {
    // Either the root or the command that ran can silence the message, and likewise the usage
    // text. The error is returned in both cases.
    if (!silence_errors && !cmd->silence_errors) ErrOrStderr() << "Error: " << st.error().text() << "\n";
    if (!silence_usage && !cmd->silence_usage) ErrOrStderr() << cmd->UsageText() << "\n";
  }
  return st;
}

// The order matters: help is answered before arguments are validated, so "--help" works with
// missing arguments, and validation comes before the hooks, so these see accepted arguments.
Status Command::ExecuteFound(const Args& argv) {
  Args positional;
  // Clears what an earlier run left, which matters when flag parsing is disabled and nothing else
  // writes it.
  args_len_at_dash_ = -1;
  if (disable_flag_parsing) {
    positional = argv;
  } else {
    if (Status st = cli::ParseFlags(*this, argv, &positional, &args_len_at_dash_); !st) return st;
    // The value is checked as well, so "--help=false" runs the command. The kind test leaves a
    // caller's help flag of another type alone.
    if (Flag* help = LookupFlag("help"); help != nullptr && help->kind() == FlagKind::Bool &&
                                         help->changed() && help->ValueText() == "true") {
      Help();
      return Ok();
    }
  }
  // A command that just groups others prints its help and succeeds.
  if (!Runnable()) {
    Help();
    return Ok();
  }
  if (args) {
    if (Status st = args(*this, positional); !st) return st;
  }
  // The nearest persistent pre-run (this command's or an ancestor's) runs before the own one.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    // The search stops at the first one found; those further up do not run unless that function
    // calls them.
    if (c->persistent_pre_run) {
      if (Status st = c->persistent_pre_run(*this, positional); !st) return st;
      break;
    }
  }
  if (pre_run) {
    if (Status st = pre_run(*this, positional); !st) return st;
  }
  // Checked after the hooks, so these have already run when a missing flag is reported.
  std::vector<std::string> missing;
  for (Flag* f : LocalFlags()) {
    if (f->required() && !f->changed()) missing.push_back(f->name());
  }
  for (Flag* f : InheritedFlags()) {
    if (f->required() && !f->changed()) missing.push_back(f->name());
  }
  if (!missing.empty()) return Failf("required flag(s) {} not set", JoinQuoted(missing));
  return run(*this, positional);
}

// Parent before children. The child list is taken after fn returns, so children that fn adds to
// cmd are visited, but fn must not destroy siblings still waiting in a caller's list.
void Walk(Command& cmd, const std::function<void(Command&)>& fn) {
  fn(cmd);
  for (Command* c : cmd.Commands()) Walk(*c, fn);
}

// Drops escape sequences made of digits and semicolons that end in 'm': "\x1b[1;31mred\x1b[0m"
// becomes "red". Other or cut-off sequences are kept byte for byte.
std::string StripStyles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Recognizes the standard streams by address; another stream, such as a string stream, counts as
// no terminal.
bool IsTerminal(const std::ostream& os) {
  if (&os == &std::cout) return ::isatty(STDOUT_FILENO) == 1;
  if (&os == &std::cerr || &os == &std::clog) return ::isatty(STDERR_FILENO) == 1;
  return false;
}

}  // namespace kivo::cli

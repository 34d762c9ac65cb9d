// Help and usage texts, plain and styled, and the styled executor.
#include <algorithm>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "lib/cli/command.hpp"

namespace kivo::cli {

namespace {

// Escape codes that switch each role's styling on; reset switches it off again. An empty code
// means the role is not styled.
struct Style {
  std::string heading;  // section titles
  std::string command;  // command names in lists and use lines
  std::string flag;     // flag names
  std::string dim;      // defaults and type words
  std::string reset;
};

// With every code empty, Paint returns its text unchanged, so one set of layout code serves both
// plain and styled output.
const Style kPlain{};
const Style kStyled{"\x1b[1;35m", "\x1b[36m", "\x1b[33m", "\x1b[2m", "\x1b[0m"};

std::string Paint(const Style& st, const std::string& code, std::string_view text) {
  if (code.empty()) return std::string(text);
  return code + std::string(text) + st.reset;
}

// Only the end is trimmed; leading blanks stay, which keeps the indentation of example blocks.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The placeholder word of a flag: a `backquoted` word of its usage, else its type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  // For example, "write to `path` now" gives the word "path" and the text "write to path now". A
  // lone backquote has no partner, so the usage stays as written and the type word is used.
  const std::string& usage = f.usage();
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {f.TypeName(), usage};
}

// Decides whether help leaves the default out. It compares text, so each case must match the way
// DefaultText() spells the zero value of that kind.
bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.DefaultText();
  switch (f.kind()) {
    case FlagKind::String:
      return d.empty();
    case FlagKind::Bool:
      return d == "false";
    case FlagKind::Int:
      return d == "0";
    case FlagKind::Duration:
      return d == "0s";
    case FlagKind::Float:
      return d == "0.0" || d == "-0.0";
    case FlagKind::StringArray:
    case FlagKind::StringSlice:
      return d == "[]";
  }
  // Reached only for a value outside the enumerators. Leaving out a default label lets the
  // compiler warn when a new kind has no case.
  return true;
}

// Works in two passes: the first builds the rows and finds the widest left column, the second pads
// each row to it.
std::string FlagUsages(const std::vector<Flag*>& flags, const Style& st) {
  struct Row {
    // The unstyled text is kept for measuring, since escape codes add bytes but take up no
    // columns.
    std::string left_plain;
    std::string left;
    std::string right;
  };
  std::vector<Row> rows;
  size_t width = 0;
  for (Flag* f : flags) {
    // Skipped before the width is taken, so a long hidden name does not push the column out.
    if (f->hidden()) continue;
    Row r;
    // Four spaces stand in for "-p, ", so long names line up with or without a shorthand.
    std::string names = f->shorthand().empty() ? "    --" + f->name() : "-" + f->shorthand() + ", --" + f->name();
    auto [var, usage] = UnquoteUsage(*f);
    // A text flag with the NoOptDefault value "auto" shows as string[="auto"]. Flags without a
    // placeholder word, such as plain booleans, get no such suffix.
    if (f->has_no_opt_default() && !var.empty()) var += fmt::format("[=\"{}\"]", f->no_opt_value());
    r.left_plain = "  " + names + (var.empty() ? "" : " " + var);
    r.left = "  " + Paint(st, st.flag, names) + (var.empty() ? "" : " " + Paint(st, st.dim, var));
    r.right = usage;
    if (!IsZeroDefault(*f)) {
      std::string def = f->kind() == FlagKind::String ? fmt::format("(default \"{}\")", f->DefaultText())
                                                      : fmt::format("(default {})", f->DefaultText());
      r.right += " " + Paint(st, st.dim, def);
    }
    width = std::max(width, r.left_plain.size());
    rows.push_back(std::move(r));
  }
  std::string out;
  for (auto& r : rows) {
    // Usage text starts three columns past the widest row: with width 20, a row of 12 gets 11
    // spaces and ends at 23. The indent below has width + 4 characters, the first of which becomes
    // the newline, so it also reaches 23.
    std::string pad(width - r.left_plain.size() + 3, ' ');
    std::string right = r.right;
    // Continuation lines of a multi-line usage line up under its first line.
    std::string indent(width + 4, ' ');
    indent[0] = '\n';
    // The search resumes after the inserted indent. Resuming at p would find the newline just put
    // in and never end.
    for (size_t p = right.find('\n'); p != std::string::npos; p = right.find('\n', p + indent.size())) {
      right.replace(p, 1, indent);
    }
    out += r.left + pad + right + "\n";
  }
  return out;
}

// The width must be at least the length of each name, because the unsigned subtraction would
// otherwise wrap to a huge count. Only the first line of short_help is shown; without a newline,
// find gives npos and substr takes it all.
std::string CommandList(const std::vector<Command*>& cmds, size_t width, const Style& st) {
  std::string out;
  for (Command* c : cmds) {
    std::string name = c->Name();
    out += "  " + Paint(st, st.command, name) + std::string(width - name.size() + 2, ' ') +
           c->short_help.substr(0, c->short_help.find('\n')) + "\n";
  }
  return out;
}

// The help command is listed even when IsAvailable() is false for it.
bool IsHelpListed(const Command* c) { return c->IsAvailable() || c->Name() == "help"; }

// Each section after the first brings its own leading blank line, so a section that is left out
// leaves no gap.
std::string Usage(const Command& cmd, const Style& st) {
  std::string out;
  out += Paint(st, st.heading, "Usage:") + "\n";
  if (cmd.Runnable()) out += "  " + cmd.UseLine() + "\n";
  std::vector<Command*> listed;
  for (Command* c : cmd.Commands()) {
    if (IsHelpListed(c)) listed.push_back(c);
  }
  if (!listed.empty()) out += "  " + cmd.CommandPath() + " [command]\n";

  if (!cmd.aliases.empty()) {
    std::string names = cmd.Name();
    for (auto& a : cmd.aliases) names += ", " + a;
    out += "\n" + Paint(st, st.heading, "Aliases:") + "\n  " + names + "\n";
  }
  if (!cmd.example.empty()) {
    out += "\n" + Paint(st, st.heading, "Examples:") + "\n" + TrimRight(cmd.example) + "\n";
  }
  if (!listed.empty()) {
    size_t width = 0;
    for (Command* c : listed) width = std::max(width, c->Name().size());
    // Short names still get a column of 9, so descriptions start after 2 + 9 + 2 = 13 columns. The
    // explicit size_t is needed because the literal 9 is an int.
    width = std::max<size_t>(width, 9);
    if (cmd.Groups().empty()) {
      out += "\n" + Paint(st, st.heading, "Available Commands:") + "\n" + CommandList(listed, width, st);
    } else {
      for (const Group& g : cmd.Groups()) {
        std::vector<Command*> in;
        for (Command* c : listed) {
          if (c->group_id == g.id) in.push_back(c);
        }
        if (!in.empty()) {
          // Appended piecewise: GCC 12 reports a false -Wrestrict for "literal" + std::string at -O3.
          out += '\n';
          out += Paint(st, st.heading, g.title + ":");
          out += '\n';
          out += CommandList(in, width, st);
        }
      }
      // Commands without a group, or with a group id this command does not know, are collected
      // here so that they do not vanish from the help.
      std::vector<Command*> rest;
      for (Command* c : listed) {
        if (c->group_id.empty() || !cmd.ContainsGroup(c->group_id)) rest.push_back(c);
      }
      if (!rest.empty()) {
        out += "\n" + Paint(st, st.heading, "Additional Commands:") + "\n" + CommandList(rest, width, st);
      }
    }
  }
  auto local = cmd.LocalFlags();
  // Checked before the heading is written, as a set of only hidden flags would leave the heading
  // with nothing under it.
  if (std::any_of(local.begin(), local.end(), [](Flag* f) { return !f->hidden(); })) {
    out += "\n" + Paint(st, st.heading, "Flags:") + "\n" + FlagUsages(local, st);
  }
  auto inherited = cmd.InheritedFlags();
  if (std::any_of(inherited.begin(), inherited.end(), [](Flag* f) { return !f->hidden(); })) {
    out += "\n" + Paint(st, st.heading, "Global Flags:") + "\n" + FlagUsages(inherited, st);
  }
  if (!listed.empty()) {
    out += "\nUse \"" + cmd.CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// The long text wins and the short one stands in for it; with neither, the output starts at the
// usage.
std::string HelpFor(const Command& cmd, const Style& st) {
  std::string text = TrimRight(cmd.long_help.empty() ? cmd.short_help : cmd.long_help);
  std::string out;
  if (!text.empty()) out += text + "\n\n";
  out += Usage(cmd, st);
  return out;
}

// Writes to the wrapped stream, dropping styling when that stream is not a terminal.
class StyleFilterBuf : public std::stringbuf {
 public:
  // The terminal check is made once, here. The target is held by reference and must outlive the
  // buffer, whose destructor still writes to it.
  explicit StyleFilterBuf(std::ostream& target) : target_(target), keep_(IsTerminal(target)) {}
  ~StyleFilterBuf() override { Flush(); }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  // Text gathers until a flush, so a style sequence written in several pieces is whole when
  // StripStyles sees it, unless a flush falls in between. Clearing the buffer keeps the next flush
  // from repeating it.
  void Flush() {
    std::string s = str();
    if (s.empty()) return;
    target_ << (keep_ ? s : StripStyles(s));
    target_.flush();
    str("");
  }
  std::ostream& target_;
  bool keep_;
};

}  // namespace

std::string Command::HelpText() const { return HelpFor(*this, kPlain); }

std::string Command::UsageText() const { return Usage(*this, kPlain); }

// Always renders with styles and strips them afterwards if the output is not a terminal.
void StyledHelp(Command& cmd) {
  std::ostream& out = cmd.OutOrStdout();
  std::string text = HelpFor(cmd, kStyled);
  out << (IsTerminal(out) ? text : StripStyles(text));
  out.flush();
}

// Errors go to the handler instead of the root's own reporting. Without a handler this function
// prints nothing itself, and the caller has the returned status. The settings made on root stay in
// place after the call.
Status ExecuteStyled(Command& root, const Args& args, const ExecuteOptions& options) {
  root.silence_errors = true;
  root.silence_usage = true;
  root.SetHelpFunc(StyledHelp);
  Status st = root.Execute(args);
  if (!st && options.error_handler) {
    StyleFilterBuf buf(root.ErrOrStderr());
    std::ostream err(&buf);
    options.error_handler(err, st.error());
    err.flush();
  }
  return st;
}

}  // namespace kivo::cli

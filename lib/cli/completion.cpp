/*
 * Works out which words may come next on a partly typed command line, and writes the shell scripts
 * that ask for them. A script runs the program with a hidden command, followed by the words before
 * the cursor and the word at it, which may be empty. That command calls Complete on the root, then
 * prints one candidate per line and, last, a colon with the directive bits as a number. The script
 * takes that line off and shows, replaces or drops the candidates as the bits tell it. Line format
 * and bit numbers are shared with all four scripts, so they must change together.
 */
#include "lib/cli/completion.hpp"

#include <ostream>
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kivo::cli {

namespace {

// Without a line break find gives npos and substr returns the whole text. A candidate has to fit
// on one line because the scripts split the output at line breaks.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Puts a tab between value and description, the separator that the scripts split at. With no
// description there is no tab either.
std::string Candidate(const std::string& value, const std::string& description, bool descriptions) {
  if (!descriptions || description.empty()) return value;
  return value + "\t" + FirstLine(description);
}

std::string StripDescription(const std::string& c) { return c.substr(0, c.find('\t')); }

// Completes the value of `flag`.
Completions FlagValue(Command& cmd, Flag& flag, const Args& positional, std::string_view to_complete) {
  // A completion function set on the flag decides both candidates and directive. It gets the value
  // typed so far without the flag name: for "--name=bo" it sees "bo".
  if (flag.completion()) return flag.completion()(cmd, positional, to_complete);
  // No candidates and the default directive leave the shell free to offer file names.
  return Completions{{}, kCompDefault};
}

// Shell-safe function-name part of the program name.
std::string FuncName(const std::string& name) {
  std::string out;
  // "my-app" becomes "my_app". The cast keeps bytes above 127 from reaching isalnum as negative
  // numbers, for which it is undefined.
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

std::string DirectiveNames(int d) {
  if (d == 0) return "ShellCompDirectiveDefault";
  std::string out;
  auto add = [&](int bit, const char* name) {
    // Several bits may be set, so names are joined: with the numbers the scripts use, 6 gives
    // "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp". Zero has no bit to test, hence
    // the early return.
    if (d & bit) out += std::string(out.empty() ? "" : ", ") + name;
  };
  add(kCompError, "ShellCompDirectiveError");
  add(kCompNoSpace, "ShellCompDirectiveNoSpace");
  add(kCompNoFileComp, "ShellCompDirectiveNoFileComp");
  add(kCompFilterFileExt, "ShellCompDirectiveFilterFileExt");
  add(kCompFilterDirs, "ShellCompDirectiveFilterDirs");
  add(kCompKeepOrder, "ShellCompDirectiveKeepOrder");
  return out;
}

}  // namespace

// words is the command line after the program name, ending with the word at the cursor. The steps
// build on each other: find the command, decide whether the word is a flag's value, gather the
// positional words before it, then offer flag values, flag names, or subcommands and arguments.
// Flags are looked up here but no value is stored in them.
Completions Complete(Command& root, const Args& words, bool descriptions) {
  Args prior = words;
  std::string to_complete;
  if (!prior.empty()) {
    // The word at the cursor is split off before the lookup because it may be half a name: Find
    // would reject "ser" as an unknown command.
    to_complete = prior.back();
    prior.pop_back();
  }
  auto found = root.Find(prior);
  // An unknown word earlier on the line leaves no command to complete for, and the error bit makes
  // the scripts offer nothing.
  if (!found) return Completions{{}, kCompError};
  Command& cmd = *found->cmd;
  Args rest = found->args;

  Completions out;
  // Whether "--" came before the word: then it is positional whatever it looks like.
  bool after_dash = std::find(rest.begin(), rest.end(), "--") != rest.end();

  // The value of a flag: "--flag=val", or the word after "--flag" / "-f".
  Flag* value_flag = nullptr;
  if (!after_dash && !cmd.disable_flag_parsing) {
    if (to_complete.starts_with("-") && to_complete.find('=') != std::string::npos) {
      auto eq = to_complete.find('=');
      std::string name = to_complete.substr(0, eq);
      // For "-n=bo" eq is 2 and the character before it, n, is the shorthand. In a cluster such as
      // "-vn=bo" this picks n, the last letter, which is the one the value belongs to.
      value_flag = name.starts_with("--") ? cmd.LookupFlag(name.substr(2))
                                          : cmd.LookupShortFlag(name.substr(eq - 1, 1));
      // Cut just for a known flag; otherwise the word stays whole and is handled as a flag name
      // further down.
      if (value_flag != nullptr) to_complete = to_complete.substr(eq + 1);
    } else if (!rest.empty()) {
      const std::string& last = rest.back();
      Flag* f = nullptr;
      // A word that contains "=" already carries its value, so it does not claim the word at the
      // cursor.
      if (last.starts_with("--") && last.size() > 2 && last.find('=') == std::string::npos) {
        f = cmd.LookupFlag(std::string_view(last).substr(2));
      } else if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
        f = cmd.LookupShortFlag(std::string_view(last).substr(1));
      }
      if (f != nullptr && f->takes_value()) {
        value_flag = f;
        // The flag word belongs to the value being completed, so it leaves the list before
        // positional words are gathered. last refers to the removed element and must not be read
        // after this.
        rest.pop_back();
      }
    }
  }

  // Positional arguments typed so far (flags parsed and dropped).
  Args positional;
  if (cmd.disable_flag_parsing) {
    positional = rest;
  } else {
    // A light parse: drop flags and their values, keep the rest.
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& s = rest[i];
      if (s == "--") {
        // Leaves out "--" itself and takes the rest as it stands, leading dashes included. When
        // "--" is the last word the range is empty.
        positional.insert(positional.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
        break;
      }
      // A lone "-" has length 1 and therefore counts as positional.
      if (s.size() > 1 && s[0] == '-') {
        Flag* f = nullptr;
        if (s.starts_with("--")) {
          if (s.find('=') == std::string::npos) f = cmd.LookupFlag(std::string_view(s).substr(2));
        } else if (s.size() == 2) {
          f = cmd.LookupShortFlag(std::string_view(s).substr(1));
        }
        // Steps over a separate value: in "-p 9 x" the 9 is skipped and x kept. With the value
        // attached, as in "--port=9" or "-p9", f stays null and one word is dropped. If the flag
        // is the last word, i passes the end and the loop stops.
        if (f != nullptr && f->takes_value()) ++i;
        continue;
      }
      positional.push_back(s);
      if (cmd.stop_at_first_positional) {
        // For "exec ls -l" both ls and -l are arguments; scanning on would drop -l as a flag.
        positional.insert(positional.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
        after_dash = true;  // the program's own flags follow; do not offer ours
        break;
      }
    }
  }

  // Tested before the flag names because a value may itself begin with a dash, as the "-3" left
  // over from "--port=-3".
  if (value_flag != nullptr) {
    out = FlagValue(cmd, *value_flag, positional, to_complete);
  } else if (!after_dash && !cmd.disable_flag_parsing && to_complete.starts_with("-")) {
    auto offer = [&](Flag* f) {
      if (f->hidden()) return;
      // A flag already given is offered again only when it can repeat.
      bool repeatable = f->kind() == FlagKind::StringArray || f->kind() == FlagKind::StringSlice;
      if (f->changed() && !repeatable) return;
      std::string long_name = "--" + f->name();
      if (long_name.starts_with(to_complete)) out.candidates.push_back(Candidate(long_name, f->usage(), descriptions));
      // A short name is two characters long, so a longer word cannot match it. "-" matches each
      // shorthand, "-n" matches itself, and "--" passes the length test but matches none.
      if (!f->shorthand().empty() && to_complete.size() <= 2) {
        std::string short_name = "-" + f->shorthand();
        if (short_name.starts_with(to_complete)) {
          out.candidates.push_back(Candidate(short_name, f->usage(), descriptions));
        }
      }
    };
    // Own flags come first, then the inherited ones that the command does not shadow, so a
    // shadowed name is not offered twice.
    for (Flag* f : cmd.LocalFlags()) offer(f);
    for (Flag* f : cmd.InheritedFlags()) offer(f);
    out.directive = kCompNoFileComp;
  } else {
    bool listed_commands = false;
    // A subcommand can be named just as the first positional word, so the names are no longer
    // offered once an argument has been typed.
    if (cmd.HasSubCommands() && positional.empty()) {
      for (Command* child : cmd.Commands()) {
        if (!child->IsAvailable()) continue;
        if (child->Name().starts_with(to_complete)) {
          out.candidates.push_back(Candidate(child->Name(), child->short_help, descriptions));
        }
      }
      listed_commands = true;
      // Set even when no child matches, so that a mistyped command name does not bring up file
      // names.
      out.directive = kCompNoFileComp;
    }
    // A static list takes precedence: valid_args_function is not called when there is one. Entries
    // are matched without their description and are offered for later positions as well.
    if (!cmd.valid_args.empty()) {
      if (positional.empty() || !listed_commands) {
        for (const auto& v : cmd.valid_args) {
          if (StripDescription(v).starts_with(to_complete)) {
            out.candidates.push_back(descriptions ? v : StripDescription(v));
          }
        }
      }
      out.directive = kCompNoFileComp;
    } else if (cmd.valid_args_function) {
      // The returned candidates are appended with no prefix check here; the function gets
      // to_complete so that it can filter by itself.
      Completions more = cmd.valid_args_function(cmd, positional, to_complete);
      out.candidates.insert(out.candidates.end(), more.candidates.begin(), more.candidates.end());
      // Beside subcommands the no-file bit is added to whatever the function asked for: in the
      // scripts' numbers, 32 becomes 36.
      out.directive = listed_commands ? (more.directive | kCompNoFileComp) : more.directive;
    }
  }
  // Completion functions may return descriptions whatever the caller wanted, so they are cut here
  // for all sources at once.
  if (!descriptions) {
    for (auto& c : out.candidates) c = StripDescription(c);
  }
  return out;
}

// Adds the two hidden commands that the scripts call, one with descriptions and one without. A
// name already among the children is skipped, so a repeated call adds nothing and a command
// registered earlier under that name stays.
void Command::InitDefaultCompleteCmd() {
  for (const char* name : {kCompleteCmdName, kCompleteNoDescCmdName}) {
    bool exists = false;
    for (auto& c : children_) exists = exists || c->Name() == name;
    if (exists) continue;
    // The string_view makes this compare the text and not the pointers.
    bool descriptions = std::string_view(name) == kCompleteCmdName;
    auto cmd = std::make_unique<Command>();
    cmd->use = fmt::format("{} [command-line]", name);
    cmd->short_help = "Request shell completion choices for the specified command-line";
    cmd->hidden = true;
    // The words to complete must arrive as typed. With parsing on, a --help among them would be
    // answered by this command itself.
    cmd->disable_flag_parsing = true;
    cmd->run = [descriptions](Command& self, const Args& args) -> Status {
      // The script passes the words after the program name, so the search starts at the root and
      // not at this command.
      Completions c = Complete(self.Root(), args, descriptions);
      auto& os = self.OutOrStdout();
      for (const auto& cand : c.candidates) {
        // A description runs to the end of its line; one candidate per line.
        os << cand.substr(0, cand.find('\n')) << "\n";
      }
      // Must be the last line on the output stream: the scripts look there for the colon and
      // number, and treat the lines before it as candidates.
      os << ":" << c.directive << "\n";
      os.flush();
      // Meant for a person running the command by hand. The scripts discard the error stream, so
      // this line cannot be taken for a candidate.
      self.ErrOrStderr() << "Completion ended with directive: " << DirectiveNames(c.directive) << "\n";
      return Ok();
    };
    AddCommand(std::move(cmd));
  }
}

// Writes the bash script. After asking the program it acts on the directive: bit 1 stops, bits 8
// and 16 list files by extension or directories instead, and otherwise the candidates that begin
// with the typed word are shown. A single match is inserted without its description. With several,
// names are padded to the longest so that the descriptions line up: beside "serve", "grp" gets two
// extra blanks. Lines too wide for the terminal are cut.
void GenBashCompletionV2(std::ostream& out, const Command& root, bool descriptions) {
  const std::string name = root.Name();
  // Shell functions are named after this form, while the registration uses the real name: for
  // "my-app" the script ties __start_my_app to my-app.
  const std::string fn = FuncName(name);
  // The choice is written into the script, so changing it means generating the script again.
  const std::string complete_cmd = descriptions ? kCompleteCmdName : kCompleteNoDescCmdName;
  // This is a fmt template: braces meant for the shell are doubled, and the single ones around
  // name, fn and complete are filled in at the end. The SH delimiter is needed because the text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string.
  out << fmt::format(R"SH(# bash completion V2 for {name}                              -*- shell-script -*-

__{fn}_debug()
{{
    if [[ -n ${{BASH_COMP_DEBUG_FILE-}} ]]; then
        echo "$*" >> "${{BASH_COMP_DEBUG_FILE}}"
    fi
}}

# Without bash-completion's helpers, take the words as bash split them.
__{fn}_init_completion()
{{
    COMPREPLY=()
    words=("${{COMP_WORDS[@]:0:COMP_CWORD+1}}")
    cword=$COMP_CWORD
    cur=${{COMP_WORDS[COMP_CWORD]}}
    prev=${{COMP_WORDS[COMP_CWORD-1]}}
}}

# Asks the program for the candidates of the words before the cursor and the word at it. Sets
# `completions` (one "value" or "value<TAB>description" each) and `directive`.
__{fn}_get_completion_results()
{{
    local prog=${{words[0]}}
    # Only a leading ~/ is expanded; the typed words are never evaluated.
    if [[ $prog == "~/"* ]]; then
        prog="$HOME/${{prog#"~/"}}"
    fi
    local -a args=("${{words[@]:1:cword-1}}")
    __{fn}_debug "calling: $prog {complete} ${{args[*]}} '$cur'"
    local -a lines=()
    mapfile -t lines < <("$prog" {complete} "${{args[@]}}" "$cur" 2>/dev/null)
    directive=0
    if (( ${{#lines[@]}} > 0 )) && [[ ${{lines[-1]}} == :* ]]; then
        directive=${{lines[-1]#:}}
        unset 'lines[-1]'
    fi
    if ! [[ $directive =~ ^[0-9]+$ ]]; then
        directive=0
    fi
    completions=("${{lines[@]}}")
    __{fn}_debug "directive: $directive, candidates: ${{#completions[@]}}"
}}

# Candidates that match the word at the cursor; with several, show their descriptions beside them.
__{fn}_handle_standard_completion_case()
{{
    local tab=$'\t' comp name desc longest=0
    local -a matches=()
    for comp in "${{completions[@]}}"; do
        [[ -z $comp ]] && continue
        name=${{comp%%"$tab"*}}
        [[ $name == "$cur"* ]] || continue
        matches+=("$comp")
        (( ${{#name}} > longest )) && longest=${{#name}}
    done
    if (( ${{#matches[@]}} == 1 )); then
        COMPREPLY=("${{matches[0]%%"$tab"*}}")
        return
    fi
    local cols=${{COLUMNS:-80}} line
    for comp in "${{matches[@]}}"; do
        name=${{comp%%"$tab"*}}
        if [[ $comp == *"$tab"* ]]; then
            desc=${{comp#*"$tab"}}
            printf -v line '%-*s  (%s)' "$longest" "$name" "$desc"
            if (( ${{#line}} > cols - 1 )) && (( cols > longest + 8 )); then
                line="${{line:0:cols-5}}...)"
            fi
            COMPREPLY+=("$line")
        else
            COMPREPLY+=("$name")
        fi
    done
}}

__{fn}_process_completion_results()
{{
    local comp_error=1 comp_nospace=2 comp_nofile=4 comp_filter_ext=8 comp_filter_dirs=16 comp_keep_order=32

    if (( (directive & comp_error) != 0 )); then
        compopt +o default 2>/dev/null
        return
    fi
    if (( (directive & comp_nospace) != 0 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( (directive & comp_keep_order) != 0 )); then
        compopt -o nosort 2>/dev/null
    fi
    if (( (directive & comp_nofile) != 0 )); then
        compopt +o default 2>/dev/null
    fi

    if (( (directive & comp_filter_ext) != 0 )); then
        local ext pattern=""
        for ext in "${{completions[@]}}"; do
            ext=${{ext%%$'\t'*}}
            [[ -n $ext ]] && pattern+="${{pattern:+|}}$ext"
        done
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -X "!*.@($pattern)" -- "$cur"; compgen -d -- "$cur"))
    elif (( (directive & comp_filter_dirs) != 0 )); then
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        __{fn}_handle_standard_completion_case
    fi
}}

__start_{fn}()
{{
    local cur prev words cword
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur prev words cword
    else
        __{fn}_init_completion
    fi
    local -a completions=()
    local directive=0
    __{fn}_get_completion_results
    __{fn}_process_completion_results
    return 0
}}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_{fn} {name}
else
    complete -o default -o nospace -F __start_{fn} {name}
fi

# ex: ts=4 sw=4 et filetype=sh
)SH",
                     fmt::arg("name", name), fmt::arg("fn", fn), fmt::arg("complete", complete_cmd));
}

// Writes the zsh script, which asks for descriptions through the fixed __complete command and
// hands them to _describe as name:description. Colons inside a name are escaped first, so "a:b" is
// not split in the middle. Typed words are unquoted before they are passed on, so the program sees
// their plain values.
void GenZshCompletion(std::ostream& out, const Command& root) {
  const std::string name = root.Name();
  const std::string fn = FuncName(name);
  // The text must begin with the #compdef line, because zsh reads a completion file's first line
  // to learn which command it serves. The test at the end covers both ways of loading: autoloaded,
  // the function runs at once; sourced, it registers itself with compdef.
  out << fmt::format(R"SH(#compdef {name}
# zsh completion for {name}                               -*- shell-script -*-

__{fn}_debug()
{{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${{file}} ]]; then
        echo "$*" >> "${{file}}"
    fi
}}

_{fn}()
{{
    local comp_error=1 comp_nospace=2 comp_nofile=4 comp_filter_ext=8 comp_filter_dirs=16 comp_keep_order=32
    local prog cur line name desc directive=0
    local -a args lines completions

    prog=${{words[1]}}
    # Only a leading ~/ is expanded; the typed words are never evaluated.
    prog=${{prog/#\~\//$HOME/}}
    cur=${{(Q)words[CURRENT]}}
    args=("${{(@Q)words[2,CURRENT-1]}}")
    __{fn}_debug "calling: $prog __complete ${{args[*]}} '$cur'"
    lines=("${{(@f)$("$prog" __complete "${{args[@]}}" "$cur" 2>/dev/null)}}")
    if (( ${{#lines}} > 0 )) && [[ ${{lines[-1]}} == :* ]]; then
        directive=${{lines[-1]#:}}
        lines[-1]=()
    fi
    if [[ ! $directive =~ '^[0-9]+$' ]]; then
        directive=0
    fi
    if (( directive & comp_error )); then
        return 1
    fi

    for line in "${{lines[@]}}"; do
        [[ -z $line ]] && continue
        name=${{line%%$'\t'*}}
        desc=""
        if [[ $line == *$'\t'* ]]; then
            desc=${{line#*$'\t'}}
        fi
        # _describe splits at the first unescaped colon
        name=${{name//:/\\:}}
        if [[ -n $desc ]]; then
            completions+=("${{name}}:${{desc}}")
        else
            completions+=("${{name}}")
        fi
    done

    if (( directive & comp_filter_ext )); then
        local ext pattern=""
        for line in "${{lines[@]}}"; do
            ext=${{line%%$'\t'*}}
            [[ -n $ext ]] && pattern+="${{pattern:+|}}$ext"
        done
        _files -g "*.($pattern)"
    elif (( directive & comp_filter_dirs )); then
        _files -/
    elif (( ${{#completions}} > 0 )); then
        local -a opts
        if (( directive & comp_nospace )); then
            opts+=(-S '')
        fi
        if (( directive & comp_keep_order )); then
            _describe -V '{name} completions' completions "${{opts[@]}}"
        else
            _describe '{name} completions' completions "${{opts[@]}}"
        fi
    elif (( ! (directive & comp_nofile) )); then
        _files
    else
        return 1
    fi
}}

if [[ "${{funcstack[1]}}" == "_{fn}" ]]; then
    _{fn} "$@"
else
    compdef _{fn} {name}
fi
)SH",
                     fmt::arg("name", name), fmt::arg("fn", fn));
}

// Writes the fish script. It tests a directive bit by arithmetic: the number is divided by the
// bit, cut to a whole number and checked for being odd. For 36, bit 4 gives 9, which is odd, so it
// is set; bit 8 gives 4, which is even, so it is not.
void GenFishCompletion(std::ostream& out, const Command& root, bool descriptions) {
  const std::string name = root.Name();
  const std::string fn = FuncName(name);
  const std::string complete_cmd = descriptions ? kCompleteCmdName : kCompleteNoDescCmdName;
  // The last two script lines depend on their order: the first erases completions already
  // registered for the command, the second adds the new one. Its -f turns off fish's own file
  // names, which is why the script calls the path helper itself when there are no candidates and
  // bit 4 is clear.
  out << fmt::format(R"SH(# fish completion for {name}                               -*- shell-script -*-

function __{fn}_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

# True when bit $argv[1] of the last directive is set.
function __{fn}_directive_has
    set -l q (math --scale 0 "$__{fn}_comp_directive / $argv[1]")
    test (math "$q % 2") -eq 1
end

# Asks the program for the candidates of the current command line; sets __{fn}_comp_results and
# __{fn}_comp_directive.
function __{fn}_prepare_completions
    set -g __{fn}_comp_results
    set -g __{fn}_comp_directive 0
    set -l tokens (commandline -opc)
    set -l prog $tokens[1]
    set -e tokens[1]
    set -l current (commandline -ct)
    __{fn}_debug "calling: $prog {complete} $tokens '$current'"
    set -l results ($prog {complete} $tokens "$current" 2>/dev/null)
    if test (count $results) -gt 0; and string match -qr '^:[0-9]+$' -- $results[-1]
        set __{fn}_comp_directive (string sub -s 2 -- $results[-1])
        set -e results[-1]
    end
    # Values of "--flag=value" come back bare; fish matches against the whole token.
    set -l prefix ""
    if string match -qr -- '^-[^=]*=' "$current"
        set prefix (string replace -r -- '=.*' '=' "$current")
    end
    for r in $results
        if test -n "$r"
            set -a __{fn}_comp_results "$prefix$r"
        end
    end
end

function __{fn}_complete
    __{fn}_prepare_completions
    if __{fn}_directive_has 1
        return
    end
    set -l current (commandline -ct)
    if __{fn}_directive_has 8
        for ext in $__{fn}_comp_results
            __fish_complete_suffix "$current" ".$ext"
        end
        return
    end
    if __{fn}_directive_has 16
        __fish_complete_directories "$current"
        return
    end
    if test (count $__{fn}_comp_results) -gt 0
        printf '%s\n' $__{fn}_comp_results
        return
    end
    if not __{fn}_directive_has 4
        __fish_complete_path "$current"
    end
end

complete -c {name} -e
complete -c {name} -f -a '(__{fn}_complete)'
)SH",
                     fmt::arg("name", name), fmt::arg("fn", fn), fmt::arg("complete", complete_cmd));
}

// Writes the PowerShell script. For "app serve --n" the words are app, serve and --n; the last is
// taken off the arguments and passed separately. An empty word must be passed too, since it marks
// a new position, and legacy argument passing drops empty strings, so a pair of quotes is sent
// there instead.
void GenPowerShellCompletion(std::ostream& out, const Command& root, bool descriptions) {
  const std::string name = root.Name();
  const std::string fn = FuncName(name);
  const std::string complete_cmd = descriptions ? kCompleteCmdName : kCompleteNoDescCmdName;
  // Bit 2 leaves off the blank after an inserted value. A candidate without a description uses its
  // name as the tooltip, because CompletionResult rejects an empty one. With no results and bit 4
  // set, the script returns an empty string to keep PowerShell from falling back to file names.
  out << fmt::format(R"PS(# powershell completion for {name}                         -*- shell-script -*-

function __{fn}_debug {{
    if ($env:BASH_COMP_DEBUG_FILE) {{
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }}
}}

Register-ArgumentCompleter -CommandName '{name}' -ScriptBlock {{
    param(
        $WordToComplete,
        $CommandAst,
        $CursorPosition
    )

    # The words before the cursor, as typed; the first is the program.
    $Words = @($CommandAst.CommandElements |
        Where-Object {{ $_.Extent.StartOffset -lt $CursorPosition }} |
        ForEach-Object {{ $_.Extent.Text }})
    $Program = $Words[0]
    $CompArgs = @()
    if ($Words.Count -gt 1) {{
        $CompArgs = @($Words[1..($Words.Count - 1)])
    }}
    # The word at the cursor is passed separately (it may be empty).
    if ($WordToComplete -ne "" -and $CompArgs.Count -gt 0) {{
        $CompArgs = @($CompArgs | Select-Object -SkipLast 1)
    }}
    if ($WordToComplete -eq "" -and ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {{
        $Last = '""'
    }} else {{
        $Last = $WordToComplete
    }}
    __{fn}_debug "calling: $Program {complete} $CompArgs '$Last'"
    $Out = @(& $Program {complete} @CompArgs $Last 2>$null)

    $Directive = 0
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:(\d+)$') {{
        $Directive = [int]$Matches[1]
        if ($Out.Count -gt 1) {{
            $Out = @($Out[0..($Out.Count - 2)])
        }} else {{
            $Out = @()
        }}
    }}
    if (($Directive -band 1) -ne 0) {{
        return ""
    }}
    $Results = @()
    foreach ($Line in $Out) {{
        if ($Line -eq "") {{ continue }}
        $Parts = $Line.Split("`t", 2)
        $Name = $Parts[0]
        $Description = if ($Parts.Count -gt 1 -and $Parts[1] -ne "") {{ $Parts[1] }} else {{ $Name }}
        if (-not $Name.StartsWith($WordToComplete)) {{ continue }}
        $Space = if (($Directive -band 2) -ne 0) {{ "" }} else {{ " " }}
        $Results += [System.Management.Automation.CompletionResult]::new("$Name$Space", $Name, 'ParameterValue', $Description)
    }}
    if ($Results.Count -eq 0 -and ($Directive -band 4) -ne 0) {{
        # No candidates and no file names either.
        return ""
    }}
    $Results
}}
)PS",
                     fmt::arg("name", name), fmt::arg("fn", fn), fmt::arg("complete", complete_cmd));
}

}  // namespace kivo::cli

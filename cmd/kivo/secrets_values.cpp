// `secrets get`, `set`, `delete` and `list`: reading and changing the secrets of one config.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <set>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/prompt.hpp"
#include "cmd/kivo/secrets.hpp"
#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "pkg/cmdutil/cmdutil.hpp"

namespace kivo::cmd {

namespace {

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// Starts from an object so that an empty map gives {} and not null. Indexing by name creates the
// member that to_json then fills.
json::Json secretsMapJSON(const api::SecretsSecretMap& m) {
  json::Json j = json::Json::object();
  for (const auto& [name, s] : m) to_json(j[name], s);
  return j;
}

// Shared first step of the four commands. resolve() runs before the check, so the check judges the
// fields as resolve() leaves them, and the run functions can count on both being non-empty.
Status requireProjectAndConfig(const cli::Command& c, secretsScopeOptions& scope) {
  if (auto s = scope.resolve(); !s) return s;
  if (scope.project.empty() || scope.config.empty()) {
    return Fail(cmdutil::UsageErrorf(c, "Project and config must be specified"));
  }
  return Ok();
}

// One line of input without its LF and any CR before it; nullopt at the end of input. A line
// longer than the reader's 1 MiB buffer allows is an error.
Result<std::optional<std::string>> readValueLine(std::istream& in) {
  // A line of exactly 1048575 bytes passes and one byte more fails. A CR counts towards the limit,
  // as it is removed after the loop.
  constexpr size_t kMaxLine = 1048575;  // the LF needs the last byte of the buffer
  std::string line;
  int ch;
  // Tells an empty line from the end of input: a lone LF sets it and gives an empty string, while
  // no byte at all gives nullopt. A last line without LF is still returned as a line.
  bool any = false;
  while ((ch = in.get()) != std::char_traits<char>::eof()) {
    any = true;
    if (ch == '\n') break;
    line.push_back(static_cast<char>(ch));
    if (line.size() > kMaxLine) return Failf("line too long (more than {} bytes)", kMaxLine);
  }
  // A read error also ends the loop above, so it has to be told apart here, before the result
  // could pass for the end of input.
  if (in.bad()) return Fail("read /dev/stdin: input/output error");
  if (!any) return std::optional<std::string>();
  // Removes one CR at most: "a" followed by two CRs and an LF keeps the first CR.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

// Joins the first n lines, which lets a caller leave out trailing lines without changing the
// vector. n must not exceed lines.size(); zero gives an empty string.
std::string joinLines(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// Standard input read to its end: lines joined by LF, CR-LF read as LF, no final line end.
Result<std::string> readAllStdinFrom(std::istream& in) {
  // Just the last line end is lost. "a", CR-LF, "b", LF becomes "a", LF, "b"; "a" followed by two
  // LFs is read as the lines "a" and "" and keeps one LF. Empty input gives an empty value, not an
  // error.
  std::vector<std::string> lines;
  for (;;) {
    auto line = readValueLine(in);
    if (!line) return Fail(line.error());
    // The outer result reports failure and the inner optional the end of input, so the error test
    // has to come first.
    if (!*line) break;
    lines.push_back(std::move(**line));
  }
  return joinLines(lines, lines.size());
}

Result<std::string> readAllStdin() { return readAllStdinFrom(std::cin); }

// Typed lines up to an empty line followed by a lone "." (neither belongs to the value), or to
// the end of input.
Result<std::string> readSecretValueInteractiveFrom(std::istream& in, std::ostream& err) {
  // The prompt goes to the error stream so that standard output carries nothing but the command's
  // result.
  err << "Enter your secret value. When finished, type a newline followed by a single period and press Enter.\n"
      << "---- START INPUT ----\n";
  err.flush();
  std::vector<std::string> lines;
  for (;;) {
    auto line = readValueLine(in);
    if (!line) return Fail(line.error());
    if (!*line) break;
    // For the typed lines "k", "" and ".", lines holds "k" and "" when the period arrives, and
    // joining size - 1 lines gives "k". A period after a non-empty line, or as the very first
    // line, is kept as text. An empty line and then a period give an empty value.
    if (**line == "." && !lines.empty() && lines.back().empty()) return joinLines(lines, lines.size() - 1);
    lines.push_back(std::move(**line));
  }
  return joinLines(lines, lines.size());
}

Result<std::string> readSecretValueInteractive() { return readSecretValueInteractiveFrom(std::cin, std::cerr); }

// A pipe or a regular file on standard input; not a terminal or another character device.
bool hasDataOnStdin() {
  struct stat st{};
  // If standard input cannot be examined, for instance because it is closed, it counts as having
  // no data.
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  // /dev/null is a character device too, so redirecting from it counts as no data.
  return !S_ISCHR(st.st_mode);
}

// Turns the arguments into name and value pairs. The special forms, a lone KEY and KEY VALUE, are
// tried first; the rest is read as a list of KEY=VALUE or bare KEY items. A pair whose value is
// unset asks for a change of visibility, type or note alone.
Result<std::vector<secretsSetPair>> parseSetArgs(const std::vector<std::string>& args, bool stdinHasData,
                                                 bool noPrompt) {
  if (args.size() == 1 && args[0].find('=') == std::string::npos) {
    Result<std::string> value = "";
    // Piped data is tried before noPrompt is looked at, so a piped value also works with
    // --no-interactive.
    if (stdinHasData) {
      value = readAllStdin();
    } else if (noPrompt) {
      return Fail("Secret value must be provided as an argument or via stdin");
    } else {
      value = readSecretValueInteractive();
    }
    if (!value) return Fail(value.error());
    return std::vector<secretsSetPair>{{args[0], std::move(*value)}};
  }
  // Just the first argument is tested for an equals sign, so KEY a=b stores the value a=b. Two
  // bare names are likewise read as a name and its value.
  if (args.size() == 2 && args[0].find('=') == std::string::npos) {
    return std::vector<secretsSetPair>{{args[0], args[1]}};
  }
  std::vector<secretsSetPair> pairs;
  for (const auto& a : args) {
    // Splits at the first equals sign: URL=x?a=b gives the name URL and the value x?a=b. Without
    // one, eq is npos, substr takes the whole argument as the name and value stays unset. KEY=
    // differs from that: it sets an empty value.
    size_t eq = a.find('=');
    secretsSetPair p;
    p.name = a.substr(0, eq);
    if (eq != std::string::npos) p.value = a.substr(eq + 1);
    // An argument such as =x has no name and fails the whole call, so no part of the list is sent.
    if (p.name.empty()) return Failf("Invalid secret argument: {}", text::Quote(a));
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// Makes one change per pair, in the same order. An empty visibility or valueType means leave it
// alone, and so does a pair without a value. For a secret that exists, each field being changed is
// sent with the content that current holds for it.
std::vector<api::SecretsSecretChange> buildSecretChanges(const std::vector<secretsSetPair>& pairs,
                                                         const api::SecretsSecretMap& current,
                                                         const std::string& visibility, const std::string& valueType,
                                                         const std::optional<std::string>& note) {
  std::vector<api::SecretsSecretChange> out;
  for (const auto& p : pairs) {
    api::SecretsSecretChange ch;
    ch.Name = p.name;
    auto it = current.find(p.name);
    if (it != current.end()) {
      if (p.value) {
        ch.Value = *p.value;
        // The original goes with the field it belongs to. Changing just the visibility sends
        // OriginalVisibility but no OriginalValue.
        ch.OriginalValue = it->second.Value;
      }
      if (!visibility.empty()) {
        ch.Visibility = visibility;
        ch.OriginalVisibility = it->second.Visibility;
      }
      if (!valueType.empty()) {
        ch.ValueType = valueType;
        ch.OriginalValueType = it->second.ValueType;
      }
    } else {
      // A new name has no originals to send. The optional is copied as it is, so a bare KEY
      // reaches the request without a value.
      ch.Value = p.value;
      if (!visibility.empty()) ch.Visibility = visibility;
      if (!valueType.empty()) ch.ValueType = valueType;
    }
    // The same note goes to each pair; nullopt means that no note was given.
    ch.Note = note;
    out.push_back(std::move(ch));
  }
  return out;
}

// The names of valued pairs that the answer lacks, or holds with another value (restricted
// secrets count as applied whenever present).
Status verifyApplied(const std::vector<secretsSetPair>& pairs, const api::SecretsSecretMap& answer) {
  std::vector<std::string> missed;
  for (const auto& p : pairs) {
    // A bare KEY asked for no value, so there is nothing to compare.
    if (!p.value) continue;
    auto it = answer.find(p.name);
    // The test for absence has to come first, since the iterator may not be dereferenced at end().
    if (it == answer.end() || (it->second.Visibility != "restricted" && it->second.Value != *p.value)) {
      missed.push_back(p.name);
    }
  }
  if (missed.empty()) return Ok();
  return Failf("Secrets modified concurrently and not updated, retry: {}", joinComma(missed));
}

namespace {

// Works all or nothing: if one name is missing, no value is printed and the error lists the
// missing names together. Plain output follows the order and repeats of the arguments, while the
// other formats go through a map that holds a name once.
Status secretsGetRun(secretsScopeOptions& scope, const std::vector<std::string>& names, bool plain) {
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto got = (*client)->Secrets.Config.GetConfigSecrets({{scope.project, scope.config}});
  if (!got) {
    return Fail(got.error().wrap(fmt::format("Failed to get secrets from {}/{}", scope.project, scope.config)));
  }
  api::SecretsSecretMap result;
  std::vector<std::string> missing;
  for (const auto& n : names) {
    auto it = got->find(n);
    if (it == got->end()) {
      missing.push_back(n);
    } else {
      result[n] = it->second;
    }
  }
  if (!missing.empty()) return Failf("Secrets not found: {}", joinComma(missing));
  if (plain) {
    std::string out;
    // at() cannot throw here, as a missing name has already ended the run. The names B A B print
    // three values in that order, with an LF between them and none at the end.
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "\n" : "") + got->at(names[i]).Value;
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout.flush();
    // Tested after the flush because buffered output may not fail until it is written out, for
    // instance to a full disk.
    if (!std::cout) return Fail("write /dev/stdout: failed");
    return Ok();
  }
  return printSecretsResult(secretsMapJSON(result), [&] { printSecretsSecretsTable(result, true); });
}

// Reads the current secrets, sends the differences in one edit and checks the answer before
// printing.
Status secretsSetRun(secretsScopeOptions& scope, const std::vector<secretsSetPair>& pairs,
                     const std::string& visibility, const std::string& valueType,
                     const std::optional<std::string>& note) {
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto& svc = (*client)->Secrets.Config;
  // Needed before the edit: buildSecretChanges uses it to tell new names from existing ones and to
  // fill in the originals.
  auto current = svc.GetConfigSecrets({{scope.project, scope.config}});
  if (!current) {
    return Fail(current.error().wrap(fmt::format("Failed to get secrets from {}/{}", scope.project, scope.config)));
  }
  api::SecretsSecretEditOptions body;
  body.Project = scope.project;
  body.Config = scope.config;
  body.ChangeRequests = buildSecretChanges(pairs, *current, visibility, valueType, note);
  auto answer = svc.EditConfigSecrets(body);
  if (!answer) {
    return Fail(answer.error().wrap(fmt::format("Failed to set secrets in {}/{}", scope.project, scope.config)));
  }
  // A successful call does not yet prove that the values were taken over. Checking before printing
  // makes a value that differs end the command with an error instead of a table.
  if (auto s = verifyApplied(pairs, *answer); !s) return s;
  api::SecretsSecretMap result;
  // Narrows the answer to the names given on the command line. A name absent from it is passed
  // over; with a value, it would have failed verifyApplied already.
  for (const auto& p : pairs) {
    if (auto it = answer->find(p.name); it != answer->end()) result[p.name] = it->second;
  }
  return printSecretsResult(secretsMapJSON(result), [&] { printSecretsSecretsTable(result, false); });
}

// The order matters: requireYes runs before any request, the names are checked next, and confirm
// comes last before the edit. The question therefore names just secrets that were found.
Status secretsDeleteRun(const cli::Command& c, secretsScopeOptions& scope, const std::vector<std::string>& names,
                        bool yes) {
  if (auto s = requireYes(c, yes); !s) return s;
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto& svc = (*client)->Secrets.Config;
  // Names are enough to check that the secrets exist, so no values are fetched.
  auto have = svc.GetConfigSecretNames({{scope.project, scope.config}});
  if (!have) {
    return Fail(have.error().wrap(fmt::format("Failed to get secrets from {}/{}", scope.project, scope.config)));
  }
  std::set<std::string> known(have->begin(), have->end());
  std::vector<std::string> missing;
  for (const auto& n : names) {
    if (!known.count(n)) missing.push_back(n);
  }
  // One unknown name stops the run before the question, with nothing deleted.
  if (!missing.empty()) return Failf("Secrets not found: {}", joinComma(missing));
  if (auto s = confirm(yes, fmt::format("Delete {} from {}/{}?", joinComma(names), scope.project, scope.config));
      !s) {
    return s;
  }
  api::SecretsSecretEditOptions body;
  body.Project = scope.project;
  body.Config = scope.config;
  // The deletions travel together in one edit request.
  for (const auto& n : names) {
    api::SecretsSecretChange ch;
    ch.Name = n;
    ch.ShouldDelete = true;
    body.ChangeRequests.push_back(std::move(ch));
  }
  auto answer = svc.EditConfigSecrets(body);
  if (!answer) {
    return Fail(answer.error().wrap(fmt::format("Failed to delete secrets in {}/{}", scope.project, scope.config)));
  }
  // Prints the answer as returned, without narrowing it to the given names as secretsSetRun does.
  return printSecretsResult(secretsMapJSON(*answer), [&] { printSecretsSecretsTable(*answer, false); });
}

// With onlyNames it makes a lighter request that brings no values, and showValues has no effect.
Status secretsListRun(secretsScopeOptions& scope, bool onlyNames, bool showValues) {
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto& svc = (*client)->Secrets.Config;
  const std::string context = fmt::format("Failed to list secrets in {}/{}", scope.project, scope.config);
  if (onlyNames) {
    auto names = svc.GetConfigSecretNames({{scope.project, scope.config}});
    if (!names) return Fail(names.error().wrap(context));
    // Created as an array so that a config without secrets prints [] and not null.
    json::Json j = json::Json::array();
    for (const auto& n : *names) j.push_back(n);
    return printSecretsResult(j, [&] {
      std::vector<std::vector<std::string>> rows;
      for (const auto& n : *names) rows.push_back({n});
      printSecretsTable({"NAME"}, rows);
    });
  }
  auto got = svc.GetConfigSecrets({{scope.project, scope.config}});
  if (!got) return Fail(got.error().wrap(context));
  return printSecretsResult(secretsMapJSON(*got), [&] { printSecretsSecretsTable(*got, showValues); });
}

}  // namespace

std::unique_ptr<cli::Command> secretsGetCommand() {
  struct Opts {
    secretsScopeOptions scope;
    bool plain = false;
  };
  // The flags point into this object, and the copy of the pointer held by run keeps it alive for
  // as long as the command exists.
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "get KEY...";
  cmd->short_help = "Get the value of one or more secrets";
  cmd->pre_run = requireApiKeyPreRun;
  // Any number of arguments is let through, zero included; run then reports an empty list as a
  // usage error of its own.
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().Bool(&o->plain, "plain", false,
                    "Print only raw values without a trailing newline (multiple values are separated by newlines)");
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify at least one secret name"));
    if (auto s = requireProjectAndConfig(c, o->scope); !s) return s;
    return secretsGetRun(o->scope, args, o->plain);
  };
  return cmd;
}

std::unique_ptr<cli::Command> secretsSetCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string visibility, valueType, note;
    // Set by the flag alone. run combines it with canPrompt(), so a missing terminal has the same
    // effect as the flag.
    bool noInteractive = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "set KEY=VALUE...";
  cmd->short_help = "Set the value of one or more secrets";
  cmd->long_help =
      "Set the value of one or more secrets.\n\nValue can be passed inline (KEY=VALUE), as a separate argument (KEY "
      "VALUE),\npiped via stdin (echo value | kivo secrets set KEY) or entered interactively.";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().String(&o->visibility, "visibility", "", "Secret visibility (masked, unmasked or restricted)");
  cmd->Flags().String(&o->valueType, "type", "",
                      "Secret value type (string, json, boolean, integer, decimal, email, url, yaml, xml, date, "
                      "datetime)");
  cmd->Flags().String(&o->note, "note", "", "Note to set on the secrets");
  cmd->Flags().Bool(&o->noInteractive, "no-interactive", false, "Do not allow entering the secret value interactively");
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify at least one secret"));
    // Comes before parseSetArgs, so nobody types in a secret and then learns that the project or
    // config is missing.
    if (auto s = requireProjectAndConfig(c, o->scope); !s) return s;
    bool noPrompt = o->noInteractive || !canPrompt();
    // hasDataOnStdin() just reports the kind of input. Standard input is read when a lone KEY was
    // given and not otherwise, so KEY=VALUE works with any input attached.
    auto pairs = parseSetArgs(args, hasDataOnStdin(), noPrompt);
    if (!pairs) return Fail(pairs.error());
    std::optional<std::string> note;
    // Tells --note "" from no flag at all: the first sends an empty note, the second leaves note
    // as nullopt. The string alone would be empty in both cases.
    if (c.FlagChanged("note")) note = o->note;
    return secretsSetRun(o->scope, *pairs, o->visibility, o->valueType, note);
  };
  return cmd;
}

std::unique_ptr<cli::Command> secretsDeleteCommand() {
  struct Opts {
    secretsScopeOptions scope;
    bool yes = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "delete KEY...";
  cmd->aliases = {"rm"};
  cmd->short_help = "Delete one or more secrets";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  // The yes value ends up in both requireYes and confirm inside secretsDeleteRun.
  addYesFlag(*cmd, &o->yes);
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Specify at least one secret name"));
    if (auto s = requireProjectAndConfig(c, o->scope); !s) return s;
    return secretsDeleteRun(c, o->scope, args, o->yes);
  };
  return cmd;
}

std::unique_ptr<cli::Command> secretsListCommand() {
  struct Opts {
    secretsScopeOptions scope;
    bool onlyNames = false;
    // Affects just the table; the JSON value handed to printSecretsResult is built the same way
    // with or without it.
    bool values = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->aliases = {"ls"};
  cmd->short_help = "List secrets in a config";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  cmd->Flags().Bool(&o->onlyNames, "only-names", false, "Only print the secret names");
  cmd->Flags().Bool(&o->values, "values", false, "Show values instead of fingerprints in the VALUE column");
  cmd->run = [o](cli::Command& c, const cli::Args&) -> Status {
    SetupPlainLogger();
    if (auto s = requireProjectAndConfig(c, o->scope); !s) return s;
    return secretsListRun(o->scope, o->onlyNames, o->values);
  };
  return cmd;
}

}  // namespace kivo::cmd

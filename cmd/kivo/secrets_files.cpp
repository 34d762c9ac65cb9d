// `secrets download`, `upload`, `substitute`, `open` and `run clean`: a config's secrets to and
// from files, the dashboard in the browser, and old fallback files removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/secrets.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/log/log.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/secrets/fallback.hpp"
#include "pkg/secrets/format.hpp"
#include "pkg/secrets/template.hpp"

namespace kivo::cmd {

namespace {

// The separator goes in front of each name but the first, so {"json", "yaml"} gives "json, yaml"
// and an empty list gives an empty string.
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// Call this straight after the failed system call, since it reads errno. The value is copied first
// because formatting the message may change it, and it is kept as an error code beside the text so
// that callers can still test for it.
Error errnoError(const std::string& op, const std::string& path) {
  int e = errno;
  return Error::from(std::error_code(e, std::generic_category()), fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

Status writeStdout(std::string_view data) {
  std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The flush comes before the check because a full disk or a closed reader may only show once the
  // buffered bytes really leave the process.
  std::cout.flush();
  if (!std::cout) return Fail("write /dev/stdout: failed");
  return Ok();
}

}  // namespace

// Replaces `path` with `data` through a 0600 temporary file beside it (named `prefix` and a random
// suffix): written, synced, renamed over the target. A symbolic link at `path` is itself replaced;
// the file it pointed to is left alone. The temporary name is gone on every way out.
Status replaceFileAtomic(const std::string& path, std::string_view data, const std::string& prefix) {
  std::filesystem::path target(path);
  // The temporary file has to sit in the target's own directory, as rename cannot cross file
  // systems. A bare name such as "kivo.json" has no parent path and uses ".", while
  // "out/kivo.json" uses "out".
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkostemp overwrites the six X characters in place, so it needs a writable buffer ending in a
  // null byte. The name it chose is read back from that buffer below.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", tmpl));
  std::string tmp(name.data());
  // The error arrives already built, so the close and unlink here cannot disturb the errno it was
  // made from. Every failure between creating the file and the rename has to leave through this
  // lambda, or the temporary file stays behind.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Sets the mode exactly, whatever the umask did at creation. The mode of a file already at the
  // target is not carried over: after the rename it is 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errnoError("chmod", tmp));
  std::string_view rest = data;
  while (!rest.empty()) {
    // A write may take fewer bytes than asked, so the part accepted is dropped from the front and
    // the loop goes on with the rest. An interrupted call is simply repeated, and empty data skips
    // the loop and leaves an empty file.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", tmp));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The contents must reach the disk before the rename. Otherwise a crash could leave the target
  // name pointing at a file whose data was not yet written.
  if (::fsync(fd) != 0) return fail(errnoError("sync", tmp));
  int c = ::close(fd);
  // Cleared before the result is looked at, because Linux releases the descriptor even when close
  // reports an error. A second close from the failure lambda could hit a descriptor opened
  // meanwhile elsewhere in the process.
  fd = -1;
  if (c != 0) return fail(errnoError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The unlink may change errno, so the rename's own value is saved and put back for errnoError
    // to read.
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return Fail(errnoError(fmt::format("rename {}", tmp), path));
  }
  return Ok();
}

// Reads at most `limit` bytes of the file; a longer file gives limit + 1 bytes, so the caller sees
// it is too large without the whole file in memory.
Result<std::string> readFileUpTo(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", path));
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for no more than what is left up to limit + 1. With a limit of 1048576, sixteen full
    // reads of 65536 reach the limit exactly, and the next asks for 1 byte: getting it makes the
    // size 1048577, and end of file leaves it at 1048576. The limit must stay below SIZE_MAX,
    // where the sum would wrap to 0 and every file would read as empty.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which could overwrite errno.
      Error e = errnoError("read", path);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The portal page of a project or config; names are escaped as single path segments.
std::string secretsDashboardURL(std::string_view portal, std::string_view project, std::string_view config) {
  // Works byte by byte, so a multi-byte character becomes one escape for each of its bytes, and a
  // slash in a name cannot start a new path segment: "my app/1" becomes "my%20app%2F1". The bytes
  // are taken as unsigned because isalnum is undefined for negative values.
  auto seg = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  // A config counts only together with its project. Given alone it is ignored, and the general
  // secrets page is returned.
  if (!project.empty() && !config.empty()) {
    return fmt::format("{}/secrets/project/{}/config/{}", portal, seg(project), seg(config));
  }
  if (!project.empty()) return fmt::format("{}/secrets/project/{}", portal, seg(project));
  return fmt::format("{}/secrets", portal);
}

namespace {

// The limit is inclusive: a file of exactly this many bytes is still uploaded.
constexpr size_t kMaxUploadBytes = 1048576;

struct secretsDownloadCommandOptions {
  std::string scope, config, project, format, filename;
  bool noFile = false;
  std::string nameTransformer;
};

// Used when names are to be changed: the secrets are fetched as records, renamed and rendered
// here, instead of taking a body the service has already formatted.
Result<std::string> downloadTransformed(api::Client& client, const secretsDownloadCommandOptions& o) {
  auto got = client.Secrets.Config.GetConfigSecrets({{o.project, o.config}});
  if (!got) return Fail(got.error().wrap(fmt::format("Failed to get secrets from {}/{}", o.project, o.config)));
  secrets::SecretMap values;
  std::vector<std::string> restricted;
  for (const auto& [name, s] : *got) {
    values[name] = s.Value;
    // Both conditions are needed, since a restricted secret whose value did come back needs no
    // warning. The warning lists the names as stored, before any renaming.
    if (s.Visibility == "restricted" && s.Value.empty()) restricted.push_back(name);
  }
  if (!restricted.empty()) log::Warn("Restricted secrets will have empty values: {}", joinComma(restricted));
  auto renamed = secrets::TransformSecretNames(values, o.nameTransformer);
  if (!renamed) return Fail(renamed.error());
  return secrets::Render(*renamed, o.format);
}

// Fills the gaps in the options in place, fetches the data by one of two routes, and touches the
// output file only once the complete contents are in memory, so a failed download leaves an
// earlier file as it was.
Status secretsDownloadCommandRun(secretsDownloadCommandOptions& o) {
  if (!o.noFile && o.filename.empty()) {
    // The format doubles as the extension, except that env-no-quotes shares "env": json gives
    // kivo.json and env-no-quotes gives kivo.env.
    o.filename = fmt::format("kivo.{}", o.format == "env-no-quotes" ? "env" : o.format);
  }
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto scope = parseScope(o.scope);
  if (!scope) return Fail(scope.error());
  auto entry = ReadSecretsScopeFromConfig(*scope);
  // The stored entry for the scope only fills what is still empty, so a project or config given by
  // flag or environment wins, each independently of the other.
  if (o.project.empty()) o.project = entry.Project;
  if (o.config.empty()) o.config = entry.Config;

  std::string data;
  // Without a transformer the service does the formatting and its body is written out byte for
  // byte.
  if (o.nameTransformer.empty()) {
    api::DownloadConfigSecretsOptions q;
    q.Project = o.project;
    q.Config = o.config;
    q.Format = o.format;
    auto body = (*client)->Secrets.Config.DownloadConfigSecrets(q);
    if (!body) {
      return Fail(body.error().wrap(fmt::format("Failed to download secrets from {}/{}", o.project, o.config)));
    }
    data = std::move(*body);
  } else {
    auto rendered = downloadTransformed(**client, o);
    if (!rendered) return Fail(rendered.error());
    data = std::move(*rendered);
  }
  // Standard output wins even when a file name was given as well, and no log line follows the
  // data.
  if (o.noFile) return writeStdout(data);
  if (auto s = replaceFileAtomic(o.filename, data, ".kivo-download-"); !s) {
    return Fail(s.error().wrap("Failed to write config"));
  }
  log::Info("Downloaded secrets to {}", o.filename);
  return Ok();
}

}  // namespace

std::unique_ptr<cli::Command> secretsDownloadCommand() {
  // The flags write through raw pointers into this object, and the run lambda shares ownership of
  // it, so the options outlive this function.
  auto o = std::make_shared<secretsDownloadCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "download [filename]";
  cmd->short_help = "Download a config's secrets";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->args = cli::ArbitraryArgs();
  auto& f = cmd->PersistentFlags();
  f.String(&o->config, "config", "", "Configuration name").Short("c").Env("KIVO_SECRETS_CONFIG");
  f.String(&o->project, "project", "", "Project name").Short("p").Env("KIVO_SECRETS_PROJECT");
  f.String(&o->scope, "scope", ".", "Directory to scope configuration").Env("KIVO_SECRETS_SCOPE");
  f.String(&o->format, "format", "json", "Output format (json, yaml, env, env-no-quotes or docker)")
      .Env("KIVO_SECRETS_FORMAT");
  // The environment variable is read here, while the command is being built, and becomes the
  // flag's default. An explicit flag overrides it.
  f.Bool(&o->noFile, "no-file", envutil::BoolOrDef("KIVO_SECRETS_NO_FILE", false), "Prints response to Stdout");
  f.String(&o->nameTransformer, "name-transformer", "",
           "Transform secret names (upper-camel, camel, lower-snake, lower-kebab, tf-var, dotnet or dotnet-env)");
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (!args.empty()) o->filename = args[0];
    const auto& formats = secrets::Formats();
    // Checked before a client is created, so a mistyped format fails without a request. Only the
    // first positional argument is used as the file name.
    if (std::find(formats.begin(), formats.end(), o->format) == formats.end()) {
      return Fail(cmdutil::UsageErrorf(c, "Invalid format, use one of: {}", joinComma(formats)));
    }
    return secretsDownloadCommandRun(*o);
  };
  return cmd;
}

namespace {

// The checks go from cheap to costly: scope, then the file, then the client and the request. A
// missing or oversized file is therefore refused before anything is sent.
Status secretsUploadRun(secretsScopeOptions& scope, const std::string& path, const cli::Command& c) {
  if (auto s = scope.resolve(); !s) return s;
  if (scope.project.empty() || scope.config.empty()) {
    return Fail(cmdutil::UsageErrorf(c, "Project and config must be specified"));
  }
  // One byte past the limit is enough to refuse a file (or /dev/zero) without reading it all.
  auto content = readFileUpTo(path, kMaxUploadBytes);
  if (!content) return Fail(content.error().wrap("Failed to read secrets file"));
  if (content->size() > kMaxUploadBytes) return Failf("File is too large (max {} bytes)", kMaxUploadBytes);
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  // The contents are moved into the request, so they must not be used after this call.
  auto answer = (*client)->Secrets.Config.UploadConfigSecrets({scope.project, scope.config, std::move(*content)});
  if (!answer) {
    return Fail(answer.error().wrap(fmt::format("Failed to upload secrets to {}/{}", scope.project, scope.config)));
  }
  // What gets printed comes from the service's answer, not from the uploaded file.
  json::Json j = json::Json::object();
  for (const auto& [name, s] : *answer) to_json(j[name], s);
  return printSecretsResult(j, [&] { printSecretsSecretsTable(*answer, false); });
}

}  // namespace

std::unique_ptr<cli::Command> secretsUploadCommand() {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "upload FILE";
  cmd->short_help = "Upload secrets from a .env or .json file";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), *scope);
  cmd->run = [scope](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "File must be specified"));
    return secretsUploadRun(*scope, args[0], c);
  };
  return cmd;
}

namespace {

Status secretsSubstituteRun(secretsScopeOptions& scope, const std::string& templatePath, const std::string& output,
                            const cli::Command& c) {
  if (auto s = scope.resolve(); !s) return s;
  if (scope.project.empty() || scope.config.empty()) {
    return Fail(cmdutil::UsageErrorf(c, "Project and config must be specified"));
  }
  // The template has no size limit of its own. SIZE_MAX - 1 is the largest value readFileUpTo can
  // take, as it adds 1 to the limit.
  auto text = readFileUpTo(templatePath, SIZE_MAX - 1);
  if (!text) return Fail(text.error().wrap("Failed to read template"));
  auto client = newSecretsClient();
  if (!client) return Fail(client.error());
  auto got = (*client)->Secrets.Config.GetConfigSecrets({{scope.project, scope.config}});
  if (!got) {
    return Fail(got.error().wrap(fmt::format("Failed to get secrets from {}/{}", scope.project, scope.config)));
  }
  secrets::SecretMap values;
  // The template sees names and values only; the other fields of each secret are dropped here.
  for (const auto& [name, s] : *got) values[name] = s.Value;
  auto rendered = secrets::RenderTemplate(values, *text);
  if (!rendered) return Fail(rendered.error().wrap("Failed to render template"));
  // Rendering has succeeded by this point, so a template error writes nothing and leaves an
  // existing output file alone.
  if (output.empty()) return writeStdout(*rendered);
  if (auto s = replaceFileAtomic(output, *rendered, ".kivo-substitute-"); !s) return s;
  log::Info("Rendered template saved to {}", output);
  return Ok();
}

}  // namespace

std::unique_ptr<cli::Command> secretsSubstituteCommand() {
  struct Opts {
    secretsScopeOptions scope;
    std::string output;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "substitute TEMPLATE";
  cmd->short_help = "Substitute secrets into a template file";
  cmd->pre_run = requireApiKeyPreRun;
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), o->scope);
  // Hides the group's output format: this command prints file contents only.
  cmd->PersistentFlags().String(&o->output, "output", "", "Path to the output file (default is stdout)");
  cmd->run = [o](cli::Command& c, const cli::Args& args) -> Status {
    SetupPlainLogger();
    if (args.empty()) return Fail(cmdutil::UsageErrorf(c, "Template file must be specified"));
    return secretsSubstituteRun(o->scope, args[0], o->output, c);
  };
  return cmd;
}


// Builds the address from settings and scope alone, with no API client. Project and config may
// both be empty, which leads to a broader page rather than an error.
std::unique_ptr<cli::Command> secretsOpenCommand() {
  auto scope = std::make_shared<secretsScopeOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "open";
  cmd->short_help = "Open the secrets dashboard in a browser";
  cmd->pre_run = analyticsPreRun;
  cmd->args = cli::ArbitraryArgs();
  addSecretsScopeFlags(cmd->Flags(), *scope);
  cmd->run = [scope](cli::Command&, const cli::Args&) -> Status {
    SetupPlainLogger();
    if (auto s = scope->resolve(); !s) return s;
    std::string url = secretsDashboardURL(settings().portal_addr, scope->project, scope->config);
    // A browser that cannot be started, as on a remote machine, is not a failure: only the wording
    // changes, and the address is given either way.
    bool opened = static_cast<bool>(openBrowser(url));
    json::Json j = json::Json::object();
    j["url"] = url;
    return printSecretsResult(j, [&] {
      if (opened) {
        log::Info("Opening {}", url);
      } else {
        log::Info("Open in your browser: {}", url);
      }
    });
  };
  return cmd;
}


std::unique_ptr<cli::Command> secretsRunCleanCommand() {
  struct Opts {
    std::chrono::nanoseconds maxAge{};
    bool all = false;
    bool dryRun = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "clean";
  cmd->short_help = "Delete old fallback files";
  cmd->pre_run = analyticsPreRun;
  cmd->args = cli::ArbitraryArgs();
  // The default of 336 hours is 14 days.
  cmd->Flags().Duration(&o->maxAge, "max-age", std::chrono::hours(336), "Delete fallback files older than this age");
  cmd->Flags().Bool(&o->all, "all", false, "Delete all fallback files regardless of age");
  cmd->Flags().Bool(&o->dryRun, "dry-run", false, "Only report what would be deleted");
  cmd->run = [o](cli::Command&, const cli::Args&) -> Status {
    SetupPlainLogger();
    auto dir = secretsFallbackDir();
    if (!dir) return Fail(dir.error());
    auto n = secrets::CleanFallback(*dir, o->maxAge, o->all, o->dryRun);
    if (!n) return Fail(n.error());
    json::Json j = json::Json::object();
    // On a dry run this is the number that would be deleted, so a reader of the JSON has to look
    // at dry_run to tell the two apart.
    j["deleted"] = *n;
    j["dry_run"] = o->dryRun;
    return printSecretsResult(j, [&] {
      if (o->dryRun) {
        log::Info("Would delete {} fallback file(s)", *n);
      } else {
        log::Info("Deleted {} fallback file(s)", *n);
      }
    });
  };
  return cmd;
}

}  // namespace kivo::cmd

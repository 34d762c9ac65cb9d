// `kivo trigger smtp` and `kivo trigger webhook`: one run of the user's command for each mail or
// HTTP request that reaches the public address. The two share the run entry, the start-up, the
// wait loop and the shut-down; they differ in the local server the tunnel forwards to.
#include <signal.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "cmd/kivo/tunnel_run.hpp"
#include "lib/http/http.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/netip/netip.hpp"
#include "lib/sig/sig.hpp"
#include "lib/text/quote.hpp"
#include "pkg/api/client.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/cmdutil/cmdutil.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/profiler/profiler.hpp"
#include "pkg/service/service.hpp"
#include "pkg/smtp/smtp.hpp"

namespace kivo::cmd {

namespace {

// 10 x 1024 x 1024 bytes, or 10 MiB; a longer body is answered with 413.
constexpr std::size_t kMaxWebhookBody = 10485760;

// What both triggers take from the command line.
struct triggerCommonOptions {
  std::vector<std::string> command;
  std::string tunnelToken;
  std::string tunnelLocation;
  bool pprof = false;
  std::string port;
  std::string service;
  std::vector<std::string> cidrAllowList;
  std::vector<std::string> cidrDenyList;
  std::string name;
  // Both channels are created by triggerEntry when a service name is given. In the foreground they
  // stay null, so triggerRun tests them before use.
  std::shared_ptr<service::StopRequest> serviceStopCh;
  std::shared_ptr<service::Stopped> serviceStoppedCh;
};

struct triggerSmtpCommandOptions : triggerCommonOptions {
  std::string username;
  std::string password;
  std::string listenAddress;
};

struct triggerWebhookCommandOptions : triggerCommonOptions {
  std::string secret;
};

// Meant for the ready line only. Word borders are lost, as {"sh", "-c", "echo hi"} becomes "sh -c
// echo hi", so the command itself is run from the list and not from this text.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so differing lengths have to be settled
  // first. Its running time does not depend on where the contents differ, which is why it is used
  // in place of ==.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The local server a trigger publishes: started before the tunnel, stopped after it.
struct LocalServer {
  std::string address;          // what the tunnel dials and announces
  std::string protocolHandler;  // "trigger/smtp", "trigger/webhook"
  // Serves until stop; returns a failure that was not caused by stop.
  std::function<Status()> serve;
  // Has to make `serve` return, because triggerRun joins the serving thread right after calling
  // it.
  std::function<void()> stop;
  // The ready line from the public host name and port.
  std::function<void(const std::string& host, const std::string& port)> ready;
};

// Steps 1 to 5 of both bodies: the token, the CIDR lists, "Welcome to Kivo", the profiler.
std::string triggerPrologue(const triggerCommonOptions& opts) {
  std::string token = ReadSecretFromConfig("token", opts.tunnelToken);
  if (token.empty()) log::Fatal("Kivo token must be specified");
  for (const auto* list : {&opts.cidrAllowList, &opts.cidrDenyList}) {
    // Parsed just to end the run on a bad entry; the tunnel gets the original text.
    for (const auto& entry : *list) {
      if (auto p = netip::ParsePrefix(entry); !p) log::Fatal("Failed to parse CIDR {}: {}", entry, p.error().text());
    }
  }
  log::Info("Welcome to Kivo");
  std::thread([pprof = opts.pprof] { profiler::CheckAndStart(pprof); }).detach();
  return token;
}

// Steps 6 to 12 of both bodies with the local server already built: serving task, API client,
// tunnel client, wait loop, shut-down.
void triggerRun(const triggerCommonOptions& opts, const std::string& token, LocalServer& local) {
  // Collects what may end the wait loop: a signal, the runner's stop request and a failure of the
  // local server. The threads and the callback below refer to it, so they must be finished or
  // taken back before this function returns.
  WaitEvents events;
  std::shared_ptr<sig::Subscription> signals;
  std::thread signal_watch;
  // Under the service runner the stop request takes the place of signals, and neither the
  // subscription nor its thread is created.
  if (opts.service.empty()) {
    signals = sig::Subscribe({SIGINT, SIGTERM});
    signal_watch = std::thread([&events, signals] {
      if (signals->Wait()) events.Wake();
    });
  }
  // The callback refers to this call's `events`, which is why the shut-down takes it back with
  // OnOffer(nullptr) before anything else.
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer([&events] { events.Wake(); });

  // Serving begins before the tunnel is opened, so that the local side can answer the first
  // connection. A failure is stored in `events` and picked up by the loop further down, even if it
  // happens before the loop is reached.
  std::thread serving([&local, &events] {
    if (auto st = local.serve(); !st) events.ServerError(st.error());
  });

  auto api = api::Client::New(settings().api_addr, {api::WithUserToken(token), api::WithRetry(),
                                                    api::WithTimeout(std::chrono::seconds(30))});
  if (!api) log::Fatal(api.error().text());

  // Declared ahead of the client, which keeps a reference to it, and so destroyed after it.
  client::Options o;
  o.ServerCli = api->get();
  o.KivoToken = token;
  o.LocalAddress = local.address;
  o.AnnounceAddress = local.address;
  o.Location = opts.tunnelLocation;
  o.Protocol = "tcp";
  o.ProtocolHandler = local.protocolHandler;
  o.PortOrAlias = opts.port;
  o.CidrAllowList = opts.cidrAllowList;
  o.CidrDenyList = opts.cidrDenyList;
  auto c = client::NewClient(o);
  if (!c) log::Fatal(c.error().text());
  client::Client& tunnel = **c;

  printUpdateNotice(tunnel.IsUpdateAvailable());
  log::Info("Account: {}", tunnel.GetAccount());

  // Separate from the token of `events`: that one only interrupts the waiting, this one ends the
  // tunnel. Leaving the loop therefore does not stop the tunnel until request_stop is called.
  std::stop_source ctx;
  auto run = tunnel.Run(ctx.get_token());

  // Holds an error that must end the program as fatal. It is kept until the shut-down is done,
  // since log::Fatal would end the process with the tunnel and the local server still running.
  std::optional<Error> remembered;
  for (;;) {
    auto ev = run.Next(events.Token());
    // No event means the wait was interrupted through `events`. A server error is looked for
    // first, so it is the one reported when a stop request arrives at the same time.
    if (!ev) {
      // A server error, the runner's stop request, or a signal (which ends the wait silently).
      if (auto err = events.TakeServerError()) {
        log::Error(err->text());
      } else if (opts.serviceStopCh && opts.serviceStopCh->Take()) {
        log::Info("Service stopped");
      }
      break;
    }
    if (ev->kind == client::RunSignals::Kind::Ready) {
      auto [connected, address] = tunnel.GetStatus();
      (void)connected;
      // Each Ready event prints the line again with the address of that moment, and the loop goes
      // on waiting. An address that does not parse or has no host prints nothing.
      if (auto u = http::ParseURL(address); u && !u->host.empty()) local.ready(u->Hostname(), u->Port());
      continue;
    }
    // An error of either sort ends the run, as there is no retry at this level. A tunnel that is
    // already active, or a permanent error, is remembered for the fatal exit; another error is
    // logged here and followed by the ordinary "Bye".
    if (ev->kind == client::RunSignals::Kind::Error) {
      if (client::IsErrTunnelAlreadyActive(ev->error) || client::IsPermanentError(ev->error)) {
        remembered = ev->error;
      } else {
        log::Error(ev->error.text());
      }
    }
    break;
  }

  // Shut-down.
  if (opts.serviceStopCh) opts.serviceStopCh->OnOffer(nullptr);
  // The tunnel goes first, so that no new connection is forwarded to a local server that is
  // closing. The server stops after WaitDone has returned.
  ctx.request_stop();
  tunnel.Stop();
  run.WaitDone();
  local.stop();
  // The serving thread refers to `local` and `events`, so it has to be finished before they go out
  // of scope.
  serving.join();
  if (signals) {
    // Ends the watcher's Wait; without it the join would block until a signal came.
    signals->Stop();
    signal_watch.join();
  }
  // Ends the process, so after a remembered error neither "Bye" nor the notice to the service
  // runner follows.
  if (remembered) log::Fatal(remembered->text());
  log::Info("Bye");
  // Given last, when the tunnel, the server and the threads of this function are done.
  if (opts.serviceStoppedCh) opts.serviceStoppedCh->Give();
}

// The run entry of both triggers: logging, the command words, then the body in the foreground or
// under the service runner.
Status triggerEntry(cli::Command& cmd, const cli::Args& args, triggerCommonOptions& opts, std::string_view kind,
                    const std::function<void()>& body) {
  SetupLogger(log::Fields{{"name", opts.name}});
  // The positional arguments are the command and its own arguments, kept as separate words.
  opts.command = args;
  if (opts.command.empty()) return Fail(cmdutil::UsageErrorf(cmd, "Command must be specified"));
  if (opts.service.empty()) {
    body();
  } else {
    opts.serviceStopCh = std::make_shared<service::StopRequest>();
    opts.serviceStoppedCh = std::make_shared<service::Stopped>();
    // The two words name the subcommand, for example {"trigger", "smtp"}. `body` is captured by
    // reference, which holds because Run is called before this function returns.
    auto runner = service::New(
        opts.service, {"trigger", std::string(kind)},
        [&body]() -> Status {
          body();
          return Ok();
        },
        opts.serviceStopCh, opts.serviceStoppedCh);
    if (!runner) return Fail(runner.error());
    if (auto st = (*runner)->Run(); !st) return st;
  }
  // Commands may still be running and the tunnel's I/O threads are parked: end here rather than
  // through static teardown, which would race them.
  std::cout.flush();
  log::Exit(0);
}

// `server` and `words` are captured by reference in the callbacks of `local`. They are locals of
// this function, and triggerRun joins the serving thread before it returns, so they outlive their
// use.
void triggerSmtpCommandRun(triggerSmtpCommandOptions& opts) {
  std::string token = triggerPrologue(opts);
  if (opts.username.empty()) log::Warn("No --username given: anyone who can reach the address can run the command");
  smtp::Config c;
  c.Command = opts.command;
  c.ListenAddress = opts.listenAddress;
  c.Username = opts.username;
  c.Password = opts.password;
  auto server = smtp::NewServer(c);
  const std::string words = joinWords(opts.command);
  LocalServer local;
  // The tunnel dials the very address the server listens on, so --listen-address has to be one
  // that can also be connected to.
  local.address = opts.listenAddress;
  local.protocolHandler = "trigger/smtp";
  local.serve = [&server] { return server->Start(); };
  local.stop = [&server] {
    if (auto st = server->Stop(); !st) log::Error(st.error().text());
  };
  local.ready = [&words](const std::string& host, const std::string& port) {
    log::Info("Send a message to SMTP server {}:{} to execute the command {}", host, port, text::Quote(words));
  };
  triggerRun(opts, token, local);
}

// The request variables: method, path, query and host first, then one per other header name.
std::vector<std::string> triggerWebhookEnv(const http::Request& r) {
  std::string path, query;
  // A target that starts with a slash is split as it was received, so percent escapes stay:
  // "/a%20b?x=1" gives the path "/a%20b" and the query "x=1". Other forms, such as a full URL, are
  // taken from the parsed one.
  if (!r.request_uri.empty() && r.request_uri.front() == '/') {
    std::string_view target = r.request_uri;
    auto q = target.find('?');
    // Only the first question mark separates, so "/a?b?c" has the query "b?c". Without one, `q` is
    // npos and the whole target is the path.
    path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) query = std::string(target.substr(q + 1));
  } else {
    path = r.url.EscapedPath();
    query = r.url.raw_query;
  }
  std::vector<std::string> env{"KIVO_REQUEST_METHOD=" + r.method, "KIVO_REQUEST_PATH=" + path,
                               "KIVO_REQUEST_QUERY=" + query, "KIVO_REQUEST_HEADER_HOST=" + r.host};
  std::vector<std::string> done;
  for (const auto& f : r.header) {
    // Fields are compared by variable name and not by header name, so different spellings that
    // give the same variable count as one.
    std::string var = envutil::VarName(f.first);
    // The secret is never passed on, nor a field that would take its variable's place.
    if (var == "X_WEBHOOK_SECRET" || var == "HOST") continue;
    // The first field of a name gathers the values of them all, so later ones are skipped and each
    // variable is set once.
    if (std::find(done.begin(), done.end(), var) != done.end()) continue;
    done.push_back(var);
    std::string joined;
    // Values are joined in the order received: two fields of one name with "a" and "b" give "a,
    // b".
    for (const auto& g : r.header) {
      if (envutil::VarName(g.first) != var) continue;
      if (!joined.empty()) joined += ", ";
      joined += g.second;
    }
    env.push_back("KIVO_REQUEST_HEADER_" + var + "=" + joined);
  }
  return env;
}

void triggerWebhookCommandRun(triggerWebhookCommandOptions& opts) {
  std::string token = triggerPrologue(opts);
  if (opts.secret.empty()) log::Warn("No --secret given: anyone who can reach the address can run the command");

  // The handler refers to these two constants and runs on the server's threads. Both live until
  // triggerRun has returned, after the server was stopped.
  const std::vector<std::string> command = opts.command;
  const std::string secret = opts.secret;
  http::Handler receive = [&command, &secret](http::ResponseWriter& w, http::Request& r) {
    // Checked before the body is read, so a refused request does not get up to 10 MiB of memory.
    // With no secret configured the header is not looked at.
    if (!secret.empty() && !sameSecret(r.header.Get("X-Webhook-Secret"), secret)) {
      http::PlainError(w, "Validation failed", 400);
      return;
    }
    auto body = http::ReadAll(*r.body, kMaxWebhookBody);
    if (!body) {
      if (http::IsKind(body.error(), http::ErrorKind::BodyTooLarge)) {
        // The rest of the body has not been read from the connection, so a further request on it
        // could not be told from leftover data.
        w.Header().Set("Connection", "close");
        http::PlainError(w, "Request body too large", 413);
      } else {
        http::PlainError(w, "Failed to read request body", 400);
      }
      return;
    }
    log::Info("Handle a new request");
    auto env = triggerWebhookEnv(r);
    // Requests beyond the limit are not queued: without a free slot the client gets 503 and the
    // command does not run for this request.
    auto slot = smtp::CommandSlot::TryAcquire();
    if (!slot) {
      http::PlainError(w, "Too many commands running", 503);
      return;
    }
    // The slot is moved along with the command, so it no longer belongs to this handler. The
    // command's result is not written to the response.
    smtp::RunCommand(std::move(*slot), command, std::move(env), std::move(*body));
  };
  // Our server holds a thread per connection: a client gets 10 s to send its request's header.
  http::Server server(receive, http::ServerOptions{.read_header_timeout = std::chrono::seconds(10)});
  // Port 0 lets the system pick a free port. The real one is known only after Listen, which is why
  // `local.address` is read from server.Addr() below.
  if (auto st = server.Listen("127.0.0.1:0"); !st) log::Fatal("Failed to start local server: {}", st.error().text());
  // Tells a Serve that failed because of the shut-down from one that failed by itself. It is set
  // before Shutdown is called, so Serve cannot return from the stop while the flag is still false.
  std::atomic<bool> stopping{false};
  const std::string words = joinWords(opts.command);
  LocalServer local;
  local.address = server.Addr();
  local.protocolHandler = "trigger/webhook";
  local.serve = [&server, &stopping]() -> Status {
    auto st = server.Serve();
    // Only a failure without a stop goes back to triggerRun, where it is logged and ends the run.
    if (!st && !stopping) return st;
    return Ok();
  };
  local.stop = [&server, &stopping] {
    stopping = true;
    (void)server.Shutdown(std::chrono::seconds(5));
  };
  local.ready = [&words](const std::string& host, const std::string& port) {
    log::Info("Send an HTTP request to http://{}:{} to execute the command {}", host, port, text::Quote(words));
  };
  triggerRun(opts, token, local);
}

// Kept apart from addTriggerHiddenFlags so that each trigger can register its own flags, such as
// --username or --secret, between the two groups.
void addTriggerFlags(cli::Command& cmd, triggerCommonOptions& opts) {
  auto& f = cmd.PersistentFlags();
  f.String(&opts.tunnelToken, "token", "", "Your " + std::string(kServiceDomain) + " authentication token")
      .Env("KIVO_TOKEN");
  f.String(&opts.tunnelLocation, "location", settings().default_location, settings().location_usage)
      .Short("l")
      .Env("KIVO_LOCATION");
  f.StringArray(&opts.cidrAllowList, "cidr-allow", {}, "Reject connections that do not match the given CIDRs")
      .Env("KIVO_CIDR_ALLOW");
  f.StringArray(&opts.cidrDenyList, "cidr-deny", {}, "Reject connections that match the given CIDRs")
      .Env("KIVO_CIDR_DENY");
}

void addTriggerHiddenFlags(cli::Command& cmd, triggerCommonOptions& opts) {
  auto& f = cmd.PersistentFlags();
  f.String(&opts.port, "port", "", "Port for incoming connections").Short("p").Env("KIVO_TCP_PORT");
  f.Bool(&opts.pprof, "pprof", false, "Turn on pprof profiling").MarkHidden();
  f.String(&opts.service, "service", "", "Service name").MarkHidden();
  f.String(&opts.name, "name", "", "Tunnel name").Env("KIVO_TUNNEL_NAME").MarkHidden();
}

std::unique_ptr<cli::Command> triggerSmtpCommand() {
  auto opts = std::make_shared<triggerSmtpCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "smtp";
  cmd->short_help = "Trigger command by incoming SMTP message";
  cmd->long_help =
      "Trigger command by incoming SMTP message.\n"
      "\n"
      "The raw message is passed to the command's stdin, the envelope and headers\n"
      "are passed in environment variables:\n"
      "  KIVO_MAIL_FROM            envelope sender (MAIL FROM)\n"
      "  KIVO_MAIL_TO              envelope recipients (RCPT TO), comma separated\n"
      "  KIVO_MAIL_HEADER_<NAME>   decoded header value, e.g. KIVO_MAIL_HEADER_SUBJECT";
  cmd->example =
      "  kivo trigger smtp /tmp/trigger.sh\n"
      "  kivo trigger smtp --listen-address 127.0.0.1:2525 /tmp/trigger.sh\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/triggers/");
  // Parsing of flags ends at the command's name, so its own options reach it untouched: "smtp
  // /tmp/trigger.sh --port 1" runs the script with "--port" and "1" and leaves this command's
  // --port unset.
  cmd->stop_at_first_positional = true;
  addTriggerFlags(*cmd, *opts);
  auto& f = cmd->PersistentFlags();
  f.String(&opts->username, "username", "", "Username to use for authentication on SMTP server")
      .Env("KIVO_TRIGGER_SMTP_USERNAME");
  f.String(&opts->password, "password", "", "Password to use for authentication on SMTP server")
      .Env("KIVO_TRIGGER_SMTP_PASSWORD");
  addTriggerHiddenFlags(*cmd, *opts);
  f.String(&opts->listenAddress, "listen-address", "127.0.0.1:1025", "Local address of the SMTP server")
      .Env("KIVO_TRIGGER_SMTP_LISTEN_ADDRESS");
  cmd->pre_run = analyticsPreRun;
  // The flags write into `opts` through plain pointers, so the copy captured here has to live as
  // long as the command does.
  cmd->run = [opts](cli::Command& c, const cli::Args& args) {
    return triggerEntry(c, args, *opts, "smtp", [opts] { triggerSmtpCommandRun(*opts); });
  };
  return cmd;
}

std::unique_ptr<cli::Command> triggerWebhookCommand() {
  auto opts = std::make_shared<triggerWebhookCommandOptions>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "webhook";
  cmd->short_help = "Trigger command by incoming HTTP request";
  cmd->long_help =
      "Trigger command by incoming HTTP request.\n"
      "\n"
      "The request body is passed to the command's stdin, the rest of the request\n"
      "is passed in environment variables:\n"
      "  KIVO_REQUEST_METHOD         request method\n"
      "  KIVO_REQUEST_PATH           URL path\n"
      "  KIVO_REQUEST_QUERY          raw query string\n"
      "  KIVO_REQUEST_HEADER_<NAME>  header value, e.g. KIVO_REQUEST_HEADER_CONTENT_TYPE";
  cmd->example =
      "  kivo trigger webhook /tmp/trigger.sh\n"
      "\n"
      "  # Find more information at: " +
      docsPage("guides/triggers/");
  // As for smtp, whatever follows the command's name belongs to the command, even if it looks like
  // a flag of this program.
  cmd->stop_at_first_positional = true;
  addTriggerFlags(*cmd, *opts);
  cmd->PersistentFlags()
      .String(&opts->secret, "secret", "", "Secret to use for validation of an X-Webhook-Secret header")
      .Env("KIVO_TRIGGER_WEBHOOK_SECRET");
  addTriggerHiddenFlags(*cmd, *opts);
  cmd->pre_run = analyticsPreRun;
  cmd->run = [opts](cli::Command& c, const cli::Args& args) {
    return triggerEntry(c, args, *opts, "webhook", [opts] { triggerWebhookCommandRun(*opts); });
  };
  return cmd;
}

}  // namespace

// The parent has no run function of its own; the work is done by the two subcommands.
std::unique_ptr<cli::Command> triggerCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "trigger";
  cmd->short_help = "Start a command trigger";
  cmd->group_id = "tunnels";
  cmd->AddCommand(triggerSmtpCommand());
  cmd->AddCommand(triggerWebhookCommand());
  return cmd;
}

}  // namespace kivo::cmd

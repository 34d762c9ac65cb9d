// `kivo mesh enroll` (token, headless) and `kivo mesh login` (browser approval through a one-shot
// loopback web server, then one final poll).
#include <csignal>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/mesh.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/http/conn.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/sig/sig.hpp"
#include "lib/text/quote.hpp"

namespace kivo::cmd {

using namespace std::chrono_literals;

namespace {

// A context that ends at the first SIGINT or SIGTERM; signals go back to their default handling
// when it is destroyed.
class SignalContext {
 public:
  // The watcher gets copies of the subscription and the stop source. Copies of a stop source share
  // one state, so a stop requested on the thread is seen through every token handed out here.
  SignalContext() : sub_(sig::Subscribe({SIGINT, SIGTERM})) {
    watcher_ = std::thread([sub = sub_, stop = stop_]() mutable {
      if (sub->Wait()) stop.request_stop();
    });
  }
  ~SignalContext() {
    // Stop must come before the join: the watcher is blocked in Wait, and without a signal the
    // join would otherwise not return.
    sub_->Stop();
    watcher_.join();
  }
  std::stop_token token() const { return stop_.get_token(); }
  kivod::Context ctx() const { return kivod::Context{.cancel = token()}; }

 private:
  std::stop_source stop_;
  std::shared_ptr<sig::Subscription> sub_;
  std::thread watcher_;
};

// The default applies only when the variable is unset; one that is set but empty gives an empty
// string.
std::string envOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : def;
}

// What the loopback server hands to the waiting command; only the first answer is kept.
struct Callback {
  std::mutex mu;
  // The `_any` variant is needed because only it can wait with a stop token, which lets a signal
  // end the wait for the browser.
  std::condition_variable_any cv;
  // Guarded by `mu`. Empty means that nothing has called back yet, which differs from a callback
  // with an empty status.
  std::optional<std::string> status;
  void offer(std::string s) {
    {
      std::lock_guard lk(mu);
      if (status) return;
      status = std::move(s);
    }
    cv.notify_all();
  }
};

constexpr std::string_view kEnvHelp = "User environment tag (production/staging/dev/...). Defaults to 'default'.";

}  // namespace

// The browser's word is not enough: the control plane is asked once more with the device code, and
// only its "approved" counts. There is no retry, so "pending" is an error here, since the browser
// has already reported approval.
Status finalizeMeshLoginPoll(const kivod::Context& ctx, kivod::Client& client, const std::string& deviceCode) {
  auto r = client.EnrollPoll(ctx.WithTimeout(30s), settings().api_addr, deviceCode);
  if (!r) return Fail(r.error().wrap("finalize enroll"));
  if (r->Status == "approved") {
    log::Info("Enrollment complete");
    return Ok();
  }
  if (r->Status == "denied") return Fail("enrollment denied by user");
  if (r->Status == "expired") return Fail("enrollment code expired");
  if (r->Status == "pending")
    return Fail("control plane reports pending after browser approve — try `kivo mesh login` again");
  return Failf("unexpected status: {}", r->Status);
}

// Listens on loopback, starts the enrollment with that address as the redirect, then waits for the
// browser to come back. The server has to be up before the enrollment starts, because its address
// is part of the request.
Status runMeshLogin(const SignalContext& sc, const std::string& envTag) {
  auto cb = std::make_shared<Callback>();
  http::ServerOptions so;
  so.read_header_timeout = 5s;
  http::Server server(
      [cb](http::ResponseWriter& w, http::Request& r) {
        std::string status = firstQueryValue(r.url.raw_query, "status");
        cb->offer(status);
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(200);
        // The page is picked from fixed texts, so the value from the query is never echoed into
        // the HTML.
        std::string_view body = "<html><body>Unknown status. You can close this window.</body></html>";
        if (status == "denied") body = "<html><body>Device approval denied. You can close this window.</body></html>";
        if (status == "approved") body = "<html><body>Device approved. You can close this window.</body></html>";
        (void)w.Write(body);
      },
      so);
  // Port 0 lets the system choose a free port, so the real address is known only after this call.
  if (auto st = server.Listen("127.0.0.1:0"); !st) return Fail(st.error().wrap("listen loopback"));
  std::string redirect = fmt::format("http://{}/", server.Addr());
  // Served here rather than by Start so that serving that ends on its own (an accept failure) is told.
  std::jthread serving([&server] {
    auto st = server.Serve();
    if (!st && !http::IsKind(st.error(), http::ErrorKind::ServerClosed))
      log::WithError(st.error()).Warn("loopback callback server stopped");
  });
  // Covers every return below. The serving thread reads no stop token, so its join ends only when
  // Serve returns, and Shutdown is what brings that about.
  struct Stopper {
    http::Server& s;
    ~Stopper() { (void)s.Shutdown(2s); }
  } stopper{server};  // shuts the server down before `serving` is joined

  auto client = kivod::newMeshClient();
  kivod::Context ctx = sc.ctx();
  // The empty token asks for the browser flow; `mesh enroll` does the reverse and sends a token
  // with no redirect.
  auto init = client->EnrollInit(ctx.WithTimeout(60s), settings().api_addr, "", envTag, redirect);
  if (!init) return Fail(init.error().wrap("enroll init failed"));
  // The control plane may enroll the device straight away, and then there is no approval to wait
  // for.
  if (init->Flow == "headless") {
    log::Info("Device enrolled (headless)");
    return Ok();
  }
  // The complete form is preferred when present; the plain address is the fallback.
  std::string approve = init->VerificationURIComplete.empty() ? init->VerificationURI : init->VerificationURIComplete;
  log::Info("Open in your browser: {}", approve);
  // Not fatal: the address was logged just before, so it can be opened by hand or on a machine
  // that has a browser.
  if (auto st = openBrowser(approve); !st)
    log::WithError(st.error()).Debug("could not auto-open browser, expect manual open");

  std::optional<std::string> status;
  {
    std::unique_lock lk(cb->mu);
    // Returns on an answer, on a signal or after ten minutes. The status is then copied under the
    // same lock.
    cb->cv.wait_for(lk, ctx.cancel, std::chrono::minutes(10), [&] { return cb->status.has_value(); });
    status = cb->status;
  }
  // The answer is looked at before the cancellation, so one that arrived together with a signal is
  // still used.
  if (!status) {
    if (ctx.cancel.stop_requested()) return Fail("login cancelled");
    return Fail("timed out waiting for browser approval");
  }
  if (*status == "denied") return Fail("device approval denied");
  if (*status == "approved") return finalizeMeshLoginPoll(ctx, *client, init->DeviceCode);
  return Failf("unexpected approve status from browser: {}", text::Quote(*status));
}

void addMeshEnrollCommands(cli::Command& group) {
  std::unique_ptr<cli::Command> enroll, login;
  {
    auto envTag = std::make_shared<std::string>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->use = "enroll [TOKEN]";
    cmd->short_help = "Headless enroll of this device into a mesh team";
    cmd->long_help =
        "Enroll this device into a mesh team using a non-interactive token. Pass the enroll token as a positional "
        "argument or via KIVO_MESH_ENROLL_TOKEN env. For interactive (browser) enroll use `kivo mesh login`. Use "
        "--env=<tag> to assign a user environment label (production/staging/dev/…) used later in ACL/firewall "
        "rules; defaults to 'default'.";
    cmd->args = cli::MaximumNArgs(1);
    // The variable is read while the command is being built and serves as the flag's default, so
    // an explicit --env wins over KIVO_MESH_ENV.
    cmd->Flags().String(envTag.get(), "env", envOr("KIVO_MESH_ENV", ""), std::string(kEnvHelp));
    cmd->run = [envTag](cli::Command&, const cli::Args& args) -> Status {
      SignalContext sc;
      if (settings().api_addr.empty()) return Fail("kivo API address required (KIVO_ADDR)");
      // Any positional argument takes precedence, even an empty one: `enroll ""` fails below and
      // does not fall back to the variable.
      std::string token = args.empty() ? envOr("KIVO_MESH_ENROLL_TOKEN", "") : std::string(args[0]);
      if (token.empty())
        return Fail(
            "enroll token required (positional arg or KIVO_MESH_ENROLL_TOKEN); for browser flow use `kivo mesh "
            "login`");
      auto client = kivod::newMeshClient();
      auto r = client->EnrollInit(sc.ctx().WithTimeout(60s), settings().api_addr, token, *envTag, "");
      if (!r) return Fail(r.error().wrap("enroll failed"));
      // With a token the device should be enrolled at once. Any other flow would need a browser
      // step that this command does not offer, so it ends in an error.
      if (r->Flow != "headless") return Failf("unexpected flow {} (token may be invalid)", text::Quote(r->Flow));
      std::cout << "Device enrolled (headless).\n" << std::flush;
      return Ok();
    };
    enroll = std::move(cmd);
  }
  {
    auto envTag = std::make_shared<std::string>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->use = "login";
    cmd->short_help = "Login this device into a mesh team (browser flow)";
    cmd->long_help =
        "Open a browser to approve this device in your mesh team. For headless enroll (CI, DaemonSet) use `kivo "
        "mesh enroll <TOKEN>` instead. Use --env=<tag> to assign a user environment label "
        "(production/staging/dev/…) used later in ACL/firewall rules; defaults to 'default'.";
    cmd->args = cli::NoArgs();
    cmd->Flags().String(envTag.get(), "env", envOr("KIVO_MESH_ENV", ""), std::string(kEnvHelp));
    cmd->run = [envTag](cli::Command&, const cli::Args&) -> Status {
      // Login reports through the log, including the address to open, so logging is set up first;
      // `enroll` prints its result to standard output instead.
      SetupLogger();
      SignalContext sc;
      if (settings().api_addr.empty()) return Fail("kivo API address required (KIVO_ADDR)");
      return runMeshLogin(sc, *envTag);
    };
    login = std::move(cmd);
  }
  group.AddCommand(std::move(login));
  group.AddCommand(std::move(enroll));
}

}  // namespace kivo::cmd

// `kivo login`: the portal hands the user's token back to a loopback callback server.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/mesh.hpp"
#include "cmd/kivo/config_readers.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "lib/http/server.hpp"
#include "lib/http/url.hpp"
#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/build/build.hpp"
#include "pkg/client/config.hpp"
#include "pkg/generate/generate.hpp"

namespace kivo::cmd {

namespace {

// 10 << 20 is 10,485,760 bytes (10 MiB), the limit given to ReadAll for a callback's form body.
constexpr size_t kMaxFormBody = 10 << 20;

using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form escaping: '+' becomes a space and %XX the byte with that hex value. In "a%2Fb+c", 2
// and F give 2 * 16 + 15 = 47, a slash, so the result is "a/b c". The first bad escape fails the
// whole text.
Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A missing digit counts as a bad one, so an escape cut off at the end, such as "%4", is
      // refused without reading past the text.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(fmt::format("invalid URL escape \"{}\"", bad));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A query string or form body: pairs split at '&', each "key=value" with form escaping.
Status parseForm(std::string_view raw, FormValues& into) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Looked for before decoding, so only a raw ';' is refused; one written as %3B passes as data.
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Without '=' the whole pair is the key and the value is empty: "a" and "a=" give the same
    // entry. Only the first '=' splits, so "a=b=c" gives the value "b=c".
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    // Repeated keys keep all their values in order of arrival. Pairs read before an error stay in
    // the map, so callers give up on failure.
    into[*key].push_back(*value);
  }
  return Ok();
}

// Returns the first value; a missing key and an empty value look the same to the caller.
std::string formValue(const FormValues& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

// Runs over the longer length without stopping at the first difference, so the time taken does not
// show how many leading bytes matched. The shorter text is padded with zero bytes; starting diff
// at 1 for unequal lengths keeps "a" from matching "a" followed by a zero byte.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool isHttpURL(std::string_view s) {
  auto u = http::ParseURL(s);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// The one hand-over from the callback handler to the waiting command: the first accepted token
// and a wake-up on an eventfd.
struct Handover {
  std::mutex mu;
  bool accepted = false;
  std::string token;
  // Opened and closed by loginCommandRun; the handler only writes to it.
  int wake_fd = -1;
};

void writeText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// Checks the secret before the token, and changes the hand-over only once both have passed. Form
// body and query go into one map, body first, so when both carry a key, formValue returns the
// body's value.
void loginCallback(http::ResponseWriter& w, http::Request& r, const std::string& secret, const std::string& page,
                   Handover& handover) {
  FormValues values;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string ct(r.header.Get("Content-Type"));
    // A prefix test, so that a type with a parameter after it, such as "; charset=utf-8", is still
    // read as a form.
    if (ct.starts_with("application/x-www-form-urlencoded")) {
      auto body = http::ReadAll(*r.body, kMaxFormBody);
      if (!body) return writeText(w, 400, body.error().text());
      if (auto st = parseForm(*body, values); !st) return writeText(w, 400, st.error().text());
    }
  }
  if (auto st = parseForm(r.url.raw_query, values); !st) return writeText(w, 400, st.error().text());

  auto sent = values.find("secret");
  if (sent == values.end() || sent->second.empty() || !constantTimeEqual(sent->second.front(), secret)) {
    return writeText(w, 400, "Invalid secret");
  }
  std::string token = formValue(values, "token");
  if (token.empty()) return writeText(w, 400, "Token must be specified");
  {
    // Testing and setting the flag under one lock lets a single callback win: when two arrive
    // together, the later one gets 409 and the first token stays.
    std::lock_guard lock(handover.mu);
    if (handover.accepted) return writeText(w, 409, "Login already completed");
    handover.accepted = true;
    handover.token = token;
  }
  std::string email = formValue(values, "email");
  if (formValue(values, "team_type") == "personal") {
    log::Info("Login as {}", email);
  } else {
    log::Info("Login as {} from {}", email, formValue(values, "team"));
  }
  // An eventfd takes an 8-byte integer and adds it to its counter, which makes it readable. The
  // token is stored before this write, so the woken command finds it.
  uint64_t one = 1;
  (void)!::write(handover.wake_fd, &one, sizeof one);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

// Blocks SIGINT and SIGTERM for this thread (and the threads it starts) so that they arrive on a
// signalfd instead of ending the process; the old mask comes back on destruction.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A signalfd receives only signals that are blocked; left unblocked, they would still take
    // their usual effect.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
  }
  // A signal that arrived but was not read stays pending, and takes effect here if the old mask
  // lets it through.
  ~SignalWatch() {
    if (fd_ >= 0) ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }

 private:
  sigset_t set_{}, old_{};
  int fd_ = -1;
};

}  // namespace

// JavaScript string escaping that is also safe inside an HTML script element: quotes, backslash,
// < > & and line terminators become \uXXXX or \\.
static std::string jsStringEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '`' || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // The three bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029 in UTF-8, line separators that
      // older JavaScript does not allow in a string. Two bytes are skipped here and the loop skips
      // the third.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Prints a portal link that carries a callback address and a fresh secret, then sleeps until a
// callback brings a token or a signal arrives. A token is written to the configuration file; a
// signal makes it return with that file untouched. Failures along the way end the process through
// log::Fatal.
void loginCommandRun() {
  LoadedConfig loaded = mustLoadConfig();

  auto secret = generate::GetRandomString(16);
  if (!secret) log::Fatal("Failed to generate secret: {}", secret.error().text());

  auto c = api::Client::New(settings().api_addr);
  if (!c) log::Fatal("Failed to create API client: {}", c.error().text());
  auto system = (*c)->System.GetSettings();
  if (!system) log::Fatal("Failed to get settings: {}", system.error().text());
  const std::string portal = system->PortalURL;
  // The address goes into a page the browser runs: only an http(s) address is taken.
  if (!isHttpURL(portal)) log::Fatal("Failed to get settings: portal address {:?} is not an http(s) URL", portal);

  // Doubled braces come out as single ones, so the lone {} is the only place filled in. The page
  // moves on to the portal after 3000 ms.
  const std::string page = fmt::format(
      "<html><head><script>setTimeout(function(){{window.location.href='{}';}},3000);</script></head>"
      "<body>Done, you can now close this window</body></html>",
      jsStringEscape(portal));

  // Signals are blocked before the server's threads start so that none of them takes one.
  SignalWatch signals;
  Handover handover;
  handover.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (handover.wake_fd < 0 || signals.fd() < 0) log::Fatal("Failed to start login server: cannot wait for events");

  // The handler has its own copy of the secret but refers to page and handover, which are declared
  // earlier and so outlive the server.
  http::Server server([&, secret = *secret](http::ResponseWriter& w, http::Request& r) {
    loginCallback(w, r, secret, page, handover);
  });
  std::string host = "127.0.0.1";
  // Port 0 lets the system choose, so the real address is read from Addr() afterwards. IPv6
  // loopback is tried only when IPv4 fails; if both fail, the IPv4 error is the one reported.
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    host = "[::1]";
    if (auto st6 = server.Listen("[::1]:0"); !st6) log::Fatal("Failed to start login server: {}", st.error().text());
  }
  std::string addr = server.Addr();
  std::string base = "http://" + addr;
  // Started before the link is shown, so a quick browser already finds the callback server
  // running.
  server.Start();

  log::Info("Open in your browser: {}",
            fmt::format("{}/client_login?redirect_url={}&secret={}&version={}", portal,
                        http::QueryEscape(base + "/client_login"), http::QueryEscape(*secret),
                        http::QueryEscape(build::Version())));

  pollfd fds[2] = {{handover.wake_fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Looked at before the hand-over: when both are ready, the signal wins and the token is not
    // saved.
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      (void)!::read(signals.fd(), &info, sizeof info);
      // The server is closed before the eventfd its handler writes to.
      server.Close();
      ::close(handover.wake_fd);
      return;
    }
    if (fds[0].revents & POLLIN) break;
  }

  std::string token;
  {
    // The token was written on a server thread, so it is read under the same lock.
    std::lock_guard lock(handover.mu);
    token = handover.token;
  }
  // Only the token changes; the other settings are written back as they were loaded.
  loaded.config.Token = token;
  if (auto st = client::SaveConfigToFile(loaded.path, loaded.config); !st) {
    log::Fatal("Failed to save configuration: {}", st.error().text());
  }
  log::Info("Token saved");
  // Lets the accepted callback's page go out; later callbacks are answered at once.
  (void)server.Shutdown(std::chrono::seconds(2));
  ::close(handover.wake_fd);
}

// A malformed pair anywhere empties the result, even if the key came earlier: "a=1&b=%zz" gives ""
// for a. Callers cannot tell that from a missing key.
std::string firstQueryValue(std::string_view raw_query, std::string_view key) {
  FormValues values;
  if (!parseForm(raw_query, values)) return "";
  return formValue(values, key);
}

std::unique_ptr<cli::Command> loginCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "login";
  cmd->short_help = "Login to " + std::string(kServiceDomain) + " account";
  // Returns Ok after a signal as well as after a saved token.
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    SetupLogger();
    loginCommandRun();
    return Ok();
  };
  return cmd;
}

}  // namespace kivo::cmd

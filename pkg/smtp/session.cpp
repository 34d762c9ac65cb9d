/*
 * Keeps the envelope of one SMTP connection and runs the configured command on its messages.
 * AuthPlain opens the gate that Mail, Rcpt and Data check; Data then hands sender, recipients and
 * header fields to the command as environment variables and the message as standard input. The
 * process is started on the calling thread, while feeding it and waiting for it are left to a
 * detached one. The count of running commands is shared by the whole process, and a CommandSlot
 * holds one place in it until the command is done.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <thread>

#include "lib/log/levelwriter.hpp"
#include "lib/log/log.hpp"
#include "lib/mail/mail.hpp"
#include "lib/proc/proc.hpp"
#include "pkg/envutil/envutil.hpp"
#include "pkg/smtp/smtp.hpp"

namespace kivo::smtp {

namespace {

// Equal length and equal bytes, in time that depends on the length only.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::atomic<int> g_running{0};

Error notAuthenticated() { return ReplyError(502, "5.7.0", "Please authenticate first"); }

}  // namespace

Error ReplyError(int code, std::string enhanced, std::string text) {
  std::string msg = fmt::format("SMTP error {} {} {}", code, enhanced, text);
  return Error::with(std::move(msg), Reply{code, std::move(enhanced), std::move(text)});
}

// Without a configured user name the session starts authenticated, and AuthPlain then accepts
// whatever it is given. The configuration is kept by reference and must outlive the session.
Session::Session(const Config& c) : c_(c), auth_(!c.IsAuthRequired()) {}

Status Session::AuthPlain(std::string_view username, std::string_view password) {
  if (c_.IsAuthRequired()) {
    // Both compared whatever the first gives, so timing tells nothing about which one failed.
    bool user_ok = sameSecret(username, c_.Username);
    bool pass_ok = sameSecret(password, c_.Password);
    if (!(user_ok && pass_ok)) return Fail(ReplyError(535, "5.7.8", "Authentication failed"));
  }
  auth_ = true;
  return Ok();
}

Status Session::Mail(std::string_view from) {
  if (!auth_) return Fail(notAuthenticated());
  from_ = std::string(from);
  log::Info("Mail from: {}", from_);
  return Ok();
}

Status Session::Rcpt(std::string_view to) {
  if (!auth_) return Fail(notAuthenticated());
  to_.emplace_back(to);
  log::Debug("Rcpt to: {}", to);
  return Ok();
}

Status Session::Data(std::string message) {
  if (!auth_) return Fail(notAuthenticated());
  log::Debug("Data: {}", message);
  // Built while `message` is still whole; it is moved away at the end.
  auto env = messageEnv(from_, to_, message);
  // Taken before the start, so the limit is never exceeded even briefly. Every early return below
  // gives the place back through the slot's destructor.
  auto slot = CommandSlot::TryAcquire();
  if (!slot) return Fail(ReplyError(451, "4.3.2", "Too many commands running, try again later"));
  if (c_.Command.empty()) return Ok();
  // Started before the reply: a message whose command cannot start is refused, never accepted
  // and then lost.
  auto started = StartCommand(c_.Command, std::move(env));
  if (!started) {
    const Error& err = started.error();
    log::Error("Failed to run command: {}", err.text());
    if (err.is_code(std::errc::argument_list_too_long)) {
      return Fail(ReplyError(552, "5.3.4", "Message header too large for the command to start"));
    }
    // These shortages can pass, so the 4xx code invites the sender to try again; the 5xx replies
    // are permanent.
    if (err.is_code(std::errc::resource_unavailable_try_again) || err.is_code(std::errc::not_enough_memory) ||
        err.is_code(std::errc::too_many_files_open) || err.is_code(std::errc::too_many_files_open_in_system)) {
      return Fail(ReplyError(451, "4.3.0", "Failed to start the command, try again later"));
    }
    return Fail(ReplyError(554, "5.3.0", "Failed to start the command"));
  }
  FinishCommand(std::move(*slot), std::move(*started), std::move(message));
  return Ok();
}

// Leaves auth_ alone, so a login lasts for the whole connection.
void Session::Reset() {
  from_.clear();
  to_.clear();
}

std::vector<std::string> messageEnv(std::string_view from, const std::vector<std::string>& to,
                                    std::string_view message) {
  std::vector<std::string> env;
  env.push_back("KIVO_MAIL_FROM=" + std::string(from));
  // Recipients keep the order and duplicates of the RCPT commands: a@b and c@d become "a@b, c@d".
  env.push_back("KIVO_MAIL_TO=" + join(to, ", "));
  auto header = mail::ReadHeader(message);
  if (!header) return env;
  for (const auto& name : header->Names()) {
    std::vector<std::string> values;
    for (const auto& v : header->Values(name)) values.push_back(mail::DecodeHeaderValue(v));
    env.push_back("KIVO_MAIL_HEADER_" + envutil::VarName(name) + "=" + join(values, ", "));
  }
  return env;
}

CommandSlot::~CommandSlot() {
  // A moved-from slot no longer holds its place, so each place is given back once.
  if (held_) g_running.fetch_sub(1);
}

std::optional<CommandSlot> CommandSlot::TryAcquire() {
  int n = g_running.load();
  while (n < kMaxRunningCommands) {
    // On failure the exchange loads the current count into n, and the loop tests the limit again.
    // If two threads both see 31, one makes it 32 and the other then stops.
    if (g_running.compare_exchange_weak(n, n + 1)) return CommandSlot();
  }
  log::Warn("Too many commands running ({}), the command is not started", kMaxRunningCommands);
  return std::nullopt;
}

int CommandSlot::Running() { return g_running.load(); }

Result<proc::Process> StartCommand(const std::vector<std::string>& command, std::vector<std::string> env) {
  proc::Options o;
  o.argv = command;
  o.clear_env = true;
  for (auto& entry : proc::Environ()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Compares the part before "=" as a whole, so a variable that merely begins with a withheld
    // name is passed on.
    if (std::find(std::begin(kWithheldVariables), std::end(kWithheldVariables), name) != std::end(kWithheldVariables)) {
      continue;
    }
    o.env.push_back(std::move(entry));
  }
  // Appended last so that the message's variables win over inherited ones of the same name.
  o.env.insert(o.env.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
  return proc::StartRun(std::move(o), true, true);
}

void FinishCommand(CommandSlot slot, proc::Process p, std::string input) {
  // The thread owns slot, process and input, so the place stays taken until FinishRun has
  // returned.
  std::thread([slot = std::move(slot), p = std::move(p), input = std::move(input)]() mutable {
    auto st = proc::FinishRun(p, input, log::LevelWriter(log::Level::Debug), log::LevelWriter(log::Level::Error));
    if (!st) log::Error("Failed to run command: {}", st.error().text());
  }).detach();
}

void RunCommand(CommandSlot slot, std::vector<std::string> command, std::vector<std::string> env,
                std::string input) {
  std::thread([slot = std::move(slot), command = std::move(command), env = std::move(env),
               input = std::move(input)]() mutable {
    auto started = StartCommand(command, std::move(env));
    if (!started) {
      log::Error("Failed to run command: {}", started.error().text());
      // Leaving the thread destroys the captured slot, so a failed start frees its place too.
      return;
    }
    auto st = proc::FinishRun(*started, input, log::LevelWriter(log::Level::Debug),
                              log::LevelWriter(log::Level::Error));
    if (!st) log::Error("Failed to run command: {}", st.error().text());
  }).detach();
}

}  // namespace kivo::smtp

/*
 * Serves SSH on a listening socket and runs a shell, a command or SFTP for each session. Server's
 * public methods pass to a shared ServerImpl, whose serve() builds the SSH configuration, runs the
 * I/O context on two threads and keeps a small pool for blocking calls. connectionHandler takes
 * each session: subsystems go to sftpHandler, the rest through buildCmd to handlePTY or
 * handleNoTTY, whose result becomes the client's error text and exit status. Coroutines of one
 * session share descriptors and plain flags without locks, relying on the session's executor to
 * run them one at a time. Close may come from another thread, so the server pointer and the closed
 * flag are guarded by a mutex.
 */
#include "pkg/sshserver/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "lib/sftp/sftp.hpp"
#include "lib/ssh/server.hpp"
#include "lib/text/quote.hpp"
#include "pkg/api/client.hpp"
#include "pkg/api/services.hpp"
#include "pkg/asciicast/asciicast.hpp"
#include "pkg/idext/idext.hpp"
#include "pkg/pathext/pathext.hpp"
#include "pkg/sshserver/command.hpp"

// GCC 12 reports a false mismatched new/delete on Asio coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::sshserver {

namespace asio = boost::asio;
using asio::use_awaitable;
using Descriptor = asio::posix::stream_descriptor;

std::string WelcomeBanner() { return "=[::::]=\nWelcome to Kivo SSH tunnel https://kivo.sh\n"; }

// Login "dev" with the value "me" gives "dev (me)"; without a value it stays "dev".
std::string SessionLabel(const std::string& login, const std::string& user_value) {
  return user_value.empty() ? login : login + " (" + user_value + ")";
}

// Text is quoted just when it holds a control character, so a newline in a client's name can't
// start a log line of its own. The outer quote marks are cut off again, and other text comes back
// unchanged.
std::string LogSafe(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) {
      std::string q = text::Quote(s);
      return q.substr(1, q.size() - 2);
    }
  return std::string(s);
}

// Compares the password with the entry for user_value and with the "*" entry, which applies to
// everyone. An empty password is refused, and an entry with an empty password matches nothing.
bool PasswordMatches(const std::map<std::string, std::string>& users, const std::string& user_value,
                     const std::string& password) {
  if (password.empty()) return false;
  bool ok = false;
  // The loop goes on after a match instead of returning, so the time taken doesn't show which
  // entry matched.
  for (auto& [login, pw] : users) {
    if (login != "*" && login != user_value) continue;
    if (pw.empty()) continue;
    // Constant time over the longer of the two, so length and content leak nothing.
    size_t n = std::max(pw.size(), password.size());
    // The length difference has to count by itself: the shorter value is padded with zeros below,
    // so "ab" and "ab" plus a zero byte would otherwise compare equal.
    unsigned char diff = pw.size() == password.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
      unsigned char a = i < pw.size() ? static_cast<unsigned char>(pw[i]) : 0;
      unsigned char b = i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
      diff |= a ^ b;
    }
    ok |= diff == 0;
  }
  return ok;
}

namespace {

// The static is built on first use, and C++ makes that initialisation thread-safe. The key isn't
// stored, so clients see a new host key after a restart.
const ssh::PrivateKey& GeneratedHostKey() {
  // One key for the life of the process.
  static const ssh::PrivateKey key = *ssh::PrivateKey::generate("ssh-rsa", 2048);
  return key;
}

std::string SysError(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Existing directories are fine, and
// their mode is left as it is.
Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + path, errno));
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so only this check proves
  // that the result is a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
  return Ok();
}

// The text is for log lines: arguments aren't quoted, so {"sh", "-c", "ls -l"} becomes "sh -c ls
// -l" and can't be split back.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The kernel's fields are 16 bits wide, so only the low 16 bits of each value are kept. The pixel
// sizes stay zero.
void SetWinsize(int fd, uint32_t cols, uint32_t rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

// A cast file the session's tasks write to; closed once, after which writes fail.
struct CastFile {
  // Held over the whole write as well as the close. Otherwise the descriptor could be closed
  // halfway, and its number reused by another file that would then receive the rest.
  std::mutex mu;
  int fd = -1;
  Status Write(std::string_view d) {
    std::lock_guard lk(mu);
    if (fd < 0) return Fail("file already closed");
    while (!d.empty()) {
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string(std::strerror(errno)));
      // write may take just part of the data, so the loop carries on with the remainder.
      d.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  void Close() {
    std::lock_guard lk(mu);
    if (fd >= 0) ::close(fd);
    // Makes a second Close do nothing and later writes fail cleanly.
    fd = -1;
  }
};

// Wakes coroutines on one executor waiting for a flag.
struct Flag {
  // The timer serves as a condition variable: it is set to never expire, and cancelling it is the
  // wake-up.
  explicit Flag(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  bool set = false;
  asio::steady_timer timer;
  void raise() {
    // Set before the cancel, because the waiter wakes to look at this value. It is a plain bool,
    // so raise and wait_until must run on the same serialised executor.
    set = true;
    timer.cancel();
  }
  // Waits until raised or until the deadline; true when raised.
  asio::awaitable<bool> wait_until(asio::steady_timer::time_point deadline) {
    // A cancelled wait and an expired one both come back here, and the condition decides which it
    // was. If the flag is already set, there is no wait at all.
    while (!set && asio::steady_timer::clock_type::now() < deadline) {
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
    }
    co_return set;
  }
};

// A dropped connection (or a channel the client closed) hangs up a child still running, with
// everything in its session, as a terminal's hang-up would (SIGCONT, so a stopped member acts on
// it). The Process holds its ended leader unreaped until it is released, so the group id is
// still the child's own.
std::shared_ptr<bool> HangUpOnDrop(std::shared_ptr<ssh::ServerSession> s, std::shared_ptr<proc::Process> p) {
  // Shared with WaitChild, which sets it once the child has ended.
  auto exited = std::make_shared<bool>(false);
  asio::co_spawn(s->executor(), [s, p, exited]() -> asio::awaitable<void> {
    co_await s->wait_closed();
    // The session is also closed after a normal end. Without this check that close would send
    // signals for a child that is already finished.
    if (*exited) co_return;
    (void)p->SignalGroup(SIGHUP);
    (void)p->SignalGroup(SIGCONT);
  }, asio::detached);
  return exited;
}

// The child's end, awaited through its pidfd.
asio::awaitable<Status> WaitChild(std::shared_ptr<ssh::ServerSession> s, std::shared_ptr<proc::Process> p,
                                  std::shared_ptr<bool> exited) {
  auto ex = s->executor();
  // The descriptor object closes what it owns, so it gets a duplicate and the Process keeps its
  // own pidfd.
  int fd = p->PidFd() >= 0 ? ::dup(p->PidFd()) : -1;
  if (fd >= 0) {
    Descriptor d(ex, fd);
    // A pidfd becomes readable when its process ends. The wait's own result can be ignored, since
    // the status is collected below.
    co_await d.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
  } else {
    // No pidfd: poll the child without blocking the executor.
    asio::steady_timer t(ex);
    while (::kill(p->Pid(), 0) == 0) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      int st = 0;
      // WNOWAIT leaves the child unreaped for p->Wait(). Zero means still running; the check is
      // needed because kill with signal 0 also succeeds for an ended child that hasn't been
      // reaped.
      if (::waitpid(p->Pid(), &st, WNOHANG | WNOWAIT) != 0) break;
    }
  }
  *exited = true;
  // The child has ended by now, so this collects its status without holding up the executor for
  // long.
  p->Wait();
  auto ws = p->WaitStatus();
  co_return ws ? WaitError(*ws) : Status(Fail("wait failed"));
}

}  // namespace

struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
  // Points back at the Server that created this object. The callbacks share ownership of
  // ServerImpl but not of the Server, which must therefore outlive serve().
  Server* cfg = nullptr;
  // Guards closed and server, the two fields that Close touches from outside.
  std::mutex mu;
  bool closed = false;
  ssh::Server* server = nullptr;
  // Atomic because sessions start and end on either I/O thread while serve() polls the count.
  std::atomic<int> sessions{0};

  // The callback runs on the calling thread and the session waits for it. Sessions may call it at
  // the same time.
  void emit(const Event& e) const {
    if (cfg->OnEvent) cfg->OnEvent(e);
  }

  asio::awaitable<Status> handlePTY(log::Entry logger, Command& cmd, std::shared_ptr<ssh::ServerSession> s,
                                    const std::string& id);
  asio::awaitable<Status> handleNoTTY(log::Entry logger, Command& cmd, std::shared_ptr<ssh::ServerSession> s);
  asio::awaitable<void> connectionHandler(std::shared_ptr<ssh::ServerSession> s);
  asio::awaitable<void> sftpHandler(std::shared_ptr<ssh::ServerSession> s);
  // The executor of a pool that is local to serve(), so it is usable only while serve() runs.
  asio::any_io_executor blocking;
  Status serve(int fd);
};

// Runs the command on a new pseudo-terminal. Three coroutines carry window changes, input and
// output while this one waits for the child, then gives the output a moment to drain and closes
// the terminal. The caller awaits it, which keeps the referenced cmd alive.
asio::awaitable<Status> ServerImpl::handlePTY(log::Entry logger, Command& cmd, std::shared_ptr<ssh::ServerSession> s,
                                              const std::string& id) {
  const ssh::Pty& pty = *s->pty();
  // Appended last, so the terminal type of the pty request wins over the builder's default and
  // over a TERM the client sent.
  if (!pty.term.empty()) cmd.Env.push_back("TERM=" + pty.term);
  if (cmd.LookupError) {
    logger.Error("Failed to start PTY session: {}", cmd.LookupError->text());
    co_return Fail(*cmd.LookupError);
  }
  // O_NOCTTY keeps the terminal from becoming the server's own controlling terminal. O_CLOEXEC
  // keeps the master out of children, where a copy would hold the terminal open after it is closed
  // here.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128] = {0};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0) {
    // The message is built before the close, which may change errno.
    Error e(SysError("open pty", errno));
    if (master >= 0) ::close(master);
    logger.Error("Failed to start PTY session: {}", e.text());
    co_return Fail(e);
  }
  // The size is there before the child looks at it.
  SetWinsize(master, pty.cols, pty.rows);
  proc::Options o;
  // Argument zero and the program differ for a login shell: "-bash" tells the shell its role,
  // while the path says which file to run.
  o.argv = cmd.Args;
  o.program = cmd.Path;
  o.env = cmd.Env;
  // cmd.Env is already the complete list, with credentials filtered out, so the server's own
  // environment must not be added to it.
  o.clear_env = true;
  o.dir = cmd.Dir;
  o.tty = slave;
  o.new_session = true;  // (the terminal's session) so that a hang-up reaches the whole group
  auto started = proc::Process::Start(o);
  if (!started) {
    ::close(master);
    logger.Error("Failed to start PTY session: {}", started.error().text());
    co_return Fail(started.error());
  }
  auto p = std::make_shared<proc::Process>(std::move(*started));
  auto exited = HangUpOnDrop(s, p);

  auto cast = std::make_shared<CastFile>();
  std::shared_ptr<asciicast::Writer> writer;
  std::string dir = cfg->RecordsDir.empty() ? pathext::GetSessionRecordsPath() : cfg->RecordsDir;
  bool cast_created = false;
  if (cfg->RecordSession) {
    // Recording problems are logged and the session goes on unrecorded.
    if (auto st = MkdirAll(dir, 0700); !st) {
      logger.Error("Failed to create session records path: {}", st.error().text());
    } else {
      std::string path = dir + "/" + id + ".cast";
      // O_NOFOLLOW refuses a symbolic link in place of the file, and the mode leaves the recording
      // readable by its owner alone.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        logger.Error("Failed to create cast file: {}", SysError("open " + path, errno));
      } else {
        cast->fd = fd;
        cast_created = true;
        logger.Info("Watch session: kivo ssh-session watch {}", id);
        asciicast::Header h;
        h.Width = static_cast<int>(pty.cols);
        h.Height = static_cast<int>(pty.rows);
        h.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        std::string shell;
        // Takes the first SHELL entry, which is the builder's; one sent by the client comes later
        // in the list.
        for (auto& e : cmd.Env)
          if (e.starts_with("SHELL=")) {
            shell = e.substr(6);
            break;
          }
        h.Env = {{"TERM", pty.term}, {"SHELL", shell}};
        h.KivoSessionID = id;
        h.KivoUser = s->user();
        h.KivoUserID = cfg->UserID;
        h.KivoTeamID = cfg->TeamID;
        // The writer's callback shares the cast file, so the file object lives as long as any
        // coroutine still holds the writer.
        auto w = asciicast::Writer::New([cast](std::string_view d) { return cast->Write(d); }, h);
        if (!w) {
          logger.Error("Failed to create asciicast writer: {}", w.error().text());
          cast->Close();
        } else {
          // From here a set writer means that the recording is running. The marker is made only in
          // this case, and the end of the session tests the same pointer before removing it.
          writer = *w;
          if (auto st = CreateActiveMarker(dir, id); !st)
            logger.Error("Failed to create active marker: {}", st.error().text());
        }
      }
    }
  }

  auto ex = s->executor();
  // Takes over the master descriptor. The three coroutines share it, and closing it at the end of
  // the session is what stops those still using it.
  auto md = std::make_shared<Descriptor>(ex, master);
  // Window changes.
  asio::co_spawn(ex, [s, md, writer, logger]() -> asio::awaitable<void> {
    while (true) {
      auto w = co_await s->next_window();
      // The terminal may have been closed while this coroutine was waiting, and native_handle
      // would then no longer be a usable descriptor.
      if (!w || !md->is_open()) break;
      SetWinsize(md->native_handle(), w->cols, w->rows);
      if (writer) {
        if (auto st = writer->WriteResize(static_cast<int>(w->cols), static_cast<int>(w->rows)); !st)
          logger.Error("Failed to write resize event: {}", st.error().text());
      }
    }
  }, asio::detached);
  // Client input to the terminal.
  asio::co_spawn(ex, [s, md, writer]() -> asio::awaitable<void> {
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto r = co_await s->read_some(buf);
      if (!r || *r == 0 || !md->is_open()) break;
      std::string_view chunk(buf.data(), *r);
      // Input is recorded before it is passed on. If the recording fails, forwarding stops, so no
      // input reaches the shell unrecorded.
      if (writer && !writer->WriteInput(chunk)) break;
      auto [ec, n] = co_await asio::async_write(*md, asio::buffer(chunk.data(), chunk.size()),
                                                asio::as_tuple(use_awaitable));
      if (ec) break;
    }
  }, asio::detached);
  // Terminal output to the client.
  auto out_done = std::make_shared<Flag>(ex);
  asio::co_spawn(ex, [s, md, writer, out_done]() -> asio::awaitable<void> {
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto [ec, n] = co_await md->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;  // EIO once no process holds the terminal any more
      std::string_view chunk(buf.data(), n);
      // The same rule holds for output: a chunk that can't be recorded isn't sent.
      if (writer && !writer->WriteOutput(chunk)) break;
      auto wr = s->write(chunk);
      if (!co_await std::move(wr)) break;
    }
    out_done->raise();
  }, asio::detached);

  // The child is awaited before the output. A background process can keep the terminal open long
  // after the shell has gone, so the end of the output wouldn't be a reliable sign of the end of
  // the session.
  auto waited = WaitChild(s, p, exited);
  Status result = co_await std::move(waited);
  // What the child wrote before it ended still reaches the client and the recording.
  bool finished = co_await out_done->wait_until(asio::steady_timer::clock_type::now() + std::chrono::seconds(1));
  if (finished) logger.Debug("Stdout finished");
  else logger.Debug("Stdout didn't finish after 1s");
  boost::system::error_code ec;
  // Cancels reads and writes still pending in the coroutines, and hangs up the terminal for
  // processes left on it.
  md->close(ec);
  if (!result) logger.Error("PTY command failed while waiting: {}", result.error().text());
  if (cast_created) {
    // Closed before the marker goes and OnSessionEnd runs, so the callback finds a file that no
    // longer changes. A coroutine that still tries to record gets a failed write.
    cast->Close();
    if (writer) {
      RemoveActiveMarker(dir, id);
      if (cfg->OnSessionEnd) cfg->OnSessionEnd(id);
    }
  }
  co_return result;
}

// Runs a command over three pipes. Unlike the terminal case it waits for both outputs to end first
// and for the child afterwards, so all the output is sent before the exit status.
asio::awaitable<Status> ServerImpl::handleNoTTY(log::Entry logger, Command& cmd, std::shared_ptr<ssh::ServerSession> s) {
  std::string line = JoinArgs(cmd.Args);
  if (cmd.LookupError) {
    logger.Error("Failed to start command {}: {}", text::Quote(line), cmd.LookupError->text());
    co_return Fail(*cmd.LookupError);
  }
  // The child's output, error and input pipes, made here so that a failure (out of descriptors)
  // says which one; the child gets its ends as descriptors 1, 2 and 0.
  struct Pipe {
    proc::Fd read, write;
  };
  Pipe pipes[3];
  // Follows the order of the pipes array: output, error, input. The aliases below rely on the same
  // indexes.
  static constexpr const char* kPipeNames[3] = {"StdoutPipe", "StderrPipe", "StdinPipe"};
  for (int i = 0; i < 3; ++i) {
    int fds[2];
    // O_CLOEXEC matters because other sessions may start children at the same moment. One that
    // inherited a write end would keep this pipe from ever reaching its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::error_code ec(errno, std::generic_category());
      std::string why = ec.message();
      // Lower-cases the system's text, so "Too many open files" becomes "pipe2: too many open
      // files".
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      Error e = Error::from(ec, "pipe2: " + why);
      logger.Error("Failed to get {}: {}", kPipeNames[i], e.text());
      co_return Fail(e);
    }
    pipes[i].read.reset(fds[0]);
    pipes[i].write.reset(fds[1]);
  }
  Pipe& outPipe = pipes[0];
  Pipe& errPipe = pipes[1];
  Pipe& inPipe = pipes[2];
  proc::Options o;
  o.argv = cmd.Args;
  o.program = cmd.Path;
  o.env = cmd.Env;
  o.clear_env = true;
  o.dir = cmd.Dir;
  o.stdin_mode = proc::Input::Inherit;
  o.stdin_fd = inPipe.read.get();
  o.stdout_mode = proc::Output::Inherit;
  o.stdout_fd = outPipe.write.get();
  o.stderr_mode = proc::Output::Inherit;
  o.stderr_fd = errPipe.write.get();
  // As a remote login's command without a terminal: no controlling terminal, so it can neither
  // open ours (/dev/tty, a password prompt) nor get our keyboard's signals.
  o.new_session = true;
  auto started = proc::Process::Start(o);
  // The child's ends are its own now: closed here, so its exit ends our reads.
  inPipe.read.reset();
  outPipe.write.reset();
  errPipe.write.reset();
  if (!started) {
    logger.Error("Failed to start command {}: {}", text::Quote(line), started.error().text());
    co_return Fail(started.error());
  }
  auto p = std::make_shared<proc::Process>(std::move(*started));
  auto exited = HangUpOnDrop(s, p);
  auto ex = s->executor();
  // release() hands each descriptor to its new owner, so it isn't closed twice.
  auto in = std::make_shared<Descriptor>(ex, inPipe.write.release());
  auto out = std::make_shared<Descriptor>(ex, outPipe.read.release());
  auto err = std::make_shared<Descriptor>(ex, errPipe.read.release());
  asio::co_spawn(ex, [s, in, logger]() -> asio::awaitable<void> {
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto r = co_await s->read_some(buf);
      if (!r || *r == 0) break;
      auto [ec, n] = co_await asio::async_write(*in, asio::buffer(buf.data(), *r), asio::as_tuple(use_awaitable));
      if (ec) {
        logger.Error("Failed to write session to stdin: {}", ec.message());
        break;
      }
    }
    boost::system::error_code ec;
    // Reached at the client's end of input as well as on errors. Closing the pipe lets a child
    // such as cat see end of file and finish.
    in->close(ec);
  }, asio::detached);
  auto copied = std::make_shared<Flag>(ex);
  // Counts the copy loops still running. A plain int is enough, because both run on the session's
  // executor.
  auto left = std::make_shared<int>(2);
  // The coroutines read their captures from this lambda object, which lives in this function's
  // frame. The wait on copied below keeps the frame in place until both loops are done with them.
  auto copy = [s, logger, copied, left](std::shared_ptr<Descriptor> from, bool is_err) -> asio::awaitable<void> {
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;
      std::string_view chunk(buf.data(), n);
      auto wr = is_err ? s->write_stderr(chunk) : s->write(chunk);
      auto st = co_await std::move(wr);
      if (!st) {
        if (is_err) logger.Error("Failed to write stderr to session: {}", st.error().text());
        else logger.Error("Failed to write stdout to session: {}", st.error().text());
        break;
      }
    }
    boost::system::error_code ec;
    // With the read end gone, a child that goes on writing gets an error instead of blocking on a
    // full pipe.
    from->close(ec);
    if (--*left == 0) copied->raise();
  };
  asio::co_spawn(ex, copy(out, false), asio::detached);
  asio::co_spawn(ex, copy(err, true), asio::detached);
  // The outputs end with the child (or its hang-up on a dropped connection).
  co_await copied->wait_until(asio::steady_timer::time_point::max());
  auto waited = WaitChild(s, p, exited);
  Status result = co_await std::move(waited);
  if (!result) logger.Error("Command failed while waiting: {}", result.error().text());
  co_return result;
}

namespace {

// An agent socket whose connections become agent channels to the client.
struct Agent {
  std::string dir, path;
  std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor;
  // Closing the acceptor makes the pending accept fail, which ends the accept loop. The directory
  // goes afterwards, with the socket file inside it.
  void Close() {
    if (acceptor) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// Creates a Unix socket and relays each connection to it over a new agent channel, so programs in
// the session can use the client's agent. On success the caller must call Close; nothing here does
// it automatically.
Result<Agent> StartAgent(std::shared_ptr<ssh::ServerSession> s) {
  const char* t = ::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kivo-agent-XXXXXX";
  // mkdtemp creates the directory for its owner only, which keeps other local users away from the
  // socket.
  if (!::mkdtemp(tmpl.data())) return Fail(SysError("mkdtemp " + tmpl, errno));
  Agent a;
  a.dir = tmpl;
  a.path = tmpl + "/agent.sock";
  a.acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(s->executor());
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint ep(a.path);
  a.acceptor->open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so one check below covers all three.
  if (!ec) a.acceptor->bind(ep, ec);
  if (!ec) a.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.Close();
    return Fail("listen unix " + a.path + ": " + ec.message());
  }
  auto acc = a.acceptor;
  asio::co_spawn(s->executor(), [s, acc]() -> asio::awaitable<void> {
    while (true) {
      auto [ec, peer] = co_await acc->async_accept(asio::as_tuple(use_awaitable));
      if (ec) break;
      auto sock = std::make_shared<asio::local::stream_protocol::socket>(std::move(peer));
      // Every connection gets a coroutine of its own, so a slow one doesn't hold up the next
      // accept.
      asio::co_spawn(s->executor(), [s, sock]() -> asio::awaitable<void> {
        auto opened = co_await s->open_agent_channel();
        if (!opened) co_return;
        std::shared_ptr<ssh::Channel> ch(std::move(*opened));
        // Two loops share the socket and the channel: this one carries the local program's
        // requests to the client, the one below brings the answers back.
        asio::co_spawn(s->executor(), [ch, sock]() -> asio::awaitable<void> {
          std::string buf(16 * 1024, '\0');
          while (true) {
            auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            if (ec) break;
            auto wr = ch->write(std::string_view(buf.data(), n));
            if (!co_await std::move(wr)) break;
          }
          // Only the sending half is closed, so an answer still on its way from the client can
          // arrive.
          co_await ch->close_write();
        }, asio::detached);
        std::string buf(16 * 1024, '\0');
        while (true) {
          auto r = co_await ch->read_some(buf);
          if (!r || *r == 0) break;
          auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *r), asio::as_tuple(use_awaitable));
          if (ec) break;
        }
        boost::system::error_code ignored;
        sock->close(ignored);
        ch->close();
      }, asio::detached);
    }
  }, asio::detached);
  return a;
}

}  // namespace

// Answers are read and sent in slices of about this size: the file reads of one slice overlap the
// sending of the last, and the buffers stay in cache.
constexpr size_t kSftpSlice = 512 * 1024;

// Reads client input, lets the SFTP server work on it in the pool and sends the answers, strictly
// in turn. That order matters: the input is a view into buf, which must not be refilled until Feed
// has returned.
asio::awaitable<void> ServerImpl::sftpHandler(std::shared_ptr<ssh::ServerSession> s) {
  std::string login = s->user();
  log::Entry logger = log::WithField("user", LogSafe(login));
  logger.Info("Handling sFTP session");
  Event start{"start", idext::KSUID(), login, "sftp", "", false, ""};
  emit(start);
  auto server = std::make_shared<sftp::Server>(cfg->HomeDir.empty() ? pathext::HomeDir() : cfg->HomeDir);
  std::string buf(256 * 1024, '\0');
  // Answers of one batch; kept between batches so large downloads reuse the same memory.
  auto out = std::make_shared<sftp::Buffer>();
  Status result = Ok();
  while (true) {
    std::string_view in;
    // Requests left over from the last slice are answered before more input is taken.
    if (!server->HasRequest()) {
      auto r = co_await s->read_some(buf);
      if (!r) {
        result = Fail(r.error());
        break;
      }
      // Zero bytes is the client's ordinary end of input, so the result stays Ok.
      if (*r == 0) {
        logger.Info("SFTP client exited session");
        break;
      }
      in = std::string_view(buf.data(), *r);
    }
    // File work blocks: it runs on the blocking pool, a batch of requests at a time.
    out->clear();
    auto work = asio::co_spawn(blocking, [server, in, out]() -> asio::awaitable<Status> {
      co_return server->Feed(in, *out, kSftpSlice);
    }, use_awaitable);
    if (auto st = co_await std::move(work); !st) {
      result = st;
      break;
    }
    if (out->empty()) continue;
    auto wr = s->write(std::string_view(out->data(), out->size()));
    if (auto st = co_await std::move(wr); !st) {
      result = st;
      break;
    }
  }
  if (!result) logger.Error("SFTP server completed with error: {}", result.error().text());
  logger.Info("sFTP session closed");
  // Copying the start event keeps the id, which is how a listener pairs the two.
  Event end = start;
  end.Type = "end";
  emit(end);
}

asio::awaitable<void> ServerImpl::connectionHandler(std::shared_ptr<ssh::ServerSession> s) {
  ++sessions;
  // The destructor lowers the count on every way out, exceptions included. serve() relies on this
  // when it waits for sessions to finish.
  struct Count {
    std::atomic<int>& n;
    ~Count() { --n; }
  } count{sessions};
  if (s->kind() == ssh::ServerSession::Kind::subsystem) {
    auto run = sftpHandler(s);
    co_await std::move(run);
    co_return;
  }
  std::string login = s->user();
  std::string label = SessionLabel(login, s->values()->get("user"));
  log::Entry logger = log::WithField("user", LogSafe(label));
  // A shell request leaves this empty, which is how buildCmd tells a shell from a command.
  std::string raw = s->kind() == ssh::ServerSession::Kind::exec ? s->command() : std::string();

  CommandSettings settings;
  settings.Shell = cfg->Shell;
  settings.HomeDir = cfg->HomeDir;
  settings.Username = cfg->Username;
  settings.UserShellEnv = cfg->UserShellEnv;
  if (cfg->UserShellEnv) settings.BaseEnv = proc::Environ();
  auto [cmd, cleanup] = buildCmd(settings, sessionInfo{s->env(), raw, login});
  logger.Debug("Starting SSH session with command: {} {}", LogSafe(JoinArgs(cmd.Args)), LogSafe(raw));

  // Sent only with a terminal: in a plain command's output the banner would mix with data that a
  // script may parse.
  if (s->pty()) {
    std::string text = WelcomeBanner();
    auto banner = s->write(text);
    co_await std::move(banner);
  }
  std::optional<Agent> agent;
  bool ok = true;
  if (s->agent_requested()) {
    logger.Debug("Agent requested");
    auto a = StartAgent(s);
    if (!a) {
      logger.Error("Failed to start agent: {}", a.error().text());
      // The client asked for its agent, so the command isn't run without it. The session then
      // closes with no start or end event.
      ok = false;
    } else {
      agent = std::move(*a);
      // Added after the client's entries, so it wins over an SSH_AUTH_SOCK that the client sent.
      cmd.Env.push_back("SSH_AUTH_SOCK=" + agent->path);
    }
  }
  // Set only when a command is attempted, so that an end event is sent only after a start.
  std::optional<Event> start;
  if (ok) {
    std::string id = idext::KSUID();
    cmd.Env.push_back("KIVO_SESSION_ID=" + id);
    start = Event{"start", id, label, s->pty() ? "pty" : "exec", raw, s->pty() && cfg->RecordSession, ""};
    emit(*start);
    Status st = Ok();
    if (s->pty()) {
      logger.Info("Handling PTY session");
      auto run = handlePTY(logger, cmd, s, id);
      st = co_await std::move(run);
    } else {
      logger.Info("Handling non PTY session");
      auto run = handleNoTTY(logger, cmd, s);
      st = co_await std::move(run);
    }
    // A non-zero exit counts as an error too: code 3 sends "exit status 3" on the error stream and
    // then exit status 3.
    if (!st) {
      std::string text = clientErrorText(st.error());
      auto wr = s->write_stderr(text);
      if (auto w = co_await std::move(wr); !w) logger.Error("Failed to write error back to session: {}", w.error().text());
      auto ex = s->exit(static_cast<uint32_t>(getExitStatusFromError(&st.error())));
      if (auto e = co_await std::move(ex); !e) logger.Error("PTY session failed to exit: {}", e.error().text());
    } else {
      auto ex = s->exit(0);
      co_await std::move(ex);
    }
  }
  // The command is over by now, so the agent socket and the builder's temporary files are no
  // longer needed.
  if (agent) agent->Close();
  if (cleanup) cleanup();
  s->close();
  logger.Info("SSH session closed");
  if (start) {
    Event end = *start;
    end.Type = "end";
    emit(end);
  }
}

// Takes ownership of fd, which must already be listening. Blocks until the server is closed or
// fails, using the calling thread as one of the two I/O threads.
Status ServerImpl::serve(int fd) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::from(ec));
  }
  asio::thread_pool blocking(2);
  ssh::ServerConfig c;
  if (!cfg->HostKey.empty()) {
    auto k = ssh::PrivateKey::parse(cfg->HostKey);
    if (k) c.host_keys.push_back(*k);
    else log::Error("Failed to set host key: {}", k.error().text());
  }
  // Covers a missing key as well as one that couldn't be parsed, so the server has a host key
  // either way.
  if (c.host_keys.empty()) c.host_keys.push_back(GeneratedHostKey());
  auto self = shared_from_this();
  // Without a user table no password callback is installed.
  if (cfg->Users) {
    c.password = [self](ssh::Values& v, std::string_view, std::string_view password) {
      std::string uv = v.get("user");
      if (PasswordMatches(*self->cfg->Users, uv, std::string(password))) {
        log::Debug("Access granted (password): {}", LogSafe(uv));
        return true;
      }
      log::Warn("Access denied (password): {}", LogSafe(uv));
      self->emit(Event{"denied", "", uv, "password", "", false, ""});
      return false;
    };
  }
  auto pool_ex = blocking.get_executor();
  this->blocking = pool_ex;
  // Asks the API whether the key may connect. A failed call or a missing client returns the
  // verdict without allowing anything.
  c.public_key = [self, pool_ex](std::shared_ptr<ssh::Values> v, ssh::PublicKey k) -> asio::awaitable<ssh::KeyVerdict> {
    std::string line = k.authorized_key() + "\n";
    log::Debug("Try to login with public_key: {}", line);
    api::Client* cli = self->cfg->ServerCli;
    // The service call blocks: it runs on the blocking pool, never on the I/O threads.
    auto call = asio::co_spawn(pool_ex, [cli, line]() -> asio::awaitable<Result<api::PublicKeyPermissionsResult>> {
      if (!cli) co_return Fail("no API client");
      api::PublicKeyPermissionsOptions opts;
      opts.PublicKey = line;
      co_return cli->InternalCli.PublicKeyPermissions(opts);
    }, use_awaitable);
    auto r = co_await std::move(call);
    ssh::KeyVerdict verdict;
    std::string uv = v->get("user");
    if (!r) {
      log::Error("Failed to get public key permissions: {}", r.error().text());
      co_return verdict;
    }
    if (r->AllowConnect) {
      verdict.allow = true;
      std::optional<std::string> name;
      // When the service names a user, that name becomes the "user" value, which later appears in
      // the session's label.
      if (r->User) name = r->User->Name;
      // Only once the client proved it holds the key.
      verdict.granted = [v, name] {
        if (name) v->set("user", *name);
        log::Debug("Access granted (public_key): {}", LogSafe(v->get("user")));
      };
      co_return verdict;
    }
    // Only a refusal with a text from the service raises a denied event; one without is just a
    // debug line.
    if (!r->Error.empty()) {
      log::Warn("Access denied (public_key): {}: {}", LogSafe(uv), r->Error);
      self->emit(Event{"denied", "", uv, "public_key", "", false, r->Error});
    } else {
      log::Debug("Access denied (public_key): {}", LogSafe(uv));
    }
    co_return verdict;
  };
  c.session = [self](std::shared_ptr<ssh::ServerSession> s) { return self->connectionHandler(std::move(s)); };
  c.subsystems = {"sftp"};
  c.allow_direct = [](std::string_view host, uint32_t port) {
    log::WithField("host", LogSafe(host)).WithField("port", static_cast<int64_t>(port)).Debug("Accepted forward");
    return true;
  };
  c.allow_forward = [](std::string_view host, uint32_t port) {
    log::WithField("host", LogSafe(host)).WithField("port", static_cast<int64_t>(port)).Debug("Attempt to bind granted");
    return true;
  };
  ssh::Server srv(io.get_executor(), std::move(c));
  {
    std::lock_guard lk(mu);
    // Checked under the lock that Close takes. A Close that came earlier is seen here, and a later
    // one finds the server pointer, so neither is lost.
    if (closed) return Fail("server closed");
    server = &srv;
  }
  Status result = Ok();
  // The lambda refers to locals of serve(). That holds because both run() calls return before this
  // function does.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await srv.serve(acc);
    // Sessions of closed connections end their children; give them a moment to finish.
    asio::steady_timer t(io);
    // Waits at most 100 times 20 ms, about two seconds, and less once the last session is gone.
    for (int i = 0; i < 100 && sessions.load() > 0; ++i) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    // Coroutines that are still waiting would otherwise keep both run() calls from returning.
    io.stop();
  }, asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  {
    // srv is destroyed when this function returns, so the pointer has to be cleared before a later
    // Close can use it.
    std::lock_guard lk(mu);
    server = nullptr;
  }
  // Lets blocking calls already on the pool finish before the objects they use go away.
  blocking.join();
  if (!result) return Fail(result.error().text() == "server closed" ? Error("server closed") : result.error());
  return Ok();
}

// The implementation keeps this address, so a Server must stay where it was constructed.
Server::Server() : impl_(std::make_shared<ServerImpl>()) { impl_->cfg = this; }
// Close asks a running server to stop but doesn't wait for it, so Serve must have returned before
// the Server is destroyed.
Server::~Server() { Close(); }

Status Server::ListenAndServe() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  // SO_REUSEADDR lets a restarted server bind the port while old connections are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port));
  // Binds to the loopback address only, so the port can't be reached directly from other machines.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string addr = "127.0.0.1:" + std::to_string(Port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("listen tcp " + addr + ": " + SysError("bind", err));
  }
  return Serve(fd);
}

Status Server::Serve(int fd) { return impl_->serve(fd); }

Status Server::Close() {
  std::lock_guard lk(impl_->mu);
  // Stays set for good: a Serve that starts after this returns "server closed" at once. Calling
  // Close again or before Serve is fine.
  impl_->closed = true;
  if (impl_->server) impl_->server->close();
  return Ok();
}

}  // namespace kivo::sshserver

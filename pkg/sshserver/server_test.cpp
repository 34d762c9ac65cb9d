// The server against OpenSSH's ssh client on loopback.
#include "pkg/sshserver/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "pkg/asciicast/asciicast.hpp"

namespace kivo::sshserver {
namespace {

namespace fs = std::filesystem;

// A status of -1 means there is no exit code to report: the pipe could not be opened, or the shell
// did not exit normally. It equals none of the statuses the tests expect.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the command line through the shell and blocks until its standard output closes. Only
// standard output is collected, so a test that wants the client's error text must add 2>&1, and a
// background job must have its output redirected or it would hold the pipe open.
Outcome Sh(const std::string& cmd) {
  Outcome o;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  // WEXITSTATUS is meaningful only after a normal exit. A client that exits with 3 gives 3, while
  // a shell killed by a signal gives -1.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// mkdtemp overwrites the X's in place, which is why it is given the string's own buffer. The
// caller must remove the directory. Failure aborts because gtest's ASSERT macros cannot be used in
// a function that returns a value.
std::string TempDir() {
  std::string t = "/tmp/kivo-sshd-test-XXXXXX";
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

// One server for one test, on a loopback port the kernel picks and served by its own thread. The
// server's callbacks append to events and ended under mu, while the test runs real clients through
// ssh() and then reads the events through Events(). Hold mu when reading either vector directly
// while the server runs.
class Running {
 public:
  explicit Running(std::function<void(Server&)> setup = {}) {
    dir = TempDir();
    server.Users = std::map<std::string, std::string>{{"*", "secret"}};
    server.Shell = "sh";
    server.RecordsDir = dir + "/records";
    // Called by the server while the test thread may be waiting in Events(), so it takes the lock
    // and wakes the waiter, which then counts again.
    server.OnEvent = [this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      changed.notify_all();
    };
    // This does not wake Events(), which looks only at events. A test that reads ended after
    // Events() therefore relies on this call coming before the session's end event.
    server.OnSessionEnd = [this](const std::string& id) {
      std::lock_guard lk(mu);
      ended.push_back(id);
    };
    // Runs after the defaults, so a test can replace them, callbacks included, and before the
    // thread starts, because the server's fields must be filled in before it serves.
    if (setup) setup(server);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port stays 0 and bind lets the kernel choose a free one. Parallel
    // runs then do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // After the bind, getsockname puts the chosen port into the address, in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The socket is already listening, so a client started right after construction waits in the
    // backlog even if this thread has not yet reached Serve. The thread starts in the constructor
    // body, when the members declared after it exist too.
    thread = std::thread([this, fd] { served = server.Serve(fd); });
  }
  // The order matters: Close makes Serve return, join waits for that, and only then does the
  // directory holding the recordings go. The join is unconditional, so thread must be joinable
  // whenever a Running is destroyed.
  ~Running() {
    server.Close();
    thread.join();
    fs::remove_all(dir);
  }
  // Builds a shell command line, with args pasted in unquoted, so callers quote the remote command
  // themselves. The askpass path is relative to the working directory, which must lie two levels
  // below the one that holds lib. With a single prompt allowed, a refused password ends the client
  // instead of being offered again.
  std::string ssh(const std::string& args) const {
    return "SSH_ASKPASS=$PWD/../../lib/ssh/testdata/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 "
           "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
           "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -p " +
           std::to_string(port) + " " + args;
  }
  // The events once every session that started has ended. A session's end event comes after the
  // client has seen it close, so a client that has exited may still be ahead of it.
  std::vector<Event> Events() {
    // The lock is held again when the wait returns, so the copy is made under it. After 60 seconds
    // the events are returned as they stand, and the caller's own checks then fail.
    std::unique_lock lk(mu);
    changed.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::seconds(60), [this] {
      auto count = [this](const char* type) {
        return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.Type == type; });
      };
      // With four starts and three ends the wait goes on. With none of either it ends at once, so
      // denied events and sessions that never started are not waited for.
      return count("end") == count("start");
    });
    return events;
  }

  Server server;
  std::string dir;
  int port = 0;
  std::thread thread;
  // Written by the serving thread when Serve returns; read it only after joining that thread.
  Status served;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<std::string> ended;
};

TEST(SshServer, ExecExitStatusesAndEvents) {
  Running r;
  struct Row {
    std::string command;
    int status;
    std::string err;  // the end of what the client's error stream got
  } rows[] = {
      {"exit 3", 3, "exit status 3"},
      {"kill -TERM $$", 255, "signal: terminated"},
      {"echo fine", 0, ""},
      {"exec /no/such/program", 127, "exit status 127"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.command);
    // The single quotes keep the local shell from expanding $$, so the remote shell kills itself
    // and not the local one. Merging the error stream lets the check see the closing message,
    // which may follow the shell's own error text, hence ends_with.
    auto o = Sh(r.ssh("dev@127.0.0.1 '" + row.command + "' </dev/null 2>&1"));
    EXPECT_EQ(o.status, row.status) << o.out;
    if (!row.err.empty()) {
      EXPECT_TRUE(o.out.ends_with(row.err)) << o.out;
    }
  }
  auto events = r.Events();
  // Four commands, each with a start and an end event.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0].Type, "start");
  EXPECT_EQ(events[0].Kind, "exec");
  // The login followed by the connection's user value, in the form SessionLabel gives; here both
  // are dev.
  EXPECT_EQ(events[0].User, "dev (dev)");
  EXPECT_EQ(events[0].Command, "exit 3");
  EXPECT_FALSE(events[0].Recorded);
  EXPECT_EQ(events[0].ID.size(), 27u);
  Event end = events[0];
  end.Type = "end";
  EXPECT_EQ(events[1].Type, "end");
  EXPECT_EQ(events[1].ID, events[0].ID);
  EXPECT_EQ(events[1].Command, events[0].Command);
}

TEST(SshServer, RefusedPasswordIsADeniedEvent) {
  // There is no "*" entry and none for dev, so no password can match for this login.
  Running r([](Server& s) { s.Users = std::map<std::string, std::string>{{"ops", "other"}}; });
  auto o = Sh(r.ssh("dev@127.0.0.1 true </dev/null 2>&1"));
  // 255 is ssh's own failure status, here for a login that was refused before any command ran.
  EXPECT_EQ(o.status, 255);
  auto events = r.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "denied");
  EXPECT_EQ(events[0].Kind, "password");
  EXPECT_EQ(events[0].User, "dev");
  // No session was opened, so there is no ID to report.
  EXPECT_TRUE(events[0].ID.empty());
}

TEST(SshServer, LegacyEnvironmentAndClientEntries) {
  Running r;
  // UserShellEnv keeps its default of false here. SetEnv makes the client send FOO with the
  // session, so it must appear beside the variables the server sets.
  auto o = Sh(r.ssh("-o SetEnv=FOO=bar dev@127.0.0.1 'env | sort' </dev/null"));
  EXPECT_EQ(o.status, 0);
  // The trailing newline is part of each match: "HOME=/\n" is not found in "HOME=/root\n".
  for (auto want : {"HOME=/\n", "USER=dev\n", "LOGNAME=dev\n", "SHELL=sh\n", "KIVO_SSH=1\n", "TERM=xterm\n", "FOO=bar\n",
                    "PWD=/\n"})
    EXPECT_NE(o.out.find(want), std::string::npos) << want << o.out;
  EXPECT_EQ(o.out.find("PS1="), std::string::npos) << o.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex("KIVO_SESSION_ID=(\\w+)\n"))) << o.out;
  auto events = r.Events();
  ASSERT_FALSE(events.empty());
  // The child sees the same ID that the events carry, and the recorded session test depends on
  // this to find its marker file.
  EXPECT_EQ(m[1].str(), events[0].ID);
}

TEST(SshServer, UserShellKeepsCredentialsAway) {
  ::setenv("KIVO_TOKEN", "tok-should-not-leak", 1);
  ::setenv("KIVO_TEST_VISIBLE", "yes", 1);
  // The server runs inside the test process, so the two variables set above are in the environment
  // it starts from. They share the KIVO_ prefix, yet one must vanish and the other pass, so
  // dropping variables by prefix would fail this test. The client inherits them as well, but does
  // not send them without SendEnv.
  Running r([](Server& s) {
    s.UserShellEnv = true;
    s.Shell = "/bin/bash";
    s.HomeDir = "/tmp";
    s.Username = "someone";
  });
  auto o = Sh(r.ssh("dev@127.0.0.1 'env; pwd' </dev/null"));
  ::unsetenv("KIVO_TOKEN");
  ::unsetenv("KIVO_TEST_VISIBLE");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("tok-should-not-leak"), std::string::npos);
  EXPECT_NE(o.out.find("KIVO_TEST_VISIBLE=yes\n"), std::string::npos);
  // The name comes from Username and not from the login, which is dev.
  EXPECT_NE(o.out.find("USER=someone\n"), std::string::npos);
  // pwd runs last, so the end of the output is the starting directory: HomeDir here, where the
  // legacy mode starts in /.
  EXPECT_TRUE(o.out.ends_with("/tmp\n")) << o.out;
}

// A recorded terminal session: banner, cast file and marker, events, and output equal to the
// recording's output events.
TEST(SshServer, RecordedPtySession) {
  Running r([](Server& s) { s.RecordSession = true; });
  std::string marker_seen = r.dir + "/marker";
  // The child is started before its recording and marker are made: it waits for the marker (for
  // at most 30 s) before it looks.
  std::string records = r.dir + "/records";
  // -tt forces a terminal although standard input is /dev/null. The single quotes leave
  // $KIVO_SESSION_ID to the remote shell, and the listing goes to a file so that it does not mix
  // with the recorded output.
  auto o = Sh(r.ssh("-tt dev@127.0.0.1 'for i in $(seq 600); do [ -e " + records +
                    "/$KIVO_SESSION_ID.cast.active ] && break; sleep 0.05; done; ls " + records + " > " + marker_seen +
                    "; printf \"tty:%s\\n\" $KIVO_SESSION_ID; stty size' </dev/null"));
  EXPECT_EQ(o.status, 0) << o.out;
  ASSERT_TRUE(o.out.starts_with(WelcomeBanner())) << o.out;
  // The banner is sent to the client but is not part of the recording, so it is cut off before the
  // two are compared.
  std::string after = o.out.substr(WelcomeBanner().size());
  // Waiting for the end event comes before the checks on the finished recording and the removed
  // marker.
  auto events = r.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "pty");
  EXPECT_TRUE(events[0].Recorded);
  std::string id = events[0].ID;
  // The command prints a bare newline; the terminal turns it into a carriage return and newline.
  EXPECT_NE(after.find("tty:" + id + "\r\n"), std::string::npos) << after;
  // While it ran the marker was there; now only the recording is.
  EXPECT_EQ(ReadFile(marker_seen), id + ".cast\n" + id + ".cast.active\n");
  std::string cast = r.dir + "/records/" + id + ".cast";
  struct stat st {};
  ASSERT_EQ(stat(cast.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((r.dir + "/records").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(cast + ".active"));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.ended, std::vector<std::string>{id});
  }
  std::ifstream f(cast);
  std::string line;
  std::getline(f, line);
  // getline strips the newline that ends the header line, so it is put back for the header reader.
  std::string text = line + "\n";
  size_t pos = 0;
  // Hands out the text in pieces no larger than the reader's buffer, then 0 at the end. A 200-byte
  // header read through a 64-byte buffer would arrive as 64, 64, 64 and 8.
  auto header = asciicast::ReadHeader([&](std::span<char> b) -> Result<size_t> {
    size_t n = std::min(b.size(), text.size() - pos);
    std::copy_n(text.data() + pos, n, b.data());
    pos += n;
    return n;
  });
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(header->KivoSessionID, id);
  // The header holds the bare login, unlike the "dev (dev)" label of an exec event.
  EXPECT_EQ(header->KivoUser, "dev");
  EXPECT_EQ(header->Env.at("SHELL"), "sh");
  std::string recorded;
  while (std::getline(f, line)) {
    auto e = asciicast::ReadEvent(line);
    ASSERT_TRUE(e) << line;
    // Only output events are joined; other types, such as resizes, carry no terminal output.
    if (e->Type == "o") recorded += e->Data;
  }
  EXPECT_EQ(recorded, after);
  EXPECT_NE(after.find("\r\n"), std::string::npos);
}

// A window change reaches the terminal before the child looks, and the recording keeps it. The child
// prints the size once at start and once on the change (for which it waits up to 30 s).
TEST(SshServer, ResizeReachesTerminalAndRecording) {
  Running r([](Server& s) { s.RecordSession = true; });
  std::string script = r.dir + "/resize.py";
  // The child sets its trap before it first prints the size, and the script waits for that "24 80"
  // before resizing, so the signal cannot come too early. The final split drops the first two
  // lines, which are the banner.
  std::ofstream(script) << "import socket, sys, paramiko\n"
                           "t = paramiko.Transport(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20))\n"
                           "t.connect(username='dev', password='secret')\n"
                           "ch = t.open_session()\n"
                           "ch.get_pty(term='xterm', width=80, height=24)\n"
                           "ch.exec_command(\"trap 'stty size; exit 0' WINCH; stty size; for i in $(seq 600); do sleep 0.05; done\")\n"
                           "out = b''\n"
                           "while b'24 80' not in out:\n"
                           "    d = ch.recv(4096)\n"
                           "    if not d: break\n"
                           "    out += d\n"
                           "ch.resize_pty(width=100, height=30)\n"
                           "while True:\n"
                           "    d = ch.recv(4096)\n"
                           "    if not d: break\n"
                           "    out += d\n"
                           "sys.stdout.write(out.decode().split('\\n', 2)[2])\n";
  auto o = Sh("/usr/bin/python3 " + script + " " + std::to_string(r.port));
  // stty prints rows before columns, so a width of 100 and a height of 30 read "30 100".
  EXPECT_EQ(o.out, "24 80\r\n30 100\r\n");
  auto events = r.Events();
  ASSERT_FALSE(events.empty());
  std::string cast = ReadFile(r.dir + "/records/" + events[0].ID + ".cast");
  // The header keeps the opening size, and the change is a separate "r" event written as columns
  // by rows, 100x30.
  EXPECT_TRUE(cast.starts_with("{\"version\":2,\"width\":80,\"height\":24,")) << cast;
  EXPECT_NE(cast.find(",\"r\",\"100x30\"]\n"), std::string::npos) << cast;
}

TEST(SshServer, DroppedClientHangsUpTheChild) {
  // Covers both kinds of session, pipes with -T and a terminal with -tt, each on a fresh server.
  // The client is killed with signal 9, so it cannot close its session and the server sees only
  // the lost connection.
  for (const char* tty : {"-T", "-tt"}) {
    SCOPED_TRACE(tty);
    Running r;
    std::string d = r.dir;
    // The trap is set before the child says it started, so the hang-up cannot come before it.
    std::string remote = "trap \"echo hup > " + d + "/hup; exit 0\" HUP; touch " + d + "/started; while :; do sleep 0.1; done";
    // Each wait below ends as soon as its file is there; the bounds only stop a broken run.
    auto o = Sh("(" + r.ssh(std::string(tty) + " dev@127.0.0.1 '" + remote + "'") +
                " </dev/null >/dev/null 2>&1 & pid=$!; for i in $(seq 600); do [ -f " + d +
                "/started ] && break; sleep 0.05; done; kill -9 $pid; for i in $(seq 600); do [ -f " + d +
                "/hup ] && break; sleep 0.05; done; cat " + d + "/hup)");
    // Only the child's trap writes this word; if no hang-up arrives, the file is missing and the
    // output is empty.
    EXPECT_EQ(o.out, "hup\n");
  }
}

// Agent forwarding whose socket cannot be made: the session closes with no status and no events.
TEST(SshServer, AgentSocketFailureEmitsNothing) {
  Running r;
  const char* old = ::getenv("TMPDIR");
  // Copied before setenv, which may invalidate what getenv returned. Afterwards old is tested only
  // for null, so that an unset variable is unset again rather than left empty.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", (r.dir + "/missing").c_str(), 1);
  // ssh asks for forwarding only with an agent of its own to forward.
  auto o = Sh("eval $(ssh-agent -s) >/dev/null; " + r.ssh("-A dev@127.0.0.1 'echo ran' </dev/null 2>&1") +
              "; kill $SSH_AGENT_PID");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(o.out.find("ran"), std::string::npos) << o.out;
  // With no start event the wait in Events() ends at once, so the list must be empty already.
  EXPECT_TRUE(r.Events().empty());
  // Without -A the same command runs.
  auto ok = Sh(r.ssh("dev@127.0.0.1 'echo ran' </dev/null 2>&1"));
  // The failure ended one session, not the server, which still takes logins once TMPDIR is
  // restored.
  EXPECT_EQ(ok.out, "ran\n");
}

TEST(SshServer, CloseEndsServing) {
  auto r = std::make_unique<Running>();
  // A completed login proves that serving has begun; before that, Close would have nothing to do.
  auto o = Sh(r->ssh("dev@127.0.0.1 true </dev/null"));
  EXPECT_EQ(o.status, 0);
  r->server.Close();
  r->thread.join();
  // served may be read because the join above has finished the thread that writes it. Even a
  // requested close is reported as an error.
  ASSERT_FALSE(r->served);
  EXPECT_EQ(r->served.error().text(), "server closed");
  // The destructor joins without checking, and joining a finished, already joined thread throws.
  // This empty thread gives it something to join.
  r->thread = std::thread([] {});
}

// sftp and scp (both protocols) with files relative to the home directory.
TEST(SshServer, SftpAndScp) {
  std::string home = TempDir();
  Running r([&](Server& s) { s.HomeDir = home; });
  std::string local = r.dir + "/local";
  fs::create_directories(local);
  // Three million bytes do not fit in one SFTP request, and random content makes a lost or
  // misplaced block show up in cmp.
  auto made = Sh("head -c 3000000 /dev/urandom > " + local + "/a.bin && echo ok");
  ASSERT_EQ(made.out, "ok\n");
  // The remote names are relative and resolve against HomeDir. In batch mode sftp stops at the
  // first of these commands that fails and exits non-zero, so the status check covers them all.
  // The temporary stream is closed at the end of the statement, before sftp reads the file.
  std::ofstream(r.dir + "/batch") << "put " << local << "/a.bin up.bin\n"
                                  << "get up.bin " << local << "/back.bin\n"
                                  << "mkdir sub\n"
                                  << "rename up.bin sub/moved.bin\n"
                                  << "ln -s sub/moved.bin link.bin\n"
                                  << "ls -1 sub\n"
                                  << "df .\n"
                                  << "chmod 600 sub/moved.bin\n";
  // -b turns on batch mode, which would suppress the password prompt. ssh keeps the first value
  // given for an option, so BatchMode=no has to stand before -b on the command line.
  std::string sftp = "SSH_ASKPASS=$PWD/../../lib/ssh/testdata/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 "
                     "sftp -F /dev/null -o BatchMode=no -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                     "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -P " + std::to_string(r.port);
  auto o = Sh(sftp + " -b " + r.dir + "/batch dev@127.0.0.1 </dev/null 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("moved.bin"), std::string::npos) << o.out;
  EXPECT_EQ(Sh("cmp " + local + "/a.bin " + local + "/back.bin && cmp " + local + "/a.bin " + home +
               "/sub/moved.bin && echo same").out, "same\n");
  // The link target must be stored as the client sent it, not turned into an absolute path.
  EXPECT_EQ(fs::read_symlink(home + "/link.bin").string(), "sub/moved.bin");
  EXPECT_EQ(fs::status(home + "/sub/moved.bin").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // sftp renames through posix-rename, which replaces an existing name as sshd's server does.
  std::ofstream(r.dir + "/batch2") << "rename sub/moved.bin link.bin\nrmdir sub\n";
  auto again = Sh(sftp + " -b " + r.dir + "/batch2 dev@127.0.0.1 </dev/null 2>&1");
  EXPECT_EQ(again.status, 0) << again.out;
  // symlink_status does not follow links, so this shows that the link itself was replaced by the
  // file. The move also leaves sub empty, which lets rmdir succeed.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home + "/link.bin")));
  EXPECT_FALSE(fs::exists(home + "/sub"));

  std::string scp = "SSH_ASKPASS=$PWD/../../lib/ssh/testdata/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 "
                    "scp -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                    "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -P " + std::to_string(r.port);
  for (const char* mode : {"", "-O"}) {
    SCOPED_TRACE(mode);
    // Both copies are removed first, so files left by the first pass cannot satisfy the comparison
    // in the second.
    fs::remove(home + "/scp.bin");
    fs::remove(local + "/scp-back.bin");
    // -O runs the remote scp through the shell, which starts in / in legacy mode: give a full path.
    std::string remote = std::string(mode).empty() ? "scp.bin" : home + "/scp.bin";
    auto up = Sh(scp + " " + mode + " " + local + "/a.bin dev@127.0.0.1:" + remote + " </dev/null 2>&1");
    EXPECT_EQ(up.status, 0) << up.out;
    auto down = Sh(scp + " " + mode + " dev@127.0.0.1:" + remote + " " + local + "/scp-back.bin </dev/null 2>&1");
    EXPECT_EQ(down.status, 0) << down.out;
    EXPECT_EQ(Sh("cmp " + local + "/a.bin " + home + "/scp.bin && cmp " + local + "/a.bin " + local +
                 "/scp-back.bin && echo same").out, "same\n");
  }
  auto events = r.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Kind, "sftp");
  EXPECT_EQ(events[0].User, "dev");
  // This directory lies outside the one that Running removes, so the test deletes it itself.
  fs::remove_all(home);
}

TEST(SshServer, PasswordTable) {
  std::map<std::string, std::string> users = {{"dev", "pw1"}, {"*", "any"}};
  EXPECT_TRUE(PasswordMatches(users, "dev", "pw1"));
  // The login's own entry and "*" are both accepted: dev may use either password, while ops has
  // only the shared one.
  EXPECT_TRUE(PasswordMatches(users, "dev", "any"));
  EXPECT_TRUE(PasswordMatches(users, "ops", "any"));
  EXPECT_FALSE(PasswordMatches(users, "ops", "pw1"));
  // Neither a prefix of the password nor a longer string that begins with it matches.
  EXPECT_FALSE(PasswordMatches(users, "dev", "pw"));
  EXPECT_FALSE(PasswordMatches(users, "dev", "pw12"));
  // An empty password is refused even when the table lists an empty one.
  EXPECT_FALSE(PasswordMatches({{"*", ""}}, "dev", ""));
  EXPECT_EQ(SessionLabel("dev", "ops"), "dev (ops)");
  EXPECT_EQ(SessionLabel("dev", ""), "dev");
  // The escape byte becomes the four characters \x1b and the newline becomes \n, while printable
  // text, quotes included, stays as it is.
  EXPECT_EQ(LogSafe("a\x1b[2Jb\n"), "a\\x1b[2Jb\\n");
  EXPECT_EQ(LogSafe("plain \"q\""), "plain \"q\"");
}

}  // namespace
}  // namespace kivo::sshserver

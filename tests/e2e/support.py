"""Helpers the end-to-end tests share: free ports, polling waits, curl, local HTTP upstreams, the
small test servers built beside kivo, JSON log records and a private tmux pane. Fixtures built on
them are in conftest.py."""
import http.server
import json
import os
import pathlib
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The stand-in service and node (tests/fakes) import as top-level modules.
if str(ROOT / "tests" / "fakes") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests" / "fakes"))


def free_port():
    """A loopback port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, what, timeout=60, interval=0.05):
    """Polls pred until it returns a true value (which is returned) or fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def wait_port(port, timeout=60, host="127.0.0.1"):
    """Returns once something accepts connections on host:port."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise TimeoutError(f"nothing listens on {port}")


def wait_file(path, timeout=60):
    """The text of path once it exists."""
    wait_until(path.exists, f"{path} to appear", timeout)
    return path.read_text()


def wait_line(path, timeout=60):
    """The text of path once a whole line is there (a shell's `echo ... > path` may be read halfway)."""
    return wait_until(lambda: path.exists() and path.read_text().endswith("\n") and path.read_text(),
                      f"a line in {path}", timeout)


def wait_pid(path, timeout=20):
    """The process id a shell wrote to path with `echo $! > path`, once the whole line is there."""
    return int(wait_line(path, timeout))


def pid_ended(pid, timeout=0):
    """Whether the process has ended (a zombie counts): no pidfd can be had, or it says so within `timeout` s."""
    import select
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        p = select.poll()
        p.register(fd, select.POLLIN)
        return bool(p.poll(timeout * 1000))
    finally:
        os.close(fd)


def config_file(home):
    """Where kivo reads and writes its configuration under HOME."""
    return home / ".config" / "kivo" / "kivo.yml"


def curl(*args, timeout=30, text=False, input=None, max_time=None, cacert=None):
    """curl -sS with args (and --max-time, --cacert when given); the CompletedProcess, bytes unless text."""
    opts = ["--max-time", str(max_time)] if max_time is not None else []
    opts += ["--cacert", str(cacert)] if cacert else []
    return subprocess.run(["curl", "-sS", *opts, *args], capture_output=True, text=text, timeout=timeout, input=input)


def curl_code(url, *args, **kw):
    """(status code, body) of one request; code 0 when no answer came. Keywords as for curl."""
    r = curl("-o", "-", "-w", "\n%{http_code}", *args, url, **kw)
    text = kw.get("text", False)
    body, _, code = r.stdout.rpartition("\n" if text else b"\n")
    return int(code or 0), body


def curl_head(url, *args, **kw):
    """(status, headers, body) of one request that must get an answer: headers maps each lower-case
    name to the list of its values in order. Keywords as for curl (bytes only)."""
    r = curl("-D", "-", "-o", "-", *args, url, **kw)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return int(lines[0].split()[1]), headers, body


def log_records(stderr, default_msg=None):
    """(level, msg) of every JSON log record in stderr; a record without msg fails unless
    default_msg is given."""
    out = []
    for line in stderr.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            out.append((r["level"], r["msg"] if default_msg is None else r.get("msg", default_msg)))
    return out


class HTTPUpstream(http.server.ThreadingHTTPServer):
    """A local HTTP(S) server on a loopback port, serving from a thread until close()."""
    daemon_threads = True

    def __init__(self, handler, tls=None):
        super().__init__(("127.0.0.1", 0), handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.port = self.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    def handle_error(self, request, client_address):
        # A client dropping its connection (a pool closing an idle one) is not a fault of the test.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

    def close(self):
        self.shutdown()
        self.server_close()
        self._thread.join(10)


def tool_path(name, env, subdir=None):
    """A test program built beside kivo (build/test/tests/<subdir>/<name>), or $env when set."""
    path = os.environ.get(env) or str(ROOT / "build" / "test" / "tests" / (subdir or name) / name)
    if not os.path.exists(path):
        pytest.fail(f"{name} not built at {path}; run scripts/test (or set {env})")
    return path


class Served:
    """A test server program that prints {"port": N, ...} as its first line and stops when its
    standard input closes; its standard error goes to a file so a chatty run never blocks it."""

    def __init__(self, path, *args, errlog):
        self.errlog = open(errlog, "w+")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errlog, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise AssertionError(f"{path} did not start:\n{self.stderr()}")
        self.info = json.loads(line)
        self.port = self.info["port"]
        self.address = self.info.get("address")
        self.url = f"http://127.0.0.1:{self.port}"

    def stderr(self):
        self.errlog.seek(0)
        return self.errlog.read()

    def stop(self):
        """Ends the program (killed if it does not stop in 10 s) and returns its standard error."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            stop_process(self.proc, sig=None)
        err = self.stderr()
        self.errlog.close()
        return err


def stop_process(proc, sig=signal.SIGTERM, timeout=10):
    """Sends sig (None: none, the caller asked it to end another way) to a process still running,
    waits up to timeout seconds and kills it after that; returns its exit status."""
    if sig is not None and proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.returncode


class Sshd:
    """OpenSSH's sshd in the foreground on a free loopback port: config holds the lines after
    ListenAddress and Port; the log goes to dir/sshd.log."""

    def __init__(self, dir, config):
        os.makedirs("/run/sshd", exist_ok=True)
        self.port = free_port()
        self.log = dir / "sshd.log"
        (dir / "sshd_config").write_text(f"ListenAddress 127.0.0.1\nPort {self.port}\n{config}")
        self._log = open(self.log, "w")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(dir / "sshd_config")], stderr=self._log)
        try:
            wait_port(self.port)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        stop_process(self.proc)
        self._log.close()

def descendants(pid):
    """Every live process below pid, children first then theirs."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = []
        found += kids
        todo += kids
    return found


def kill_and_reap(pids, timeout=10):
    """SIGKILLs pids (not our children, so not waitable) and waits until each is gone."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def gone():
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rpartition(")")[2].split()[0] != "Z":
                        return False
            except OSError:
                pass
        return True

    wait_until(gone, f"processes {pids} to end", timeout)


class Pane:
    """A private tmux server with one 100x30 pane running sh, clipboard escapes accepted."""

    def __init__(self, tmp_path):
        if shutil.which("tmux") is None:
            pytest.fail("tmux is not installed (scripts/setup installs it)")
        self.socket = f"kivo-tui-{uuid.uuid4().hex[:12]}"
        self.tmp = tmp_path
        self.control = tmp_path / "control"
        self.control.write_text("")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "PS1": "$ ",
               "ASAN_OPTIONS": "detect_leaks=0"}
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "sh", env=env)
        self.tmux("set-option", "-g", "set-clipboard", "on")

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True,
                              env=env, timeout=10).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def lines(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "t"] + (["-e"] if escapes else [])
        return self.tmux(*args).split("\n")

    def screen(self):
        return "\n".join(self.lines())

    def flag(self, name):
        return self.tmux("display-message", "-p", "-t", "t", "#{" + name + "}").strip()

    def wait(self, pred, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                pytest.fail(f"timed out waiting for {what}; screen:\n{self.screen()}")
            time.sleep(0.05)

    def wait_text(self, text, timeout=60):
        self.wait(lambda: text in self.screen(), repr(text), timeout)

    def wait_row(self, row, text, timeout=60):
        self.wait(lambda: self.lines()[row] == text, f"row {row} == {text!r}", timeout)

    def start(self, svc, node, *args, prefix="", suffix=""):
        """Runs the terminal UI driver against svc in the pane; the shell prints EXIT=<status> after it."""
        driver = tool_path("kivo_tui_driver", "KIVO_TUI_DRIVER", "tui_driver")
        self.keys(f"echo before-ui; {prefix}{driver} --api {svc.url} --local 127.0.0.1:1 "
                  f"--control {self.control} {' '.join(args)}{suffix}; echo EXIT\"=$?\"", "Enter")

    def driver_pid(self):
        out = subprocess.run(["pgrep", "-f", f"kivo_tui_driver --api .* --control {self.control}"],
                             capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def send(self, line):
        with open(self.control, "a") as f:
            f.write(line + "\n")

    def wait_exit(self, timeout=60):
        self.wait(lambda: any(l.startswith("EXIT=") for l in self.lines()), "the driver's exit", timeout)

    def assert_restored(self):
        self.wait(lambda: self.flag("alternate_on") == "0", "the main screen")
        self.wait_exit()
        before = self.screen()
        self.keys("clear; stty -a", "Enter")
        self.wait_text("icanon")
        modes = self.screen().split()
        for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
            assert mode in modes and "-" + mode not in modes, mode
        return before

    def close(self):
        """Kills whatever runs in the pane (a driver may ignore the hang-up, and a child of it would
        outlive it), then the tmux server."""
        try:
            shell = int(self.flag("pane_pid"))
        except (subprocess.SubprocessError, ValueError):
            shell = None
        if shell:
            kill_and_reap(descendants(shell))
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


class Terminal:
    """One tmux server with one pane running a shell line; the line's exit status (and, for start,
    `stty -a` afterwards) go to files. width and timeout (of the waits) are the pane's defaults."""

    def __init__(self, tmp_path, width=100, timeout=10):
        self.socket = "kivo-term-" + uuid.uuid4().hex[:12]
        self.dir = tmp_path
        self.width = width
        self.timeout = timeout
        self.status_file = tmp_path / "status"
        self.stty_file = tmp_path / "stty"

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], capture_output=True, text=True,
                              check=check, timeout=10)

    def _run(self, script):
        self.tmux("new-session", "-d", "-s", "t", "-x", str(self.width), "-y", "20", "sh", "-c", script)

    def start(self, line, env=None):
        """Runs a shell line with env added to ours (a None value unsets), then records `stty -a`."""
        e = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""), "KIVO_NO_PROMPT": None}
        e.update(env or {})
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in e.items() if v is not None)
        unsets = " ".join(f"-u {k}" for k, v in e.items() if v is None)
        self._run(f"env {unsets} {exports} {line}; echo $? > {self.status_file}.tmp; "
                  f"stty -a > {self.stty_file}; mv {self.status_file}.tmp {self.status_file}; sleep 60")

    def start_argv(self, argv, env, cwd):
        """Runs argv in cwd with exactly env."""
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
        line = " ".join(shlex.quote(a) for a in argv)
        # The shell keeps a handler (not an ignore) for the interrupt key so it outlives ctrl+c and
        # records the status; the handler is not inherited by the command.
        self._run(f"trap : INT; cd {shlex.quote(str(cwd))}; env -i {exports} {line}; echo $? > {self.status_file}.tmp; "
                  f"mv {self.status_file}.tmp {self.status_file}; sleep 60")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").stdout

    def wait_for(self, text, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline:
            s = self.screen()
            if text in s:
                return s
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not on screen:\n{self.screen()}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def status(self, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline:
            if self.status_file.exists():
                return int(self.status_file.read_text())
            time.sleep(0.05)
        raise AssertionError(f"command did not finish:\n{self.screen()}")

    def stty(self):
        return self.stty_file.read_text().split()

    def close(self):
        self.tmux("kill-server", check=False)

"""`secrets run --watch` against the stand-in's held-open event stream: restarts on value changes
only, reconnects (at once, after 429, after a refused connection), a change missed while the
stream was down, a child that ignores SIGTERM, and a refresh answered 404."""
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import API_KEY, PY, fallback_path, kivo_env  # noqa: E402
from service import FakeService, Reply  # noqa: E402
from test_secrets_run import decrypt  # noqa: E402
from support import Pane, wait_line  # noqa: E402

SECRETS = "/v1/secrets/configs/config/secrets"

# Appends "pid value time" on start; ends on SIGTERM (or ignores it), else sleeps.
CHILD = """
import os, signal, sys, time
out, name, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == 'ignore':
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(0))
with open(out, 'a') as f:
    f.write('%d %s %.6f\\n' % (os.getpid(), os.environ.get(name, '<unset>'), time.time()))
while True:
    time.sleep(1)
"""


class Watched:
    """One `kivo secrets run --watch` with the child above; stderr lines kept with their time."""

    def __init__(self, home, svc, tmp_path, *flags, name="API_KEY", mode="term", command=None):
        from conftest import kivo_path
        self.out = tmp_path / "child.log"
        self.err = []
        # `command` takes the log's path and gives the child's words, which append the same lines.
        words = command(self.out) if command else [PY, "-c", CHILD, str(self.out), name, mode]
        self.proc = subprocess.Popen(
            [kivo_path(), "secrets", "run", "--watch", "-p", "shop", "-c", "dev", *flags, "--", *words],
            env=kivo_env(home, svc), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append((time.monotonic(), line.rstrip("\n")))

    def lines(self):
        if not self.out.exists():
            return []
        return [line.split(" ") for line in self.out.read_text().splitlines()]

    def wait_lines(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.lines()
            if len(got) >= n:
                return got
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"child started {len(self.lines())} times, wanted {n}; stderr: {self.stderr()}")

    def still(self, n, wait=1.5):
        """The child has started exactly n times, also after `wait` more seconds."""
        time.sleep(wait)
        assert len(self.lines()) == n, self.stderr()

    def stderr(self):
        return "\n".join(line for _, line in self.err)

    def wait_err(self, text, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [t for t, line in self.err if text in line]
            if len(hits) >= count:
                return hits
            time.sleep(0.02)
        raise AssertionError(f"{text!r} not logged {count} times: {self.stderr()}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        for fields in self.lines():
            try:
                os.kill(int(fields[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def watched():
    runs = []

    def start(*args, **kw):
        w = Watched(*args, **kw)
        runs.append(w)
        return w
    yield start
    for w in runs:
        w.close()


def change_value(svc, value, name="API_KEY"):
    store = svc.secrets
    with svc._lock:
        store.secrets_of("shop", "dev")[name]["value"] = value
    store.notify(("shop", "dev"))


def alive(pid):
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    # a reaped child is gone; a zombie would still answer, so check its state too
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except FileNotFoundError:
        return False


def test_value_change_restarts_once_and_updates_the_fallback(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path)
    [first] = w.wait_lines(1)
    assert first[1] == "s3cr3t-value"
    svc.secrets.wait_streaming()
    assert len(svc.requests_to(SECRETS, "GET")) == 1  # the first `connected` fetches nothing

    pushed = time.time()
    change_value(svc, "rotated-1")
    got = w.wait_lines(2)
    assert got[1][1] == "rotated-1"
    assert not alive(first[0])
    assert "Secrets changed; restarting process" in w.stderr()
    print(f"restart latency (update pushed -> new child's first line): {float(got[1][2]) - pushed:.3f} s")
    fb = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    deadline = time.time() + 30
    while "rotated-1" not in decrypt(fb, f"{API_KEY}:shop:dev")[3] and time.time() < deadline:
        time.sleep(0.1)
    assert '"API_KEY":"rotated-1"' in decrypt(fb, f"{API_KEY}:shop:dev")[3]

    # Note, type or visibility only, and an update that changes nothing: no restart.
    with svc._lock:
        rec = svc.secrets.secrets_of("shop", "dev")["DB_HOST"]
        rec.update(note="new note", value_type="url", visibility="masked")
    svc.secrets.notify(("shop", "dev"))
    svc.secrets.notify(("shop", "dev"))
    w.still(2, wait=2)
    assert "rotated-1" not in w.stderr()


def test_restart_ends_what_a_shell_child_started(svc, home, tmp_path, watched):
    """sh does not pass SIGTERM on to the command it waits for: the restart ends the child's whole group, and
    the old command is gone before the new child starts."""
    script = 'sleep 1000 & echo "$! $API_KEY 0" >> "$0"; wait'
    w = watched(home, svc, tmp_path, "--no-fallback", command=lambda out: ["sh", "-c", script, str(out)])
    [first] = w.wait_lines(1)
    svc.secrets.wait_streaming()
    change_value(svc, "rotated-sh")
    got = w.wait_lines(2)
    assert got[1][1] == "rotated-sh"
    assert not alive(first[0]), "the first child's sleep was left running"
    assert alive(got[1][0])


TTY_CHILD = """
import os, sys
print('ready', os.environ['API_KEY'], flush=True)
try:
    while True:
        print('got', input(), os.environ['API_KEY'], flush=True)
except KeyboardInterrupt:
    sys.exit(5)
"""


@pytest.mark.parametrize("tostop", [False, True])
def test_in_a_terminal_the_child_reads_it_and_gets_ctrl_c(svc, home, tmp_path, tostop):
    """The restartable child has a group of its own, which takes over the terminal kivo is in the foreground of:
    it reads the terminal (a background group would be stopped) and ctrl+c reaches it, also after a restart;
    kivo then ends with its status. kivo's own lines written meanwhile (a dropped watch, the restart's line) go
    out, also with `stty tostop`: SIGTTOU neither stops kivo nor makes it write again and again."""
    pane = Pane(tmp_path)
    try:
        pane.keys(watch_line(home, svc, PY, "-c", TTY_CHILD, before="stty tostop; " if tostop else "")
                  + "; echo EXIT\"=$?\"", "Enter")
        pane.wait_text("ready s3cr3t-value", timeout=60)
        pane.keys("hello", "Enter")
        pane.wait_text("got hello s3cr3t-value")
        svc.secrets.wait_streaming()
        svc.secrets.watch_cut()
        pane.wait_text("Watch connection closed")
        svc.secrets.wait_streaming()
        change_value(svc, "rotated-tty")
        pane.wait_text("Secrets changed; restarting process")
        pane.wait_text("ready rotated-tty", timeout=60)
        pane.keys("again", "Enter")
        pane.wait_text("got again rotated-tty")
        pane.keys("C-c")
        pane.wait_text("EXIT=5")
    finally:
        pane.close()


def test_burst_ends_on_the_newest_value(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path, "--no-fallback")
    w.wait_lines(1)
    svc.secrets.wait_streaming()
    # Malformed and foreign events are ignored.
    svc.secrets.watch_feed("event: message\ndata:{bad}\n\nid: 1\nevent: message\ndata: {}\n\n"
                           ": comment\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\n"
                           "event: message\ndata: {\"type\":\"ping\"}\n\n"
                           "event: message\ndata: {\"type\":\"project.renamed\"}\n\n")
    w.still(1, wait=1)
    for i in range(1, 6):
        change_value(svc, f"burst-{i}")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        got = w.lines()
        if got[-1][1] == "burst-5":
            break
        time.sleep(0.05)
    w.still(len(got), wait=2)
    got = w.lines()
    assert got[-1][1] == "burst-5"
    assert 2 <= len(got) <= 6  # at most one restart per change
    assert all(not alive(line[0]) for line in got[:-1])
    assert alive(got[-1][0])


def test_change_while_down_is_caught_on_reconnect(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path, "--no-fallback")
    w.wait_lines(1)
    svc.secrets.wait_streaming()
    svc.secrets.watch_cut()
    with svc._lock:  # nobody is listening: no event announces this
        svc.secrets.secrets_of("shop", "dev")["API_KEY"]["value"] = "while-down"
    got = w.wait_lines(2, timeout=30)
    assert got[1][1] == "while-down"
    w.wait_err("Watch connection closed")
    assert len(svc.requests_to(SECRETS, "GET")) == 2


def test_reopen_at_once_after_an_end_and_after_5s_on_429(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path, "--no-fallback")
    w.wait_lines(1)
    svc.secrets.wait_streaming()
    opens = len(svc.secrets.wait_opens(1))
    ended = time.monotonic()
    svc.secrets.watch_end()
    reopened = svc.secrets.wait_opens(opens + 1)[opens]
    assert reopened - ended < 0.9

    svc.secrets.wait_streaming()
    svc.secrets.watch_plan((429, {"error": "slow down"}), (500, {"error": "boom"}))
    svc.secrets.watch_end()
    times = svc.secrets.wait_opens(opens + 4, timeout=30)
    refused_429, refused_500, streaming = times[opens + 1], times[opens + 2], times[opens + 3]
    assert 4.8 <= refused_500 - refused_429 < 8
    assert 0.8 <= streaming - refused_500 < 4
    w.wait_err("Warning: Too many watch requests")
    assert w.lines() and len(w.lines()) == 1


def test_refused_connection_retried_after_1s(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path, "--no-fallback")
    w.wait_lines(1)
    svc.secrets.wait_streaming()
    port = svc.port
    svc.stop()
    hits = w.wait_err("Warning: Failed to watch secrets: ", count=3)
    gaps = [b - a for a, b in zip(hits, hits[1:])]
    assert all(0.8 <= g < 3 for g in gaps), gaps
    assert "refused" in w.stderr()
    w.wait_err("Watch connection closed")
    # The service comes back on the same port: the watch reconnects and catches up.
    with FakeService(port=port) as again:
        again.secrets.secrets_of("shop", "dev")["API_KEY"]["value"] = "after-outage"
        got = w.wait_lines(2, timeout=30)
        assert got[1][1] == "after-outage"


def test_child_ignoring_sigterm_is_killed_10s_later(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path, "--no-fallback", mode="ignore")
    [first] = w.wait_lines(1)
    svc.secrets.wait_streaming()
    pushed = time.time()
    change_value(svc, "after-kill")
    got = w.wait_lines(2, timeout=40)
    assert got[1][1] == "after-kill"
    assert 9.5 <= float(got[1][2]) - pushed < 20
    assert not alive(first[0])


def test_404_during_refresh_removes_fallback_and_child_runs_on(svc, home, tmp_path, watched):
    w = watched(home, svc, tmp_path)
    [first] = w.wait_lines(1)
    fb = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    deadline = time.time() + 30
    while not fb.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert fb.exists()
    svc.secrets.wait_streaming()
    svc.script("GET", SECRETS, [Reply(404, {"code": "NotFound", "error": "Config not found"})])
    svc.secrets.notify(("shop", "dev"))
    w.wait_err("Warning: Failed to get secrets: Config not found")
    assert not fb.exists()
    w.still(1, wait=1)
    assert alive(first[0])


# Turns echo off as editors and REPLs change their modes, and sets them back on SIGTERM (status 0) or
# ctrl+c (status 5) before it says so in the log; "ready" and its pid on the terminal.
MODES_CHILD = """
import os, signal, sys, termios
log = sys.argv[1]
saved = termios.tcgetattr(0)
quiet = termios.tcgetattr(0)
quiet[3] &= ~termios.ECHO
termios.tcsetattr(0, termios.TCSANOW, quiet)
def restore(code):
    termios.tcsetattr(0, termios.TCSANOW, saved)
    with open(log, 'a') as f:
        f.write('restored %d\\n' % os.getpid())
    os._exit(code)
signal.signal(signal.SIGTERM, lambda s, f: restore(0))
signal.signal(signal.SIGINT, lambda s, f: restore(5))
print('ready:%d:%s' % (os.getpid(), os.environ['API_KEY']), flush=True)
while True:
    signal.pause()
"""


def watch_line(home, svc, *words, before=""):
    env = " ".join(f"{k}={shlex.quote(v)}" for k, v in kivo_env(home, svc).items())
    from conftest import kivo_path
    return (f"{before}env {env} {kivo_path()} secrets run --watch --no-fallback -p shop -c dev -- "
            + " ".join(shlex.quote(w) for w in words))


def test_restart_leaves_the_terminal_to_the_child_until_it_has_ended(svc, home, tmp_path):
    """The old child sets its terminal modes back on SIGTERM while it still holds the terminal (from the
    background it would be stopped by SIGTTOU and killed 10 s later); the new child then gets the terminal,
    and once the run ends the terminal has its modes back."""
    log = tmp_path / "modes.log"
    pane = Pane(tmp_path)
    try:
        pane.keys(watch_line(home, svc, PY, "-c", MODES_CHILD, str(log)) + "; echo EXIT\"=$?\"", "Enter")
        def ready(value):
            pane.wait_text(f":{value}", timeout=60)
            return re.search(rf"ready:(\d+):{value}", pane.screen()).group(1)
        first = ready("s3cr3t-value")
        svc.secrets.wait_streaming()
        change_value(svc, "rotated-modes")
        second = ready("rotated-modes")
        assert log.read_text().splitlines() == [f"restored {first}"]
        pane.keys("C-c")
        pane.wait_text("EXIT=5")
        assert log.read_text().splitlines() == [f"restored {first}", f"restored {second}"]
        pane.keys("stty -a", "Enter")
        pane.wait_text("icanon")
        modes = pane.screen().split()
        assert "echo" in modes and "-echo" not in modes
        assert not alive(first) and not alive(second)
    finally:
        pane.close()


def test_exec_failure_after_the_hand_over_takes_the_terminal_back(svc, home, tmp_path):
    """The child takes the terminal before its exec fails: kivo takes it back before it reports the failure, so
    the shell that started it (one without job control, which would not) finds the terminal its own."""
    fg = tmp_path / "fg"
    missing = str(tmp_path / "no-such-program")
    line = watch_line(home, svc, missing)
    script = (f"{line}; echo EXIT=$?; read -r pid comm state ppid pgrp sid tty tpgid rest </proc/$$/stat; "
              f"echo \"$pgrp $tpgid\" > {fg}")
    pane = Pane(tmp_path)
    try:
        pane.keys(f"stty tostop; sh -c {shlex.quote(script)}", "Enter")
        pane.wait_text("EXIT=1", timeout=60)
        assert "no-such-program" in "".join(pane.lines())  # a long line wraps at the pane's width
        pgrp, tpgid = wait_line(fg).split()
        assert pgrp == tpgid, "the terminal was left to the child's ended group"
    finally:
        pane.keys("stty -tostop", "Enter")
        pane.close()

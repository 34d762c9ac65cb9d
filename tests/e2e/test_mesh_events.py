"""mesh events against the stand-in daemon: printed lines, notifications through a recording
notify-send, reconnect timing and signals."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import kivo_path


NOTIFY_SEND = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["NOTIFY_LOG"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


@pytest.fixture
def notify_log(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    prog = bindir / "notify-send"
    prog.write_text(NOTIFY_SEND)
    prog.chmod(0o755)
    return bindir, tmp_path / "notify.log"


@pytest.fixture
def start_events(home, tmp_path, notify_log):
    procs = []

    def start(socket_path, *args):
        bindir, log = notify_log
        env = {
            "PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_SOCKET": str(socket_path),
            "NOTIFY_LOG": str(log),
        }
        p = subprocess.Popen([kivo_path(), "mesh", "events", *args], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        procs.append(p)
        return p

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def stop(p, signo=signal.SIGTERM, printed=None):
    p.send_signal(signo)
    if printed is None:
        out, err = p.communicate(timeout=10)
    else:
        p.wait(10)
        err = p.stderr.read()
        out = printed.text()
    return p.returncode, out, err


class Printed:
    """Collects a process's standard output lines as they are written."""

    def __init__(self, p):
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(p.stdout,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait(self, n, timeout=60):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.lines) >= n, timeout), self.lines

    def text(self):
        self.reader.join(10)
        return "".join(self.lines)


def notifications(log, n, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = log.read_text().splitlines() if log.exists() else []
        if len(lines) >= n:
            return [json.loads(l) for l in lines]
        time.sleep(0.05)
    return [json.loads(l) for l in log.read_text().splitlines()] if log.exists() else []


def ev(type_, data, t="2024-05-01T10:00:00Z"):
    e = {"type": type_, "data": data}
    if t is not None:
        e["time"] = t
    return "data: " + json.dumps(e)


# What the daemon sends, in order, and the lines it must print.
STREAM = [
    ev("state_changed", {"from": "configuring", "to": "running"}) + "\n\n",
    ev("state_changed", {"from": "stopped", "to": "stopped"}, "2024-05-01T13:00:00+03:00") + "\r\n\r\n",
    ": a comment\n",
    "data:" + json.dumps({"type": "state_changed", "data": {"from": "x", "to": "reconnecting"}}) + "\n",
    "data: {not json\n",
    "event: state\nid: 7\n",
    ev("state_changed", {"from": "running", "to": "reconnecting"}, "2024-05-01T10:00:01.75-05:30") + "\n",
    ev("state_changed", {"from": "reconnecting", "to": "running"}, None) + "\n",
    ev("state_changed", "not an object") + "\n",
    ev("state_changed", {"from": 3, "to": "stopped"}) + "\n",
    ev("session_terminated", {}) + "\n",
    ev("session_terminated", {"reason": "revoked by admin"}) + "\n",
    ev("peer_added", {"from": "configuring", "to": "running"}) + "\n",
]
LINES = (
    "[2024-05-01T10:00:00Z] state: configuring -> running\n"
    "[2024-05-01T13:00:00+03:00] state: stopped -> stopped\n"
    "[2024-05-01T10:00:01-05:30] state: running -> reconnecting\n"
    "[0001-01-01T00:00:00Z] state: reconnecting -> running\n"
    "[2024-05-01T10:00:00Z] state:  -> \n"
    "[2024-05-01T10:00:00Z] state:  -> stopped\n"
    "[2024-05-01T10:00:00Z] session terminated: \n"
    "[2024-05-01T10:00:00Z] session terminated: revoked by admin\n"
)
NOTES = [
    ["--app-name=Kivo", "Kivo Mesh", "Connected"],
    ["--app-name=Kivo", "Kivo Mesh", "Connection lost, reconnecting..."],
    ["--app-name=Kivo", "Kivo Mesh", "Reconnected"],
    ["--app-name=Kivo", "Kivo Mesh", "Disconnected"],
    ["--app-name=Kivo", "Kivo Mesh", "Session terminated: "],
    ["--app-name=Kivo", "Kivo Mesh", "Session terminated: revoked by admin"],
]


def feed(daemon):
    assert daemon.wait_streams(1)
    for raw in STREAM:
        daemon.push_raw(raw)


@pytest.mark.parametrize("args,want_notes", [((), NOTES), (("--notify=false",), [])])
def test_lines_and_notifications(daemon, start_events, notify_log, args, want_notes):
    _, log = notify_log
    p = start_events(daemon.path, *args)
    printed = Printed(p)
    feed(daemon)
    printed.wait(LINES.count("\n"))
    got = notifications(log, len(want_notes)) if want_notes else None
    rc, out, err = stop(p, printed=printed)
    assert rc == 0, err
    assert out == LINES
    if want_notes:
        # Each notification is its own child: they may finish out of order.
        assert sorted(got) == sorted(want_notes)
    else:
        assert not log.exists()
    assert err == ""


def attempt_gaps(daemon, n):
    end = time.monotonic() + 30
    while time.monotonic() < end:
        with daemon.lock:
            opens = list(daemon.stream_opens)
        if len(opens) >= n:
            return [b - a for a, b in zip(opens, opens[1:])][: n - 1]
        time.sleep(0.05)
    pytest.fail(f"only {len(opens)} attempts")


@pytest.mark.parametrize("mode", ["503", "closed at once"])
def test_failed_attempts_back_off(daemon, start_events, mode):
    if mode == "503":
        daemon.events_status = 503
    else:
        daemon.events_close_at_once = True
    p = start_events(daemon.path)
    gaps = attempt_gaps(daemon, 4)
    rc, out, _ = stop(p)
    assert rc == 0 and out == ""
    # Each wait doubles: never shorter than its step, and a busy machine adds less than half a step
    # (the doubled wait, or the same again, would be more).
    for got, want in zip(gaps, (1, 2, 4)):
        assert want - 0.1 <= got < want * 1.5 + 0.4, gaps


def test_stream_that_lasted_reconnects_at_once(daemon, start_events):
    p = start_events(daemon.path)
    printed = Printed(p)
    assert daemon.wait_streams(1)
    time.sleep(2.3)  # the stream lasts past the 2 s that reset the back-off
    with daemon.lock:
        old = list(daemon.streams)
    daemon.close_streams()
    # Reopened straight after the close, not after a back-off wait.
    gaps = attempt_gaps(daemon, 2)
    assert gaps[0] < 2.3 + 0.5, gaps
    end = time.monotonic() + 10
    while True:  # the new stream takes events
        with daemon.lock:
            if any(all(q is not o for o in old) for q in daemon.streams):
                break
        assert time.monotonic() < end, "the stream was not reopened"
        time.sleep(0.02)
    daemon.push_raw(ev("state_changed", {"from": "configuring", "to": "running"}) + "\n")
    printed.wait(1)
    rc, out, _ = stop(p, signal.SIGINT, printed)
    assert rc == 0
    assert out == "[2024-05-01T10:00:00Z] state: configuring -> running\n"


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_signal_while_daemon_unreachable_exits_zero(tmp_path, start_events, signo):
    # A socket that takes each connection and drops it at once: every attempt fails.
    path = str(tmp_path / "dead.sock")
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(path)
    srv.listen(8)
    srv.settimeout(30)
    try:
        p = start_events(path)
        conn, _ = srv.accept()
        conn.settimeout(10)
        conn.shutdown(socket.SHUT_WR)
        # The client's end closes once it gave the attempt up: it is in (or entering) the back-off wait.
        while conn.recv(4096):
            pass
        conn.close()
        rc, out, err = stop(p, signo)
        # The signal ended the back-off wait: no further attempt came.
        srv.setblocking(False)
        with pytest.raises(BlockingIOError):
            srv.accept()
    finally:
        srv.close()
    assert rc == 0 and out == "" and err == ""


def test_hidden_from_help(kivo):
    r = kivo("mesh", "--help")
    assert r.returncode == 0
    assert "events" not in r.stdout
    r = kivo("mesh", "events", "--help")
    assert "Emit desktop notifications (notify-send) on state changes" in r.stdout


def test_real_notify_send_reaches_the_session_bus(daemon, home, tmp_path):
    if not (shutil.which("dbus-run-session") and shutil.which("notify-send")):
        pytest.skip("dbus-run-session or notify-send missing")
    try:
        subprocess.run(["/usr/bin/python3", "-c", "import dbus, gi.repository.GLib"], check=True,
                       capture_output=True)
    except subprocess.CalledProcessError:
        pytest.skip("python3-dbus or python3-gi missing")
    log = tmp_path / "notify.json"
    server = subprocess.Popen(
        ["dbus-run-session", "--", "/usr/bin/python3",
         os.path.join(os.path.dirname(__file__), "..", "fakes", "notifications.py"), str(log)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        ready = server.stdout.readline().split()
        assert ready[:1] == ["ready"], server.stderr.read()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_SOCKET": daemon.path,
            "DBUS_SESSION_BUS_ADDRESS": ready[1],
        }
        p = subprocess.Popen([kivo_path(), "mesh", "events"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            assert daemon.wait_streams(1)
            daemon.push_raw(ev("state_changed", {"from": "configuring", "to": "running"}) + "\n")
            end = time.monotonic() + 10
            while time.monotonic() < end and not (log.exists() and log.read_text().strip()):
                time.sleep(0.05)
            rc, out, _ = stop(p)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert rc == 0
        assert out == "[2024-05-01T10:00:00Z] state: configuring -> running\n"
        calls = [json.loads(l) for l in log.read_text().splitlines()]
        assert calls == [{"app_name": "Kivo", "summary": "Kivo Mesh", "body": "Connected"}]
    finally:
        os.killpg(server.pid, signal.SIGTERM)  # the bus and the stand-in with it
        server.wait(timeout=10)

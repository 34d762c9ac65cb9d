"""The terminal toolkit's demo program (tests/term_demo) driven in tmux: frame, keys, resize, a child
with the terminal released, and the terminal restored on quit, kill and crash."""
import os
import pathlib
import shutil
import signal
import subprocess
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def demo_path() -> str:
    path = os.environ.get("KIVO_TERM_DEMO") or str(ROOT / "build" / "test" / "tests" / "term_demo" / "term_demo")
    if not os.path.exists(path):
        pytest.fail(f"term_demo not built at {path}; run scripts/test (or set KIVO_TERM_DEMO)")
    return path


class Tmux:
    """A private tmux server with one 80x24 pane running sh."""

    def __init__(self, tmp_path):
        if shutil.which("tmux") is None:
            pytest.fail("tmux is not installed (scripts/setup installs it)")
        self.socket = f"kivo-term-{uuid.uuid4().hex[:12]}"
        self.pidfile = tmp_path / "demo.pid"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmp_path),
            "PS1": "$ ",
            "ASAN_OPTIONS": "detect_leaks=0",
            "TERM_DEMO_PIDFILE": str(self.pidfile),
        }
        self.tmux("new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "sh", env=env)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True, env=env, timeout=10).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def screen(self) -> str:
        return self.tmux("capture-pane", "-p", "-t", "t")

    def lines(self):
        return self.screen().split("\n")

    def flag(self, name) -> str:
        return self.tmux("display-message", "-p", "-t", "t", "#{" + name + "}").strip()

    def wait(self, pred, what, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            if pred():
                return
            if time.monotonic() > deadline:
                pytest.fail(f"timed out waiting for {what}; screen:\n{self.screen()}")
            time.sleep(0.05)

    def wait_text(self, text, timeout=60):
        self.wait(lambda: text in self.screen(), repr(text), timeout)

    def start_demo(self):
        self.keys(f"echo before-demo; {demo_path()}; echo demo-exit=$?", "Enter")
        self.wait_text(" size: 80x24")
        assert self.flag("alternate_on") == "1"
        assert self.flag("cursor_flag") == "0"

    def assert_restored(self):
        """The pane is back on the main screen with a visible cursor and a cooked terminal."""
        self.wait(lambda: self.flag("alternate_on") == "0", "the main screen")
        assert self.flag("cursor_flag") == "1"
        assert "before-demo" in self.screen()
        self.keys("clear; stty -a", "Enter")
        self.wait_text("icanon")
        modes = self.screen().split()
        for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
            assert mode in modes and "-" + mode not in modes, mode

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


@pytest.fixture
def tmux(tmp_path):
    t = Tmux(tmp_path)
    yield t
    t.close()


def test_frame_keys_resize_and_quit(tmux):
    tmux.start_demo()
    assert tmux.lines()[0] == " term demo"
    assert tmux.lines()[23] == " q quit  x run child  c copy  ! crash"
    # The long line is cut to the width with an ellipsis, not wrapped.
    long_line = next(l for l in tmux.lines() if l.startswith(" long: "))
    assert long_line.endswith("…") and len(long_line) == 80

    for key, name in (("a", "a"), ("Up", "up"), ("Home", "home"), ("End", "end"), ("PPage", "pgup"),
                      ("NPage", "pgdown"), ("Tab", "tab"), ("BSpace", "backspace"), ("Space", "space"),
                      ("Enter", "enter"), ("M-x", "alt+x"), ("C-Up", "ctrl+up"), ("日", "日")):
        tmux.keys(key)
        tmux.wait_text(f" last key: {name}   keys:")
    tmux.keys("Escape")
    tmux.wait_text(" last key: esc   keys:")

    tmux.tmux("resize-window", "-t", "t", "-x", "100", "-y", "30")
    tmux.wait_text(" size: 100x30")
    tmux.wait(lambda: tmux.lines()[29] == " q quit  x run child  c copy  ! crash", "hints on the last row")
    tmux.tmux("resize-window", "-t", "t", "-x", "40", "-y", "12")
    tmux.wait_text(" size: 40x12")
    tmux.wait(lambda: tmux.lines()[11] == " q quit  x run child  c copy  ! crash", "hints on the last row")
    assert all(len(l) <= 40 for l in tmux.lines())

    tmux.keys("q")
    tmux.wait_text("demo-exit=0")
    assert "term_demo: bye" in tmux.screen()
    tmux.assert_restored()


def test_ctrl_c_is_a_key(tmux):
    tmux.start_demo()
    tmux.keys("C-c")
    tmux.wait_text("demo-exit=0")  # quit through the key binding, not killed by SIGINT
    assert "term_demo: bye" in tmux.screen()
    tmux.assert_restored()


def test_child_runs_with_the_terminal_released(tmux):
    tmux.start_demo()
    tmux.keys("x")
    tmux.wait_text("child running, type a line:")
    assert tmux.flag("alternate_on") == "0"
    assert tmux.flag("cursor_flag") == "1"
    tmux.keys("hello", "Enter")  # read by the child, echoed by the cooked terminal
    tmux.wait_text(" exec: ok")
    assert tmux.flag("alternate_on") == "1"
    assert " last key: x   keys: 1" in tmux.screen()  # the demo never saw the child's keys

    tmux.keys("x")
    tmux.wait_text("child running, type a line:")
    tmux.tmux("resize-window", "-t", "t", "-x", "90", "-y", "20")  # resized while the child runs
    tmux.keys("nope", "Enter")
    tmux.wait_text(" exec: exit status 1")
    tmux.wait_text(" size: 90x20")

    # ctrl+c in the child ends the child, not the demo.
    tmux.keys("x")
    tmux.wait_text("child running, type a line:")
    tmux.keys("C-c")
    tmux.wait_text(" exec: signal: interrupt")
    tmux.keys("q")
    tmux.wait_text("demo-exit=0")
    tmux.assert_restored()


def test_killed_demo_restores_the_terminal(tmux):
    tmux.start_demo()
    tmux.keys("a")
    tmux.wait_text(" last key: a")
    pid = int(tmux.pidfile.read_text())
    os.kill(pid, signal.SIGTERM)
    tmux.wait_text("demo-exit=1")
    assert "term_demo: killed" in tmux.screen()
    tmux.assert_restored()


def test_crashed_demo_restores_the_terminal(tmux):
    tmux.start_demo()
    tmux.keys("!")
    tmux.wait_text("demo-exit=134")  # SIGABRT
    tmux.assert_restored()

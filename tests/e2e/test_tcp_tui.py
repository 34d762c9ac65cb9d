"""`kivo tcp` and `kivo postgres` in a 100x30 tmux pane: the terminal UI's header and settings
lines, its connection states, the QR screen, a hostile banner, the database sessions pane fed by
the node's audit channel, and the cases without any UI (--service, a pipe, CI, JSON logs)."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import kivo_path
from support import free_port

pytestmark = pytest.mark.node(host_url="tcp://127.0.0.1:{port}", attach=True)

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import Reply  # noqa: E402


def run(pane, svc, tmp_path, *args):
    """Types the command into the pane; returns the inspector address it is given."""
    inspect = f"127.0.0.1:{free_port()}"
    env = (f"KIVO_ADDR={svc.url} KIVO_ANALYTICS_ADDR=http://127.0.0.1:9 KIVO_TOKEN=user-token "
           f"KIVO_INSPECT_ADDR={inspect} XDG_CONFIG_HOME={tmp_path}/.config "
           f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}")
    pane.keys(f"cd {tmp_path}; env {env} {kivo_path()} {' '.join(args)}; echo EXIT\"=$?\"", "Enter")
    return inspect


def ctrl_c_says_bye(pane):
    pane.keys("C-c")
    pane.wait(lambda: pane.flag("alternate_on") == "0", "the main screen")
    pane.wait_text("EXIT=0")
    assert "Bye" in pane.screen() and "Sanitizer" not in pane.screen()


RULE = "─" * 100


def title(name, state):
    return f" ◆ {name}" + " " * (100 - 3 - len(name) - len(state) - 1) + state


def test_tcp_header_shows_title_and_settings(svc, node, pane, tmp_path):
    run(pane, svc, tmp_path, "tcp", "5432", "--cidr-allow", "10.0.0.0/8", "--proxy-protocol", "1")
    public = node.wait_forward()
    pane.wait_row(0, title("kivo tcp", "● online"), timeout=40)
    rows = pane.lines()
    assert rows[1].startswith(" Account    ")
    assert rows[2] == f" Forwarding tcp://127.0.0.1:{public} → 127.0.0.1:5432"
    assert rows[3] == " Access     cidr allow 10.0.0.0/8"
    assert rows[4] == " Options    PROXY protocol v1"
    assert rows[5] == RULE
    assert rows[6] == " TCP connections are forwarded as is and not inspected"
    assert "Web Interface" not in pane.screen()
    ctrl_c_says_bye(pane)


def test_postgres_sessions_pane(svc, node, pane, tmp_path):
    inspect = run(pane, svc, tmp_path, "postgres", "5432")
    public = node.wait_forward()
    pane.wait_row(0, title("kivo postgres", "● online"), timeout=40)
    pane.wait_row(2, f" Forwarding tcp://127.0.0.1:{public} → postgres://127.0.0.1:5432")
    # the given address, or the next free one when another process took it meanwhile
    host, port = inspect.split(":")
    pane.wait(lambda: re.fullmatch(rf" Inspector  http://{host}:(\d+)", pane.lines()[3])
              and int(pane.lines()[3].rsplit(":", 1)[1]) - int(port) in range(100), "the inspector row")
    assert pane.lines()[4] == RULE
    pane.wait_row(5, " Sessions  active 0   total 0")
    assert pane.lines()[7] == " No sessions yet"
    a = {"session_id": "sessA-1234", "database_name": "shop", "database_user": "bob"}
    b = {"session_id": "sessB-5678", "database_name": "", "database_user": "amy"}
    node.audit([("on-session-start", a), ("on-query", dict(a, query="select * from items")),
                ("on-query", dict(a, query=";"))])
    pane.wait_row(5, " Sessions  active 1   total 1")
    pane.wait(lambda: "; -- Ping" in pane.lines()[8], "the ping")
    lines = pane.lines()
    assert re.match(r"^▶ ●  sessA-12 \d\d:\d\d:\d\d bob@shop +│ {3}\d\d:\d\d:\d\d\.\d{3}# select \* from items$",
                    lines[7]), lines[7]
    assert "\x1b[34mselect\x1b[" in pane.lines(escapes=True)[7]  # keyword colour 4

    # Focus on the events: "y" on the ping copies nothing, on the query copies it.
    pane.keys("Tab")
    pane.wait(lambda: "y copy query" in pane.lines()[29], "the copy hint")
    assert pane.lines()[7].startswith("› ●") and "▶ " in pane.lines()[8]
    pane.keys("y")
    time.sleep(0.4)
    assert "Query copied" not in pane.screen()
    pane.keys("k")  # while following only stops following
    pane.keys("k", "y")
    pane.wait_row(29, " Query copied to clipboard")
    assert pane.tmux("show-buffer") == "select * from items"

    # A second session; leave A, then two more events of A mark it; back on A the divider shows.
    pane.keys("Tab")
    node.audit([("on-session-start", b)])
    pane.wait_row(5, " Sessions  active 2   total 2")
    pane.keys("k")  # to B, the newer one
    pane.wait(lambda: pane.lines()[7].startswith("▶ ●  sessB-56"), "B selected")
    node.audit([("on-query", dict(a, query="update items set n=1")), ("on-result", dict(a, affected_records=3))])
    pane.wait(lambda: pane.lines()[8].startswith("  ●• sessA-12"), "A's unread mark")
    assert "\x1b[33m•" in pane.lines(escapes=True)[8]
    pane.keys("j")
    pane.wait(lambda: pane.lines()[8].startswith("▶ ●  sessA-12"), "A selected again")
    right = [line.split("│", 1)[1] if "│" in line else "" for line in pane.lines()[7:11]]
    assert right[2] == " ── new " + "─" * 50, right
    assert right[3].endswith("# update items set n=1")

    node.audit([("on-session-end", a), ("on-session-end", b)])
    pane.wait_row(5, " Sessions  active 0   total 2")
    ctrl_c_says_bye(pane)


def test_service_mode_draws_no_ui(svc, node, pane, tmp_path):
    run(pane, svc, tmp_path, "tcp", "5432", "--service", "kivo")
    node.wait_forward()
    pane.wait_text("Forwarding tcp://", timeout=40)
    assert pane.flag("alternate_on") == "0"
    assert "● online" not in pane.screen()
    # The terminal's ctrl+c is SIGINT to the process: the runner's stop request.
    pane.keys("C-c")
    pane.wait_text("EXIT=0")
    screen = pane.screen()
    assert screen.index("Service stopped") < screen.index("Bye"), screen


def kivo_pid(name):
    out = subprocess.run(["pgrep", "-f", f"kivo tcp .*--name {name}"], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def test_connecting_then_online_then_reconnecting(svc, node, pane, tmp_path):
    svc.script("POST", "/v1/connect", [Reply(200, svc.fixtures["connect"], delay=1.5)])
    run(pane, svc, tmp_path, "tcp", "5432")
    pane.wait_row(0, title("kivo tcp", "● connecting"), timeout=40)
    assert pane.flag("alternate_on") == "1"
    pane.wait_row(0, title("kivo tcp", "● online"))
    rows = pane.lines()
    assert rows[3] == RULE and rows[5] == RULE and rows[28] == RULE
    assert rows[29] == " ctrl+c quit  l logs  c copy URL  Q QR code"
    assert "\x1b[32m● online" in pane.lines(escapes=True)[0]
    node.drop()
    pane.wait_row(0, title("kivo tcp", "● reconnecting"))
    pane.wait_row(0, title("kivo tcp", "● online"), timeout=30)
    pane.keys("C-c")
    assert "Bye" in pane.assert_restored()


def test_qr_screen_once_and_outside_sigint_returns_to_the_ui(svc, node, pane, tmp_path):
    name = f"qr-{uuid.uuid4().hex[:8]}"
    run(pane, svc, tmp_path, "tcp", "5432", "--qr", "--name", name)
    pane.wait_text("Press Enter to return…", timeout=40)
    assert pane.flag("alternate_on") == "0"
    # SIGINT from outside ends the QR screen only; the tunnel keeps running.
    os.kill(kivo_pid(name), signal.SIGINT)
    pane.wait_row(0, title("kivo tcp", "● online"))
    assert pane.flag("alternate_on") == "1"
    time.sleep(0.5)
    assert not any(line.startswith("EXIT=") for line in pane.lines())
    pane.keys("Q")
    pane.wait_text("Press Enter to return…")
    pane.keys("Enter")
    pane.wait_row(0, title("kivo tcp", "● online"))
    pane.keys("C-c")
    assert "EXIT=0" in pane.assert_restored()


def test_banner_escapes_cannot_clear_the_screen(svc, node, pane, tmp_path):
    svc.fixtures["connect"]["banner"] = "Hi \x1b[2J\x07there"
    run(pane, svc, tmp_path, "tcp", "5432")
    pane.wait_row(0, title("kivo tcp", "● online"), timeout=40)
    pane.wait(lambda: " Hi \ufffdthere" in pane.lines(), "the banner line")
    pane.keys("C-c")
    pane.assert_restored()


@pytest.mark.parametrize("prefix,args,suffix", [("", [], " | cat"), ("CI=1 ", [], ""),
                                                ("", ["--log-format", "json"], "")], ids=["piped", "ci", "json"])
def test_no_ui(svc, node, pane, tmp_path, prefix, args, suffix):
    name = f"noui-{uuid.uuid4().hex[:8]}"
    inspect = f"127.0.0.1:{free_port()}"
    env = (f"KIVO_ADDR={svc.url} KIVO_ANALYTICS_ADDR=http://127.0.0.1:9 KIVO_TOKEN=user-token "
           f"KIVO_INSPECT_ADDR={inspect} XDG_CONFIG_HOME={tmp_path}/.config")
    pane.keys(f"cd {tmp_path}; {prefix}env {env} {kivo_path()} tcp 5432 --name {name} {' '.join(args)}{suffix}; "
              f"echo EXIT\"=$?\"", "Enter")
    pane.wait_text("Forwarding", timeout=40)
    assert pane.flag("alternate_on") == "0"
    assert "● " not in pane.screen()
    os.kill(kivo_pid(name), signal.SIGINT)
    pane.wait_text("EXIT=0")
    assert "Bye" in pane.screen()

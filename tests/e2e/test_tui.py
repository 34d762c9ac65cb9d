"""The terminal UI run the way a TCP tunnel command runs it (tests/tui_driver: startTUI, notifyStop and a
real tunnel client against the stand-in service and node), in a 100x30 tmux pane."""
import os
import pathlib
import signal
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import Reply  # noqa: E402

PUBLIC = "tcp://0.tcp.example.test:12345"
RULE = "─" * 100

pytestmark = pytest.mark.node(host_url=PUBLIC, attach=True)


def title(state):
    return " ◆ kivo tcp" + " " * (100 - 11 - len(state) - 1) + state


def test_connecting_then_online_and_ctrl_c_twice(svc, node, pane):
    svc.script("POST", "/v1/connect", [Reply(200, svc.fixtures["connect"], delay=1.5)])
    pane.start(svc, node, "--allow", "10.0.0.0/8")
    pane.wait_row(0, title("● connecting"))
    assert pane.flag("alternate_on") == "1"
    pane.wait(lambda: " Forwarding waiting for connection…" in pane.lines(), "the waiting text")
    pane.wait_row(0, title("● online"))
    rows = pane.lines()
    assert len(rows[0]) == 99  # the state ends one column before the right edge
    assert rows[1].startswith(" Account    ")
    assert rows[2] == f" Forwarding {PUBLIC} → 127.0.0.1:1"
    assert rows[3] == " Access     cidr allow 10.0.0.0/8"
    assert rows[4] == RULE
    assert rows[5] == " TCP connections are forwarded as is and not inspected"
    assert rows[6] == RULE
    assert rows[28] == RULE
    assert rows[29] == " ctrl+c quit  l logs  c copy URL  Q QR code"
    coloured = pane.lines(escapes=True)
    assert "\x1b[32m● online" in coloured[0]
    pane.keys("C-c", "C-c")
    screen = pane.assert_restored()
    assert "STOPS 1" in screen and "EXIT=0" in screen


def test_node_drop_shows_reconnecting_with_the_issue(svc, node, pane):
    pane.start(svc, node)
    pane.wait_row(0, title("● online"))
    node.drop()
    pane.wait_row(0, title("● reconnecting"))
    issue = pane.lines()[3]
    assert issue.startswith(" ") and issue != RULE
    assert "\x1b[31m" in pane.lines(escapes=True)[3]
    pane.wait_row(0, title("● online"), timeout=30)
    assert pane.lines()[3] == RULE
    pane.keys("C-c")
    pane.assert_restored()


def test_copy_address_needs_an_address(svc, node, pane):
    svc.script("POST", "/v1/connect", [Reply(200, svc.fixtures["connect"], delay=2)])
    pane.start(svc, node)
    pane.wait_row(0, title("● connecting"))
    pane.keys("c")
    time.sleep(0.3)
    assert pane.lines()[29] == " ctrl+c quit  l logs  c copy URL  Q QR code"
    pane.wait_row(0, title("● online"))
    pane.keys("c")
    pane.wait_row(29, " URL copied to clipboard")
    assert pane.tmux("show-buffer").strip() == PUBLIC
    pane.wait_row(29, " ctrl+c quit  l logs  c copy URL  Q QR code", timeout=5)  # the notice goes after 2 s
    pane.keys("C-c")
    pane.assert_restored()


def test_qr_screen_ignores_outside_sigint_and_auto_qr_once(svc, node, pane):
    pane.start(svc, node, "--auto-qr")
    pane.wait_text("Press Enter to return…")
    assert pane.flag("alternate_on") == "0"
    assert f" {PUBLIC}" in pane.lines()
    # SIGINT from outside ends the QR screen only; the tunnel keeps running.
    os.kill(pane.driver_pid(), signal.SIGINT)
    pane.wait_row(0, title("● online"))
    assert pane.flag("alternate_on") == "1"
    time.sleep(0.5)
    assert not any(l.startswith("EXIT=") for l in pane.lines())
    # A reconnect does not bring the automatic screen back.
    node.drop()
    pane.wait_row(0, title("● reconnecting"))
    pane.wait_row(0, title("● online"), timeout=30)
    time.sleep(1.2)
    assert pane.flag("alternate_on") == "1"
    # "Q" shows it again; Enter comes back.
    pane.keys("Q")
    pane.wait_text("Press Enter to return…")
    pane.keys("Enter")
    pane.wait_row(0, title("● online"))
    pane.keys("C-c")
    assert "STOPS 1" in pane.assert_restored()


def test_sigterm_during_the_qr_screen_stops_the_command(svc, node, pane):
    pane.start(svc, node)
    pane.wait_row(0, title("● online"))
    pane.keys("Q")
    pane.wait_text("Press Enter to return…")
    os.kill(pane.driver_pid(), signal.SIGTERM)
    screen = pane.assert_restored()
    assert "STOPS 1" in screen and "EXIT=0" in screen


def test_fatal_leaves_the_bare_message(svc, node, pane):
    pane.start(svc, node)
    pane.wait_row(0, title("● online"))
    pane.send("fatal Failed to listen: port taken")
    screen = pane.assert_restored()
    # The UI's frame is gone; after the shell's own lines comes the bare message alone.
    lines = screen.split("\n")
    after = [l for l in lines[lines.index("before-ui") + 1:] if l]
    assert after[:2] == ["Failed to listen: port taken", "EXIT=1"]


def test_fatal_output_is_exactly_the_message(svc, node, pane):
    err = pane.tmp / "stderr"
    pane.start(svc, node, suffix=f" 2>{err}")
    pane.wait_row(0, title("● online"))
    pane.send("log warning before the end")
    pane.send("fatal Failed to listen: port taken")
    pane.wait_exit()
    assert "EXIT=1" in pane.lines()
    assert err.read_text() == "Failed to listen: port taken\n"


def test_exception_restores_the_terminal_first(svc, node, pane):
    pane.start(svc, node)
    pane.wait_row(0, title("● online"))
    pane.send("throw broken state")
    pane.wait(lambda: pane.flag("alternate_on") == "0", "the main screen")
    pane.wait_text("panic: broken state")
    pane.wait_exit()
    assert "EXIT=2" in pane.lines()


def test_banner_escapes_cannot_clear_the_screen(svc, node, pane):
    svc.fixtures["connect"]["banner"] = "Hi \x1b[2J\x07there"
    pane.start(svc, node)
    pane.wait_row(0, title("● online"))
    pane.wait(lambda: " Hi \ufffdthere" in pane.lines(), "the banner line")
    assert "before-ui" not in pane.screen()  # still the UI's screen, not cleared to the shell
    pane.keys("C-c")
    pane.assert_restored()


@pytest.mark.parametrize("setup", [
    {"prefix": "", "suffix": " | cat", "args": []},
    {"prefix": "CI=1 ", "suffix": "", "args": []},
    {"prefix": "", "suffix": "", "args": ["--log-format", "json"]},
    {"prefix": "", "suffix": "", "args": ["--log", "stderr"]},
], ids=["piped", "ci", "json", "log-stderr"])
def test_no_ui(svc, node, pane, setup):
    pane.start(svc, node, *setup["args"], prefix=setup["prefix"], suffix=setup["suffix"])
    pane.wait_text("Forwarding")
    assert pane.flag("alternate_on") == "0"
    assert "● " not in pane.screen()
    os.kill(pane.driver_pid(), signal.SIGINT)
    pane.wait_exit()
    assert "STOPS 1" in pane.lines() and "EXIT=0" in pane.lines()


def test_log_file_keeps_every_line(svc, node, pane):
    log = pane.tmp / "kivo.log"
    pane.start(svc, node, "--log", str(log))
    pane.wait_row(0, title("● online"))
    pane.send("log warning first warning")
    pane.send("log info an info line")
    pane.send("plain a plain line")
    pane.wait(lambda: any(r.endswith(" WARN a plain line") for r in pane.lines()), "the plain line")
    assert any(r.endswith(" WARN first warning") for r in pane.lines())
    text = log.read_text()
    for want in ("Forwarding", "first warning", "an info line"):
        assert want in text, want
    pane.keys("C-c")
    pane.assert_restored()


def test_resize_to_40x12(svc, node, pane):
    pane.start(svc, node)
    pane.wait_row(0, title("● online"))
    pane.send("log warning a warning line that is much longer than forty columns")
    pane.wait_text("WARN a warning")
    pane.tmux("resize-window", "-t", "t", "-x", "40", "-y", "12")
    pane.wait(lambda: len(pane.lines()) >= 12 and pane.lines()[11] == " Q QR code", "hints wrapped")
    rows = pane.lines()[:12]
    assert rows[0] == " ◆ kivo tcp" + " " * 20 + "● online"
    assert rows[2].startswith(" Forwarding tcp://0.tcp.example.test:1") and rows[2].endswith("…")
    assert all(len(r) <= 40 for r in rows)
    assert rows[9] == "─" * 40 and rows[10] == " ctrl+c quit  l logs  c copy URL"
    assert any(r.endswith("…") and "WARN a warning" in r for r in rows)
    pane.keys("C-c")
    pane.assert_restored()

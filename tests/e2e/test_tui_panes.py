"""The terminal UI's panes fed the way the http and ssh commands feed them (tests/panes_driver:
request capture or scripted SSH events, behind a real tunnel client against the stand-in service
and node), in a 100x30 tmux pane. The database sessions pane runs in the real `kivo postgres`
(test_tcp_tui.py)."""
import http.server
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from support import HTTPUpstream, curl_code, tool_path  # noqa: E402

RULE = "─" * 100
PROBLEM = {"type": "about:blank", "title": "Out of stock", "status": 409, "detail": ["a", 1]}


def driver_path():
    return tool_path("kivo_panes_driver", "KIVO_PANES_DRIVER", "panes_driver")


class Upstream(HTTPUpstream):
    """The local service behind the tunnel: a few fixed answers."""

    def __init__(self):
        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                status, ctype, body = 200, "text/plain", b"fine"
                if path == "/missing":
                    status, body = 404, b"no"
                elif path == "/boom":
                    status, body = 500, b"bad"
                elif path == "/esc":
                    body = b"before\x1b[2J\x07after"
                elif path == "/big":
                    body = b"z" * 100000
                elif path == "/problem":
                    ctype, body = "application/problem+json", json.dumps(PROBLEM, separators=(",", ":")).encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *a):
                pass

        super().__init__(H)


# The public address is the forward itself.
pytestmark = [pytest.mark.node(host_url="http://127.0.0.1:{port}", attach=True), pytest.mark.upstream(cls=Upstream)]


def start(pane, svc, node, *args):
    pane.keys(f"{driver_path()} --api {svc.url} --control {pane.control} {' '.join(args)}; echo EXIT\"=$?\"", "Enter")
    port = node.wait_forward()
    pane.wait(lambda: pane.lines()[0].endswith("● online"), "online")
    return port


def row_re(mark, method, uri, status, size):
    """One feed row at width 100: uri column 56 wide, time and duration free."""
    return re.compile(rf"^{re.escape(mark)} \d\d:\d\d:\d\d  {method:<7} {re.escape(uri)}{' ' * (56 - len(uri))}  "
                      rf"{status:>3}  [ \d]{{5}}(µs|ms)  {size:>8}$")


def stats_re(total, rpm, c4, c5):
    return re.compile(rf"^ Requests  total {total}   rpm {rpm}   p50 (\d+(µs|ms)|-)   p90 (\d+(µs|ms)|-)   "
                      rf"4xx {c4}   5xx {c5}$")


def wait_match(pane, row, rx, timeout=60):
    pane.wait(lambda: rx.match(pane.lines()[row]), f"row {row} ~ {rx.pattern}", timeout)


def test_feed_stats_filter_and_colours(svc, node, upstream, pane):
    port = start(pane, svc, node, "--mode http", "--upstream", upstream.url)
    lines = pane.lines()
    assert lines[2].startswith(" Forwarding http://127.0.0.1:")
    assert lines[3] == RULE and lines[5] == RULE
    assert stats_re(0, 0, 0, 0).match(lines[4]) and lines[4].endswith("p50 -   p90 -   4xx 0   5xx 0")
    assert lines[6] == "" and lines[28] == RULE
    assert lines[29] == " ctrl+c quit  ↑↓ select  enter details  r replay  / filter  l logs  c copy URL  o open"

    assert [curl_code(f"http://127.0.0.1:{port}{p}")[0] for p in ("/ok", "/missing", "/boom?x=1")] == [200, 404, 500]
    wait_match(pane, 8, row_re(" ", "GET", "/ok", 200, "4 B"))
    lines = pane.lines()
    assert stats_re(3, 3, 1, 1).match(lines[4]), lines[4]
    assert row_re("▶", "GET", "/boom?x=1", 500, "3 B").match(lines[6]), lines[6]
    assert row_re(" ", "GET", "/missing", 404, "2 B").match(lines[7]), lines[7]
    # Status colours: red, yellow, green.
    colour = pane.lines(escapes=True)
    assert "\x1b[31m500" in colour[6] and "\x1b[33m404" in colour[7] and "\x1b[32m200" in colour[8]

    pane.keys("/")
    pane.wait_row(29, " filter: ▌   enter apply  esc clear")
    pane.keys("-l", "mIs")
    pane.wait_row(29, " filter: mIs▌   enter apply  esc clear")
    assert pane.lines()[5].startswith('── filter "mIs" · 1 of 3 ─')
    assert row_re("▶", "GET", "/missing", 404, "2 B").match(pane.lines()[6])
    pane.keys("-l", "x")
    pane.wait(lambda: pane.lines()[6] == " No requests match the filter", "no match")
    assert pane.lines()[5] == '── filter "mIsx" · 0 of 3 ' + "─" * (100 - 3 - 22 - 1)
    pane.keys("BSpace", "Enter")
    pane.wait(lambda: "esc clear filter" in pane.lines()[28], "filter hint")  # the hints take two lines now
    assert curl_code(f"http://127.0.0.1:{port}/other")[0] == 200  # hidden by the filter, counted in the stats
    pane.wait(lambda: stats_re(4, 4, 1, 1).match(pane.lines()[4]), "four requests")
    assert pane.lines()[5].startswith('── filter "mIs" · 1 of 4 ─') and pane.lines()[29] == " o open"
    pane.keys("Escape")
    wait_match(pane, 6, row_re("▶", "GET", "/other", 200, "4 B"))
    assert pane.lines()[5] == RULE


def test_details_of_hostile_big_and_json_bodies(svc, node, upstream, pane):
    port = start(pane, svc, node, "--mode http", "--upstream", upstream.url)
    assert curl_code(f"http://127.0.0.1:{port}/esc")[0] == 200
    wait_match(pane, 6, row_re("▶", "GET", "/esc", 200, "16 B"))
    pane.keys("Enter")
    pane.wait(lambda: any(l == " before\ufffd[2J\ufffdafter" for l in pane.lines()), "the sanitised body")
    lines = pane.lines()
    assert re.match(r"^ GET /esc  200 OK  \d+(µs|ms)$", lines[4]), lines[4]
    assert lines[0].endswith("● online") and lines[3] == RULE and lines[28] == RULE  # screen intact
    assert lines[29] == " esc back  ↑↓ scroll  r replay  ctrl+c quit"
    pane.keys("q")

    assert curl_code(f"http://127.0.0.1:{port}/big")[0] == 200
    wait_match(pane, 6, row_re("▶", "GET", "/big", 200, "100 kB"))
    pane.keys("Enter")
    pane.wait(lambda: pane.lines()[29].startswith(" esc back"), "details")
    pane.keys("G")
    pane.wait(lambda: pane.lines()[27] == " … showing 66 kB of 100 kB, full body in the web inspector", "the note")
    assert pane.lines()[26] == " " + "z" * (65536 % 99) and sum("showing" in l for l in pane.lines()) == 1
    pane.keys("Escape")

    assert curl_code(f"http://127.0.0.1:{port}/problem")[0] == 200
    wait_match(pane, 6, row_re("▶", "GET", "/problem", 200, str(len(json.dumps(PROBLEM, separators=(",", ":"))))
                               + " B"))
    pane.keys("Enter")
    pane.wait(lambda: ' {' in pane.lines(), "the json body")
    lines = pane.lines()
    at = lines.index(" {")
    assert lines[at:at + 10] == [' {', '   "type": "about:blank",', '   "title": "Out of stock",', '   "status": 409,',
                                 '   "detail": [', '     "a",', '     1', '   ]', ' }', '']


def test_ring_drops_a_row_and_replay_adds_one(svc, node, upstream, pane):
    port = start(pane, svc, node, "--mode http", "--upstream", upstream.url, "--ring", "2")
    for p in ("/one", "/two", "/three"):
        assert curl_code(f"http://127.0.0.1:{port}{p}")[0] == 200
    wait_match(pane, 8, row_re(" ", "GET", "/one", 200, "4 B"))
    colour = pane.lines(escapes=True)
    assert colour[8].startswith("\x1b[90m") and "\x1b[32m" not in colour[8]  # dimmed whole
    assert "\x1b[32m200" in colour[7]
    pane.keys("j", "j", "j")
    pane.wait(lambda: pane.lines()[8].startswith("▶"), "cursor on the dropped row")
    pane.keys("Enter")
    pane.wait_row(29, " Request details are no longer in the inspector history")

    pane.keys("k", "r")
    pane.wait(lambda: row_re("▶", "GET", "/two", 200, "4 B").match(pane.lines()[8]), "cursor kept on /two")
    wait_match(pane, 6, row_re(" ", "GET", "/two", 200, "4 B"))  # the replay came through the tunnel
    pane.wait(lambda: pane.lines()[29] in (" Request replayed", " Replaying GET /two…"), "the replay notice")
    assert stats_re(4, 4, 0, 0).match(pane.lines()[4])


def test_inspection_off(svc, node, upstream, pane):
    port = start(pane, svc, node, "--mode http", "--upstream", upstream.url, "--no-inspect")
    assert pane.lines()[6] == " Inspector is disabled (--inspect=false), requests are not captured"
    assert curl_code(f"http://127.0.0.1:{port}/ok")[0] == 200
    time.sleep(0.5)
    assert pane.lines()[6] == " Inspector is disabled (--inspect=false), requests are not captured"
    assert stats_re(0, 0, 0, 0).match(pane.lines()[4])


def test_ssh_feed_and_watch(svc, node, pane):
    start(pane, svc, node, "--mode ssh")
    assert pane.lines()[4] == " Sessions  active 0   total 0   access denied 0"
    assert pane.lines()[6] == " Waiting for client connections…"
    pane.send("notes Connect with: ssh -p 2222 alice@host")
    pane.send("ssh denied - public_key 0 mallory key is not registered for this account")
    pane.send("ssh start e1 exec 0 alice uptime -p")
    pane.send("ssh start p0 pty 0 alice")
    pane.send("ssh start broken pty 1 alice")
    pane.send("ssh start live pty 1 alice")
    pane.wait(lambda: pane.lines()[4] == " Sessions  active 4   total 4   access denied 1", "the rows")
    lines = pane.lines()
    assert lines[5] == " Connect with: ssh -p 2222 alice@host" and lines[6] == RULE
    t = r"\d\d:\d\d:\d\d"
    assert re.match(rf"^▶ ● {t}  alice  pty  recorded$", lines[7]), lines[7]
    assert re.match(rf"^  ● {t}  alice  exec  uptime -p$", lines[10]), lines[10]
    assert re.match(rf"^  ✗ {t}  mallory  access denied \(public_key\): key is not registered for this account$",
                    lines[11]), lines[11]
    assert "\x1b[31m✗" in pane.lines(escapes=True)[11]

    pane.keys("j", "j", "j")  # follow off, then p0
    pane.wait(lambda: pane.lines()[9].startswith("▶"), "cursor on p0")
    pane.keys("Enter")
    pane.wait_row(29, " Session is not recorded (--record-session=false)")
    pane.keys("j", "Enter")
    pane.wait_row(29, " Only interactive (PTY) sessions can be watched")

    # A recorded session: the child gets the terminal; ctrl+c there ends it, not the tunnel.
    pane.keys("g", "Enter")
    pane.wait(lambda: pane.lines()[0] == "watching live (ctrl+c ends)", "the watch child")
    assert pane.flag("alternate_on") == "0"
    pane.keys("C-c")
    pane.wait(lambda: pane.lines()[0].endswith("● online"), "the UI back")
    assert pane.flag("alternate_on") == "1"
    assert pane.lines()[4] == " Sessions  active 4   total 4   access denied 1"
    assert node.count("auth ok") == 1  # the same tunnel session

    pane.keys("j", "j", "Enter")  # the first "j" only stops following
    pane.wait_row(29, " Watch failed: exit status 1")
    pane.keys("C-c")
    pane.wait(lambda: any(l.startswith("EXIT=0") for l in pane.lines()), "the driver's exit")


@pytest.mark.parametrize("session", ["live", "stubborn"])
def test_stop_during_a_watch_ends_the_child(svc, node, pane, session):
    start(pane, svc, node, "--mode ssh")
    pane.send(f"ssh start {session} pty 1 alice")
    pane.wait(lambda: pane.lines()[6].startswith("▶ ●"), "the row")
    pane.keys("Enter")
    pane.wait(lambda: pane.lines()[0] == f"watching {session} (ctrl+c ends)", "the watch child")
    driver = subprocess.run(["pgrep", "-f", f"kivo_panes_driver .*--control {pane.control}"], capture_output=True,
                            text=True).stdout.split()
    child = subprocess.run(["pgrep", "-P", driver[0]], capture_output=True, text=True).stdout.split()
    assert len(driver) == 1 and len(child) == 1
    began = time.monotonic()
    os.kill(int(driver[0]), signal.SIGTERM)  # the command's shut-down while the child owns the terminal
    pane.wait(lambda: any(l.startswith("EXIT=0") for l in pane.lines()), "the driver's exit", timeout=20)
    took = time.monotonic() - began
    assert "STOPPED" in pane.screen()
    assert not os.path.exists(f"/proc/{child[0]}") or open(f"/proc/{child[0]}/stat").read().split()[2] == "Z"
    if session == "stubborn":
        assert took >= 1.5  # SIGTERM ignored: SIGKILL after 2 s

"""The tunnel client inside the real commands (`kivo tcp`, `kivo postgres`, `kivo app`, `kivo http`)
against the stand-in service and the stand-in node (tests/fakes/node.py): the connect request,
server-info, forwarding, reconnects and token reuse, host keys, keep-alives, the node's control
requests, PROXY headers, unix sockets, audit events, back-off and the QR code. A stalled node is
in test_tcp.py (the command's 30 s limit ends the attempt)."""
import datetime
import json
import os
import pathlib
import re
import signal
import socket
import sys
import threading
import time
import urllib.request

import pytest

from tunnel_proc import KivoProc, base_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from node import FakeNode  # noqa: E402
from service import Reply, error_reply  # noqa: E402
from support import free_port, wait_until  # noqa: E402


@pytest.fixture
def run(svc, tmp_path):
    """Starts a kivo command at debug level; at the end each one must have ended cleanly."""
    procs = []

    def start(*args, **env):
        env.setdefault("KIVO_INSPECT_ADDR", f"127.0.0.1:{free_port()}")
        k = KivoProc([*args, "--log-level", "debug"], base_env(svc, tmp_path, **env))
        procs.append(k)
        return k

    yield start
    for k in procs:
        if k.p.poll() is None:
            k.signal(signal.SIGTERM)
            try:
                k.wait(15)
            except Exception:
                k.stop()
        out = k.output()
        assert "Sanitizer" not in out, out[out.find("Sanitizer") - 200:][:12000]


class Echo:
    """A local application that records what it receives and echoes it back."""

    def __init__(self, unix_path=None):
        if unix_path:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.bind(unix_path)
            self.address = "unix://" + unix_path
        else:
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.sock.listen(16)
        self.received = []
        self.accepted = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        buf = b""
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                buf += d
                self.received.append(buf)
                c.sendall(d)
        except OSError:
            pass
        c.close()


def answer(svc, node, **over):
    a = node.connect_answer(dict(svc.fixtures["connect"]))
    a.update(over)
    return a


def connects(svc):
    return [r.json() for r in svc.requests_to("/v1/connect", "POST")]


def in_seconds(s):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=s)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def dead_address():
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead = "127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()
    return dead


def through(port, data, want=None, timeout=10):
    """Sends data to the node's public port in one packet and reads the echo."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    got = b""
    want = want if want is not None else len(data)
    while len(got) < want:
        d = s.recv(65536)
        if not d:
            break
        got += d
    s.close()
    return got


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


@pytest.mark.parametrize("name_requested_port", [False, True])
def test_session_forwards_and_reports(svc, node, run, name_requested_port):
    node.name_requested_port = name_requested_port
    node.server_info = {"host_url": "tcp://jane.example.test:20001"}
    echo = Echo()
    svc.fixtures["connect"] = answer(svc, node, banner="Hello \x1b]0;owned\x07 user")
    k = run("postgres", echo.address)
    k.wait_log(f"Forwarding tcp://jane.example.test:20001 -> postgres://{echo.address}")
    banner = k.wait_log("Hello.*user").group(0)
    assert "\x1b" not in banner and "\x07" not in banner and "x1b]0;owned" in banner
    port = node.wait_forward()
    assert through(port, b"ping") == b"ping"
    body = connects(svc)[0]
    assert body["client_version"] == 2 and "tunnel_id" not in body and body["token"] == "user-token"
    assert body["os"] == "linux" and body["license"] is None and body["forwards_to"] == f"postgres://{echo.address}"
    assert body["client_name"] == "kivo/0.38.0"
    info = [l for l in node.log if l.startswith("server-info ")][0]
    assert json.loads(info[len("server-info "):]) == {"protocol": "tcp", "protocol_handler": "postgres"}
    addr = k.wait_log(r"Web Interface: http://(127\.0\.0\.1:\d+)").group(1)
    assert get_json(f"http://{addr}/v1/status") == {"connected": True, "address": "tcp://jane.example.test:20001"}


@pytest.mark.parametrize("cmd,want", [(["tcp", "127.0.0.1:1"], "tcp://example:20001 -> 127.0.0.1:1"),
                                      (["app", "staging", "--url", "http://127.0.0.1:1"],
                                       "http://example -> 127.0.0.1:1")])
def test_server_info_refused_builds_address_from_answer(svc, node, run, cmd, want):
    node.server_info = None
    svc.fixtures["connect"] = answer(svc, node, domain_name="example", endpoint_port=20001)
    k = run(*cmd)
    k.wait_log(f"Forwarding {want}")


def test_server_info_host_url_wins(svc, node, run):
    node.server_info = {"host_url": "tcp://custom.example.test:7"}
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", "127.0.0.1:1", "--log-format", "json")
    line = json.loads(k.wait_log(r'^\{.*"msg":"Forwarding".*').group(0))
    assert line["url"] == "tcp://custom.example.test:7" and line["addr"] == "127.0.0.1:1"


# A token is reused only while more than 60 s remain; 80 s leaves room for a slow start under load.
@pytest.mark.parametrize("ahead,reused", [(80, True), (60, False)])
def test_unused_token_reuse_rule(svc, node, run, ahead, reused):
    dead = dead_address()
    first = answer(svc, node, address=dead, token_expires_at=in_seconds(ahead))
    svc.script("POST", "/v1/connect", [Reply(200, first)])
    svc.fixtures["connect"] = answer(svc, node, address=dead, token_expires_at=in_seconds(3600))
    k = run("tcp", "127.0.0.1:1")
    k.wait_log("Failed to connect to remote server")
    k.wait_log("Attempting reconnect")
    if reused:
        k.wait_log("Reusing unused token for connect")
        # the reused answer was dialled (and failed again) without asking the service
        k.wait_log("Failed to connect to remote server", after=k.index("Reusing unused token for connect"))
        assert len(connects(svc)) == 1
    else:
        k.wait_log("Token expired or expiring soon, requesting new connection")
        wait_until(lambda: len(connects(svc)) >= 2, "the second connect request")
        assert len(connects(svc)) == 2
        # the first answer carried a tunnel id, so the second request is a reconnect
        assert connects(svc)[1]["tunnel_id"] == 1001


def test_takeover_after_lost_session(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", "127.0.0.1:1")
    k.wait_log("Forwarding ")
    node.wait_forward()
    t0 = node.forward_transport()
    node.drop()
    k.wait_log(r"Connection lost, reconnecting: tcp://jane\.example\.test:0")
    k.wait_log("Token already used, requesting new connection for takeover")
    k.wait_log(r"Connection restored: \S+ -> 127\.0\.0\.1:1")
    node.wait_forward(after=t0)
    bodies = connects(svc)
    assert len(bodies) == 2 and "tunnel_id" not in bodies[0] and bodies[1]["tunnel_id"] == 1001
    # the client's own reconnect is no failed attempt of the command's loop
    assert not k.logged("retrying in") and not k.logged("Connection established")


@pytest.mark.parametrize("keys", ["other", "empty"])
def test_host_key_mismatch_is_retried(svc, node, run, keys):
    other = FakeNode()
    hk = [] if keys == "empty" else [{"id": 2, "node_id": 1, "algorithm": "x", "key": other.host_key_line,
                                     "created_at": "2025-01-01T00:00:00Z"}]
    svc.fixtures["connect"] = answer(svc, node, host_keys=hk)
    k = run("tcp", "127.0.0.1:1")
    k.wait_log(f"host key verification failed for host {node.address}")
    k.wait_log("Failed to establish SSH connection")
    k.wait_log("Attempting reconnect")
    assert len(k.logged("host key verification failed")) >= 1
    assert node.count("auth ok") == 0


def test_auth_failure_reuses_the_answer(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node, token="wrong", token_expires_at=in_seconds(3600), banner="B1")
    k = run("tcp", "127.0.0.1:1")
    node.wait_log("auth failed kivo")
    k.wait_log("Reusing unused token for connect", timeout=10)
    node.wait_log(lambda s: s == "auth failed kivo" and node.log.count("auth failed kivo") >= 2)
    assert len(connects(svc)) == 1


def test_keepalive_timeout_then_restored(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", "127.0.0.1:1")
    k.wait_log("Forwarding ")
    node.wait_forward()
    t0 = node.forward_transport()
    node.answer_keepalive = False
    k.wait_log("SSH keepalive timed out after 15s", timeout=30)
    node.answer_keepalive = True
    k.wait_log(r"Connection restored: \S+ -> 127\.0\.0\.1:1", timeout=15)
    node.wait_forward(after=t0)
    assert "Keepalive timeout" in k.wait_log("Reconnect attempt details.*").group(0)


class Visitor:
    """Keeps a forwarded connection busy both ways: a numbered chunk to the echo application every
    0.2 s, each echoed back byte for byte, until stopped."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.chunks = 0
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        try:
            while not self._stop.is_set():
                chunk = (b"%08d" % self.chunks) * 256
                self.sock.sendall(chunk)
                got = b""
                while len(got) < len(chunk):
                    d = self.sock.recv(len(chunk) - len(got))
                    if not d:
                        raise ConnectionError("closed after %d chunks" % self.chunks)
                    got += d
                if got != chunk:
                    raise AssertionError("chunk %d came back changed" % self.chunks)
                self.chunks += 1
                self._stop.wait(0.2)
        except Exception as e:  # noqa: BLE001 - reported by stop()
            self.error = e

    def stop(self):
        self._stop.set()
        self._thread.join(60)
        self.sock.close()
        return self.error


@pytest.mark.parametrize("busy", [True, False], ids=["node-sending", "node-silent"])
def test_late_keepalive_reply(svc, node, run, busy):
    """The node answers keep-alives only 20 s late: while its data keeps arriving the session lives on;
    a node that sends nothing meanwhile is given up 15 s after the request, as before."""
    svc.fixtures["connect"] = answer(svc, node)
    echo = Echo()
    k = run("tcp", echo.address)
    k.wait_log("Forwarding ")
    port = node.wait_forward()
    visitor = Visitor(port) if busy else None
    node.keepalive_delay = 20
    late_from = time.monotonic()
    if busy:
        node.wait_log("keepalive answered late", timeout=60)
        assert visitor.stop() is None
        assert visitor.chunks > 0
        assert not k.logged("keepalive") and not k.logged("Attempting reconnect"), k.output()
        assert node.count("connected") == 1 and k.p.poll() is None
    else:
        k.wait_log("SSH keepalive timed out after 15s", timeout=60)
        # Not earlier: the request went out after the delay was set.
        assert time.monotonic() - late_from >= 14.5
        assert "Keepalive timeout" in k.wait_log("Reconnect attempt details.*").group(0)


class Source:
    """A local application that, once told to, sends without end to whoever connects (and reads nothing)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.connected = threading.Event()
        self.go = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        c, _ = self.sock.accept()
        self.connected.set()
        self.go.wait()
        chunk = b"s" * 65536
        try:
            while True:
                c.sendall(chunk)
        except OSError:
            pass


def test_node_that_stops_reading_is_given_up(svc, node, run):
    """The node still sends (so keep-alive replies only look late) but reads nothing more: once its
    socket has taken none of our bytes for 60 s while the service's data waits, the session is given
    up as after a keep-alive time-out, with its own warning, and restored."""
    svc.fixtures["connect"] = answer(svc, node)
    node.forward_window = 1 << 30  # the node's window never holds kivo back: only its socket does
    source = Source()
    k = run("tcp", source.address)
    k.wait_log("Forwarding ")
    port = node.wait_forward()
    t0 = node.forward_transport()
    visitor = socket.create_connection(("127.0.0.1", port), timeout=60)
    assert source.connected.wait(60)
    node.stop_reading = True
    node.wait_log("stopped reading")
    stopped = time.monotonic()
    source.go.set()
    k.wait_log("SSH keepalive timed out: the node has taken no data from us for 1m0s", timeout=180)
    assert time.monotonic() - stopped >= 59.5
    assert "Keepalive timeout" in k.wait_log("Reconnect attempt details.*").group(0)
    k.wait_log(r"Connection restored: ", timeout=60)
    node.wait_forward(after=t0)
    assert not k.logged("SSH keepalive timed out after"), k.output()
    visitor.close()


def test_expiring_and_unknown_requests_keep_the_session(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", "127.0.0.1:1")
    k.wait_log("Forwarding ")
    node.wait_forward()
    assert node.expiring(300) is True
    k.wait_log("Your session will expire in 5m0s. Please save your work!")
    assert node.global_request("weird@example.test") is False
    assert node.expiring(60) is True
    k.wait_log("Your session will expire in 1m0s")
    assert k.p.poll() is None and not k.logged("Connection lost")


@pytest.mark.parametrize("reason,level,text", [("suspended", "error", "Tunnel was suspended"),
                                               ("session_limit", "warning", None)])
def test_terminate_request_ends_the_command(svc, node, run, reason, level, text):
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", "127.0.0.1:1")
    k.wait_log("Forwarding ")
    node.wait_forward()
    node.terminate(reason)  # the process may end before it replies
    line = k.wait_log(".*Received tunnel terminate request from server.*").group(0)
    assert f"level={level}" in line and f"reason={reason}" in line
    # the commands keep the client's own handler: the message is fatal
    assert k.wait(15) == 1
    if text:
        assert k.logged(text)
    assert not k.logged("Bye")


def test_stop_while_accepting(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", "127.0.0.1:1")
    k.wait_log("Forwarding ")
    node.wait_forward()
    k.signal(signal.SIGTERM)
    assert k.wait(15) == 0
    assert k.logged("Tunnel session ended cleanly (context cancelled), stopping reconnect loop")
    assert not k.logged("Connection lost")
    assert k.logged("Bye")


@pytest.mark.parametrize("reply,want", [
    (error_reply(401, "Unauthorized", "Bad token"), ["Failed to get connection settings: Bad token"]),
    (error_reply(409, "Conflict", "Tunnel already active", "rid-9"),
     ["Tunnel already active. Stop the existing session", "  Request ID: rid-9"]),
])
def test_permanent_and_already_active_errors_end_the_command(svc, node, run, reply, want):
    svc.script("POST", "/v1/connect", [reply])
    k = run("tcp", "127.0.0.1:1")
    assert k.wait(20) == 1
    for text in want:
        assert k.logged(text), k.output()
    assert not k.logged("Connection lost") and not k.logged("Bye")
    assert len(connects(svc)) == 1


V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


@pytest.mark.parametrize("header", [
    b"PROXY TCP4 192.0.2.1 127.0.0.1 12345 443\r\n",
    V2_SIG + b"\x21\x11\x00\x14" + bytes([192, 0, 2, 1, 127, 0, 0, 1, 0x30, 0x39, 0x01, 0xbb]) + b"\x02\x00\x05hello",
])
@pytest.mark.parametrize("requested", ["1", "2"])
def test_proxy_header_passed_on_with_data_in_same_packet(svc, node, run, header, requested):
    echo = Echo()
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", echo.address, "--proxy-protocol", requested)
    k.wait_log("Forwarding ")
    port = node.wait_forward()
    payload = b"GET / HTTP/1.0\r\n\r\n"
    got = through(port, header + payload)
    assert got == header + payload
    assert echo.received[-1] == header + payload
    k.wait_log("Received PROXY header: src=192.0.2.1:12345 dst=127.0.0.1:443")
    k.wait_log("Forwarded PROXY header to local app")
    assert connects(svc)[0]["proxy_protocol"] == int(requested)


def test_bad_proxy_header_never_dials(svc, node, run):
    echo = Echo()
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", echo.address, "--proxy-protocol", "1")
    k.wait_log("Forwarding ")
    port = node.wait_forward()
    assert through(port, b"GET / HTTP/1.0\r\n\r\n", want=1) == b""
    assert "level=error" in k.wait_log(".*Failed to read PROXY protocol header:.*").group(0)
    assert echo.accepted == 0


def test_unix_socket_and_dial_failure(svc, node, run, tmp_path):
    echo = Echo(unix_path=str(tmp_path / "app.sock"))
    svc.fixtures["connect"] = answer(svc, node)
    k = run("tcp", echo.address)
    k.wait_log("Forwarding ")
    port = node.wait_forward()
    assert through(port, b"over unix") == b"over unix"
    os.unlink(tmp_path / "app.sock")
    echo.sock.close()
    # The node ends the public connection when the channel closes, with the byte sent maybe still
    # unread there: the client sees either the end or a reset, never an echo.
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"x")
    try:
        got = s.recv(1)
    except ConnectionResetError:
        got = b""
    s.close()
    assert got == b""
    assert "level=info" in k.wait_log(".*Failed to dial remote connection:.*").group(0)
    assert k.p.poll() is None


def test_audit_events_reach_the_session_history(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node, endpoint_port=20001, domain_name="db.example")
    k = run("postgres", "5432")
    addr = k.wait_log(r"Web Interface: http://(127\.0\.0\.1:\d+)").group(1)
    node.wait_forward()
    k.wait_log("Forwarding ")
    ev = {"session_id": "s1", "database_name": "shop", "database_user": "bob", "query": "select 1\x1b[2J"}
    node.audit([("on-session-start", ev), ("on-query", ev), ("on-result", b"not json"),
                ("on-result", b"null"), ("on-result", dict(ev, affected_records=3))])
    k.wait_log("Session started by user bob@shop")
    line = k.wait_log(".*bob@shop: select 1.*").group(0)
    assert "\x1b" not in line
    k.wait_log("bob@shop: 3 affected records")
    end = time.monotonic() + 10
    while True:
        events = get_json(f"http://{addr}/v1/sessions/s1")
        text = json.dumps(events)
        if "affected_records" in text or time.monotonic() > end:
            break
        time.sleep(0.1)
    # the stored query keeps its bytes; only the log line is cleaned
    assert "select 1\\u001b[2J" in text and "affected_records" in text
    assert k.p.poll() is None


def test_backoff_doubles_between_failing_sessions(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node, address=dead_address())
    k = run("tcp", "127.0.0.1:1", "--port", "5432")
    k.wait_log("retry_in=4s", timeout=20)
    waits = [l.split("retry_in=")[1].split(" ")[0] for l in k.logged("Reconnect attempt details")]
    assert waits[:3] == ["1s", "2s", "4s"]
    assert k.logged("Connection lost, reconnecting: tcp:5432")
    k.signal(signal.SIGTERM)
    assert k.wait(15) == 0 and k.logged("Bye")


def decode_qr(rows):
    """The text of the code drawn by rows of two-space cells (white background: a dark module),
    read by zbar from a rendered grey image with a wide quiet zone."""
    import zbar
    cell, margin = 4, 8
    dark = "\x1b[47m  \x1b[0m"
    grid = [[r[i:i + len(dark)] == dark for i in range(0, len(r), len(dark))] for r in rows]
    width = max(len(r) for r in grid) + 2 * margin
    height = len(grid) + 2 * margin
    px = bytearray(b"\xff" * (width * cell * height * cell))
    for y, r in enumerate(grid):
        for x, on in enumerate(r):
            if on:
                for dy in range(cell):
                    at = ((y + margin) * cell + dy) * width * cell + (x + margin) * cell
                    px[at:at + cell] = b"\x00" * cell
    scanner = zbar.ImageScanner()
    scanner.parse_config("enable")
    image = zbar.Image(width * cell, height * cell, "Y800", bytes(px))
    scanner.scan(image)
    return [s.data for s in image]


@pytest.mark.parametrize("cmd,trailing_blank,scheme", [(["http", "1"], True, "http"), (["tcp", "1"], False, "tcp")])
def test_qr_code_on_stdout(svc, node, run, cmd, trailing_blank, scheme, tmp_path):
    node.server_info = {"host_url": ""}
    svc.fixtures["connect"] = answer(svc, node, endpoint_port=20001)
    log = tmp_path / "kivo.log"
    k = run(*cmd, "--qr", "--log", str(log))  # only the code on the process's output
    end = time.monotonic() + 30
    while "Forwarding" not in (log.read_text() if log.exists() else ""):
        assert time.monotonic() < end, k.output()
        time.sleep(0.1)
    address = re.search(r"Forwarding (\S+) -> ", log.read_text()).group(1)
    assert address.startswith(f"{scheme}://jane.example.test")
    # The code is written before the line above; its end is certain once the process has ended.
    k.signal(signal.SIGTERM)
    assert k.wait(15) == 0
    with k.cond:
        lines = list(k.lines)
    rows = [i for i, l in enumerate(lines) if l.startswith("\x1b[40m  \x1b[0m")]
    assert len(rows) >= 23
    first, last = rows[0], rows[-1]
    assert rows == list(range(first, last + 1))
    assert lines[first - 1] == ""
    assert "\x1b[47m  \x1b[0m" in lines[first + 1]
    assert (len(lines) > last + 1 and lines[last + 1] == "") == trailing_blank
    assert decode_qr(lines[first:last + 1]) == [address]

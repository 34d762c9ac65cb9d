"""The tunnel client against the stand-in service and the stand-in node (tests/fakes/node.py),
run through the test driver tests/tunnel_driver."""
import datetime
import json
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from node import FakeNode  # noqa: E402
from service import FakeService, Reply, error_reply  # noqa: E402


def driver_path():
    p = os.environ.get("KIVO_TUNNEL_DRIVER")
    for cand in [p, ROOT / "build/test/tests/tunnel_driver/kivo_tunnel_driver",
                 ROOT / "build/tunnel/tests/tunnel_driver/kivo_tunnel_driver"]:
        if cand and os.path.exists(cand):
            return str(cand)
    pytest.skip("kivo_tunnel_driver not built")


class Driver:
    def __init__(self, svc, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
        self.p = subprocess.Popen([driver_path(), "--api", svc.url, *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env)
        self.out = queue.Queue()
        self.lines = []
        self.errlines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.p.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def _read_err(self):
        for line in self.p.stderr:
            with self._cond:
                self.errlines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def _wait(self, src, pred, timeout):
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in src:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out; stdout={self.lines} stderr={self.errlines[-40:]}")
                self._cond.wait(left)

    def event(self, prefix, timeout=20):
        return self._wait(self.lines, lambda l: l.startswith(prefix), timeout)

    def log(self, text, timeout=20):
        return self._wait(self.errlines, lambda l: text in l, timeout)

    def logged(self, text):
        with self._cond:
            return [l for l in self.errlines if text in l]

    def signal(self, sig):
        self.p.send_signal(sig)

    def close(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(15)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode


@pytest.fixture
def svc():
    with FakeService() as s:
        yield s


@pytest.fixture
def node():
    with FakeNode() as n:
        yield n


@pytest.fixture
def run(svc):
    drivers = []

    def start(*args):
        d = Driver(svc, *args)
        drivers.append(d)
        return d

    yield start
    for d in drivers:
        rc = d.close()
        if rc != 0:
            report = "\n".join(d.errlines)
            at = report.find("ERROR: AddressSanitizer")
            if at < 0:
                at = report.find("ERROR: LeakSanitizer")
            report = report[at:at + 12000] if at >= 0 else report[-3000:]
            pytest.fail(f"driver exit {rc}:\n{report}")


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


@pytest.mark.parametrize("name_requested_port", [False, True])
def test_session_forwards_and_reports(svc, node, run, name_requested_port):
    node.name_requested_port = name_requested_port
    echo = Echo()
    svc.fixtures["connect"] = answer(svc, node, banner="Hello \x1b]0;owned\x07 user")
    d = run("--local", echo.address, "--announce", "http://" + echo.address)
    acct = d.event("ACCOUNT")
    assert f"announce={echo.address}" in acct and "name=kivo/0.38.0" in acct
    d.event("READY")
    d.log(f"Forwarding http://jane.example.test -> {echo.address}")
    banner = d.log("Hello")
    assert "\x1b" not in banner and "\x07" not in banner and "x1b]0;owned" in banner
    port = node.wait_forward()
    assert through(port, b"ping") == b"ping"
    body = connects(svc)[0]
    assert body["client_version"] == 2 and "tunnel_id" not in body and body["token"] == "user-token"
    assert body["os"] == "linux" and body["license"] is None and body["forwards_to"] == echo.address
    info = [l for l in node.log if l.startswith("server-info ")][0]
    assert json.loads(info[len("server-info "):]) == {"protocol": "http", "protocol_handler": ""}
    d.signal(signal.SIGUSR2)
    assert d.event("STATUS") == "STATUS true http://jane.example.test"


@pytest.mark.parametrize("protocol,want", [("tcp", "tcp://example:20001"), ("http", "http://example")])
def test_server_info_refused_builds_address_from_answer(svc, node, run, protocol, want):
    node.server_info = None
    svc.fixtures["connect"] = answer(svc, node, domain_name="example", endpoint_port=20001)
    d = run("--local", "127.0.0.1:1", "--protocol", protocol)
    d.event("READY")
    d.log(f"Forwarding {want} -> 127.0.0.1:1")


def test_server_info_host_url_wins(svc, node, run):
    node.server_info = {"host_url": "https://custom.example.test"}
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", "127.0.0.1:1", "--json-log")
    d.event("READY")
    line = json.loads(d.log('"msg":"Forwarding"'))
    assert line["url"] == "https://custom.example.test" and line["addr"] == "127.0.0.1:1"


# A token is reused only while more than 60 s remain; 80 s leaves room for a slow start under load.
@pytest.mark.parametrize("ahead,reused", [(80, True), (60, False)])
def test_unused_token_reuse_rule(svc, node, run, ahead, reused):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead = "127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()
    first = answer(svc, node, address=dead, token_expires_at=in_seconds(ahead))
    svc.script("POST", "/v1/connect", [Reply(200, first)])
    svc.fixtures["connect"] = answer(svc, node, address=dead, token_expires_at=in_seconds(3600))
    d = run("--local", "127.0.0.1:1")
    d.log("Failed to connect to remote server")
    d.log("Attempting reconnect")
    if reused:
        d.log("Reusing unused token for connect")
        time.sleep(0.5)
        assert len(connects(svc)) == 1
    else:
        d.log("Token expired or expiring soon, requesting new connection")
        time.sleep(0.5)
        assert len(connects(svc)) == 2
        # the first answer carried a tunnel id, so the second request is a reconnect
        assert connects(svc)[1]["tunnel_id"] == 1001


def test_takeover_after_lost_session(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", "127.0.0.1:1")
    d.event("READY")
    t0 = node.forward_transport()
    node.drop()
    d.log("Connection lost, reconnecting: http://jane.example.test")
    d.log("Token already used, requesting new connection for takeover")
    d.log("Connection restored: http://jane.example.test -> 127.0.0.1:1")
    assert d.event("RECONNECT") == "RECONNECT http://jane.example.test"
    node.wait_forward(after=t0)
    bodies = connects(svc)
    assert len(bodies) == 2 and "tunnel_id" not in bodies[0] and bodies[1]["tunnel_id"] == 1001
    assert not [l for l in d.lines if l.startswith("ERROR")]


@pytest.mark.parametrize("keys", ["other", "empty"])
def test_host_key_mismatch_is_retried(svc, node, run, keys):
    other = FakeNode()
    hk = [] if keys == "empty" else [{"id": 2, "node_id": 1, "algorithm": "x", "key": other.host_key_line,
                                     "created_at": "2025-01-01T00:00:00Z"}]
    svc.fixtures["connect"] = answer(svc, node, host_keys=hk)
    d = run("--local", "127.0.0.1:1")
    d.log(f"host key verification failed for host {node.address}")
    d.log("Failed to establish SSH connection")
    d.log("Attempting reconnect")
    d.log("host key verification failed", timeout=5)
    assert len(d.logged("Connection lost, reconnecting")) >= 1
    assert node.count("auth ok") == 0


def test_auth_failure_reuses_the_answer(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node, token="wrong", token_expires_at=in_seconds(3600), banner="B1")
    d = run("--local", "127.0.0.1:1")
    node.wait_log("auth failed kivo")
    d.log("Reusing unused token for connect", timeout=10)
    node.wait_log(lambda s: s == "auth failed kivo" and node.log.count("auth failed kivo") >= 2)
    assert len(connects(svc)) == 1


def test_keepalive_timeout_then_restored(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", "127.0.0.1:1")
    d.event("READY")
    t0 = node.forward_transport()
    node.answer_keepalive = False
    d.log("SSH keepalive timed out after 15s", timeout=30)
    node.answer_keepalive = True
    d.log("Connection restored: http://jane.example.test -> 127.0.0.1:1", timeout=15)
    node.wait_forward(after=t0)
    assert "Keepalive timeout" in d.log("Reconnect attempt details")


def test_terminate_expiring_and_unknown_requests(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", "127.0.0.1:1")
    d.event("READY")
    node.wait_forward()
    assert node.terminate("suspended") is True
    assert d.event("TERMINATE") == "TERMINATE suspended|Tunnel was suspended"
    line = d.log("Received tunnel terminate request from server")
    assert "level=error" in line and "reason=suspended" in line
    assert node.terminate("session_limit") is True
    assert "level=warning" in d.log("reason=session_limit")
    assert node.expiring(300) is True
    d.log("Your session will expire in 5m0s. Please save your work!")
    assert d.event("EXPIRING") == "EXPIRING 300000000000"
    assert node.global_request("weird@example.test") is False
    # the session is still up
    d.signal(signal.SIGUSR2)
    assert d.event("STATUS").startswith("STATUS true")


def test_stop_while_accepting(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", "127.0.0.1:1")
    d.event("READY")
    d.signal(signal.SIGUSR1)
    d.event("DONE")
    d.log("Session terminated: sessionErr channel was empty")
    d.log("Tunnel session ended cleanly (context cancelled), stopping reconnect loop")
    assert not d.logged("Connection lost")
    assert d.p.wait(10) == 0


def test_permanent_and_already_active_errors_end_the_loop(svc, node, run):
    svc.script("POST", "/v1/connect", [error_reply(401, "Unauthorized", "Bad token")])
    d = run("--local", "127.0.0.1:1")
    assert d.event("ERROR").startswith("ERROR Failed to get connection settings: Bad token")
    d.event("DONE")
    assert not d.logged("Connection lost")
    svc.script("POST", "/v1/connect", [error_reply(409, "Conflict", "Tunnel already active", "rid-9")])
    d2 = run("--local", "127.0.0.1:1")
    d2.event("ERROR")
    d2.event("DONE")
    assert "ERROR Tunnel already active. Stop the existing session" in "\n".join(d2.lines)
    assert "  Request ID: rid-9" in "\n".join(d2.lines)


V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


@pytest.mark.parametrize("header", [
    b"PROXY TCP4 192.0.2.1 127.0.0.1 12345 443\r\n",
    V2_SIG + b"\x21\x11\x00\x14" + bytes([192, 0, 2, 1, 127, 0, 0, 1, 0x30, 0x39, 0x01, 0xbb]) + b"\x02\x00\x05hello",
])
@pytest.mark.parametrize("requested", ["1", "2"])
def test_proxy_header_passed_on_with_data_in_same_packet(svc, node, run, header, requested):
    echo = Echo()
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", echo.address, "--proxy", requested)
    d.event("READY")
    port = node.wait_forward()
    payload = b"GET / HTTP/1.0\r\n\r\n"
    got = through(port, header + payload)
    assert got == header + payload
    assert echo.received[-1] == header + payload
    d.log("Received PROXY header: src=192.0.2.1:12345 dst=127.0.0.1:443")
    d.log("Forwarded PROXY header to local app")


def test_bad_proxy_header_never_dials(svc, node, run):
    echo = Echo()
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", echo.address, "--proxy", "1")
    d.event("READY")
    port = node.wait_forward()
    assert through(port, b"GET / HTTP/1.0\r\n\r\n", want=1) == b""
    assert "level=error" in d.log("Failed to read PROXY protocol header:")
    assert echo.accepted == 0


def test_unix_socket_and_dial_failure(svc, node, run, tmp_path):
    echo = Echo(unix_path=str(tmp_path / "app.sock"))
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", echo.address)
    d.event("READY")
    port = node.wait_forward()
    assert through(port, b"over unix") == b"over unix"
    os.unlink(tmp_path / "app.sock")
    echo.sock.close()
    assert through(port, b"x", want=1) == b""
    assert "level=info" in d.log("Failed to dial remote connection:")


def test_audit_events_reach_history(svc, node, run):
    svc.fixtures["connect"] = answer(svc, node, endpoint_port=20001, domain_name="db.example")
    d = run("--local", "127.0.0.1:5432", "--protocol", "tcp", "--handler", "postgres", "--history")
    d.event("READY")
    node.wait_forward()
    ev = {"session_id": "s1", "database_name": "shop", "database_user": "bob", "query": "select 1\x1b[2J"}
    node.audit([("on-session-start", ev), ("on-query", ev), ("on-result", b"not json"),
                ("on-result", b"null"), ("on-result", dict(ev, affected_records=3))])
    d.log("Session started by user bob@shop")
    line = d.log("bob@shop: select 1")
    assert "\x1b" not in line
    d.log("bob@shop: 3 affected records")
    d.event("HISTORY on-result")
    hist = [l for l in d.lines if l.startswith("HISTORY")]
    assert [h.split(" ")[1] for h in hist] == ["on-session-start", "on-query", "on-result"]
    assert json.loads(hist[1].split(" ", 2)[2])["query"] == "select 1\x1b[2J"


def test_backoff_doubles_between_failing_sessions(svc, node, run):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead = "127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()
    svc.fixtures["connect"] = answer(svc, node, address=dead)
    d = run("--local", "127.0.0.1:1", "--subdomain", "demo")
    d.log("retry_in=4s", timeout=20)
    waits = [l.split("retry_in=")[1].split(" ")[0] for l in d.logged("Reconnect attempt details")]
    assert waits[:3] == ["1s", "2s", "4s"]
    assert d.logged("Connection lost, reconnecting: demo (subdomain)")
    d.signal(signal.SIGTERM)
    d.event("DONE")
    assert not [l for l in d.lines if l.startswith("ERROR")]


def test_stalled_node_times_out_and_handshake_is_limited(svc, node, run):
    node.stall = True
    svc.fixtures["connect"] = answer(svc, node)
    d = run("--local", "127.0.0.1:1", "--port-or-alias", "5432", "--protocol", "tcp")
    assert d.event("ERROR", timeout=45) == "ERROR Timed out"
    # the handshake's own time limit ends the stalled attempt, and the loop goes on
    d.log("Failed to establish SSH connection", timeout=20)
    d.log("Connection lost, reconnecting: tcp:5432")
    d.signal(signal.SIGTERM)
    d.event("DONE")


@pytest.mark.parametrize("protocol,trailing_blank", [("http", True), ("tcp", False)])
def test_qr_code_on_stdout(svc, node, run, protocol, trailing_blank):
    svc.fixtures["connect"] = answer(svc, node, endpoint_port=20001)
    d = run("--local", "127.0.0.1:1", "--qr", "--protocol", protocol)
    d.event("READY")
    time.sleep(0.5)
    rows = [i for i, l in enumerate(d.lines) if l.startswith("\x1b[40m  \x1b[0m")]
    assert len(rows) >= 23
    first, last = rows[0], rows[-1]
    assert rows == list(range(first, last + 1))
    assert d.lines[first - 1] == ""
    assert "\x1b[47m  \x1b[0m" in d.lines[first + 1]
    assert (len(d.lines) > last + 1 and d.lines[last + 1] == "") == trailing_blank

"""What a visitor on the public address can make `kivo http` hold, through the tunnel: an endless
chunk-size line, a head that never completes, a silent or kept-alive connection, a field longer than
the parser keeps, connections left mid-request or upgraded at shutdown, a visitor arriving when kivo is
out of descriptors; and that a target starting with "//" reaches the upstream as the path it is."""
import http.server
import json
import os
import resource
import signal
import socket
import socketserver
import threading
import time

import pytest

from conftest import kivo_path
from support import HTTPUpstream, Pane, curl, curl_code, descendants, free_port, wait_until
from test_http import TCPUpstream, start  # noqa: F401  (fixture)

pytestmark = pytest.mark.upstream(cls=TCPUpstream)

HEAD_WINDOW = 10  # seconds a request head may take after the connection opened or the last answer


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def connect(public):
    host, port = public.removeprefix("http://").rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=30)


def read_until_closed(s, deadline):
    """Everything the peer sends until it closes; None when the deadline passes first."""
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def test_endless_chunk_line_keeps_memory_bounded(start, upstream):
    r = start(str(upstream.port))
    public = r.public
    assert json.loads(curl(f"{public}/warm", text=True).stdout)["path"] == "/warm"
    pid = r.p.pid
    rss_before, hwm_before = status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append(status_kb(pid, "VmRSS"))
            done.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    s = connect(public)
    sent = 0
    answer = b""
    try:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;")
        piece = b"a" * 65536
        while sent < 200 << 20:
            try:
                s.sendall(piece)
            except OSError:
                break  # the connection was closed on us
            sent += len(piece)
        answer = read_until_closed(s, time.monotonic() + 20) or b""
    finally:
        done.set()
        sampler.join()
        s.close()
    hwm_after = status_kb(pid, "VmHWM")
    peak = max(samples + ([hwm_after] if hwm_after > hwm_before else []))
    assert sent < 200 << 20, "the whole unterminated line was taken in"
    assert (peak - rss_before) < 16 * 1024, f"RSS grew by {(peak - rss_before) // 1024} MB"
    assert answer == b"" or answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    print(f"sent {sent >> 20} MB before the close; RSS {rss_before // 1024} MB before, peak {peak // 1024} MB")
    # The tunnel goes on serving.
    assert json.loads(curl(f"{public}/after", text=True).stdout)["path"] == "/after"


@pytest.mark.parametrize("trickle", [False, True])
def test_head_that_never_completes_is_closed_within_the_window(start, upstream, trickle):
    r = start(str(upstream.port))
    public = r.public
    s = connect(public)
    opened = time.monotonic()
    stop = threading.Event()

    def drip():
        # A header byte every half second: the head is never complete.
        try:
            s.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            while not stop.wait(0.5):
                s.sendall(b"a")
        except OSError:
            pass

    t = threading.Thread(target=drip, daemon=True)
    if trickle:
        t.start()
    try:
        answer = read_until_closed(s, opened + HEAD_WINDOW + 20)
        took = time.monotonic() - opened
    finally:
        stop.set()
        s.close()
    assert answer is not None, "the connection was still open long after the window"
    assert took < HEAD_WINDOW + 2, f"closed after {took:.1f}s"
    assert answer == b"" or answer.startswith(b"HTTP/1.1 408 "), answer[:200]
    assert not [x for x in upstream.seen if x["path"] == "/slow"]


def test_kept_alive_connection_gets_a_new_window_after_each_answer(start, upstream):
    r = start(str(upstream.port))
    public = r.public
    s = connect(public)
    opened = time.monotonic()
    try:
        for i in range(3):
            if i:
                time.sleep(HEAD_WINDOW * 0.55)  # well inside the window after the last answer
            s.sendall(f"GET /kept/{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(65536)
                assert chunk, f"closed before answer {i}"
                head += chunk
            assert head.startswith(b"HTTP/1.1 200 "), head[:200]
            length = int(next(l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")).split(b":")[1])
            body = head.split(b"\r\n\r\n", 1)[1]
            while len(body) < length:
                body += s.recv(65536)
            assert json.loads(body)["path"] == f"/kept/{i}"
            answered = time.monotonic()
        # The last request came after the first window from the connection's start had passed.
        assert answered - opened > HEAD_WINDOW
        # With nothing more sent, the connection ends one window after the last answer.
        assert read_until_closed(s, answered + HEAD_WINDOW + 20) == b""
        assert time.monotonic() - answered < HEAD_WINDOW + 2
    finally:
        s.close()


class RequestLines(http.server.BaseHTTPRequestHandler):
    """Answers with the request line as it came (the handler's path has its leading slashes merged)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.lines.append(self.requestline)
        body = self.requestline.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class LineUpstream(HTTPUpstream):
    def __init__(self):
        self.lines = []
        super().__init__(RequestLines)


def test_double_slash_target_reaches_the_upstream_as_a_path(start):
    up = LineUpstream()
    try:
        r = start(str(up.port))
        got = curl("--path-as-is", f"{r.public}//etc/x?y=1", text=True)
        assert got.stdout == "GET //etc/x?y=1 HTTP/1.1"
        assert up.lines == ["GET //etc/x?y=1 HTTP/1.1"]
    finally:
        up.close()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def lowest_free_fd(pid):
    taken = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(taken) + 1) if n not in taken)


@pytest.mark.parametrize("via", ["tunnel", "inspector"])
def test_over_long_field_gets_431_and_leaves_nothing_held(start, upstream, via):
    r = start(str(upstream.port))
    public = r.public
    addr = public if via == "tunnel" else f"http://{r.inspect}"
    assert json.loads(curl(f"{public}/warm", text=True).stdout)["path"] == "/warm"
    curl(f"{addr}/warm")
    pid = r.p.pid
    before = open_fds(pid)
    for i in range(50):
        s = connect(addr)
        try:
            s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
            answer = read_until_closed(s, time.monotonic() + 20)
        finally:
            s.close()
        assert answer is not None, f"request {i}: the connection stayed open"
        assert answer.startswith(b"HTTP/1.1 431 "), answer[:200]
    wait_until(lambda: open_fds(pid) <= before, f"descriptors back to {before}")
    assert not [x for x in upstream.seen if x["path"] == "/big"]
    assert not [l for l in r.lines if "uncaught exception" in l or "panic" in l], r.lines[-20:]
    # Still serving.
    assert json.loads(curl(f"{public}/after", text=True).stdout)["path"] == "/after"


GRACE = 5  # seconds the local server gives requests in progress at shutdown


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_process_whatever_connections_remain(start, upstream, sig):
    r = start(str(upstream.port))
    public = r.public
    inspector = f"http://{r.inspect}"
    assert json.loads(curl(f"{public}/warm", text=True).stdout)["path"] == "/warm"
    held = []
    requests = [
        b"",  # silent
        b"GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ",  # mid-head
        b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome",  # mid-body
        b"GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",  # answered 431, left open
    ]
    try:
        for addr in (public, inspector):
            for _ in range(10):
                for req in requests:
                    s = connect(addr)
                    held.append(s)
                    if req:
                        s.sendall(req)
        # The over-long fields were refused (and every earlier connection taken up) before the signal.
        for s in held[3::4]:
            s.settimeout(20)
            assert s.recv(64).startswith(b"HTTP/1.1 431 ")
        before = time.monotonic()
        rc = r.stop(sig, timeout=60)
        took = time.monotonic() - before
    finally:
        for s in held:
            s.close()
    assert rc == 0, r.lines[-30:]
    assert took < GRACE + 5, f"ended {took:.1f}s after the signal"
    assert r.messages()[-1] == "Bye", r.lines[-10:]


class UpgradeEcho(socketserver.BaseRequestHandler):
    """Switches every request to a protocol that echoes what comes."""

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
        while chunk := self.request.recv(4096):
            self.request.sendall(chunk)


class UpgradeUpstream(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), UpgradeEcho)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def listening_ports(pid):
    """The TCP ports the process listens on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    ports = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def upgraded_on_local_listener(pid, inspect_port):
    """A connection to kivo's local HTTP server (not through the tunnel), upgraded and echoing."""
    port = wait_until(lambda: listening_ports(pid) - {inspect_port}, "the local listener").pop()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    assert got.startswith(b"HTTP/1.1 101 "), got[:200]
    s.sendall(b"ping")
    got = got.split(b"\r\n\r\n", 1)[1]
    while b"ping" not in got:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    return s


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_process_with_an_upgraded_connection_open(start, sig):
    up = UpgradeUpstream()
    try:
        r = start(str(up.port))
        assert r.public  # the tunnel is up
        s = upgraded_on_local_listener(r.p.pid, int(r.inspect.rsplit(":", 1)[1]))
        try:
            before = time.monotonic()
            rc = r.stop(sig, timeout=60)
            took = time.monotonic() - before
        finally:
            s.close()
    finally:
        up.close()
    assert rc == 0, r.lines[-30:]
    assert took < GRACE + 5, f"ended {took:.1f}s after the signal"
    assert r.messages()[-1] == "Bye", r.lines[-10:]


def test_ctrl_c_in_the_terminal_ends_the_run_with_an_upgraded_connection_open(svc, node, tmp_path):
    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    node.server_info = {"host_url": "http://127.0.0.1:{port}"}
    up = UpgradeUpstream()
    pane = Pane(tmp_path)
    s = None
    try:
        inspect_port = free_port()
        env = (f"KIVO_ADDR={svc.url} KIVO_ANALYTICS_ADDR=http://127.0.0.1:9 KIVO_TOKEN=user-token "
               f"KIVO_INSPECT_ADDR=127.0.0.1:{inspect_port} XDG_CONFIG_HOME={tmp_path}/.config")
        pane.keys(f"cd {tmp_path}; env {env} {kivo_path()} http {up.port}; echo EXIT\"=$?\"", "Enter")
        pane.wait_text("kivo http", timeout=40)
        shell = int(pane.flag("pane_pid"))
        kivo = wait_until(lambda: [p for p in descendants(shell) if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(kivo_path())],
                          "kivo under the shell")[0]
        wait_until(lambda: inspect_port in listening_ports(kivo), "the inspector")
        s = upgraded_on_local_listener(kivo, inspect_port)
        pane.keys("C-c")
        pane.wait(lambda: pane.flag("alternate_on") == "0", "the main screen")
        pane.wait_text("EXIT=0", timeout=GRACE + 5)
        assert "Bye" in pane.screen()
    finally:
        if s:
            s.close()
        pane.close()
        up.close()


def test_visitor_through_the_tunnel_gets_502_when_kivo_is_out_of_descriptors(start, upstream):
    r = start(str(upstream.port))
    public = r.public
    pid = r.p.pid
    before = open_fds(pid)
    assert json.loads(curl(f"{public}/warm", text=True).stdout)["path"] == "/warm"
    # The visit's descriptors are given back (the upstream connection may stay pooled).
    wait_until(lambda: open_fds(pid) <= before + 1, "the warm-up's descriptors back")
    saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    try:
        # The soft limit at the lowest free descriptor: the next one kivo asks for is refused.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_fd(pid), saved[1]))
        code, _ = curl_code(f"{public}/starved", text=True)
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
    assert code == 502, r.lines[-20:]
    assert not [x for x in upstream.seen if x["path"] == "/starved"]
    # Serving again once descriptors are there.
    assert json.loads(curl(f"{public}/after", text=True).stdout)["path"] == "/after"

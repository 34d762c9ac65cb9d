"""Request capture, the capture store's feed, replay and the request inspector, behind a real
tunnel client (tests/capture_driver) to the stand-in node; and the session inspector of database
tunnels (`kivo postgres`, `kivo redis`)."""
import gzip
import http.server
import json
import os
import pathlib
import queue
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
from support import HTTPUpstream, curl, free_port, stop_process  # noqa: E402

PNG10 = b"\x89PNG\r\n\x1a\n\x00\x00"


def built(name, sub):
    for cand in [ROOT / "build/test/tests" / sub / name]:
        if cand.exists():
            return str(cand)
    pytest.skip(f"{name} not built")


class Proc:
    """A driver process; stdout lines are events, stderr its log."""

    def __init__(self, argv, env=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
             "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
        e.update(env or {})
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e)
        self.lines, self.errlines = [], []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, args=(self.p.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.p.stderr, self.errlines), daemon=True).start()

    def _read(self, f, dst):
        for line in f:
            with self._cond:
                dst.append(line.rstrip("\n"))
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

    def event(self, prefix, timeout=60):
        return self._wait(self.lines, lambda l: l.startswith(prefix), timeout)

    def log(self, text, timeout=60):
        return self._wait(self.errlines, lambda l: text in l, timeout)

    def logged(self, text, n, timeout=60):
        """Waits until n log lines hold text."""
        end = time.monotonic() + timeout
        with self._cond:
            while sum(text in l for l in self.errlines) < n:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fewer than {n} {text!r} in {self.errlines[-40:]}")
                self._cond.wait(left)

    def close(self):
        return stop_process(self.p, timeout=15)


class Upstream(HTTPUpstream):
    """The user's application: records what it receives and answers by path."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        self.redirect_to = ""
        up = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    out = b""
                    while True:
                        size = int(self.rfile.readline().strip().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return out
                        out += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def _send(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _any(self):
                body = self._body()
                with up.lock:
                    up.seen.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                    "body": body})
                p = self.path
                if p.startswith("/json-gzip"):
                    self._send(200, gzip.compress(b'{"hello":"world"}'),
                               [("Content-Type", "application/json"), ("Content-Encoding", "gzip")])
                elif p.startswith("/image"):
                    enc = p.split("enc=")[1] if "enc=" in p else ""
                    hs = [("Content-Type", "image/png")] + ([("Content-Encoding", enc)] if enc else [])
                    self._send(200, PNG10, hs)
                elif p.startswith("/events"):
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Cache-Control", "no-cache")
                    self.end_headers()
                    for i in range(3):
                        self.wfile.write(f"data: tick {i}\n\n".encode())
                        self.wfile.flush()
                        time.sleep(0.4)
                    self.close_connection = True
                elif p.startswith("/redirect"):
                    self._send(302, b"", [("Location", up.redirect_to)])
                elif p.startswith("/big"):
                    self._send(200, b"x" * (1 << 20), [("Content-Type", "text/plain")])
                else:
                    self._send(200, b"id=" + self.headers.get("X-Request-ID", "").encode(),
                               [("Content-Type", "text/plain")])

            do_GET = do_POST = do_PUT = do_DELETE = _any

        super().__init__(H)

    def wait_seen(self, pred, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for s in self.seen:
                    if pred(s):
                        return s
            time.sleep(0.05)
        raise AssertionError(f"upstream never saw it; seen={[s['path'] for s in self.seen]}")


pytestmark = [pytest.mark.node(host_url="http://127.0.0.1:{port}"), pytest.mark.upstream(cls=Upstream)]


@pytest.fixture
def procs():
    started = []
    yield started
    for p in started:
        rc = p.close()
        if rc != 0:
            report = "\n".join(p.errlines)
            at = report.find("ERROR: AddressSanitizer")
            if at < 0:
                at = report.find("ERROR: LeakSanitizer")
            pytest.fail(f"driver exit {rc}:\n{report[at:at + 12000] if at >= 0 else report[-3000:]}")


def capture(svc, node, upstream, procs, *args, env=None, tunnel=True):
    if tunnel:
        svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    argv = [built("kivo_capture_driver", "capture_driver"), "--api", svc.url, "--upstream", upstream.url,
            "--inspect-addr", "127.0.0.1:%d" % free_port(), *args]
    if not tunnel:
        argv.append("--no-tunnel")
    p = Proc(argv, env)
    procs.append(p)
    inspect = p.event("INSPECT")
    ready = p.event("READY")
    p.inspect = inspect.split(" ", 1)[1] if inspect.startswith("INSPECT ") else ""
    p.public = ready.split(" ", 1)[1] if " " in ready else ""
    if p.inspect:
        wait_listening(p.inspect)
    return p


def wait_listening(addr, timeout=60):
    """The inspector serves on its own thread; READY can come first."""
    host, port = addr.rsplit(":", 1)
    end = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=2).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def call(url, method="GET", data=None, headers=None, timeout=20):
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def history(p):
    st, _, body = call(f"http://{p.inspect}/v1/history")
    assert st == 200
    return json.loads(body)


def entry_for(p, pred, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for e in history(p):
            if pred(e):
                return e
        time.sleep(0.1)
    raise AssertionError(f"no such entry in {[e['request']['request_uri'] for e in history(p)]}")


def test_request_id_bodies_and_ways(svc, node, upstream, procs):
    p = capture(svc, node, upstream, procs)
    pub = p.public
    assert pub.startswith("http://127.0.0.1:")

    r = curl("-H", "X-Request-ID: given-1", pub + "/plain?a=1")
    assert r.stdout == b"id=given-1"
    r = curl(pub + "/plain?a=2")
    made = r.stdout.decode().split("=", 1)[1]
    assert len(made) == 27
    e = entry_for(p, lambda e: e["request"]["raw_query"] == "a=2")
    assert e["id"] == made and e["request"]["headers"]["X-Request-Id"] == [made]
    assert e["response"]["status"] == "OK" and e["response"]["status_code"] == 200
    assert e["request"]["remote_addr"] == "127.0.0.1"
    assert entry_for(p, lambda e: e["id"] == "given-1")["request"]["path"] == "/plain"
    p.event("ENTRY " + made)

    curl("--compressed", pub + "/json-gzip")
    e = entry_for(p, lambda e: e["request"]["path"] == "/json-gzip")
    assert e["response"]["body"] == '{"hello":"world"}' and e["response"]["original_encoding"] == "gzip"

    for enc, want in [("", "data:image/png;base64,iVBORw0KGgoAAA=="), ("gzip", "<compressed image data>"),
                      ("identity", "<compressed image data>")]:
        curl("-o", "/dev/null", pub + "/image?enc=" + enc)
        e = entry_for(p, lambda e: e["request"]["raw_query"] == "enc=" + enc)
        assert e["response"]["body"] == want
        assert e["response"].get("body_was_converted_to_data_uri", False) == (enc == "")
        assert e["response"]["body_size"] == 10

    upload = b"u" * 300000
    r = subprocess.run(["curl", "-sS", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: text/plain",
                        "--data-binary", "@-", pub + "/upload"], input=upload, capture_output=True, timeout=30)
    assert r.returncode == 0
    e = entry_for(p, lambda e: e["request"]["path"] == "/upload")
    assert e["request"]["body_size"] == len(upload) and e["request"]["body"] == upload.decode()
    assert upstream.wait_seen(lambda s: s["path"] == "/upload")["body"] == upload


def test_event_stream_passes_event_by_event(svc, node, upstream, procs):
    p = capture(svc, node, upstream, procs)
    c = subprocess.Popen(["curl", "-sN", "-H", "Accept: text/event-stream", p.public + "/events"],
                         stdout=subprocess.PIPE)
    t0 = time.monotonic()
    first = c.stdout.readline()
    t_first = time.monotonic() - t0
    rest = c.stdout.read()
    t_all = time.monotonic() - t0
    c.wait(10)
    assert first == b"data: tick 0\n"
    assert b"tick 2" in rest
    assert t_all - t_first > 0.6  # the first event came before the stream ended
    e = entry_for(p, lambda e: e["request"]["path"] == "/events")
    assert e["response"]["status_code"] == 200 and e["response"]["headers"] is None
    assert e["response"]["body"] == "" and e["response"]["body_size"] == 0


def ws_echo_server():
    import asyncio
    import websockets

    ready = queue.Queue()

    def run():
        async def echo(ws, *_):
            async for m in ws:
                await ws.send(m)

        async def main():
            async with websockets.serve(echo, "127.0.0.1", 0) as s:
                ready.put(s.sockets[0].getsockname()[1])
                await asyncio.Future()

        asyncio.run(main())

    threading.Thread(target=run, daemon=True).start()
    return ready.get(timeout=10)


# "keep-alive, Upgrade" takes the full-capture way: the proxy switches protocols through the
# connection without a status write, so the entry says 200 with the response headers.
@pytest.mark.parametrize("connection, want_status, want_headers",
                         [("Upgrade", 101, False), ("keep-alive, Upgrade", 200, True)])
def test_websocket_echo(svc, node, procs, connection, want_status, want_headers):
    ws_port = ws_echo_server()

    class U:
        url = f"http://127.0.0.1:{ws_port}"

    p = capture(svc, node, U, procs)
    host = p.public.split("//")[1]
    s = socket.create_connection(tuple([host.split(":")[0], int(host.split(":")[1])]), timeout=10)
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nConnection: {connection}\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    assert head.startswith(b"HTTP/1.1 101")
    # One masked text frame "hi"; the echo comes back unmasked.
    mask = b"\x01\x02\x03\x04"
    s.sendall(b"\x81\x82" + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b"hi")))
    got = head.split(b"\r\n\r\n", 1)[1]
    while len(got) < 4:
        got += s.recv(4096)
    assert got[:4] == b"\x81\x02hi"
    s.close()
    e = entry_for(p, lambda e: e["request"]["path"] == "/ws")
    assert e["response"]["status_code"] == want_status
    assert (e["response"]["headers"] is not None) == want_headers


# The debug line of a watcher that the store's feed has taken on.
WATCHER = "Watch client connected"


class Feed:
    """A watcher of /v1/watch that parses server-sent event frames."""

    def __init__(self, addr, read=True):
        host, port = addr.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=30)
        if not read:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.s.sendall(f"GET /v1/watch HTTP/1.1\r\nHost: {addr}\r\n\r\n".encode())
        self.frames = queue.Queue()
        self.first_byte_at = None
        self.opened = time.monotonic()
        if read:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        head_done = False
        try:
            while True:
                d = self.s.recv(65536)
                if not d:
                    return
                if self.first_byte_at is None:
                    self.first_byte_at = time.monotonic()
                buf += d
                if not head_done:
                    if b"\r\n\r\n" not in buf:
                        continue
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    self.head = head.decode()
                    head_done = True
                # chunked framing: drop chunk-size lines, keep data
                while True:
                    if b"\r\n" not in buf:
                        break
                    size_line, rest = buf.split(b"\r\n", 1)
                    size = int(size_line, 16)
                    if len(rest) < size + 2:
                        break
                    self._data(rest[:size])
                    buf = rest[size + 2:]
        except OSError:
            return

    pending = b""

    def _data(self, d):
        self.pending += d
        while b"\n\n" in self.pending:
            frame, self.pending = self.pending.split(b"\n\n", 1)
            lines = frame.decode().split("\n")
            ev = lines[0][len("event: "):]
            data = lines[1][len("data: "):]
            self.frames.put((ev, data, time.monotonic()))

    def next(self, timeout=30):
        return self.frames.get(timeout=timeout)

    def close(self):
        self.s.close()


def test_feed_frames_pings_and_leaving_watchers(svc, node, upstream, procs):
    p = capture(svc, node, upstream, procs)
    curl(p.public + "/before")
    f = Feed(p.inspect)
    p.logged(WATCHER, 1)
    time.sleep(0.3)  # a short look for bytes that must not come
    assert f.first_byte_at is None  # nothing before the first frame
    curl("-H", "X-Request-ID: feed-1", p.public + "/after")
    ev, data, _ = f.next()
    assert ev == "request"
    hist = [e for e in history(p) if e["id"] == "feed-1"]
    assert json.loads(data) == hist[0]
    assert data == json.dumps(hist[0], separators=(",", ":"), ensure_ascii=False).replace(
        "<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    assert "HTTP/1.1 200" in f.head and "Content-Type: text/event-stream" in f.head
    ev, data, at = f.next(timeout=15)
    assert (ev, data) == ("ping", "null")
    assert 9 <= at - f.opened <= 13

    # A watcher that left holds nothing up, and neither does one that stopped reading (dropped
    # after its frame write made no progress for 5 s).
    gone = Feed(p.inspect)
    p.logged(WATCHER, 2)
    gone.close()
    stalled = Feed(p.inspect, read=False)
    p.logged(WATCHER, 3)
    # Parked watchers hold no thread of the inspector: it still answers.
    assert call(f"http://{p.inspect}/v1/status", timeout=5)[0] == 200
    t0 = time.monotonic()
    for i in range(12):
        r = curl("-o", "/dev/null", "-w", "%{http_code}", p.public + f"/big?{i}", timeout=60)
        assert r.stdout == b"200"
    assert time.monotonic() - t0 < 40
    seen = 0
    while True:
        try:
            ev, _, _ = f.next(timeout=5)
        except queue.Empty:
            break
        seen += ev == "request"
    assert seen == 12
    stalled.close()
    f.close()


def test_replay(svc, node, upstream, procs):
    p = capture(svc, node, upstream, procs)
    base = f"http://{p.inspect}/v1/replay"

    def replay(body, headers=None):
        return call(base, "POST", json.dumps(body).encode() if body is not None else b"", headers)

    st, _, body = replay({"path": "api/items?x=1"})
    assert st == 200 and json.loads(body)["path"] == "api/items?x=1"
    upstream.wait_seen(lambda s: s["path"] == "/api/items?x=1" and s["method"] == "GET")
    entry_for(p, lambda e: e["request"]["request_uri"] == "/api/items?x=1")  # came back through the tunnel

    upstream.seen.clear()
    assert replay(None)[0] == 200
    upstream.wait_seen(lambda s: s["path"] == "/" and s["method"] == "GET")

    assert replay({"method": "PUT", "path": "/img", "body": "data:image/png;base64,iVBORw0KGgoAAA==",
                   "body_was_converted_to_data_uri": True, "headers": {"Content-Length": ["99"]}})[0] == 200
    s = upstream.wait_seen(lambda s: s["path"] == "/img")
    assert s["body"] == PNG10 and s["headers"]["Content-Type"] == "image/png"

    assert replay({"method": "POST", "path": "/gz", "body": '{"a":1}', "original_encoding": " GZIP ",
                   "headers": {"Content-Encoding": ["gzip"], "X-Multi": ["1", "2"]}})[0] == 200
    s = upstream.wait_seen(lambda s: s["path"] == "/gz")
    assert gzip.decompress(s["body"]) == b'{"a":1}' and s["headers"]["Content-Encoding"] == "gzip"
    assert s["headers"]["X-Multi"] == "1"

    assert replay({"method": "POST", "path": "/id", "body": "plain", "original_encoding": "identity",
                   "headers": {"Content-Encoding": ["identity"]}})[0] == 200
    s = upstream.wait_seen(lambda s: s["path"] == "/id")
    assert s["body"] == b"plain" and "Content-Encoding" not in s["headers"]

    st, _, body = call(base, "POST", b"{bad", {"X-Request-ID": "rq-9"})
    err = json.loads(body)
    assert st == 400 and err["code"] == "BadRequest" and err["request_id"] == "rq-9"
    assert err["error"].startswith("failed to decode request: ")

    # Redirects to another host drop the credentials.
    landing = Upstream()
    upstream.redirect_to = f"http://localhost:{landing.port}/landing"
    assert replay({"path": "/redirect", "headers": {"Cookie": ["c=1"], "Authorization": ["Bearer t"],
                                                     "X-Keep": ["k"]}})[0] == 200
    s = landing.wait_seen(lambda s: s["path"] == "/landing")
    assert "Cookie" not in s["headers"] and "Authorization" not in s["headers"] and s["headers"]["X-Keep"] == "k"
    assert upstream.wait_seen(lambda s: s["path"] == "/redirect")["headers"]["Cookie"] == "c=1"
    landing.close()

    # Status and settings of the running tunnel.
    st, _, body = call(f"http://{p.inspect}/v1/status")
    assert json.loads(body) == {"connected": True, "address": p.public}
    st, _, body = call(f"http://{p.inspect}/v1/settings")
    assert json.loads(body)["inspector_version"] == "1.4.0"

    # DELETE empties the store.
    st, _, body = call(f"http://{p.inspect}/v1/history", "DELETE")
    assert (st, json.loads(body)) == (200, [])
    assert history(p) == []


def test_replay_without_client_and_unreachable(svc, node, upstream, procs):
    p = capture(svc, node, upstream, procs, tunnel=False)
    st, _, body = call(f"http://{p.inspect}/v1/replay", "POST", b"{}")
    err = json.loads(body)
    assert st == 400 and err == {"code": "BadRequest", "error": "failed to create new request: address is empty"}
    st, _, body = call(f"http://{p.inspect}/v1/status")
    assert json.loads(body) == {"connected": False, "address": ""}

    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    node.server_info = {"host_url": "http://127.0.0.1:%d" % closed.getsockname()[1]}
    q = capture(svc, node, upstream, procs)
    closed.close()
    st, _, body = call(f"http://{q.inspect}/v1/replay", "POST", b"{}")
    err = json.loads(body)
    assert st == 500 and err["code"] == "InternalServerError"
    assert err["error"].startswith("failed to replay request: ")


def test_foreign_host_or_origin_is_refused(svc, node, upstream, procs):
    p = capture(svc, node, upstream, procs)
    port = p.inspect.rsplit(":", 1)[1]
    for headers in [{"Host": "evil.example:" + port}, {"Origin": "http://evil.example"},
                    {"Origin": "null"}]:
        st, _, body = call(f"http://{p.inspect}/v1/replay", "POST", b'{"path":"/nope"}', headers)
        assert (st, body) == (403, b"Forbidden\n"), headers
    for headers in [{"Host": "localhost:" + port}, {"Origin": "http://" + p.inspect}, {"Host": "[::1]:" + port}]:
        assert call(f"http://{p.inspect}/v1/status", headers=headers)[0] == 200, headers
    time.sleep(0.5)
    assert not [s for s in upstream.seen if s["path"] == "/nope"]


def test_inspect_address_search(svc, node, upstream, procs):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    p = capture(svc, node, upstream, procs, "--inspect-addr", f"127.0.0.1:{port}")
    assert p.inspect in (f"127.0.0.1:{port + 1}", f"127.0.0.1:{port + 2}")
    busy.close()
    q = capture(svc, node, upstream, procs, "--inspect-addr", "localhost:5000")
    assert q.lines[0].startswith("LOCAL")
    assert "failed to parse inspect address" in q.event("INSPECT-FAILED")
    q.log("Failed to find address for Web Interface")
    r = curl(q.public + "/still")  # the tunnel runs on, capture too
    assert r.stdout.startswith(b"id=")
    q.event("ENTRY")


class Site:
    """A stand-in for the inspector's web site."""

    def __init__(self):
        self.seen = []
        site = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                site.seen.append((self.path, dict(self.headers)))
                body = b"page " + self.path.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d/base" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


def test_page_proxy(svc, node, upstream, procs):
    site = Site()
    p = capture(svc, node, upstream, procs, "--inspector-version", "2.0.0", env={"KIVO_INSPECTOR_ADDR": site.url})
    cases = [("/", "/base/2.0.0/index.html"), ("/requests/42", "/base/2.0.0/index.html"),
             ("/requests/42/", "/base/2.0.0/index.html"), ("/assets/app.js?x=1", "/base/2.0.0/assets/app.js?x=1")]
    for path, want in cases:
        st, _, body = call(f"http://{p.inspect}{path}", headers={"Cookie": "other-app=secret",
                                                                 "Authorization": "Basic eDp5"})
        assert (st, body) == (200, b"page " + want.encode()), path
        got_path, headers = site.seen[-1]
        assert got_path == want
        assert "Cookie" not in headers and "Authorization" not in headers
        assert headers["X-Kivo-Cli-Version"]
        assert headers["Host"] == site.url.split("//")[1].split("/")[0]
    # The replay path of the session inspector does not exist here: /v1/replay is the API.
    site.close()
    st, _, body = call(f"http://{p.inspect}/elsewhere")
    assert st == 500 and body


def test_fs_ui(svc, node, upstream, procs, tmp_path):
    dist = tmp_path / "static/kivouiv2/dist"
    dist.mkdir(parents=True)
    (dist / "index.html").write_text("<p>local ui</p>")
    (tmp_path / "secret.txt").write_text("no")
    q = subprocess.Popen([built("kivo_capture_driver", "capture_driver"), "--api", svc.url, "--upstream",
                          upstream.url, "--inspect-addr", "127.0.0.1:%d" % free_port(), "--fs-ui", "--no-tunnel"],
                         cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env={"PATH": os.environ.get("PATH", ""), "HOME": "/nonexistent",
                              "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")})
    try:
        addr = ""
        for line in q.stdout:
            if line.startswith("INSPECT "):
                addr = line.split()[1]
            if line.startswith("READY"):
                break
        wait_listening(addr)
        st, _, body = call(f"http://{addr}/")
        assert st == 200 and body == b"<p>local ui</p>"
        assert call(f"http://{addr}/../../secret.txt")[0] == 404
        assert call(f"http://{addr}/%2e%2e/%2e%2e/%2e%2e/secret.txt")[0] in (400, 404)
    finally:
        q.terminate()
        q.wait(15)


@pytest.mark.parametrize("handler, marker", [("postgres", "--"), ("redis", "#")])
def test_sessions_from_audit_events(svc, node, handler, marker, tmp_path):
    from tunnel_proc import KivoProc, base_env
    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    site = Site()
    d = KivoProc([handler, "5432", "--log-level", "debug"],
                 base_env(svc, tmp_path, KIVO_INSPECTOR_ADDR=site.url, KIVO_INSPECT_ADDR="127.0.0.1:%d" % free_port()))
    try:
        addr = d.wait_log(r"Web Interface: http://(127\.0\.0\.1:\d+)").group(1)
        d.wait_log("Forwarding ")
        wait_listening(addr)
        node.wait_forward()
        check_session_inspector(svc, node, site, addr, handler, marker, d)
    finally:
        d.signal()
        assert d.wait(15) == 0
        assert "Sanitizer" not in d.output()


def check_session_inspector(svc, node, site, addr, handler, marker, d):
    base = f"http://{addr}"
    assert json.loads(call(base + "/v1/history")[2]) == []
    f = Feed(addr)
    d.wait_log(WATCHER)
    s1 = {"session_id": "s1", "database_name": "shop", "database_user": "bob", "query": "select 1"}
    s2 = {"session_id": "s2", "database_name": "", "database_user": "amy"}
    node.audit([("on-session-start", s1), ("on-query", s1), ("on-query", dict(s1, query="")),
                ("on-session-start", s2), ("on-session-end", s2)])
    kinds = [f.next()[0:2] for _ in range(5)]
    assert [k for k, _ in kinds] == ["request"] * 5
    first = json.loads(kinds[0][1])
    assert first["type"] == "on-session-start" and first["session"]["id"] == "s1" and "query" not in first
    second = json.loads(kinds[1][1])
    assert second["type"] == "on-query" and second["query"] == "select 1" and "session" not in second
    f.close()

    sessions = sorted(json.loads(call(base + "/v1/history")[2]), key=lambda s: s["id"])
    assert [(s["id"], s["active"], s["protocol_handler"]) for s in sessions] == [("s1", True, handler),
                                                                                  ("s2", False, handler)]
    one = json.loads(call(base + "/v1/sessions/s1")[2])
    assert [e["type"] for e in one["events"]] == ["on-query", "on-query"]
    assert json.loads(call(base + "/v1/sessions/s2")[2])["events"] is None
    assert call(base + "/v1/sessions/nope")[0:3:2] == (404, b"404 page not found\n")
    assert json.loads(call(base + "/v1/sessions/")[2]) == []

    st, hs, text = call(base + "/v1/session_download/s1")
    assert hs["Content-Disposition"] == 'attachment; filename="kivo_session_s1.log"'
    lines = text.decode().split("\n")
    assert lines[0] == marker and lines[1] == f"{marker} Session ID: s1"
    assert lines[2].startswith(f"{marker} Session Started At: ")
    assert lines[3:6] == [f"{marker} Database User: bob", f"{marker} Database Name: shop", marker]
    assert text.decode().count("select 1") == 1 and "Ended At" not in text.decode()
    text2 = call(base + "/v1/session_download/s2")[2].decode()
    assert "Ended At" in text2 and "Database Name" not in text2

    st, _, body = call(base + "/v1/sessions/s1?purge=true", "DELETE")
    assert st == 200 and json.loads(body)["events"] == []
    st, _, body = call(base + "/v1/sessions/s1?purge=1", "DELETE")
    assert (st, body) == (200, b"")
    assert call(base + "/v1/sessions/s1")[0] == 404
    st, _, body = call(base + "/v1/history", "DELETE")
    assert json.loads(body) == [] and json.loads(call(base + "/v1/history")[2]) == []
    # The session inspector has no replay: the page answers it, under the service's inspector version.
    version = svc.fixtures["client_settings"]["inspector_version"]
    assert call(base + "/v1/replay", "POST", b"{}")[2] == f"page /base/{version}/index.html".encode()
    site.close()

"""The local handlers of the http command (tests/handler_serve) against real peers: litmus for WebDAV,
curl for the file server and the single-page app, Python upstreams behind the reverse proxy."""
import asyncio
import http.server
import os
import pathlib
import re
import socket
import subprocess
import threading

import pytest

from support import HTTPUpstream, curl, curl_code, free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.serve("handler_serve", "KIVO_HANDLER_SERVE")


# --- WebDAV ---------------------------------------------------------------------------------------

def test_litmus_suites_pass(serve, tmp_path):
    root = tmp_path / "dav"
    root.mkdir()
    s = serve("webdav", str(root))
    assert s.address == f"webdav://{root}"
    env = dict(os.environ, TESTS="basic copymove props locks")
    r = subprocess.run(["litmus", s.url + "/"], capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    summaries = re.findall(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed", r.stdout)
    assert {name for name, *_ in summaries} == {"basic", "copymove", "props", "locks"}, r.stdout
    for name, run, passed, failed in summaries:
        assert run == passed and failed == "0", f"{name}: {r.stdout}"


def test_webdav_destination_and_links_stay_inside(serve, tmp_path):
    root, outside = tmp_path / "dav", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    (root / "a.txt").write_text("A")
    (root / "out").symlink_to(outside)
    s = serve("webdav", str(root))
    status, _ = curl_code(s.url + "/a.txt", "-X", "COPY", "-H", f"Destination: {s.url}/../../../outside/b.txt",
                          "--path-as-is", max_time=10, timeout=20)
    assert status == 409  # lands at /outside/b.txt inside the root, whose parent does not exist
    status, _ = curl_code(s.url + "/a.txt", "-X", "MOVE", "-H", f"Destination: {s.url}/out/b.txt", max_time=10,
                          timeout=20)
    assert status == 409
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", str(root / "a.txt"),
                        s.url + "/out/c.txt"], capture_output=True, text=True, timeout=20)
    assert r.stdout == "409"
    status, body = curl_code(s.url + "/out/secret.txt", max_time=10, timeout=20)
    assert status == 404 and b"secret" not in body
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt"]
    assert (root / "a.txt").read_text() == "A"


# --- file server and single-page app ---------------------------------------------------------------

@pytest.fixture
def site(tmp_path):
    root, outside = tmp_path / "site", tmp_path / "outside"
    (root / "assets").mkdir(parents=True)
    outside.mkdir()
    (outside / "secret.txt").write_text("top secret")
    (root / "digits.txt").write_text("0123456789")
    (root / "index.html").write_text("<html>app</html>")
    (root / "assets" / "app.js").write_text("run()")
    (root / "leak.txt").symlink_to(outside / "secret.txt")
    (root / "leakdir").symlink_to("../outside")
    return root


def test_file_server_range_and_conditional(serve, site):
    s = serve("fs", str(site))
    assert s.address == f"fs://{site}"
    r = curl("-i", "-H", "Range: bytes=2-5", s.url + "/digits.txt", max_time=10, timeout=20)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 206"), head
    assert b"Content-Range: bytes 2-5/10" in head
    assert body == b"2345"

    r = curl("-i", s.url + "/digits.txt", max_time=10, timeout=20)
    lm = re.search(rb"Last-Modified: ([^\r]+)", r.stdout).group(1).decode()
    status, body = curl_code(s.url + "/digits.txt", "-H", f"If-Modified-Since: {lm}", max_time=10, timeout=20)
    assert status == 304 and body == b""
    etag = re.search(rb"Etag: ([^\r]+)", r.stdout).group(1).decode()
    status, _ = curl_code(s.url + "/digits.txt", "-H", f"If-None-Match: {etag}", max_time=10, timeout=20)
    assert status == 304
    status, body = curl_code(s.url + "/digits.txt", "-H", 'If-None-Match: "other"', max_time=10, timeout=20)
    assert status == 200 and body == b"0123456789"


@pytest.mark.parametrize("mode", ["fs", "spa"])
def test_climbing_paths_and_links_stay_inside(serve, site, mode):
    s = serve(mode, str(site))
    for path in ["/../outside/secret.txt", "/../../../../../etc/passwd", "/%2e%2e/outside/secret.txt",
                 "/assets/../../outside/secret.txt", "/leak.txt", "/leakdir/secret.txt"]:
        status, body = curl_code(s.url + path, "--path-as-is", max_time=10, timeout=20)
        assert b"top secret" not in body and b"root:" not in body, path
        if mode == "fs":
            assert status == 404, path
        else:
            assert status == 200 and body == b"<html>app</html>", path


def test_spa_routes_assets_and_directories(serve, site):
    s = serve("spa", str(site))
    assert curl_code(s.url + "/dashboard/users/7", max_time=10, timeout=20) == (200, b"<html>app</html>")
    assert curl_code(s.url + "/assets/app.js", max_time=10, timeout=20) == (200, b"run()")
    status, body = curl_code(s.url + "/assets/", max_time=10, timeout=20)
    assert status == 200 and b'<a href="app.js">app.js</a>' in body
    r = curl("-i", s.url + "/assets", max_time=10, timeout=20)
    assert r.stdout.startswith(b"HTTP/1.1 301") and b"Location: assets/" in r.stdout


# --- reverse proxy -------------------------------------------------------------------------------

def test_refusing_upstream_gives_the_page(serve):
    port = free_port()
    s = serve("proxy", f"http://127.0.0.1:{port}")
    r = curl("-i", "-H", 'X-Request-ID: <script>alert("x")</script>&', s.url + "/some/path", max_time=10, timeout=20)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 502"), head
    assert b"Content-Type: text/html; charset=utf-8" in head
    text = body.decode()
    assert f"<b>localhost:{port}</b>" in text
    assert "#&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&amp;</p>" in text
    assert "<script>" not in text


def test_html_head_gets_the_capture_scripts(serve):
    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<html><HEAD><title>t</title></HEAD><body>hi</body></html>" if self.path == "/page" else b'{"x":"</head>"}'
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8" if self.path == "/page" else "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    up = HTTPUpstream(H)
    try:
        s = serve("proxy", f"http://127.0.0.1:{up.server_port}", "--capture", "https://reports.test/i.js", "key-1")
        r = curl("-i", s.url + "/page", max_time=10, timeout=20)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        want = (b'<html><HEAD><title>t</title><script>\n    window.reportOptions = {\n        captureKey: "key-1"\n'
                b'    };\n</script>\n<script src="https://reports.test/i.js" async></script>\n</HEAD><body>hi</body></html>')
        assert body == want
        assert f"Content-Length: {len(want)}".encode() in head
        assert curl_code(s.url + "/json", max_time=10, timeout=20) == (200, b'{"x":"</head>"}')
    finally:
        up.close()


def test_event_stream_arrives_event_by_event(serve):
    gate = threading.Event()

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

            def chunk(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            chunk(b"data: one\n\n")
            gate.wait(10)  # the second event only after the first has been seen through the proxy
            chunk(b"data: two\n\n")
            self.wfile.write(b"0\r\n\r\n")

        def log_message(self, *a):
            pass

    up = HTTPUpstream(H)
    try:
        s = serve("proxy", f"http://127.0.0.1:{up.server_port}")
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
            c.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = b""
            while b"data: one" not in got:
                data = c.recv(4096)  # times out (fails) when the proxy holds the event back
                assert data, got
                got += data
            assert b"data: two" not in got
            gate.set()
            while True:
                data = c.recv(4096)
                if not data:
                    break
                got += data
            assert b"data: two" in got
    finally:
        gate.set()
        up.close()


def test_websocket_echo_through_the_proxy(serve):
    import websockets

    async def run():
        async def echo(ws):
            async for msg in ws:
                await ws.send(msg)

        async with websockets.serve(echo, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            s = await asyncio.to_thread(serve, "proxy", f"http://127.0.0.1:{port}")
            async with websockets.connect(f"ws://127.0.0.1:{s.port}/chat") as ws:
                for msg in ["hello", "x" * 70000, b"\x00\x01binary"]:
                    await ws.send(msg)
                    assert await asyncio.wait_for(ws.recv(), 5) == msg

    asyncio.run(run())

"""The response compression writer (tests/compress_serve: the writer in front of a reverse proxy) against
a Python upstream, decoded only by real decoders: Python's zlib, brotli and zstandard modules, and curl."""
import asyncio
import http.client
import http.server
import pathlib
import socket
import subprocess
import threading
import urllib.parse
import zlib

import brotli
import pytest
import zstandard

from support import HTTPUpstream

ROOT = pathlib.Path(__file__).resolve().parents[2]

ALL = ["gzip", "deflate", "br", "zstd"]
PAGE = ("<!doctype html><html><body>" + "".join(f"<p>row {i} of the page</p>" for i in range(400)) + "</body></html>").encode()


def decode(coding, data):
    if coding == "gzip":
        d = zlib.decompressobj(31)
    elif coding == "deflate":
        d = zlib.decompressobj(-15)
    elif coding == "br":
        return brotli.decompress(data)
    elif coding == "zstd":
        # A streamed frame has no content size in its header: decode through a stream reader.
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
    else:
        raise AssertionError(coding)
    out = d.decompress(data)
    assert d.eof, f"{coding} stream not complete"
    return out + d.flush()


def stream_decoder(coding):
    """An incremental decoder: feed(bytes) -> bytes decoded so far."""
    if coding == "gzip":
        return zlib.decompressobj(31).decompress
    if coding == "deflate":
        return zlib.decompressobj(-15).decompress
    if coding == "br":
        return brotli.Decompressor().process
    if coding == "zstd":
        return zstandard.ZstdDecompressor().decompressobj().decompress
    raise AssertionError(coding)


class Upstream(HTTPUpstream):
    def __init__(self):
        self.gates = {}
        super().__init__(UpstreamHandler)


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        if u.path == "/events":
            return self.events(q)
        status = int(q.get("status", "200"))
        body = PAGE if "body" not in q else q["body"].encode()
        if status in (204, 304):
            body = b""
        self.send_response(status)
        if "type" in q:
            if q["type"]:
                self.send_header("Content-Type", q["type"])
        else:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        for key in ("ETag", "Content-Range", "Content-Encoding", "Vary"):
            if key.lower() in q:
                self.send_header(key, q[key.lower()])
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def events(self, q):
        gate = self.server.gates[q["gate"]]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for i in range(3):
            self.wfile.write(f"id: {i}\ndata: event number {i}\n\n".encode())
            self.wfile.flush()
            # The next event goes out only once the client has decoded this one.
            if not gate.wait(15):
                return
            gate.clear()
        self.close_connection = True


pytestmark = [pytest.mark.serve("compress_serve", "KIVO_COMPRESS_SERVE"), pytest.mark.upstream(cls=Upstream)]


def fetch(port, path, accept=None, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    headers = {} if accept is None else {"Accept-Encoding": accept}
    c.request(method, path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


NEGOTIATION = [
    # (Accept-Encoding, offered codings, expected coding or None)
    ("gzip;q=0.5, br", ALL, "br"),
    ("gzip, br", ALL, "gzip"),
    ("br, gzip", ALL, "br"),
    ("*", ALL, "gzip"),
    ("br;q=0, *", ALL, "gzip"),
    ("gzip;q=0", ALL, None),
    ("gzip;q=1.5, deflate;q=0.9", ALL, "gzip"),
    ("gzip;q=abc, deflate;q=0.9", ALL, "gzip"),
    (None, ALL, None),
    ("identity", ALL, None),
    ("deflate", ALL, "deflate"),
    ("zstd", ALL, "zstd"),
    ("gzip, zstd", ["zstd", "br"], "zstd"),
    ("*;q=0.2, br;q=0.1", ["br", "deflate"], "deflate"),
]


@pytest.mark.parametrize("accept,offered,want", NEGOTIATION)
def test_negotiation(upstream, serve, accept, offered, want):
    s = serve(f"http://127.0.0.1:{upstream.server_port}", *offered)
    r, body = fetch(s.port, "/page", accept)
    assert r.status == 200
    if want is None:
        assert r.getheader("Content-Encoding") is None
        assert body == PAGE
        assert r.getheader("Content-Length") == str(len(PAGE))
    else:
        assert r.getheader("Content-Encoding") == want
        # The upstream's length is dropped; the server may state the compressed one.
        assert r.getheader("Content-Length") in (None, str(len(body)))
        assert len(body) < len(PAGE) // 3
        assert decode(want, body) == PAGE


UNTOUCHED = [
    ("HEAD", "/page"),
    ("GET", "/page?status=204"),
    ("GET", "/page?status=304&etag=%22v1%22"),
    ("GET", "/page?status=206&content-range=bytes%200-9/100&body=0123456789"),
    ("GET", "/page?type=image/png&body=PNGDATAPNGDATA"),
    ("GET", "/page?type=application/zip&body=PK-archive"),
    ("GET", "/page?content-encoding=identity-custom&body=preencoded"),
]


@pytest.mark.parametrize("method,path", UNTOUCHED)
def test_untouched(upstream, serve, method, path):
    s = serve(f"http://127.0.0.1:{upstream.server_port}")
    direct, direct_body = fetch(upstream.server_port, path, "gzip", method)
    r, body = fetch(s.port, path, "gzip, br, zstd", method)
    assert r.status == direct.status
    assert r.getheader("Content-Encoding") == direct.getheader("Content-Encoding")
    assert r.getheader("Content-Length") == direct.getheader("Content-Length")
    assert r.getheader("ETag") == direct.getheader("ETag")
    assert r.getheader("Vary") is None
    assert body == direct_body


@pytest.mark.parametrize("coding", ALL)
@pytest.mark.parametrize("path,want", [
    ("/page?type=image/svg%2Bxml&body=<svg></svg>", b"<svg></svg>"),
    ("/page?type=&body=no%20type%20at%20all", b"no type at all"),
    ("/page?status=404&type=text/plain&body=not%20here", b"not here"),
])
def test_compressed_kinds(upstream, serve, coding, path, want):
    s = serve(f"http://127.0.0.1:{upstream.server_port}", coding)
    r, body = fetch(s.port, path, coding)
    assert r.getheader("Content-Encoding") == coding
    assert decode(coding, body) == want


@pytest.mark.parametrize("etag,want", [('"abc"', 'W/"abc"'), ('W/"abc"', 'W/"abc"')])
def test_etag_weakened_and_vary_appended(upstream, serve, etag, want):
    s = serve(f"http://127.0.0.1:{upstream.server_port}")
    q = urllib.parse.urlencode({"etag": etag, "vary": "Accept-Encoding"})
    r, body = fetch(s.port, "/page?" + q, "gzip")
    assert r.getheader("ETag") == want
    # Vary gains Accept-Encoding even when the upstream listed it already.
    assert [v.strip() for v in r.headers.get_all("Vary")] == ["Accept-Encoding", "Accept-Encoding"]
    assert decode("gzip", body) == PAGE


@pytest.mark.parametrize("coding", ALL)
def test_status_without_body_is_a_complete_empty_stream(upstream, serve, coding):
    s = serve(f"http://127.0.0.1:{upstream.server_port}", coding)
    r, body = fetch(s.port, "/page?body=", coding)
    assert r.status == 200
    assert r.getheader("Content-Encoding") == coding
    assert body, "an empty stream still has its framing"
    assert decode(coding, body) == b""


@pytest.mark.parametrize("coding", ALL)
def test_event_stream_decoded_event_by_event(upstream, serve, coding):
    gate = threading.Event()
    upstream.gates[coding] = gate
    s = serve(f"http://127.0.0.1:{upstream.server_port}", coding)
    c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=15)
    c.request("GET", f"/events?gate={coding}", headers={"Accept-Encoding": coding})
    r = c.getresponse()
    assert r.getheader("Content-Encoding") == coding
    feed = stream_decoder(coding)
    text = b""
    for i in range(3):
        want = f"id: {i}\ndata: event number {i}\n\n".encode()
        while want not in text:
            chunk = r.read1(65536)
            assert chunk, f"stream ended before event {i}; decoded so far: {text!r}"
            text += feed(chunk)
        assert text.endswith(want), "nothing beyond the event the upstream has sent"
        gate.set()
    c.close()


@pytest.mark.parametrize("coding", ALL)
def test_curl_compressed(upstream, serve, coding):
    s = serve(f"http://127.0.0.1:{upstream.server_port}", coding)
    out = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", "-H", f"Accept-Encoding: {coding}", f"{s.url}/page"],
                         capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    assert f"content-encoding: {coding}".encode() in head.lower()
    assert body == PAGE


def test_curl_default_accept_encoding(upstream, serve):
    s = serve(f"http://127.0.0.1:{upstream.server_port}")
    out = subprocess.run(["curl", "-sS", "--compressed", f"{s.url}/page"], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == PAGE


def test_websocket_echo_through_the_writer(serve):
    import websockets

    loop = asyncio.new_event_loop()
    started = threading.Event()
    state = {}

    async def echo(ws, *_):
        async for msg in ws:
            await ws.send(msg)

    async def run_server():
        async with websockets.serve(echo, "127.0.0.1", 0) as srv:
            state["port"] = srv.sockets[0].getsockname()[1]
            state["stop"] = loop.create_future()
            started.set()
            await state["stop"]

    t = threading.Thread(target=lambda: loop.run_until_complete(run_server()), daemon=True)
    t.start()
    assert started.wait(10)
    try:
        s = serve(f"http://127.0.0.1:{state['port']}")

        async def client():
            async with websockets.connect(f"ws://127.0.0.1:{s.port}/ws", extra_headers={"Accept-Encoding": "gzip, br"},
                                          compression=None, open_timeout=10) as ws:
                got = []
                for msg in ["hello", "x" * 70000, "bye"]:
                    await ws.send(msg)
                    got.append(await asyncio.wait_for(ws.recv(), 10))
                return got

        assert asyncio.run(client()) == ["hello", "x" * 70000, "bye"]
    finally:
        loop.call_soon_threadsafe(state["stop"].set_result, None)
        t.join(10)

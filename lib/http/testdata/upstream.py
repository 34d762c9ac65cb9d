#!/usr/bin/python3
"""Upstream peer for the HTTP layer's tests: an HTTP/1.1 server and a WebSocket echo server on
127.0.0.1, ports printed as one JSON line on stdout. Exits when stdin closes."""
import asyncio
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

release = threading.Event()
hold = threading.Event()  # /held answers wait on it after their head


class slow_seen:  # /slow requests that arrived
    count = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body, ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        path, _, query = self.path.partition("?")
        if path.endswith("/sse"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()  # no length: the stream ends when the connection closes
            self.close_connection = True
            self.wfile.write(b"data: one\n\n")
            self.wfile.flush()
            release.wait(10)
            release.clear()
            self.wfile.write(b"data: two\n\n")
            self.wfile.flush()
            return
        if path.endswith("/held"):
            # A head of unknown length, then nothing until /unhold: a quiet watch or event stream.
            hold.clear()
            self.send_response(200)
            self.close_connection = True
            if query == "chunked":
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
            elif query == "sse":
                self.send_header("Content-Type", "text/event-stream")
            else:
                self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.flush()
            hold.wait(10)
            body = b"late body"
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) if query == "chunked" else body)
            self.wfile.flush()
            return
        if path.endswith("/unhold"):
            hold.set()
            return self.reply(200, b"ok", "text/plain")
        if path.endswith("/big"):
            body = bytes(range(256)) * 20000  # 5,120,000 bytes
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        if path.endswith("/tls-resumed"):
            # Whether this connection's TLS handshake resumed an earlier session; one per connection.
            self.close_connection = True
            return self.reply(200, b"yes" if self.connection.session_reused else b"no", "text/plain",
                              [("Connection", "close")])
        if path.endswith("/release"):
            release.set()
            return self.reply(200, b"ok", "text/plain")
        if path.endswith("/html"):
            return self.reply(200, b"<html><HEAD><title>t</title></HEAD><body>hi</body></html>", "text/html; charset=utf-8")
        if path.endswith("/hop"):
            return self.reply(200, b"hop", "text/plain", [("Connection", "X-Hop"), ("X-Hop", "yes"), ("X-Kept", "yes")])
        if path.endswith("/slow-seen"):
            return self.reply(200, str(slow_seen.count).encode(), "text/plain")
        if path.endswith("/slow"):
            # Answers only after any test has ended: a caller that waits for it never finishes.
            slow_seen.count += 1
            time.sleep(600)
            return self.reply(200, b"slow", "text/plain")
        if path.endswith("/early-hints"):
            self.send_response(103)
            self.send_header("Link", "</style.css>; rel=preload")
            self.end_headers()
            return self.reply(200, b"after hints", "text/plain")
        body = self.body()
        info = {
            "method": self.command,
            "request_line": self.requestline,  # as sent: the path above has its leading slashes merged
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_head": body[:64].decode("latin-1"),
        }
        self.reply(200, json.dumps(info).encode())

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


async def ws_main(ready):
    import websockets

    async def echo(ws, path=None):
        async for msg in ws:
            await ws.send(msg)

    server = await websockets.serve(echo, "127.0.0.1", 0)
    ready.append(server.sockets[0].getsockname()[1])
    await asyncio.Future()


def main():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    out = {"http": httpd.server_address[1]}
    if len(sys.argv) > 2:  # cert key [client-ca]: also serve TLS
        tls = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        if len(sys.argv) > 3:  # a CA file: clients must present a certificate it signed
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(sys.argv[3])
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        out["https"] = tls.server_address[1]
        threading.Thread(target=tls.serve_forever, daemon=True).start()
    ready = []
    loop = asyncio.new_event_loop()
    threading.Thread(target=lambda: loop.run_until_complete(ws_main(ready)), daemon=True).start()
    while not ready:
        time.sleep(0.01)
    out["ws"] = ready[0]
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    print(json.dumps(out), flush=True)
    sys.stdin.read()


main()

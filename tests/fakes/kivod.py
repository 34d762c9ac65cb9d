"""Stand-in mesh daemon: HTTP/1.1 on a unix socket, fixtures per endpoint, scripted replies,
recorded requests and a feedable event stream.

In process:   d = Kivod(path); d.start(); d.script("GET", "/api/v1/status", status=500, json={...})
From outside: POST /_fake/script {"method","path","status","json"|"raw","delay","hold"};
              GET /_fake/requests; POST /_fake/event {...} | {"raw": "..."} | {"close": true}.
"""
import json
import os
import queue
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler

ENROLLED = {"state": "stopped", "enrolled": True}

FIXTURES = {
    ("GET", "/api/v1/status"): ENROLLED,
    ("POST", "/api/v1/up"): {"state": "running", "enrolled": True},
    ("POST", "/api/v1/down"): {"state": "stopped", "enrolled": True},
    ("POST", "/api/v1/mesh/logout"): {"state": "stopped", "enrolled": False},
    ("POST", "/api/v1/mesh/enroll/init"): {"flow": "headless"},
    ("POST", "/api/v1/mesh/enroll/poll"): {"status": "approved"},
    ("GET", "/api/v1/mesh/nodes"): {"nodes": []},
    ("GET", "/api/v1/mesh/countries"): {"countries": []},
    ("GET", "/api/v1/mesh/team-devices"): {"devices": []},
    ("POST", "/api/v1/mesh/trace"): {"target_ip": "", "hops": []},
    ("POST", "/api/v1/mesh/debug/acl-trace"): {"result": "allow", "matched_priority": 0, "explanation": ""},
}


class Reply:
    def __init__(self, status=200, json_body=None, raw=None, delay=0.0, hold=False):
        self.status, self.json, self.raw, self.delay, self.hold = status, json_body, raw, delay, hold

    def body(self):
        if self.raw is not None:
            return self.raw.encode() if isinstance(self.raw, str) else self.raw
        return json.dumps(self.json).encode()


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    allow_reuse_address = True


class Kivod:
    def __init__(self, path):
        self.path = str(path)
        self.lock = threading.Lock()
        self.replies = {}     # (method, path) -> list of Reply; the last one stays
        self.requests = []    # dicts: method, path, headers (list of pairs), body (text)
        self.events_status = 200
        self.events_close_at_once = False  # answer 200 and end the stream straight away
        self.streams = []     # one queue per open event stream
        self.stream_opens = []  # monotonic times of event connections
        self.stopping = threading.Event()
        self.server = None

    # --- control ---
    def script(self, method, path, status=200, json=None, raw=None, delay=0.0, hold=False, then=False):
        """Sets the reply; with then=True it is queued after the ones already scripted (each is given
        once, the last one stays)."""
        r = Reply(status, json, raw, delay, hold)
        with self.lock:
            if then:
                self.replies.setdefault((method, path), []).append(r)
            else:
                self.replies[(method, path)] = [r]

    def reply_for(self, method, path):
        with self.lock:
            lst = self.replies.get((method, path))
            if lst:
                return lst.pop(0) if len(lst) > 1 else lst[0]
        fixture = FIXTURES.get((method, path))
        if fixture is None:
            return Reply(404, raw="404 page not found\n")
        return Reply(200, fixture)

    def push_event(self, event):
        self.push_raw("data: " + json.dumps(event) + "\n\n")

    def push_raw(self, text):
        with self.lock:
            for q in self.streams:
                q.put(text)

    def close_streams(self):
        with self.lock:
            for q in self.streams:
                q.put(None)

    def wait_streams(self, n=1, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if len(self.streams) >= n:
                    return True
            time.sleep(0.02)
        return False

    def recorded(self, path=None):
        with self.lock:
            return [r for r in self.requests if path is None or r["path"] == path]

    # --- lifecycle ---
    def start(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def address_string(self):
                return "unix"

            def _body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n).decode() if n else ""

            def _send(self, status, body, ctype="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _handle(self):
                body = self._body()
                path = self.path
                if path.startswith("/_fake/"):
                    return self._control(path, body)
                with fake.lock:
                    fake.requests.append({"method": self.command, "path": path,
                                          "headers": list(self.headers.items()), "body": body,
                                          "time": time.monotonic()})
                if self.command == "GET" and path == "/api/v1/events":
                    return self._events()
                r = fake.reply_for(self.command, path)
                if r.hold:
                    fake.stopping.wait()
                    return
                if r.delay:
                    if fake.stopping.wait(r.delay):
                        return
                self._send(r.status, r.body())

            def _events(self):
                with fake.lock:
                    fake.stream_opens.append(time.monotonic())
                    status = fake.events_status
                    close_now = fake.events_close_at_once
                if status != 200:
                    return self._send(status, b'{"error":"unavailable"}')
                q = queue.Queue()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if close_now:
                    self.wfile.flush()
                    return
                with fake.lock:
                    fake.streams.append(q)
                try:
                    while not fake.stopping.is_set():
                        try:
                            item = q.get(timeout=0.2)
                        except queue.Empty:
                            continue
                        if item is None:
                            break
                        self.wfile.write(item.encode())
                        self.wfile.flush()
                except OSError:
                    pass
                finally:
                    with fake.lock:
                        fake.streams.remove(q)

            def _control(self, path, body):
                data = json.loads(body) if body else {}
                if path == "/_fake/script":
                    fake.script(data["method"], data["path"], data.get("status", 200), data.get("json"),
                                data.get("raw"), data.get("delay", 0.0), data.get("hold", False), data.get("then", False))
                    return self._send(200, b"{}")
                if path == "/_fake/requests":
                    return self._send(200, json.dumps(fake.recorded()).encode())
                if path == "/_fake/event":
                    if data.get("close"):
                        fake.close_streams()
                    elif "raw" in data:
                        fake.push_raw(data["raw"])
                    else:
                        fake.push_event(data)
                    return self._send(200, b"{}")
                return self._send(404, b"{}")

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        if os.path.exists(self.path):
            os.unlink(self.path)
        self.server = _Server(self.path, Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.stopping.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()

#!/usr/bin/python3
"""A stand-in for the hosted service's REST API, for tests only (loopback, random port).

In-process use (pytest):

    from service import FakeService
    with FakeService() as svc:                 # or FakeService(tls=(cert, key))
        svc.url                                # "http://127.0.0.1:PORT"
        svc.script("GET", "/v1/internal/cli", [Reply(503, {}), Reply(200, svc.fixtures["user"])])
        ...
        svc.requests                           # every request received, in order

Standalone use: `service.py [--tls-cert C --tls-key K]` prints "PORT <n>" on its first line and
serves until standard input closes. The same control as the in-process API is reachable over
HTTP under /_fake/:
    POST /_fake/script   {"method": "GET", "path": "/v1/x", "replies": [{"status": 503, "body": {}}, ...]}
    GET  /_fake/requests the recorded requests as JSON
    POST /_fake/reset    forget scripts and recorded requests

Answers come from scripts first (each scripted reply is used once, in order), then from the
fixtures below. A reply may be JSON (a dict/list), raw text, carry headers, and be delayed; status 0
drops the connection without an answer. The secrets endpoints are served by secrets_store.py.
"""
import copy
import http.server
import json
import re
import ssl
import sys
import threading
import time
import urllib.parse

import bastion
import account
import ssh_service
from secrets_store import SecretsStore

FIXTURES = {
    "user": {
        "id": 7,
        "name": "Jane",
        "email": "jane@example.com",
        "team": {"id": 3, "name": "Jane", "slug": "jane", "type": "personal"},
        "member": {
            "id": 11, "role": "owner", "active": True, "name": "Jane", "email": "jane@example.com",
            "avatar_url": "", "is_ssh_user_keys_allowed": True, "is_ssh_team_keys_allowed": False,
            "is_desktop_app_banner_viewed": False, "is_gift_card_banner_viewed": False,
        },
    },
    "client_settings": {
        "locations": ["ru", "nl"],
        "server_version": "1.40.2",
        "version": "0.38.0",
        "desktop_version": "2.1.0",
        "inspector_version": "1.4.0",
        "capture_script_url": "https://reports.example.test/capture.js",
    },
    "system_settings": {
        "languages": ["en", "ru"], "default_language": "en", "locations": ["ru", "nl"], "banner": "",
        "server_version": "1.40.2", "node_version": "1.9.0", "connect_version": "2", "version": "0.38.0",
        "desktop_version": "2.1.0", "auth_providers": {"github": True}, "auth_providers_enabled": True,
        "team_roles": ["owner", "admin", "member"], "invite_team_roles": ["admin", "member"],
        "domain_types": ["dynamic", "static", "external", "free"], "notifications": {"email": True},
        "portal_url": "https://portal.example.test", "webhook_url": "", "webhook_smtp": "",
        "capture_script_url": "", "monitor_url": "https://monitor.example.test", "status_page_domain": "",
        "integrations": {"telegram": False, "webhook": True, "slack": False}, "webauthn_enabled": False,
    },
    "connect": {
        "user_id": 7, "team_id": 3, "tunnel_id": 1001, "location": "ru", "version": "2",
        "token": "one-time-token", "token_expires_at": "2030-01-01T00:00:00Z", "address": "127.0.0.1:2222",
        "banner": "", "plan_name": "Free", "account_name": "Jane", "domain_name": "jane.example.test",
        "session_duration": 3600000000000, "endpoint_port": 0, "host_keys": [],
    },
    "system_ips": {
        "ingress_cells": [{"slug": "ru-1", "status": "active", "zone": "ru", "ips": ["192.0.2.10"]}],
        "nodes": [{"region": "ru", "address": "node1.example.test:22", "ip": "192.0.2.20"}],
    },
    "monitor": {
        "id": "m-1", "name": "nightly backup", "alias": "backup", "note": "", "type": "cron",
        "timezone": "UTC", "schedule": "0 3 * * *", "interval": 0, "grace_period": 300, "running_time": 0,
        "retry": 0, "timeout": 0, "degraded_at": 0, "uri": "", "follow_redirects": False, "method": "",
        "url": "", "headers": None, "header_assertions": None, "body_assertions": None,
        "status_code_assertions": None, "record_assertions": None, "regions": None, "body": "", "host": "",
        "certificate": None, "whois": None, "alert_repeat": 0, "alert_max_attempts": 0, "status": "up",
        "paused": False, "next_start_at": "2030-01-01T03:00:00+03:00", "avg_duration": 12.5,
        "last_duration": 11.0, "last_ping_at": None, "last_start_at": None, "last_finish_at": None,
        "last_fail_at": None, "last_event_at": None, "contact_groups": None,
        "created_at": "2025-01-01T00:00:00Z", "updated_at": None, "updated_by_user_at": None,
    },
    "monitors": [
        {"id": "m-1", "name": "nightly backup", "type": "cron", "status": "up", "paused": False,
         "event_count": 4, "avg_duration": 12.5, "last_duration": 11.0, "last_fail_at": None,
         "last_event_at": None, "created_at": "2025-01-01T00:00:00Z", "updated_at": None},
    ],
    "presign": {"url": "https://upload.example.test/logs/1"},
}


class Reply:
    """One scripted answer: status, body (dict/list -> JSON, str/bytes -> as is), headers, delay."""

    def __init__(self, status=200, body=None, headers=None, delay=0.0):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.delay = delay

    def to_dict(self):
        return {"status": self.status, "body": self.body, "headers": self.headers, "delay": self.delay}

    @staticmethod
    def from_dict(d):
        return Reply(d.get("status", 200), d.get("body"), d.get("headers"), d.get("delay", 0.0))


def error_reply(status, code="", description="", request_id="", **extra):
    body = {"code": code, "error": description}
    if request_id:
        body["request_id"] = request_id
    body.update(extra)
    return Reply(status, body)


class Recorded:
    """A request as it arrived."""

    def __init__(self, method, target, headers, body, at):
        self.method = method
        self.target = target                      # path with query
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        self.query = parsed.query
        self.headers = headers                    # list of (name, value) in arrival order
        self.body = body                          # bytes
        self.at = at                              # time.monotonic() when it arrived

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def to_dict(self):
        return {"method": self.method, "target": self.target, "headers": self.headers,
                "body": self.body.decode("utf-8", "replace"), "at": self.at}


class FakeService:
    def __init__(self, tls=None, host="127.0.0.1", port=0):
        self.fixtures = copy.deepcopy(FIXTURES)
        self.secrets = SecretsStore()             # the stateful /v1/secrets/... endpoints
        self.requests = []
        self._scripts = {}                        # (method, path) -> list of Reply
        self._lock = threading.Lock()
        self._server = http.server.ThreadingHTTPServer((host, port), self._handler_class())
        self._server.daemon_threads = True
        self.scheme = "http"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self.port = self._server.server_address[1]
        self.url = f"{self.scheme}://{host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self.bastion = bastion.BastionFake(Reply, error_reply)
        self._routes = [account.install(self, Reply, error_reply), ssh_service.install(self, Reply, error_reply)]

    # -- lifecycle
    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.secrets.close_watchers()
        self._server.shutdown()
        self._server.server_close()
        self.bastion.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- control
    def script(self, method, path, replies):
        with self._lock:
            self._scripts.setdefault((method.upper(), path), []).extend(replies)

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self.requests.clear()

    def requests_to(self, path, method=None):
        with self._lock:
            return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    # -- answering
    def _scripted(self, method, path):
        with self._lock:
            queue = self._scripts.get((method, path))
            if queue:
                return queue.pop(0)
        return None

    def _routed(self, method, rec):
        for route in self._routes:
            reply = route(method, rec.path, rec)
            if reply is not None:
                return reply
        return None

    def _fixture(self, method, path):
        f = self.fixtures
        routes = {
            ("GET", "/v1/internal/cli"): lambda: Reply(200, f["user"]),
            ("GET", "/v1/internal/cli/settings"): lambda: Reply(200, f["client_settings"]),
            ("GET", "/v1/system/settings"): lambda: Reply(200, f["system_settings"]),
            ("GET", "/v1/system/ips"): lambda: Reply(200, f["system_ips"]),
            ("POST", "/v1/connect"): lambda: Reply(200, f["connect"]),
            ("GET", "/v1/monitors"): lambda: Reply(200, f["monitors"], {"X-Total": str(len(f["monitors"])), "X-Page": "1"}),
            ("GET", "/v1/domains"): lambda: Reply(200, []),
            ("GET", "/v1/endpoints"): lambda: Reply(200, []),
            ("GET", "/v1/tunnels"): lambda: Reply(200, []),
            ("GET", "/v1/api_keys"): lambda: Reply(200, []),
            ("GET", "/v1/sessions"): lambda: Reply(200, []),
            ("POST", "/v1/analytics"): lambda: Reply(204, ""),
        }
        if (method, path) in routes:
            return routes[(method, path)]()
        m = re.fullmatch(r"/v1/monitors/([^/]+)", path)
        if method == "GET" and m:
            if m.group(1) in (f["monitor"]["id"], f["monitor"]["alias"]):
                return Reply(200, f["monitor"])
            return error_reply(404, "NotFound", "Monitor not found", "r-monitor")
        if method == "POST" and re.fullmatch(r"/v1/monitors/[^/]+/logs/presign", path):
            return Reply(200, f["presign"])
        if method == "POST" and re.fullmatch(r"/v1/monitors/[^/]+/logs/upload_complete", path):
            return Reply(204, "")
        if method == "DELETE" and re.fullmatch(r"/v1/(domains|endpoints|tunnels|api_keys)/-?\d+", path):
            return Reply(204, "")
        return error_reply(404, "NotFound", "Not found", "r-404")

    def _handler_class(self):
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _read_body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def _answer(self, reply):
                if reply.delay:
                    time.sleep(reply.delay)
                body = reply.body
                headers = dict(reply.headers)
                if isinstance(body, (dict, list)):
                    data = json.dumps(body).encode()
                    headers.setdefault("Content-Type", "application/json")
                elif isinstance(body, str):
                    data = body.encode()
                elif body is None:
                    data = b""
                else:
                    data = body
                self.send_response(reply.status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def _control(self, body):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/_fake/requests":
                    with svc._lock:
                        return Reply(200, [r.to_dict() for r in svc.requests])
                if path == "/_fake/reset":
                    svc.reset()
                    return Reply(204, "")
                if path == "/_fake/script":
                    d = json.loads(body or b"{}")
                    svc.script(d["method"], d["path"], [Reply.from_dict(r) for r in d.get("replies", [])])
                    return Reply(204, "")
                return svc.bastion.control(self.command, path, body) or Reply(404, "")

            def _handle(self):
                body = self._read_body()
                if self.path.startswith("/_fake/"):
                    return self._answer(self._control(body))
                rec = Recorded(self.command, self.path, list(self.headers.items()), body, time.monotonic())
                with svc._lock:
                    svc.requests.append(rec)
                reply = (svc._scripted(self.command, rec.path) or svc.bastion.answer(rec)
                         or svc._routed(self.command, rec))
                if reply is None and svc.secrets.is_watch(rec.path):
                    return svc.secrets.serve_watch(self, rec)   # held open: not under the lock
                if reply is None:
                    with svc._lock:
                        stored = svc.secrets.handle(self.command, rec.path, rec.query, body)
                    reply = Reply(*stored) if stored else svc._fixture(self.command, rec.path)
                if reply.status == 0:                 # a dropped connection: no answer at all
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                self._answer(reply)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle

        return Handler


def main(argv):
    tls = None
    if "--tls-cert" in argv:
        tls = (argv[argv.index("--tls-cert") + 1], argv[argv.index("--tls-key") + 1])
    svc = FakeService(tls=tls).start()
    print(f"PORT {svc.port}", flush=True)
    try:
        sys.stdin.read()
    finally:
        svc.stop()


if __name__ == "__main__":
    main(sys.argv[1:])

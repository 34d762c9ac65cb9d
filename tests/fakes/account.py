"""Account, monitoring and upload routes of the stand-in service (registered by service.py).

Account objects live in `svc.accounts` (lists of full records by kind: "api_keys", "domains",
"endpoints", "tunnels", "sessions"); GET lists them, POST reserves (the answer is built from the
body and appended), DELETE removes by id. `svc.delete_failures[(kind, id)] = Reply(...)` makes that
one deletion fail (every time); deleting an unknown id answers 204 like the plain stand-in.

Monitoring endpoint: `svc.monitor_url` ("<url>/ping"); a report is GET /ping/<KEY>?<query>. Answers
come from `svc.monitor_replies` (one used per report, in order), else 200 with a fresh
X-Kivo-Monitor-Event-Id (101, 102, ...); `svc.monitor_replies_for[state]` (a list) answers the
reports of that state first.

Upload target: `svc.upload_url` ("<url>/upload/log"); any method there answers `svc.upload_status`
(200). Requests to all of these are recorded in `svc.requests` like any other.
"""
import itertools
import re
import threading
import urllib.parse


def domain(id, name, type="static", **extra):
    rec = {"id": id, "domain": name, "subdomain": name.split(".")[0], "type": type, "status": "active",
           "location": "ru", "apex": False, "created_at": "2025-01-01T00:00:00Z",
           "owner": {"id": 11, "role": "owner", "active": True, "name": "Jane", "email": "jane@example.com",
                     "avatar_url": ""},
           "domain_zone": None, "has_status_log": False, "has_tls_certificate": True}
    rec.update(extra)
    return rec


def endpoint(id, alias, port, **extra):
    rec = {"id": id, "hostname": f"{alias}.tcp.example.test", "alias": alias, "port": port, "location": "ru",
           "type": "tcp", "created_at": "2025-01-01T00:00:00Z", "owner": None, "last_tunnels": []}
    rec.update(extra)
    return rec


def tunnel(id, public_url, **extra):
    rec = {"id": id, "uid": f"t-{id}", "os": "linux", "active": True, "public_url": public_url, "protocol": "http",
           "protocol_handler": "http", "location": "ru", "forwards_to": "http://127.0.0.1:8080",
           "created_at": "2025-01-01T00:00:00Z", "started_at": "2025-01-01T00:00:00Z", "owner": None,
           "client_version": 2, "client_name": "kivo", "desktop_icon": "", "domain_name": "",
           "domain_type": "", "endpoint_alias": "", "endpoint_port": 0, "endpoint_type": ""}
    rec.update(extra)
    return rec


def api_key(id, description, **extra):
    rec = {"id": id, "description": description, "created_at": "2025-01-01T00:00:00Z", "last_used_at": None,
           "expire_at": None, "scopes": ["tunnels"]}
    rec.update(extra)
    return rec


def session(id, last_seen_at, **extra):
    rec = {"id": id, "current": False, "remote_address": "198.51.100.7", "country_name": "Netherlands",
           "country_code": "NL", "device": "desktop", "os": "Linux", "os_version": "", "browser": "Firefox",
           "browser_version": "", "updated_at": last_seen_at, "created_at": "2025-01-01T00:00:00Z",
           "last_seen_at": last_seen_at}
    rec.update(extra)
    return rec


KINDS = ("api_keys", "domains", "endpoints", "tunnels", "sessions")


def install(svc, reply_class, error_reply):
    """Adds the state and returns the route function the stand-in asks before its fixtures."""
    svc.accounts = {k: [] for k in KINDS}
    svc.delete_failures = {}
    svc.monitor_url = svc.url + "/ping"
    svc.monitor_replies = []
    svc.monitor_replies_for = {}
    svc.upload_url = svc.url + "/upload/log"
    svc.upload_status = 200
    event_ids = itertools.count(101)
    lock = threading.Lock()

    def route(method, path, rec):
        if path.startswith("/ping/"):
            state = dict(urllib.parse.parse_qsl(rec.query, keep_blank_values=True)).get("state")
            with lock:
                if svc.monitor_replies_for.get(state):
                    return svc.monitor_replies_for[state].pop(0)
                if svc.monitor_replies:
                    return svc.monitor_replies.pop(0)
                return reply_class(200, "", {"X-Kivo-Monitor-Event-Id": str(next(event_ids))})
        if path.startswith("/upload/"):
            return reply_class(svc.upload_status, "")
        m = re.fullmatch(r"/v1/(\w+)", path)
        if m and m.group(1) in KINDS:
            kind = m.group(1)
            if method == "GET":
                return reply_class(200, svc.accounts[kind])
            if method == "POST" and kind in ("domains", "endpoints"):
                body = rec.json()
                with lock:
                    new_id = 1 + max([o["id"] for o in svc.accounts[kind]] + [0])
                    if kind == "domains":
                        made = domain(new_id, f"{body['subdomain']}.example.test", location=body["location"])
                    else:
                        made = endpoint(new_id, body["alias"], 20000 + new_id, location=body["location"])
                    svc.accounts[kind].append(made)
                return reply_class(200, made)
        m = re.fullmatch(r"/v1/(\w+)/(-?\d+)", path)
        if m and m.group(1) in KINDS and method == "DELETE":
            kind, oid = m.group(1), int(m.group(2))
            failure = svc.delete_failures.get((kind, oid))
            if failure is not None:
                return failure
            with lock:
                svc.accounts[kind] = [o for o in svc.accounts[kind] if o["id"] != oid]
            return reply_class(204, "")
        return None

    return route

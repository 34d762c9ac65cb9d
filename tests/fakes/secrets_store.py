"""A stateful stand-in for the secrets manager endpoints of the service (tests only).

FakeService routes every /v1/secrets/... request here after its scripts. The store holds projects,
environments, configs and secrets with all their fields, seeded from SEED (tests may change
`store.projects` etc. directly). Unknown projects or configs answer 404 with a JSON error.

Writes: secret edits by change request (a null field is not part of the change), upload of .env
and JSON text, create/rename/clone/lock/unlock/delete of projects, environments and configs,
service tokens (the token is only in the creation answer) and a change log per config.

The watch endpoint is a held-open chunked event stream (FakeService hands its connection to
`serve_watch`): it sends `connected` on open and `secrets.update` after every change of the
store's secrets. Tests drive it with `watch_feed` (raw text, malformed too), `watch_end` (the
terminating chunk: a normal end), `watch_cut` (half an event, then the connection is dropped) and
`watch_plan` (the next opens answer a status such as 429 or 500 instead of a stream).
"""
import copy
import json
import queue
import secrets as pysecrets
import threading
import time
import urllib.parse

T0 = "2025-01-02T03:04:05Z"
MEMBER = {"id": 11, "role": "owner", "active": True, "name": "Jane", "email": "jane@example.com", "avatar_url": ""}


def _secret(sid, name, value, visibility="unmasked", note=""):
    return {"id": sid, "name": name, "value": value, "fingerprint": "fp-%d" % sid, "value_type": "string",
            "visibility": visibility, "override": False, "note": note, "can_be_converged": False,
            "can_be_promoted": False, "reminder": None, "created_at": T0, "updated_at": T0}


SEED = {
    "projects": [
        {"id": 1, "name": "Shop", "slug": "shop", "description": "web shop", "owner": MEMBER, "configs": 2,
         "secrets": 3, "pinned": False, "created_at": T0, "updated_at": T0},
        {"id": 2, "name": "Api", "slug": "api", "description": "", "owner": MEMBER, "configs": 1,
         "secrets": 0, "pinned": True, "created_at": T0, "updated_at": T0},
    ],
    "environments": {
        "shop": [
            {"id": 10, "name": "Development", "slug": "dev", "personal_configs": False, "order": 1,
             "created_at": T0, "updated_at": T0, "initial_fetch_at": None},
            {"id": 11, "name": "Production", "slug": "prd", "personal_configs": False, "order": 2,
             "created_at": T0, "updated_at": T0, "initial_fetch_at": None},
        ],
        "api": [],
    },
    # project -> config slug -> {"environment": env slug or None, "secrets": {name: record}}
    "configs": {
        "shop": {
            "dev": {"environment": "dev", "secrets": {
                "DB_HOST": _secret(100, "DB_HOST", "db.local"),
                "API_KEY": _secret(101, "API_KEY", "s3cr3t-value"),
                "HIDDEN": _secret(102, "HIDDEN", "", visibility="restricted"),
            }},
            "prd": {"environment": "prd", "secrets": {
                "DB_HOST": _secret(110, "DB_HOST", "db.prod"),
            }},
        },
        "api": {
            "loose": {"environment": None, "secrets": {}},
        },
    },
}


def _error(status, code, text):
    return status, {"code": code, "error": text, "request_id": "r-secrets"}


def _event(type_):
    return "event: message\ndata: %s\n\n" % json.dumps({"type": type_})


def _parse_env(text):
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        k, v = line.split("=", 1)
        v = v.strip()
        if len(v) >= 2 and v[0] == v[-1] and v[0] in "\"'":
            v = v[1:-1]
        out[k.strip()] = v
    return out


class _Watcher:
    def __init__(self, project, config):
        self.project, self.config = project, config
        self.q = queue.Queue()


class SecretsStore:
    def __init__(self, seed=None):
        seed = copy.deepcopy(seed or SEED)
        self.projects = seed["projects"]
        self.environments = seed["environments"]
        self.configs = seed["configs"]
        self.next_id = 1000
        self.tokens = {}          # (project, config) -> list of token records (token text kept)
        self.logs = {}            # (project, config) -> list of log records
        self.watch_lock = threading.Lock()
        self.watchers = []        # open streams
        self.watch_opens = []     # time.monotonic() of every watch request
        self.watch_answers = []   # planned (status, body) answers for the next opens

    def secrets_of(self, project, config):
        return self.configs[project][config]["secrets"]

    def set_secret(self, project, config, name, value, **fields):
        self.next_id += 1
        rec = _secret(self.next_id, name, value)
        rec.update(fields)
        self.configs.setdefault(project, {}).setdefault(config, {"environment": None, "secrets": {}})
        self.configs[project][config]["secrets"][name] = rec

    def _env(self, project, slug):
        for e in self.environments.get(project, []):
            if e["slug"] == slug:
                return e
        return None

    def _config_record(self, project, slug):
        c = self.configs[project][slug]
        env = self._env(project, c["environment"]) if c["environment"] else None
        return {"id": c.setdefault("id", abs(hash((project, slug))) % 100000), "name": slug, "slug": slug,
                "is_locked": c.get("is_locked", False),
                "is_root": False, "is_personal": False, "type": "config", "environment": env,
                "created_at": T0, "updated_at": T0, "last_fetch_at": None}

    def _need_config(self, q):
        project, config = q.get("project", ""), q.get("config", "")
        if project not in self.configs:
            return None, _error(404, "NotFound", "Project not found")
        if config not in self.configs[project]:
            return None, _error(404, "NotFound", "Config not found")
        return (project, config), None

    def handle(self, method, path, query, body):
        """(status, body) for a secrets path, or None when the path is not one of them."""
        if not path.startswith("/v1/secrets/"):
            return None
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
        route = (method, path[len("/v1/secrets/"):])
        if route == ("GET", "projects"):
            return 200, self.projects
        if route == ("GET", "projects/project"):
            for p in self.projects:
                if p["slug"] == q.get("project"):
                    return 200, p
            return _error(404, "NotFound", "Project not found")
        if route == ("GET", "environments"):
            if q.get("project") not in self.environments:
                return _error(404, "NotFound", "Project not found")
            return 200, self.environments[q["project"]]
        if route == ("GET", "configs"):
            project = q.get("project", "")
            if project not in self.configs:
                return _error(404, "NotFound", "Project not found")
            return 200, [self._config_record(project, c) for c in self.configs[project]]
        if route == ("GET", "configs/selector"):
            project = q.get("project", "")
            if project not in self.configs:
                return _error(404, "NotFound", "Project not found")
            groups = []
            for env in self.environments.get(project, []):
                items = [self._config_record(project, c) for c, v in self.configs[project].items()
                         if v["environment"] == env["slug"]]
                if items:
                    groups.append({"group": env, "items": [self._short(i) for i in items]})
            loose = [self._config_record(project, c) for c, v in self.configs[project].items()
                     if v["environment"] is None]
            if loose:
                groups.append({"group": None, "items": [self._short(i) for i in loose]})
            return 200, groups
        if route == ("GET", "configs/config"):
            key, err = self._need_config(q)
            return err or (200, self._config_record(*key))
        if route == ("GET", "configs/config/secrets"):
            key, err = self._need_config(q)
            return err or (200, self.secrets_of(*key))
        if route == ("GET", "configs/config/secrets/names"):
            key, err = self._need_config(q)
            return err or (200, sorted(self.secrets_of(*key)))
        if route == ("POST", "configs/config/secrets"):
            req = json.loads(body or b"{}")
            key, err = self._need_config(req)
            if err:
                return err
            diff = []
            for ch in req.get("change_requests") or []:
                diff.append(self._apply_change(key, ch))
            self._changed(key, diff)
            return 200, self.secrets_of(*key)
        if route == ("POST", "configs/config/secrets/upload"):
            req = json.loads(body or b"{}")
            key, err = self._need_config(req)
            if err:
                return err
            text = req.get("file", "")
            try:
                pairs = json.loads(text) if text.lstrip().startswith("{") else _parse_env(text)
            except ValueError:
                return _error(400, "BadRequest", "Unable to parse file")
            diff = []
            for name, value in pairs.items():
                old = self.secrets_of(*key).get(name)
                self.set_secret(key[0], key[1], name, str(value))
                diff.append({"name": name, "type": "update" if old else "create",
                             "old_value": old["value"] if old else "", "new_value": str(value)})
            self._changed(key, diff)
            return 200, {k: self.secrets_of(*key)[k] for k in pairs}
        if route == ("GET", "configs/config/secrets/download"):
            key, err = self._need_config(q)
            if err:
                return err
            values = {k: v["value"] for k, v in self.secrets_of(*key).items()}
            if q.get("format") == "json":
                return 200, json.dumps(values, sort_keys=True)
            return 200, "".join("%s=%s\n" % kv for kv in sorted(values.items()))
        if route == ("GET", "configs/config/logs"):
            key, err = self._need_config(q)
            return err or (200, self.logs.get(key, []))
        if route == ("POST", "projects"):
            req = json.loads(body or b"{}")
            slug = req.get("slug") or req.get("name", "").lower().replace(" ", "-")
            if any(p["slug"] == slug for p in self.projects):
                return _error(409, "Conflict", "Project already exists")
            self.next_id += 1
            rec = {"id": self.next_id, "name": req.get("name", ""), "slug": slug,
                   "description": req.get("description", ""), "owner": MEMBER, "configs": 0, "secrets": 0,
                   "pinned": False, "created_at": T0, "updated_at": T0}
            self.projects.append(rec)
            self.environments[slug] = []
            self.configs[slug] = {}
            return 200, rec
        if route in (("DELETE", "projects/project"), ("POST", "projects/project")):
            rec = next((p for p in self.projects if p["slug"] == q.get("project")), None)
            if rec is None:
                return _error(404, "NotFound", "Project not found")
            if method == "DELETE":
                self.projects.remove(rec)
                return 204, None
            for k, v in json.loads(body or b"{}").items():
                if v is not None:
                    rec[k] = v
            return 200, rec
        if route == ("GET", "projects/project/configs"):
            project = q.get("project", "")
            if project not in self.configs:
                return _error(404, "NotFound", "Project not found")
            return 200, [self._config_record(project, c) for c in self.configs[project]]
        if route == ("POST", "environments"):
            project = q.get("project", "")
            if project not in self.environments:
                return _error(404, "NotFound", "Project not found")
            req = json.loads(body or b"{}")
            self.next_id += 1
            rec = {"id": self.next_id, "name": req.get("name", ""),
                   "slug": req.get("slug") or req.get("name", "").lower(),
                   "personal_configs": bool(req.get("personal_configs")), "order": 0, "created_at": T0,
                   "updated_at": T0, "initial_fetch_at": None}
            self.environments[project].append(rec)
            return 200, rec
        if route[1] == "environments/environment":
            env = self._env(q.get("project", ""), q.get("environment", ""))
            if env is None:
                return _error(404, "NotFound", "Environment not found")
            if method == "GET":
                return 200, env
            if method == "DELETE":
                self.environments[q["project"]].remove(env)
                return 204, None
            for k, v in json.loads(body or b"{}").items():
                if v is not None:
                    env[k] = v
            return 200, env
        if route == ("POST", "configs"):
            project, env = q.get("project", ""), q.get("environment", "")
            if project not in self.configs:
                return _error(404, "NotFound", "Project not found")
            if self._env(project, env) is None:
                return _error(404, "NotFound", "Environment not found")
            req = json.loads(body or b"{}")
            self.configs[project][req["name"]] = {"environment": env, "secrets": {},
                                                  "is_locked": bool(req.get("is_locked"))}
            return 200, self._config_record(project, req["name"])
        if route == ("DELETE", "configs/config"):
            key, err = self._need_config(q)
            if err:
                return err
            del self.configs[key[0]][key[1]]
            return 204, None
        if route in (("POST", "configs/config/lock"), ("POST", "configs/config/unlock")):
            key, err = self._need_config(q)
            if err:
                return err
            self.configs[key[0]][key[1]]["is_locked"] = route[1].endswith("/lock")
            return 200, self._config_record(*key)
        if route in (("POST", "configs/config/rename"), ("POST", "configs/config/clone")):
            req = json.loads(body or b"{}")
            key, err = self._need_config(req)
            if err:
                return err
            c = self.configs[key[0]][key[1]]
            if route[1].endswith("rename"):
                del self.configs[key[0]][key[1]]
                self.configs[key[0]][req["name"]] = c
            else:
                self.configs[key[0]][req["name"]] = {"environment": c["environment"],
                                                     "secrets": copy.deepcopy(c["secrets"])}
            return 200, self._config_record(key[0], req["name"])
        if route == ("GET", "configs/config/service_tokens"):
            key, err = self._need_config(q)
            if err:
                return err
            return 200, [dict(t, token="") for t in self.tokens.get(key, [])]
        if route == ("POST", "configs/config/service_tokens"):
            key, err = self._need_config(q)
            if err:
                return err
            req = json.loads(body or b"{}")
            self.next_id += 1
            rec = {"id": self.next_id, "description": req.get("description", ""),
                   "token": "kst_" + pysecrets.token_hex(16), "owner": MEMBER, "type": "service",
                   "access": req.get("access", ""), "created_at": T0, "last_used_at": None,
                   "expire_at": None if req.get("duration") is None else "2030-01-01T00:00:00Z"}
            self.tokens.setdefault(key, []).append(rec)
            return 200, rec
        if method == "DELETE" and route[1].startswith("configs/config/service_tokens/"):
            tid = route[1].rsplit("/", 1)[1]
            for toks in self.tokens.values():
                for t in toks:
                    if str(t["id"]) == tid:
                        toks.remove(t)
                        return 204, None
            return _error(404, "NotFound", "Token not found")
        return _error(404, "NotFound", "Not found")

    def _apply_change(self, key, ch):
        """One change request; null fields are not part of it."""
        secrets = self.secrets_of(*key)
        name = ch["name"]
        old = secrets.get(name)
        if ch.get("should_delete"):
            secrets.pop(name, None)
            return {"name": name, "type": "delete", "old_value": old["value"] if old else "", "new_value": ""}
        if old is None:
            self.set_secret(key[0], key[1], name, ch.get("value") or "")
            rec = secrets[name]
        else:
            rec = old
        before = rec["value"] if old else ""
        for field in ("value", "note", "visibility", "value_type"):
            if ch.get(field) is not None:
                rec[field] = ch[field]
        if rec.get("visibility") == "restricted":
            rec["value"] = ""
        self.next_id += 1
        rec["fingerprint"] = "fp-%d" % self.next_id
        return {"name": name, "type": "update" if old else "create", "old_value": before,
                "new_value": rec["value"]}

    def _changed(self, key, diff):
        self.next_id += 1
        self.logs.setdefault(key, []).append({"id": self.next_id, "actor": MEMBER, "diff": diff,
                                              "created_at": T0})
        self.notify(key)

    # -- the watch stream

    def notify(self, key=None, type_="secrets.update"):
        """Sends an event of `type_` to every open stream (of `key` when given)."""
        with self.watch_lock:
            for w in self.watchers:
                if key is None or (w.project, w.config) == tuple(key):
                    w.q.put(("text", _event(type_)))

    def _each(self, item):
        with self.watch_lock:
            for w in self.watchers:
                w.q.put(item)

    def watch_feed(self, raw):
        self._each(("text", raw))

    def watch_end(self):
        self._each(("end", None))

    def watch_cut(self):
        self._each(("cut", None))

    def watch_plan(self, *answers):
        """(status, body) answers for the next opens, in order."""
        with self.watch_lock:
            self.watch_answers.extend(answers)

    def open_streams(self):
        with self.watch_lock:
            return len(self.watchers)

    def wait_opens(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.watch_lock:
                if len(self.watch_opens) >= n:
                    return list(self.watch_opens)
            time.sleep(0.02)
        raise AssertionError("watch opened %d times, wanted %d" % (len(self.watch_opens), n))

    def wait_streaming(self, n=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.open_streams() >= n:
                return
            time.sleep(0.02)
        raise AssertionError("no open watch stream")

    @staticmethod
    def is_watch(path):
        return path == "/v1/secrets/configs/config/secrets/watch"

    def serve_watch(self, handler, rec):
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(rec.query, keep_blank_values=True).items()}
        with self.watch_lock:
            self.watch_opens.append(time.monotonic())
            planned = self.watch_answers.pop(0) if self.watch_answers else None
        if planned:
            status, body = planned
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            handler.send_response(status)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
            return
        w = _Watcher(q.get("project", ""), q.get("config", ""))
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()

        def chunk(text):
            data = text.encode()
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            handler.wfile.flush()

        w.q.put(("text", _event("connected")))
        with self.watch_lock:
            self.watchers.append(w)
        try:
            while True:
                kind, text = w.q.get()
                if kind == "text":
                    chunk(text)
                elif kind == "end":
                    handler.wfile.write(b"0\r\n\r\n")
                    handler.wfile.flush()
                    return
                elif kind == "cut":
                    chunk("event: message\ndata: {\"ty")
                    handler.close_connection = True
                    handler.connection.shutdown(2)
                    return
        except OSError:
            handler.close_connection = True
        finally:
            with self.watch_lock:
                if w in self.watchers:
                    self.watchers.remove(w)

    def close_watchers(self):
        """Ends every open stream by dropping it (used when the service stops)."""
        self.watch_cut()

    @staticmethod
    def _short(c):
        return {k: c[k] for k in ("id", "name", "slug", "is_locked", "is_root", "is_personal", "type",
                                  "created_at", "updated_at")}

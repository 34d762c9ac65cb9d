"""A stateful stand-in for the secrets manager endpoints of the service (tests only).

FakeService routes every /v1/secrets/... request here after its scripts. The store holds projects,
environments, configs and secrets with all their fields, seeded from SEED (tests may change
`store.projects` etc. directly). Unknown projects or configs answer 404 with a JSON error.
"""
import copy
import json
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


class SecretsStore:
    def __init__(self, seed=None):
        seed = copy.deepcopy(seed or SEED)
        self.projects = seed["projects"]
        self.environments = seed["environments"]
        self.configs = seed["configs"]
        self.next_id = 1000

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
        return {"id": abs(hash((project, slug))) % 100000, "name": slug, "slug": slug, "is_locked": False,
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
            for ch in req.get("change_requests") or []:
                if ch.get("should_delete"):
                    self.secrets_of(*key).pop(ch["name"], None)
                elif ch.get("value") is not None:
                    self.set_secret(key[0], key[1], ch["name"], ch["value"])
            return 200, self.secrets_of(*key)
        return _error(404, "NotFound", "Not found")

    @staticmethod
    def _short(c):
        return {k: c[k] for k in ("id", "name", "slug", "is_locked", "is_root", "is_personal", "type",
                                  "created_at", "updated_at")}

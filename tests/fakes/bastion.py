"""The stand-in service's bastion endpoints (v1/bastion/internal/client/...), for tests only.

Certificate requests stay pending until the test decides:

    b = svc.bastion
    req = b.wait_request()                     # the first pending request (a dict)
    b.approve(req["id"])                       # signs the sent key with the user CA (principal = login)
    b.approve(req["id"], wrong="expired")      # or "host" (a host certificate), "other_key"
    b.reject(req["id"])
    b.auto_approve = True                      # new requests are approved at once
    b.hosts["web-1"] = "10.0.0.5:2222"         # hostname lookup table
    b.nodes.append(node("web-1", {"env": "prod"}))
    b.set_rotate_required(True)                # every issued certificate asks for rotation
    b.set_rotate_required(True, login="ops")   # only those of one login name

Requests that present X-User-Certificate are matched against the certificates issued here; any
other certificate gets a 401 service error. The same control over HTTP, under /_fake/bastion/:
    GET  requests | user_ca | host_ca | issued
    POST approve {"id", "wrong", "validity", "serial"} | reject {"id"} | hosts {name: address}
    POST nodes [node, ...] | rotate_required {"value": bool} | auto_approve {"value": bool}
"""
import base64
import datetime
import json
import os
import secrets
import shutil
import struct
import subprocess
import tempfile
import threading
import time

PREFIX = "/v1/bastion/internal/client/"


def _rfc3339(ts):
    if ts >= 2**63:
        return "9999-12-31T23:59:59Z"
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def cert_fields(text):
    """serial, type (1 user, 2 host), key id, principals, valid_after, valid_before of a certificate line."""
    blob = base64.b64decode(text.split()[1])
    pos = 0

    def string():
        nonlocal pos
        (n,) = struct.unpack(">I", blob[pos:pos + 4])
        pos += 4 + n
        return blob[pos - n:pos]

    def u(fmt, size):
        nonlocal pos
        pos += size
        return struct.unpack(fmt, blob[pos - size:pos])[0]

    kind = string().decode()
    string()  # nonce
    fields = {"ssh-rsa-cert-v01@openssh.com": 2, "ssh-ed25519-cert-v01@openssh.com": 1}.get(kind, 2)
    for _ in range(fields):
        string()
    serial, ctype = u(">Q", 8), u(">I", 4)
    key_id = string().decode()
    raw, principals = string(), []
    while raw:
        (n,) = struct.unpack(">I", raw[:4])
        principals.append(raw[4:4 + n].decode())
        raw = raw[4 + n:]
    valid_after, valid_before = u(">Q", 8), u(">Q", 8)
    return {"serial": serial, "type": ctype, "key_id": key_id, "principals": principals,
            "valid_after": valid_after, "valid_before": valid_before}


def node(hostname, labels=None, **extra):
    d = {"id": abs(hash(hostname)) % 10000, "hostname": hostname, "host_uuid": f"uuid-{hostname}",
         "address": "10.0.0.1:22", "labels": labels or {}, "last_heartbeat_at": "2025-01-01T00:00:00Z",
         "connected": True, "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"}
    d.update(extra)
    return d


class BastionFake:
    def __init__(self, reply, error_reply):
        self._reply, self._error = reply, error_reply
        self._dir = None
        self._ca_lock = threading.Lock()
        self.lock = threading.Lock()
        self.requests = {}          # id -> request dict
        self.issued = {}            # certificate base64 field -> info
        self.hosts = {}             # hostname -> node address
        self.nodes = []
        self.roles = ["developer"]
        self.auto_approve = False
        self.rotate_required = False
        self._serial = 100

    # The CAs are made on first use: most users of the stand-in never touch the bastion.
    @property
    def dir(self):
        with self._ca_lock:
            if self._dir is None:
                d = tempfile.mkdtemp(prefix="fake-bastion-")
                for name in ("user_ca", "host_ca"):
                    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                                    os.path.join(d, name)], check=True)
                self._dir = d
            return self._dir

    @property
    def user_ca(self):
        return self._read("user_ca.pub").strip()

    @property
    def host_ca(self):
        return self._read("host_ca.pub").strip()

    def user_ca_key(self):
        return os.path.join(self.dir, "user_ca")

    def host_ca_key(self):
        return os.path.join(self.dir, "host_ca")

    def close(self):
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)

    def _read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    # -- certificates
    def sign(self, public_key, principal, validity="-1m:+1h", serial=None, host=False, ca="user_ca"):
        """Signs an authorized-keys line; returns the certificate file text."""
        with self.lock:
            self._serial += 1
            serial = self._serial if serial is None else serial
        d = tempfile.mkdtemp(dir=self.dir)
        try:
            with open(os.path.join(d, "key.pub"), "w") as f:
                f.write(public_key.strip() + "\n")
            cmd = ["ssh-keygen", "-q", "-s", os.path.join(self.dir, ca), "-I", f"kivo-{principal}-{serial}",
                   "-n", principal, "-V", validity, "-z", str(serial)]
            if host:
                cmd.append("-h")
            subprocess.run(cmd + [os.path.join(d, "key.pub")], check=True, capture_output=True)
            with open(os.path.join(d, "key-cert.pub")) as f:
                cert = f.read()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        info = cert_fields(cert)
        info.update(login=principal, public_key=public_key.strip(), certificate=cert,
                    rotate_required=self.rotate_required)
        with self.lock:
            self.issued[cert.split()[1]] = info
        return cert

    def _other_key(self):
        d = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "k")], check=True)
        with open(os.path.join(d, "k.pub")) as f:
            return f.read()

    def approve(self, request_id, wrong=None, validity="-1m:+1h", serial=None):
        req = self.requests[request_id]
        key = req["public_key"]
        if wrong == "other_key":
            key = self._other_key()
        if wrong == "expired":
            validity = "20200101:20200102"
        cert = self.sign(key, req["login"], validity=validity, serial=serial, host=(wrong == "host"))
        with self.lock:
            req.update(stage="approved", certificate=cert)
        return cert

    def reject(self, request_id):
        with self.lock:
            self.requests[request_id]["stage"] = "rejected"

    def wait_request(self, timeout=60, stage="pending"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for r in self.requests.values():
                    if r["stage"] == stage:
                        return dict(r)
            time.sleep(0.05)
        raise TimeoutError("no certificate request arrived")

    def set_rotate_required(self, value, login=None):
        """Marks the issued certificates (of one login name, or all and those to come)."""
        with self.lock:
            if login is None:
                self.rotate_required = value
            for info in self.issued.values():
                if login is None or info["login"] == login:
                    info["rotate_required"] = value

    def certificate_of(self, rec):
        """The issued certificate a request presents, or None."""
        value = rec.header("X-User-Certificate")
        if not value:
            return None
        try:
            text = base64.b64decode(value, validate=True).decode()
            field = text.split()[1]
        except Exception:
            return None
        with self.lock:
            info = self.issued.get(field)
        # The header carries the file as read, final line feed included.
        if info is None or info["certificate"] != text:
            return None
        return info

    # -- the service's side
    def answer(self, rec):
        if not rec.path.startswith(PREFIX):
            return None
        path, method = rec.path[len(PREFIX):], rec.method
        if method == "POST" and path == "certificate_requests":
            body = rec.json()
            rid = "req-" + secrets.token_hex(6)
            req = {"id": rid, "login": body.get("login", ""), "public_key": body.get("public_key", ""),
                   "stage": "pending", "certificate": "", "body": body,
                   "initiator": {"user_agent": rec.header("User-Agent") or "", "hostname": body.get("initiator_hostname", ""),
                                 "login": body.get("initiator_login", ""), "ip_address": "127.0.0.1",
                                 "os": body.get("initiator_os", ""), "country_code": "", "country_name": ""}}
            with self.lock:
                self.requests[rid] = req
            if self.auto_approve:
                self.approve(rid)
            return self._reply(200, {"id": rid, "login": req["login"], "stage": "pending", "initiator": req["initiator"]})
        if method == "GET" and path.startswith("certificate_requests/"):
            with self.lock:
                req = self.requests.get(path[len("certificate_requests/"):])
                req = dict(req) if req else None
            if req is None:
                return self._error(404, "NotFound", "Certificate request not found", "r-bastion")
            approved = req["stage"] == "approved"
            return self._reply(200, {"id": req["id"], "team_id": 3, "certificate": req["certificate"],
                                     "stage": req["stage"], "host_ca": (self.host_ca + "\n") if approved else ""})
        info = self.certificate_of(rec)
        if info is None:
            return self._error(401, "Unauthorized", "Invalid user certificate", "r-cert")
        if method == "GET" and path == "certificate":
            return self._reply(200, {"cert_id": info["serial"], "rotate_required": info["rotate_required"],
                                     "user_id": 7, "team_id": 3, "node_id": 0, "roles": self.roles,
                                     "principals": info["principals"],
                                     "valid_after": _rfc3339(info["valid_after"]),
                                     "valid_before": _rfc3339(info["valid_before"])})
        if method == "POST" and path == "certificate/rotate":
            cert = self.sign(info["public_key"], info["login"])
            with self.lock:
                self.issued[cert.split()[1]]["rotate_required"] = False
            fresh = cert_fields(cert)
            return self._reply(200, {"certificate": cert, "valid_after": _rfc3339(fresh["valid_after"]),
                                     "valid_before": _rfc3339(fresh["valid_before"])})
        if method == "POST" and path == "hostname_lookup":
            name = rec.json().get("hostname", "")
            if name not in self.hosts:
                return self._error(404, "NotFound", f"Host {name} not found", "r-host")
            return self._reply(200, {"address": self.hosts[name]})
        if method == "GET" and path == "nodes":
            return self._reply(200, self.nodes)
        return None

    # -- /_fake/bastion/ control
    def control(self, method, path, body):
        if not path.startswith("/_fake/bastion/"):
            return None
        what = path[len("/_fake/bastion/"):]
        d = json.loads(body or b"null") if method == "POST" else None
        if what == "requests":
            with self.lock:
                return self._reply(200, list(self.requests.values()))
        if what in ("user_ca", "host_ca"):
            return self._reply(200, getattr(self, what) + "\n")
        if what == "issued":
            with self.lock:
                return self._reply(200, list(self.issued.values()))
        if what == "approve":
            return self._reply(200, {"certificate": self.approve(d["id"], d.get("wrong"), d.get("validity", "-1m:+1h"),
                                                                 d.get("serial"))})
        if what == "reject":
            self.reject(d["id"])
            return self._reply(204, "")
        if what == "hosts":
            self.hosts.update(d)
            return self._reply(204, "")
        if what == "nodes":
            self.nodes[:] = d
            return self._reply(204, "")
        if what == "rotate_required":
            self.set_rotate_required(bool(d["value"]))
            return self._reply(204, "")
        if what == "auto_approve":
            self.auto_approve = bool(d["value"])
            return self._reply(204, "")
        return self._reply(404, "")

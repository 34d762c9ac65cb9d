#!/usr/bin/python3
"""A stand-in Kubernetes API server for tests only (loopback, random port, TLS).

    from kubeapi import FakeKubeAPI
    with FakeKubeAPI(tokens={"admin-token"}) as api:
        api.url                  # "https://127.0.0.1:PORT"
        api.ca_pem               # the certificate authority of its serving certificate
        api.client_cert_pem, api.client_key_pem   # a client identity signed by the same authority
        api.kubeconfig(path, user={...}, namespace="shop")   # writes a kubeconfig pointing here
        api.requests             # every request: method, raw path, headers, client certificate
        api.token_replies        # scripted TokenRequest answers: [(status, body-or-None), ...]
        api.sa_token_ttl = 40    # seconds of life of issued service-account tokens
        api.add_log_line("x")    # appended to every followed log stream
        api.add_pod("web-2")     # shows up in open watches

Certificates are made at start with python3-cryptography. Client certificates are optional. A
request is accepted when it carries no Authorization, or a bearer token from `tokens` or one the
server issued; any other token gets 401. Discovery covers the core group (pods, nodes, secrets,
configmaps, services, namespaces); lists answer a Table when asked for one. `watch=true` and
`log?follow=true` stay open until the client leaves. exec, attach and portforward answer 101 for
SPDY/3.1 and WebSocket upgrades and then echo bytes, except an exec that kubectl would send: a
WebSocket one speaking v5.channel.k8s.io / v4.channel.k8s.io, or a SPDY/3.1 one, runs the fake
command "echo" (its arguments come back on stdout, then a Success status). `api.upgrades` lists
(subresource, "websocket" or "spdy") per upgrade. `api.version` is the minor version /version
reports (kubectl builds that pick their release by it see a recent server by default).
`/api/v1/namespaces/*/pods/big/log` answers `big_size` bytes.

Its certificates live in a temporary folder (or `dir=`) that stop() removes.
"""
import asyncio
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import shutil
import socket
import ssl
import struct
import tempfile
import threading
import time
import urllib.parse
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

CORE_RESOURCES = [
    # name, kind, namespaced, short names
    ("pods", "Pod", True, ["po"]),
    ("nodes", "Node", False, ["no"]),
    ("secrets", "Secret", True, []),
    ("configmaps", "ConfigMap", True, ["cm"]),
    ("services", "Service", True, ["svc"]),
    ("namespaces", "Namespace", False, ["ns"]),
    ("serviceaccounts", "ServiceAccount", True, ["sa"]),
]
SUBRESOURCES = ["pods/log", "pods/exec", "pods/attach", "pods/portforward", "pods/status", "nodes/proxy",
                "serviceaccounts/token"]
VERBS = ["create", "delete", "get", "list", "patch", "update", "watch"]
STARTED = "2025-01-01T00:00:00Z"

# SPDY/3 compresses header blocks with zlib primed by this dictionary: length-prefixed words, then text.
_SPDY_WORDS = (
    "options head post put delete trace accept accept-charset accept-encoding accept-language accept-ranges age "
    "allow authorization cache-control connection content-base content-encoding content-language content-length "
    "content-location content-md5 content-range content-type date etag expect expires from host if-match "
    "if-modified-since if-none-match if-range if-unmodified-since last-modified location max-forwards pragma "
    "proxy-authenticate proxy-authorization range referer retry-after server te trailer transfer-encoding upgrade "
    "user-agent vary via warning www-authenticate method get status").split() + ["200 OK"] + \
    "version HTTP/1.1 url public set-cookie keep-alive origin".split()
SPDY_DICT = b"".join(struct.pack(">I", len(w)) + w.encode() for w in _SPDY_WORDS) + (
    b"100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505"
    b"203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized"
    b"403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 Service Unavailable"
    b"Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMT"
    b"chunked,text/html,image/png,image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,"
    b"text/javascript,publicprivatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.")


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def make_certs():
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("fake-kube-ca")).issuer_name(_name("fake-kube-ca"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))

    def leaf(cn, server):
        key = ec.generate_private_key(ec.SECP256R1())
        b = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(ca.subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2)))
        if server:
            b = b.add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]), critical=False)
        cert = b.sign(ca_key, hashes.SHA256())
        return cert.public_bytes(serialization.Encoding.PEM).decode(), _pem_key(key)

    server_cert, server_key = leaf("127.0.0.1", True)
    client_cert, client_key = leaf("kube-admin", False)
    return ca.public_bytes(serialization.Encoding.PEM).decode(), server_cert, server_key, client_cert, client_key


def _obj(kind, name, namespace=None, **extra):
    meta = {"name": name, "uid": hashlib.md5(f"{kind}/{namespace}/{name}".encode()).hexdigest(),
            "resourceVersion": "1", "creationTimestamp": STARTED}
    if namespace:
        meta["namespace"] = namespace
    o = {"kind": kind, "apiVersion": "v1", "metadata": meta}
    o.update(extra)
    return o


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-kube-apiserver"

    def log_message(self, *args):
        pass

    # ---- plumbing
    def _record(self, body):
        try:
            peer = self.connection.getpeercert(binary_form=True)
        except (AttributeError, ValueError):
            peer = None
        subject = None
        if peer:
            subject = x509.load_der_x509_certificate(peer).subject.rfc4514_string()
        rec = {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
               "client_cert": subject, "body": body, "time": time.monotonic()}
        with self.server.api.lock:
            self.server.api.requests.append(rec)
        return rec

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            return self.rfile.read(n)
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _send(self, status, obj, ctype="application/json"):
        data = obj if isinstance(obj, bytes) else (json.dumps(obj) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _status(self, code, reason, message):
        self._send(code, {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                          "message": message, "reason": reason, "code": code})

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _start_stream(self, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

    # ---- methods
    def do_GET(self):
        self._serve()

    def do_HEAD(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_PATCH(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def do_OPTIONS(self):
        self._serve()

    def _serve(self):
        api = self.server.api
        body = self._body()
        self._record(body)
        auth = self.headers.get("Authorization")
        if auth is not None:
            tok = auth[7:] if auth.startswith("Bearer ") else None
            if tok is None or not api.token_ok(tok):
                return self._status(401, "Unauthorized", "Unauthorized")
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        parts = [p for p in u.path.split("/") if p]
        if (self.headers.get("Upgrade") or "") and len(parts) >= 7 and parts[6] in ("exec", "attach", "portforward"):
            return self._upgrade(parts[6], q)
        if u.path == "/version":
            return self._send(200, {"major": "1", "minor": str(api.version), "gitVersion": f"v1.{api.version}.0",
                                    "platform": "linux/amd64"})
        if u.path == "/api":
            return self._send(200, {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": [
                {"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1:443"}]})
        if u.path == "/apis":
            return self._send(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": []})
        if u.path == "/api/v1":
            res = [{"name": n, "singularName": k.lower(), "namespaced": ns, "kind": k, "verbs": VERBS,
                    "shortNames": sn} for n, k, ns, sn in CORE_RESOURCES]
            res += [{"name": s, "singularName": "", "namespaced": not s.startswith("nodes"), "kind": "Status",
                     "verbs": ["get", "create"]} for s in SUBRESOURCES]
            return self._send(200, {"kind": "APIResourceList", "groupVersion": "v1", "resources": res})
        if parts[:2] == ["api", "v1"] and len(parts) >= 3:
            return self._core(parts[2:], q, body)
        return self._status(404, "NotFound", "the server could not find the requested resource")

    def _core(self, rest, q, body):
        api = self.server.api
        watch = q.get("watch", ["false"])[0] in ("true", "1")
        ns = None
        if rest[0] == "namespaces" and len(rest) >= 3:
            ns, rest = rest[1], rest[2:]
        resource, name, sub = rest[0], (rest[1] if len(rest) > 1 else None), rest[2:]
        if resource == "serviceaccounts" and sub == ["token"] and self.command == "POST":
            return self._token_request(ns, name, body)
        if resource == "pods" and sub == ["log"]:
            return self._log(ns, name, q)
        kind = {n: k for n, k, _, _ in CORE_RESOURCES}.get(resource)
        if kind is None:
            return self._status(404, "NotFound", "the server could not find the requested resource")
        with api.lock:
            objs = [o for o in api.objects.get(resource, [])
                    if ns is None or o["metadata"].get("namespace") in (None, ns)]
        if name is None:
            if self.command == "POST":
                o = json.loads(body or b"{}")
                o.setdefault("metadata", {}).setdefault("namespace", ns)
                api.add(resource, o)
                return self._send(201, o)
            sel = q.get("fieldSelector", [""])[0]
            if sel.startswith("metadata.name="):
                objs = [o for o in objs if o["metadata"]["name"] == sel.split("=", 1)[1]]
            if watch:
                return self._watch(resource, ns, objs)
            if "as=Table" in (self.headers.get("Accept") or ""):
                return self._send(200, self._table(objs))
            return self._send(200, {"kind": kind + "List", "apiVersion": "v1", "metadata": {"resourceVersion": "1"},
                                    "items": objs})
        match = [o for o in objs if o["metadata"]["name"] == name]
        if not match:
            return self._status(404, "NotFound", f'{resource} "{name}" not found')
        if self.command == "DELETE":
            api.remove(resource, match[0])
            return self._send(200, match[0])
        if "as=Table" in (self.headers.get("Accept") or ""):
            return self._send(200, self._table(match))
        return self._send(200, match[0])

    def _table(self, objs):
        return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": {"resourceVersion": "1"},
                "columnDefinitions": [
                    {"name": "Name", "type": "string", "format": "name", "description": "", "priority": 0},
                    {"name": "Age", "type": "string", "format": "", "description": "", "priority": 0}],
                "rows": [{"cells": [o["metadata"]["name"], "1d"], "object": {
                    "kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": o["metadata"]}}
                         for o in objs]}

    def _watch(self, resource, ns, objs):
        api = self.server.api
        self._start_stream("application/json")
        sent = set()
        try:
            while not api.stopping:
                with api.lock:
                    current = [o for o in api.objects.get(resource, [])
                               if ns is None or o["metadata"].get("namespace") in (None, ns)]
                for o in current:
                    key = o["metadata"]["name"]
                    if key not in sent:
                        sent.add(key)
                        self._chunk((json.dumps({"type": "ADDED", "object": o}) + "\n").encode())
                with api.cond:
                    api.cond.wait(0.2)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def _log(self, ns, name, q):
        api = self.server.api
        if name == "big":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(api.big_size))
            self.end_headers()
            block = (b"0123456789abcdef" * 4096)
            left = api.big_size
            while left > 0:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n
            return
        follow = q.get("follow", ["false"])[0] == "true"
        if not follow:
            with api.lock:
                data = "".join(l + "\n" for l in api.log_lines).encode()
            return self._send(200, data, "text/plain")
        self._start_stream("text/plain")
        i = 0
        try:
            while not api.stopping:
                with api.lock:
                    new = api.log_lines[i:]
                    i = len(api.log_lines)
                for line in new:
                    self._chunk((line + "\n").encode())
                with api.cond:
                    api.cond.wait(0.2)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def _token_request(self, ns, name, body):
        api = self.server.api
        with api.lock:
            reply = api.token_replies.pop(0) if api.token_replies else None
        if reply is not None:
            status, text = reply
            if status >= 300:
                return self._send(status, text.encode() if isinstance(text, str) else text)
        tok = f"sa-{ns}-{name}-{len(api.issued) + 1}"
        exp = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=api.sa_token_ttl)
        with api.lock:
            api.issued.append(tok)
        doc = json.loads(body or b"{}")
        doc["status"] = {"token": tok, "expirationTimestamp": exp.strftime("%Y-%m-%dT%H:%M:%SZ")}
        return self._send(201, doc)

    # ---- upgrades
    def _upgrade(self, what, q):
        up = self.headers.get("Upgrade", "").lower()
        if up == "websocket":
            key = self.headers.get("Sec-WebSocket-Key", "")
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                      .digest()).decode()
            offered = [p.strip() for p in (self.headers.get("Sec-WebSocket-Protocol") or "").split(",") if p.strip()]
            chosen = next((p for p in offered if p in ("v5.channel.k8s.io", "v4.channel.k8s.io")), None)
            self._note_upgrade(what, "websocket")
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            if chosen:
                self.send_header("Sec-WebSocket-Protocol", chosen)
            self.end_headers()
            self.wfile.flush()
            if chosen and what == "exec":
                return self._ws_exec(q)
        elif up.startswith("spdy/"):
            offered = [v.strip() for v in ",".join(self.headers.get_all("X-Stream-Protocol-Version") or []).split(",")
                       if v.strip()]
            version = offered[0] if offered else ""
            self._note_upgrade(what, "spdy")
            self.send_response(101)
            self.send_header("Upgrade", "SPDY/3.1")
            self.send_header("Connection", "Upgrade")
            self.send_header("X-Stream-Protocol-Version", version)
            self.end_headers()
            self.wfile.flush()
            if what == "exec":
                # kubectl opens its streams at once; a raw client's bytes are no SPDY/3 control frame.
                try:
                    first = self.rfile.read(2)
                except (OSError, ssl.SSLError):
                    first = b""
                if first == b"\x80\x03":
                    return _SpdyExec(self, q, version, first).run()
                return self._echo(first)
        else:
            return self._status(400, "BadRequest", "unknown upgrade")
        self._echo()

    def _note_upgrade(self, what, how):
        with self.server.api.lock:
            self.server.api.upgrades.append((what, how))

    def _echo(self, first=b""):
        conn = self.connection
        try:
            if first:
                conn.sendall(first)
            # Bytes the request reader already buffered belong to the new protocol.
            pending = self.rfile.peek() if hasattr(self.rfile, "peek") else b""
            if pending:
                data = self.rfile.read1(len(pending))
                conn.sendall(data)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def _ws_send(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.wfile.write(head + payload)
        self.wfile.flush()

    def _ws_exec(self, q):
        out = _exec_output(q)
        try:
            self._ws_send(2, b"\x01" + out)
            self._ws_send(2, b"\x03" + json.dumps({"metadata": {}, "status": "Success"}).encode())
            self._ws_send(8, struct.pack(">H", 1000))
            time.sleep(0.2)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True


def _exec_output(q):
    cmd = q.get("command", [])
    return (" ".join(cmd[1:]) + "\n").encode() if cmd[:1] == ["echo"] else b"unknown command\n"


class _SpdyExec:
    """The server side of a SPDY/3.1 exec: the client opens one stream per channel (streamtype error,
    stdin, stdout, stderr, resize), each answered with SYN_REPLY; once those the query asks for are
    open, the fake command's output goes to stdout, every stream is finished, and v4 gets a
    Success status on the error stream."""

    SYN_STREAM, SYN_REPLY, RST_STREAM, SETTINGS, PING, GOAWAY, HEADERS, WINDOW_UPDATE = 1, 2, 3, 4, 6, 7, 8, 9
    FIN = 0x01

    def __init__(self, handler, q, version, first):
        self.first = first  # the start of the first frame, already read
        self.h = handler
        self.q = q
        self.version = version
        self.inflate = zlib.decompressobj(zdict=SPDY_DICT)
        self.deflate = zlib.compressobj(zdict=SPDY_DICT)
        self.streams = {}  # streamtype -> stream id

    def _read(self, n):
        data, self.first = self.first[:n], self.first[n:]
        if len(data) < n:
            data += self.h.rfile.read(n - len(data))
        if len(data) != n:
            raise EOFError
        return data

    def _control(self, kind, flags, payload):
        self.h.wfile.write(struct.pack(">HHI", 0x8003, kind, (flags << 24) | len(payload)) + payload)
        self.h.wfile.flush()

    def _data(self, stream_id, payload, fin=False):
        self.h.wfile.write(struct.pack(">II", stream_id, ((self.FIN if fin else 0) << 24) | len(payload)) + payload)
        self.h.wfile.flush()

    def _headers_in(self, block):
        raw = self.inflate.decompress(block)
        n, = struct.unpack(">I", raw[:4])
        out, i = {}, 4
        for _ in range(n):
            ln, = struct.unpack(">I", raw[i:i + 4])
            name = raw[i + 4:i + 4 + ln].decode()
            i += 4 + ln
            lv, = struct.unpack(">I", raw[i:i + 4])
            out[name] = raw[i + 4:i + 4 + lv].decode()
            i += 4 + lv
        return out

    def _headers_out(self, pairs):
        raw = struct.pack(">I", len(pairs)) + b"".join(
            struct.pack(">I", len(k)) + k.encode() + struct.pack(">I", len(v)) + v.encode() for k, v in pairs)
        return self.deflate.compress(raw) + self.deflate.flush(zlib.Z_SYNC_FLUSH)

    def _wanted(self):
        flag = lambda k: self.q.get(k, ["false"])[0] in ("true", "1")
        want = {"error"}
        if flag("stdin"):
            want.add("stdin")
        if flag("stdout"):
            want.add("stdout")
        if flag("tty"):
            want.add("resize")
        elif flag("stderr"):
            want.add("stderr")
        return want

    def run(self):
        ran = False
        try:
            while True:
                head = self._read(8)
                first, second = struct.unpack(">II", head)
                flags, length = second >> 24, second & 0xFFFFFF
                payload = self._read(length)
                if not first & 0x80000000:
                    continue  # stdin bytes: the fake command reads none
                kind = first & 0xFFFF
                if kind == self.SYN_STREAM:
                    sid = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                    hdrs = self._headers_in(payload[10:])
                    self.streams[hdrs.get("streamtype", "")] = sid
                    self._control(self.SYN_REPLY, 0, struct.pack(">I", sid) + self._headers_out([]))
                    if not ran and self._wanted() <= set(self.streams):
                        ran = True
                        self._finish()
                elif kind == self.PING:
                    self._control(self.PING, 0, payload)
                elif kind == self.GOAWAY:
                    break
        except (EOFError, BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError, zlib.error):
            pass
        self.h.close_connection = True

    def _finish(self):
        out = _exec_output(self.q)
        if "stdout" in self.streams:
            self._data(self.streams["stdout"], out)
        for kind in ("stdout", "stderr"):
            if kind in self.streams:
                self._data(self.streams[kind], b"", fin=True)
        status = b""
        if self.version.startswith("v4.") or self.version.startswith("v5."):
            status = json.dumps({"metadata": {}, "status": "Success"}).encode()
        self._data(self.streams["error"], status, fin=True)
        # The client ends the connection once it has read both outputs and the status.
        self.h.connection.settimeout(10)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeKubeAPI:
    def __init__(self, tokens=("admin-token",), big_size=60 * 1024 * 1024, dir=None):
        self.ca_pem, cert, key, self.client_cert_pem, self.client_key_pem = make_certs()
        # Removed by stop(), and at exit by the finaliser when stop() is never reached.
        self._tmp = tempfile.TemporaryDirectory(prefix="fake-kube-", dir=dir)
        self._dir = self._tmp.name
        for n, v in (("ca.pem", self.ca_pem), ("server.pem", cert), ("server-key.pem", key)):
            with open(os.path.join(self._dir, n), "w") as f:
                f.write(v)
        self.tokens = set(tokens)
        self.issued = []
        self.requests = []
        self.token_replies = []
        self.upgrades = []
        self.version = 32
        self.sa_token_ttl = 3600
        self.big_size = big_size
        self.log_lines = ["log line 1", "log line 2"]
        self.stopping = False
        self.lock = threading.Lock()
        self.cond = threading.Condition()
        self.objects = {
            "pods": [_obj("Pod", "web-1", "default", spec={"containers": [{"name": "app", "image": "app"}]},
                          status={"phase": "Running"}),
                     _obj("Pod", "db-1", "shop", spec={"containers": [{"name": "db", "image": "db"}]},
                          status={"phase": "Running"})],
            "nodes": [_obj("Node", "node-a")],
            "secrets": [_obj("Secret", "creds", "default", data={"k": "dg=="})],
            "configmaps": [_obj("ConfigMap", "settings", "default", data={"a": "b"})],
            "services": [_obj("Service", "web", "default")],
            "namespaces": [_obj("Namespace", n) for n in ("default", "shop", "kube-system")],
            "serviceaccounts": [_obj("ServiceAccount", "debug", "default")],
        }
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self._dir, "server.pem"), os.path.join(self._dir, "server-key.pem"))
        ctx.load_verify_locations(os.path.join(self._dir, "ca.pem"))
        ctx.verify_mode = ssl.CERT_OPTIONAL
        self._srv = _Server(("127.0.0.1", 0), _Handler)
        self._srv.socket = ctx.wrap_socket(self._srv.socket, server_side=True)
        self._srv.api = self
        self.port = self._srv.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.stopping = True
        with self.cond:
            self.cond.notify_all()
        if self._thread.is_alive():
            self._srv.shutdown()
        self._srv.server_close()
        self._tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def token_ok(self, tok):
        with self.lock:
            return tok in self.tokens or tok in self.issued

    def add(self, resource, obj):
        with self.lock:
            self.objects.setdefault(resource, []).append(obj)
        with self.cond:
            self.cond.notify_all()

    def remove(self, resource, obj):
        with self.lock:
            self.objects[resource] = [o for o in self.objects[resource] if o is not obj]

    def add_pod(self, name, namespace="default"):
        self.add("pods", _obj("Pod", name, namespace, spec={"containers": [{"name": "app"}]}))

    def add_log_line(self, line):
        with self.lock:
            self.log_lines.append(line)
        with self.cond:
            self.cond.notify_all()

    def kubeconfig(self, path, user=None, namespace=None, context="staging", server=None):
        """Writes a kubeconfig with one context; `user` is the user entry's body."""
        ctx = {"cluster": "fake", "user": "me"}
        if namespace:
            ctx["namespace"] = namespace
        doc = {
            "apiVersion": "v1", "kind": "Config", "current-context": context,
            "clusters": [{"name": "fake", "cluster": {
                "server": server or self.url,
                "certificate-authority-data": base64.b64encode(self.ca_pem.encode()).decode()}}],
            "users": [{"name": "me", "user": user if user is not None else {"token": "admin-token"}}],
            "contexts": [{"name": context, "context": ctx}],
        }
        with open(path, "w") as f:
            json.dump(doc, f)  # JSON is YAML
        return path

    def seen(self, pred=lambda r: True):
        with self.lock:
            return [r for r in self.requests if pred(r)]


def write_plugin(path, token, expiry=None):
    """A stand-in exec credential plugin printing `token` (and the expiry, RFC 3339, when given);
    each run appends its KUBERNETES_EXEC_INFO to path + '.runs'."""
    status = {"token": token}
    if expiry:
        status["expirationTimestamp"] = expiry
    answer = json.dumps({"apiVersion": "client.authentication.k8s.io/v1", "kind": "ExecCredential",
                         "status": status})
    with open(path, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$KUBERNETES_EXEC_INFO\" >> \"$0.runs\"\n"
                f"cat <<'EOF'\n{answer}\nEOF\n")
    os.chmod(path, 0o755)
    return path


class TLSFront:
    """The public edge as the hosted service has it: TLS ends here and the plain bytes go on to a
    port asked for at each connection (the node's forward), so guests reach the tunnel over https.
    Its certificate is signed by `api.ca_pem`; `ca_file` is that authority as a file. One event
    loop thread relays every connection: an SSL object is never used from two threads at once."""

    def __init__(self, api, target_port):
        self.target_port = target_port  # a callable giving the port to forward to (may block)
        self.ca_file = os.path.join(api._dir, "ca.pem")
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(os.path.join(api._dir, "server.pem"), os.path.join(api._dir, "server-key.pem"))
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait(10)
        self.url = f"https://127.0.0.1:{self.port}"

    def _run(self, ready):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._one, "127.0.0.1", 0, ssl=self._ctx))
        self.port = self._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()

    async def _one(self, reader, writer):
        try:
            port = await self._loop.run_in_executor(None, self.target_port)
            br, bw = await asyncio.open_connection("127.0.0.1", port)
        except Exception:
            writer.close()
            return

        async def pump(r, w, half_close):
            try:
                while True:
                    data = await r.read(65536)
                    if not data:
                        break
                    w.write(data)
                    await w.drain()
            except Exception:
                pass
            try:
                if half_close and w.can_write_eof():
                    w.write_eof()
                else:
                    w.close()
            except Exception:
                pass

        await asyncio.gather(pump(reader, bw, True), pump(br, writer, False))
        for w in (bw, writer):
            try:
                w.close()
            except Exception:
                pass

    def close(self):
        def stop():
            self._server.close()
            self._loop.stop()
        self._loop.call_soon_threadsafe(stop)
        self._thread.join(5)

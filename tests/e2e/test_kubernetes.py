"""`kivo kubernetes` end to end: the real binary against the stand-in service, node and a stand-in
Kubernetes API server on TLS; guests use kubectl (the one on PATH) with the downloaded guest
kubeconfig, curl, and raw sockets, always through the node's public port."""
import base64
import hashlib
import json
import os
import pathlib
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

import jwt
import pytest

from conftest import kivo_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from kubeapi import FakeKubeAPI, TLSFront, write_plugin  # noqa: E402
from support import Pane, curl_code, pid_ended, stop_process, wait_pid, wait_until  # noqa: E402

pytestmark = pytest.mark.skipif(not subprocess.run(["sh", "-c", "command -v kubectl"], capture_output=True).stdout,
                                reason="kubectl is not installed")


@pytest.fixture
def api(tmp_path):
    # Its certificate folder goes with stop(), and lies under the test's own folder meanwhile.
    with FakeKubeAPI(dir=tmp_path) as a:
        yield a
    assert not os.path.exists(a._dir), "the stand-in left its certificate folder"


EDGE_CA = [None]  # the authority of the current test's https edge


class Run:
    """One running `kivo kubernetes`; its log lines are collected."""

    def __init__(self, svc, node, api, tmp_path, args, env=None, kubeconfig=None):
        self.tmp = tmp_path
        svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
        # kubectl sends its token over TLS only: the public address is an https edge before the node.
        self.front = TLSFront(api, node.wait_forward)
        self.ca_file = self.front.ca_file
        EDGE_CA[0] = self.ca_file
        node.server_info = {"host_url": self.front.url}
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmp_path),
            "XDG_CONFIG_HOME": str(tmp_path / ".config"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_ADDR": svc.url,
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
            "KIVO_TOKEN": "user-token",
        }
        e.update(env or {})
        argv = [kivo_path(), "kubernetes"]
        if kubeconfig:
            argv += ["--kubeconfig", kubeconfig]
        self.p = subprocess.Popen(argv + list(args), env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, errors="replace", cwd=tmp_path)
        self.lines = []
        self.cond = threading.Condition()
        for stream in (self.p.stdout, self.p.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                # Text records quote their message: read it back unescaped.
                self.lines.append(line.rstrip("\n").replace('\\"', '"'))
                self.cond.notify_all()

    def wait_log(self, pattern, timeout=60):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        exited_at = None
        with self.cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                now = time.monotonic()
                if exited_at is None and self.p.poll() is not None:
                    exited_at = now
                if now > end or (exited_at is not None and now - exited_at > 1):
                    raise AssertionError(f"no {pattern!r} in log:\n" + "\n".join(self.lines[-60:]))
                self.cond.wait(0.2)

    def log(self):
        with self.cond:
            return "\n".join(self.lines)

    def download_url(self):
        return self.wait_log(r"1\. curl -sfO (https://[^\s\"]+)").group(1)

    def public(self):
        return re.match(r"(https://[^/]+)", self.download_url()).group(1)

    def fetch_kubeconfig(self):
        url = self.download_url()
        path = self.tmp / "kubeconfig.yaml"
        r = subprocess.run(["curl", "-sf", "--cacert", self.ca_file, "-o", str(path), url], capture_output=True,
                           timeout=60)
        assert r.returncode == 0, r
        return str(path)

    def guest_token(self, kubeconfig):
        text = pathlib.Path(kubeconfig).read_text()
        return re.search(r"token: (\S+)", text).group(1)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        stop_process(self.p, sig, timeout)
        self.front.close()
        time.sleep(0.1)
        return self.p.returncode


@pytest.fixture
def start(svc, node, api, tmp_path):
    started = []

    def go(*args, env=None, kubeconfig=None, user=None, namespace=None):
        if kubeconfig is None:
            kubeconfig = api.kubeconfig(str(tmp_path / "admin.kubeconfig"), user=user, namespace=namespace)
        r = Run(svc, node, api, tmp_path, list(args), env, kubeconfig=kubeconfig)
        started.append(r)
        return r

    yield go
    for r in started:
        rc = r.stop()
        report = r.log()
        assert "AddressSanitizer" not in report and "LeakSanitizer" not in report, report[-6000:]
        assert rc in (0, 1), report[-3000:]


def kubectl_env(kubeconfig):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KUBECONFIG": kubeconfig,
            "HOME": str(pathlib.Path(kubeconfig).parent), "SSL_CERT_FILE": EDGE_CA[0]}


def kubectl(kubeconfig, *args, timeout=30, env=None):
    env = {**kubectl_env(kubeconfig), **(env or {})}
    return subprocess.run(["kubectl", *args], env=env, capture_output=True, text=True, timeout=timeout)


def guest_requests(api, token):
    """Every recorded upstream request, and whether any of them carries `token` anywhere."""
    reqs = api.seen()
    leaks = [r for r in reqs if token in r["path"] or any(token in v for _, v in r["headers"])]
    return reqs, leaks


# ---------------------------------------------------------------- download and link lines

@pytest.mark.parametrize("limit,line,codes", [
    (None, "The link works once, anyone who opens it gets the access", [200, 410]),
    ("0", "The link can be used any number of times, anyone who opens it gets the access", [200, 200, 200]),
    ("3", "The link works 3 times, anyone who opens it gets the access", [200, 200, 200, 410]),
])
def test_download_limit_and_link_lines(start, limit, line, codes):
    r = start(*(["--download-limit", limit] if limit else []), "--inspect=false")
    url = r.download_url()
    r.wait_log("2\\. KUBECONFIG=./kubeconfig.yaml kubectl get pods")
    r.wait_log(re.escape(line))
    r.wait_log("Waiting for client connections...")
    got = []
    for _ in codes:
        code, body = curl_code(url, cacert=EDGE_CA[0], timeout=60)
        got.append(code)
        if code == 200:
            assert b"kind: Config" in body and b"current-context: kivo-staging" in body
        else:
            assert body == b"this link has already been used; ask for a new one\n\n"
    assert got == codes
    assert "Connection instruction:" in r.log()
    assert "Identity: your own cluster identity (no --service-account)" in r.log()
    assert "Expires: never (no --ttl)" in r.log()
    if codes[-1] == 410:
        r.wait_log("Attempt to download the kubeconfig past the limit from 127.0.0.1")


def _download_paths_in_memory(pid):
    """The download paths the process holds. The path is a secret first shown together with the document it
    serves, so before the tunnel is ready only the process itself knows it; the test, its parent, reads it."""
    rx = re.compile(rb"/kivo/[0-9a-f]{48}/kubeconfig\.yaml")
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            # Heap and anonymous writable maps; the sanitizer's shadow maps are far larger.
            if not fields[1].startswith("rw") or hi - lo > (256 << 20) or len(fields) > 5 and fields[5] != "[heap]":
                continue
            try:
                mem.seek(lo)
                data = mem.read(hi - lo)
            except (OSError, OverflowError, ValueError):
                continue
            found.update(m.group().decode() for m in rx.finditer(data))
    return found


def test_download_is_503_until_the_tunnel_is_ready(start, node):
    node.hold_server_info()  # the session exists, the tunnel is not ready
    r = start()
    inspector = r.wait_log(r"Web Interface: (http://[^\s\"]+)").group(1)
    with urllib.request.urlopen(inspector + "/v1/settings", timeout=60) as f:
        local = json.loads(f.read())["local_address"]
    assert local.startswith("http://127.0.0.1:"), local
    node.wait_log(lambda s: s.startswith("server-info "))
    # The path is made once the session is set up, which a busy machine finishes after the node's log.
    paths = wait_until(lambda: _download_paths_in_memory(r.p.pid), "the download path in kivo's memory")
    assert len(paths) == 1, paths
    path = paths.pop()
    for _ in range(2):  # what the guest would get is what the local server answers
        out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}\n%{content_type}", local + path],
                             capture_output=True, timeout=60).stdout
        body, code, ctype = out.rsplit(b"\n", 2)
        assert int(code) == 503 and body == b"the tunnel is not ready yet, try again in a moment\n\n"
        assert ctype == b"text/plain; charset=utf-8"
    assert "Connection instruction:" not in r.log()
    node.release_server_info()
    url = r.download_url()
    assert url.endswith(path)
    code, body = curl_code(url, cacert=EDGE_CA[0], timeout=60)
    assert code == 200 and b"kind: Config" in body


# ---------------------------------------------------------------- guest tokens

def test_guest_token_refusals(start, api):
    r = start("--download-limit", "0", "--inspect=false")
    kc = r.fetch_kubeconfig()
    good = r.guest_token(kc)
    base = r.public() + "/api/v1/namespaces/default/pods"
    head, claims, sig = good.split(".")
    now = int(time.time())
    flipped = sig[:3] + ("A" if sig[3] != "A" else "B") + sig[4:]
    changed = base64.urlsafe_b64encode(json.dumps({"sub": "kivo-kubernetes-guest", "iat": now - 99})
                                       .encode()).rstrip(b"=").decode()
    other_key = secrets.token_bytes(32)
    cases = {
        "none": None,
        "another run's key": jwt.encode({"sub": "kivo-kubernetes-guest", "iat": now}, other_key, algorithm="HS256"),
        "alg none": jwt.encode({"sub": "kivo-kubernetes-guest", "iat": now}, None, algorithm="none"),
        "HS512": jwt.encode({"sub": "kivo-kubernetes-guest", "iat": now}, other_key, algorithm="HS512"),
        "flipped signature byte": f"{head}.{claims}.{flipped}",
        "changed claims": f"{head}.{changed}.{sig}",
    }
    for name, tok in cases.items():
        args = [] if tok is None else ["-H", f"Authorization: Bearer {tok}"]
        code, body = curl_code(base, *args, cacert=EDGE_CA[0], timeout=60)
        assert code == 401, name
        assert json.loads(body) == {"apiVersion": "v1", "code": 401, "kind": "Status",
                                    "message": "invalid kivo token", "reason": "Unauthorized",
                                    "status": "Failure"}, name
    code, _ = curl_code(base, "-H", f"Authorization: bearer {good}", cacert=EDGE_CA[0], timeout=60)
    assert code == 401
    code, body = curl_code(base, "-H", f"Authorization: Bearer {good}", cacert=EDGE_CA[0], timeout=60)
    assert code == 200 and b"PodList" in body
    assert all(r_["headers"] for r_ in api.seen())
    _, leaks = guest_requests(api, good)
    assert not leaks


def test_ttl_expires(start):
    # Long enough for a busy machine to start the tunnel and run kubectl once before it ends.
    r = start("--ttl", "20s", "--inspect=false")
    kc = r.fetch_kubeconfig()
    assert not re.search(r"Expires: never", r.log())
    shown = r.wait_log(r"Expires: (\d\d:\d\d:\d\d \d\d\.\d\d\.\d{4})").group(1)
    assert kubectl(kc, "get", "pods").returncode == 0
    expires = time.mktime(time.strptime(shown, "%H:%M:%S %d.%m.%Y"))
    time.sleep(max(0.0, expires + 1.5 - time.time()))
    out = kubectl(kc, "get", "pods")
    assert out.returncode != 0
    assert "this access has expired, ask for a new link" in out.stderr


# ---------------------------------------------------------------- policy with kubectl

def test_read_only(start, api):
    r = start("--read-only", "--inspect=false")
    kc = r.fetch_kubeconfig()
    assert "web-1" in kubectl(kc, "get", "pods").stdout
    out = kubectl(kc, "delete", "pod", "web-1", "--wait=false")
    assert out.returncode != 0
    assert "Error from server (Forbidden): this tunnel is read-only" in out.stderr
    out = kubectl(kc, "exec", "web-1", "--", "echo", "hi")  # a POST
    assert out.returncode != 0
    assert "Error from server (Forbidden): this tunnel is read-only" in out.stderr, out.stderr
    # Reading methods too: proxy reaches in-cluster HTTP endpoints, whose GETs may act.
    for path, sub in (("namespaces/default/pods/web-1/exec?command=ls", "exec"),
                      ("namespaces/default/pods/web-1/attach", "attach"),
                      ("namespaces/default/pods/web-1/portforward", "portforward"),
                      ("namespaces/default/services/web/proxy/", "proxy"),
                      ("namespaces/default/pods/web-1/proxy/admin", "proxy"),
                      ("nodes/node-a/proxy/metrics", "proxy")):
        code, body = curl_code(r.public() + "/api/v1/" + path,
                               "-H", f"Authorization: Bearer {r.guest_token(kc)}", cacert=EDGE_CA[0], timeout=60)
        assert code == 403, (path, body)
        assert json.loads(body)["message"] == f'subresource "{sub}" is not allowed on this tunnel'
    assert not api.seen(lambda q: q["method"] == "DELETE" or any(
        f"/{sub}" in q["path"] for sub in ("exec", "attach", "portforward", "proxy")))
    r.wait_log("Access: read-only")


def test_namespace_restriction(start, api):
    r = start("--namespace", "shop", "--inspect=false", namespace="default")
    kc = r.fetch_kubeconfig()
    assert "namespace: shop" in pathlib.Path(kc).read_text()
    ok = kubectl(kc, "get", "pods")  # the guest context's namespace is shop
    assert ok.returncode == 0 and "db-1" in ok.stdout, ok.stderr
    assert kubectl(kc, "get", "namespace", "shop").returncode == 0
    for args in (["get", "pods", "-n", "default"], ["get", "pods", "-A"], ["get", "nodes"], ["get", "namespaces"],
                 ["delete", "namespace", "shop", "--wait=false"]):
        out = kubectl(kc, *args)
        assert out.returncode != 0, args
        assert 'this tunnel is restricted to namespace "shop"' in out.stderr, (args, out.stderr)
    assert kubectl(kc, "version").returncode == 0


@pytest.mark.parametrize("args,refused,allowed", [
    (["--preset", "observer"], [["get", "services"]], [["get", "pods"], ["logs", "web-1"]]),
    (["--preset", " View "], [["get", "secrets"], ["delete", "pod", "web-1", "--wait=false"]],
     [["get", "configmaps"], ["get", "pods"]]),
    (["--deny-resource", "Secrets, ConfigMaps"], [["get", "secrets"], ["get", "configmaps"]],
     [["get", "pods"], ["delete", "pod", "web-1", "--wait=false"]]),
])
def test_presets_and_denied_resources(start, args, refused, allowed):
    r = start(*args, "--inspect=false")
    kc = r.fetch_kubeconfig()
    for a in refused:
        out = kubectl(kc, *a)
        assert out.returncode != 0, a
        assert "Error from server (Forbidden):" in out.stderr, (a, out.stderr)
    for a in allowed:
        out = kubectl(kc, *a)
        assert out.returncode == 0, (a, out.stderr)


# ---------------------------------------------------------------- what the cluster sees

def test_upstream_sees_only_the_kubeconfig_token(start, api):
    r = start("--inspect=false")
    kc = r.fetch_kubeconfig()
    guest = r.guest_token(kc)
    out = kubectl(kc, "get", "pods", "--as", "admin", "--as-group", "system:masters")
    assert out.returncode == 0, out.stderr
    code, _ = curl_code(r.public() + "/api/v1/pods", "-H", f"Authorization: Bearer {guest}",
                        "-H", "iMpErSoNaTe-User: root", "-H", "Connection: Authorization",
                        "-H", f"Sec-WebSocket-Protocol: base64url.bearer.authorization.k8s.io.{guest}, v5.channel.k8s.io", cacert=EDGE_CA[0], timeout=60)
    assert code == 200
    reqs, leaks = guest_requests(api, guest)
    assert reqs and not leaks
    for q in reqs:
        names = [k.lower() for k, _ in q["headers"]]
        assert not any(n.startswith("impersonate-") for n in names), q
        assert dict((k.lower(), v) for k, v in q["headers"]).get("authorization") == "Bearer admin-token", q
        assert q["client_cert"] is None
    last = reqs[-1]
    assert dict((k.lower(), v) for k, v in last["headers"]).get("sec-websocket-protocol") == "v5.channel.k8s.io"
    assert "Connecting to the cluster as: token from kubeconfig" in r.log()


def test_exec_plugin_token(start, api, tmp_path):
    plugin = write_plugin(str(tmp_path / "plugin.sh"), "admin-token")
    r = start("--inspect=false", user={"exec": {"apiVersion": "client.authentication.k8s.io/v1",
                                                "command": plugin, "provideClusterInfo": True}})
    kc = r.fetch_kubeconfig()
    assert kubectl(kc, "get", "pods").returncode == 0
    runs = pathlib.Path(plugin + ".runs").read_text().splitlines()
    info = json.loads(runs[0])
    assert info["kind"] == "ExecCredential" and info["spec"]["interactive"] is False
    assert info["spec"]["cluster"]["server"] == api.url
    assert f"Connecting to the cluster as: exec plugin {plugin}" in r.log()


def test_exec_plugin_killed_at_its_limit_with_what_it_started(start, tmp_path):
    """A plugin script whose command holds its output open: at the limit (shortened by the test setting) the
    script and its command are killed and kivo ends with the fatal error instead of waiting on the pipes."""
    plugin = tmp_path / "slow-plugin.sh"
    pidfile = tmp_path / "sleep.pid"
    plugin.write_text(f"#!/bin/sh\nsleep 1000 &\necho $! > {pidfile}\nwait\n")
    plugin.chmod(0o755)
    r = start("--inspect=false", env={"KIVO_KUBE_EXEC_PLUGIN_LIMIT": "3s"},
              user={"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": str(plugin)}})
    assert r.p.wait(60) == 1  # the bound only catches a hang: the sleep would hold kivo for 1000 s
    r.wait_log(re.escape(f'Failed to obtain cluster credentials: exec plugin "{plugin}" failed: signal: killed'))
    assert pid_ended(wait_pid(pidfile)), "the plugin's sleep was left running"


def hanging_plugin(tmp_path):
    """A plugin script that never answers, with a command of its own; both write their pids."""
    plugin = tmp_path / "hanging-plugin.sh"
    plugin.write_text(f"#!/bin/sh\necho $$ > {tmp_path}/plugin.pid\nsleep 1000 &\necho $! > {tmp_path}/sleep.pid\n"
                      "wait\n")
    plugin.chmod(0o755)
    return {"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": str(plugin)}}


@pytest.mark.parametrize("args, sig, lines", [
    ([], signal.SIGTERM, ["Bye"]),
    ([], signal.SIGINT, ["Bye"]),
    (["--service", "kivo-k8s"], signal.SIGTERM, ["Service stopped", "Bye"]),
])
def test_stop_while_the_plugin_hangs_ends_it_and_says_bye(start, tmp_path, args, sig, lines):
    """A stop during start-up, while the first credentials are fetched, kills the plugin's group and ends the
    run as a stop after start-up does: status 0 and its lines, no fatal record, nothing of the plugin left."""
    r = start("--inspect=false", *args, user=hanging_plugin(tmp_path))
    pids = [wait_pid(tmp_path / "sleep.pid"), wait_pid(tmp_path / "plugin.pid")]
    r.p.send_signal(sig)
    # The bound only catches a hang: unmended, the plugin's 60 s limit ends the run with a fatal record.
    assert r.p.wait(120) == 0, r.log()[-3000:]
    log = r.log()
    assert [line for line in lines if line in log] == lines, log[-3000:]
    assert log.index(lines[0]) <= log.index("Bye")
    assert "Failed to obtain cluster credentials" not in log and "level=fatal" not in log.lower(), log[-3000:]
    assert all(pid_ended(pid) for pid in pids), "the plugin or its command was left running"


def test_service_account_token(start, api):
    user = {"token": "admin-token",
            "client-certificate-data": base64.b64encode(api.client_cert_pem.encode()).decode(),
            "client-key-data": base64.b64encode(api.client_key_pem.encode()).decode()}
    r = start("--service-account", "ops/debug", "--inspect=false", user=user)
    kc = r.fetch_kubeconfig()
    assert kubectl(kc, "get", "pods").returncode == 0
    treq = api.seen(lambda q: q["path"].endswith("/serviceaccounts/debug/token"))
    assert len(treq) == 1 and treq[0]["path"] == "/api/v1/namespaces/ops/serviceaccounts/debug/token"
    body = json.loads(treq[0]["body"])
    assert body["spec"] == {"expirationSeconds": 3600}
    assert body["status"] == {"token": "", "expirationTimestamp": "0001-01-01T00:00:00Z"}
    assert treq[0]["client_cert"] == "CN=kube-admin"  # the token request presents the kubeconfig's certificate
    proxied = api.seen(lambda q: "/pods" in q["path"])
    assert proxied and all(q["client_cert"] is None for q in proxied)
    assert all(dict(q["headers"]).get("Authorization") == "Bearer sa-ops-debug-1" for q in proxied)
    assert "Identity: service account ops/debug" in r.log()


def test_service_account_token_renewed_at_four_fifths(start, api):
    api.sa_token_ttl = 40
    r = start("--service-account", "debug", "--inspect=false")
    r.fetch_kubeconfig()
    first = api.seen(lambda q: q["path"].endswith("/token"))[0]["time"]
    deadline = time.monotonic() + 50
    while time.monotonic() < deadline and len(api.seen(lambda q: q["path"].endswith("/token"))) < 2:
        time.sleep(0.5)
    reqs = api.seen(lambda q: q["path"].endswith("/token"))
    assert len(reqs) >= 2, r.log()
    gap = reqs[1]["time"] - first
    assert 29 <= gap <= 36, gap


def test_token_request_refused_is_fatal(start, api):
    api.token_replies.append((403, '{"kind":"Status","message":"no token for you"}\n'))
    r = start("--service-account", "debug", "--inspect=false")
    assert r.p.wait(30) == 1
    r.wait_log(re.escape('Failed to obtain cluster credentials: token request for service account default/debug '
                         'failed with 403 Forbidden: {"kind":"Status","message":"no token for you"}'))


# ---------------------------------------------------------------- streams

def test_logs_follow_and_watch_stream(start, api):
    r = start("--inspect=false")
    kc = r.fetch_kubeconfig()
    env = kubectl_env(kc)
    logs = subprocess.Popen(["kubectl", "logs", "-f", "web-1"], env=env, stdout=subprocess.PIPE, text=True)
    watch = subprocess.Popen(["kubectl", "get", "pods", "-w", "-o", "name"], env=env, stdout=subprocess.PIPE,
                             text=True)
    try:
        assert logs.stdout.readline().strip() == "log line 1"
        assert watch.stdout.readline().strip() == "pod/web-1"
        api.add_log_line("arrived later")
        api.add_pod("web-2")
        for want, p in (("arrived later", logs), ("pod/web-2", watch)):
            got = [p.stdout.readline().strip() for _ in range(2)]
            assert want in got, (want, got)
    finally:
        logs.kill()
        watch.kill()
        logs.wait()
        watch.wait()


def _upgrade(public, token, path, headers):
    host, port = public[len("https://"):].split(":")
    ctx = ssl.create_default_context(cafile=EDGE_CA[0])
    s = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=30), server_hostname=host)
    req = f"POST {path} HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n" + \
          "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    s.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    head, rest = head.split(b"\r\n\r\n", 1)
    return s, head.decode(), rest


@pytest.mark.parametrize("headers", [
    [("Connection", "Upgrade"), ("Upgrade", "SPDY/3.1"), ("X-Stream-Protocol-Version", "v4.channel.k8s.io")],
    [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
     ("Sec-WebSocket-Key", base64.b64encode(os.urandom(16)).decode()),
     ("Sec-WebSocket-Protocol", "portforward.k8s.io")],
])
def test_upgrades_carry_a_mebibyte_each_way(start, headers):
    r = start("--inspect=false")
    kc = r.fetch_kubeconfig()
    s, head, rest = _upgrade(r.public(), r.guest_token(kc), "/api/v1/namespaces/default/pods/web-1/portforward",
                             headers)
    assert head.startswith("HTTP/1.1 101"), head
    payload = os.urandom(1 << 20)
    got = bytearray(rest)
    # One thread drives the socket (an SSL object is not for two): send a piece, read the echo back.
    for off in range(0, len(payload), 1 << 16):
        s.sendall(payload[off:off + (1 << 16)])
        while len(got) < off + (1 << 16):
            chunk = s.recv(1 << 16)
            assert chunk, len(got)
            got += chunk
    s.close()
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(payload).hexdigest()


def kubectl_minor(kubeconfig):
    """The minor release of the kubectl that talks to this cluster (a dispatching kubectl picks one by the
    server's version)."""
    out = kubectl(kubeconfig, "version", "-o", "json")
    return int(re.match(r"\d+", json.loads(out.stdout)["clientVersion"]["minor"]).group())


@pytest.mark.parametrize("transport", ["websocket", "spdy"])
def test_kubectl_exec_through_the_tunnel(start, api, transport):
    r = start("--inspect=false")
    kc = r.fetch_kubeconfig()
    env = {}
    if transport == "websocket":
        if kubectl_minor(kc) < 30:
            pytest.skip("kubectl before 1.30 runs exec over SPDY only")
    else:
        env["KUBECTL_REMOTE_COMMAND_WEBSOCKETS"] = "false"  # what a recent kubectl falls back to
    out = kubectl(kc, "exec", "web-1", "--", "echo", "hi", env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "hi\n"
    assert api.upgrades == [("exec", transport)]
    execs = api.seen(lambda q: "/exec?" in q["path"])
    assert len(execs) == 1 and "command=echo&command=hi" in execs[0]["path"]
    assert dict((k.lower(), v) for k, v in execs[0]["headers"])["authorization"] == "Bearer admin-token"


def test_big_answer_whole_while_capture_is_cut(start, api):
    r = start()
    kc = r.fetch_kubeconfig()
    inspector = r.wait_log(r"Web Interface: (http://[^\s\"]+)").group(1)
    code, body = curl_code(r.public() + "/api/v1/namespaces/default/pods/big/log",
                           "-H", f"Authorization: Bearer {r.guest_token(kc)}", cacert=EDGE_CA[0], timeout=60)
    assert code == 200
    assert len(body) == api.big_size
    assert hashlib.sha256(body).digest() == hashlib.sha256((b"0123456789abcdef" * 4096) *
                                                           (api.big_size // 65536)).digest()
    deadline = time.monotonic() + 20
    while True:
        with urllib.request.urlopen(inspector + "/v1/history", timeout=60) as f:
            hist = json.loads(f.read())
        entries = hist if isinstance(hist, list) else next(v for v in hist.values() if isinstance(v, list))
        big = [e for e in entries if e["request"]["path"].endswith("/big/log")]
        if big or time.monotonic() > deadline:
            break
        time.sleep(0.3)
    assert big, hist
    assert big[0]["response"]["body_size"] == api.big_size
    assert len(big[0]["response"]["body"]) == 52428800
    r.wait_log(r"GET /api/v1/namespaces/default/pods/big/log – .*200")  # the per-request line without a UI


# ---------------------------------------------------------------- failures

def test_cluster_down_is_502_status(start, api, tmp_path):
    kc_path = api.kubeconfig(str(tmp_path / "down.kubeconfig"), server="https://127.0.0.1:1")
    r = start("--inspect=false", kubeconfig=kc_path)
    kc = r.fetch_kubeconfig()
    code, body = curl_code(r.public() + "/version", "-H", f"Authorization: Bearer {r.guest_token(kc)}", cacert=EDGE_CA[0], timeout=60)
    assert code == 502
    j = json.loads(body)
    assert j["kind"] == "Status" and j["reason"] == "Failure" and j["status"] == "Failure" and j["code"] == 502
    assert "refused" in j["message"].lower()
    r.wait_log("Failed to proxy request GET /version")


def test_non_canonical_path_refused(start, api):
    r = start("--inspect=false", "--namespace", "shop")
    kc = r.fetch_kubeconfig()
    before = len(api.seen())
    code, body = curl_code(r.public() + "/api/v1/namespaces/shop/../kube-system/secrets", "--path-as-is",
                           "-H", f"Authorization: Bearer {r.guest_token(kc)}", cacert=EDGE_CA[0], timeout=60)
    assert code == 400
    assert json.loads(body)["message"] == "request path is not canonical"
    assert len(api.seen()) == before


@pytest.mark.parametrize("args,user,text", [
    (["--ttl", "-1s"], None, "Flag --ttl must not be negative"),
    (["--preset", "admin"], None, 'unknown access preset "admin", valid values are: debug, observer, open, view'),
    ([], {"auth-provider": {"name": "oidc"}},
     'Failed to use kubeconfig: context "staging" uses auth-provider, which is not supported; use a context with a '
     'client certificate, a token or an exec plugin'),
])
def test_fatal_start_up_errors(start, args, user, text):
    r = start(*args, "--inspect=false", user=user)
    assert r.p.wait(30) == 1
    r.wait_log(re.escape(text))
    assert "Bye" not in r.log()


def test_kubeconfig_list_in_environment(start, tmp_path):
    r = start("--inspect=false", kubeconfig="", env={"KUBECONFIG": "/a/config:/b/config"})
    assert r.p.wait(30) == 1
    r.wait_log(re.escape("Failed to read kubeconfig: KUBECONFIG points to several files, which is not supported: "
                         "/a/config:/b/config"))


def test_help(kivo):
    r = kivo("k8s", "--help")
    assert r.returncode == 0
    assert "Start a Kubernetes API tunnel" in r.stdout or "kubernetes [flags]" in r.stdout
    for flag in ("--service-account", "--deny-resource", "--download-limit", "--preset", "--ttl"):
        assert flag in r.stdout
    assert "kivo kubernetes --context=staging --preset=debug --namespace=shop" in r.stdout


# ---------------------------------------------------------------- in a terminal

def run_in_pane(pane, svc, tmp_path, kubeconfig, *args, env=""):
    """`kivo kubernetes` against the stand-in service in the pane; the shell prints EXIT=<status> after it."""
    env = (f"KIVO_ADDR={svc.url} KIVO_ANALYTICS_ADDR=http://127.0.0.1:9 KIVO_TOKEN=user-token "
           f"XDG_CONFIG_HOME={tmp_path}/.config {env}")
    pane.keys(f"cd {tmp_path}; env {env} {kivo_path()} kubernetes --kubeconfig {kubeconfig} {' '.join(args)}; "
              f"echo EXIT\"=$?\"", "Enter")


def test_terminal_ui_shows_the_guest_access_and_its_requests(svc, node, api, tmp_path):
    """The command's own UI path: header, notes and settings rows of the announcement, a guest's request in
    the feed, ctrl+c back to the shell with "Bye"."""

    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    front = TLSFront(api, node.wait_forward)
    EDGE_CA[0] = front.ca_file
    node.server_info = {"host_url": front.url}
    kc_admin = api.kubeconfig(str(tmp_path / "admin.kubeconfig"))
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    inspect_port = sock.getsockname()[1]
    sock.close()
    pane = Pane(tmp_path)
    try:
        run_in_pane(pane, svc, tmp_path, kc_admin, "--read-only", "--download-limit", "0",
                    env=f"KIVO_INSPECT_ADDR=127.0.0.1:{inspect_port}")
        pane.wait_text("kivo kubernetes", timeout=40)
        pane.wait_text("Connection instruction:")
        pane.wait(lambda: pane.lines()[0].endswith("● online"), "online")
        for row in (f" Forwarding {front.url} → {api.url}",  # the cluster stands where the local address would
                    " Identity   your own cluster identity (no --service-account)", " Access     read-only",
                    " Expires    never (no --ttl)",
                    " The link can be used any number of times, anyone who opens it gets the access"):
            assert row in pane.lines(), (row, pane.screen())
        # A note wider than the pane goes on in the next row after the indent.
        text = "\n".join(pane.lines()).replace("\n ", "")
        url = re.search(r"1\. curl -sfO (https://\S+?/kubeconfig\.yaml)", text).group(1)
        kc = str(tmp_path / "kubeconfig.yaml")
        assert subprocess.run(["curl", "-sf", "--cacert", front.ca_file, "-o", kc, url], timeout=60).returncode == 0
        assert "web-1" in kubectl(kc, "get", "pods").stdout
        assert kubectl(kc, "delete", "pod", "web-1", "--wait=false").returncode != 0
        listed = re.compile(r"GET +/api/v1/namespaces/default/pods(\?\S*)? +200 ")
        pane.wait(lambda: any(listed.search(l) for l in pane.lines()), "the guest's list in the feed")
        pane.wait(lambda: any(re.search(r"DELETE +/api/v1/namespaces/default/pods/web-1 +403 ", l)
                              for l in pane.lines()), "the refused delete in the feed")
        pane.keys("C-c")
        pane.wait(lambda: pane.flag("alternate_on") == "0", "the main screen")
        pane.wait_text("EXIT=0")
        assert "Bye" in pane.screen() and "Sanitizer" not in pane.screen()
    finally:
        pane.close()
        front.close()


def test_terminal_ui_ctrl_c_while_the_plugin_hangs(svc, node, api, tmp_path):
    """ctrl+c in the UI during start-up ends the hanging plugin's group and the run at once: back to the main
    screen with "Bye" and status 0."""
    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    kc_admin = api.kubeconfig(str(tmp_path / "admin.kubeconfig"), user=hanging_plugin(tmp_path))
    pane = Pane(tmp_path)
    try:
        run_in_pane(pane, svc, tmp_path, kc_admin, "--inspect=false")
        pids = [wait_pid(tmp_path / "sleep.pid", timeout=60), wait_pid(tmp_path / "plugin.pid")]
        pane.wait_text("kivo kubernetes", timeout=40)
        pane.keys("C-c")
        # Unmended, the run waits out the plugin's 60 s limit and ends with a fatal record.
        pane.wait(lambda: any(line.startswith("EXIT=") for line in pane.lines()), "the run's end", timeout=120)
        assert pane.flag("alternate_on") == "0"
        assert "EXIT=0" in pane.screen() and "Bye" in pane.screen(), pane.screen()
        assert all(pid_ended(pid) for pid in pids), "the plugin or its command was left running"
    finally:
        pane.close()

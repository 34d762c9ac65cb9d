"""`kivo http` end to end: the real binary against the stand-in service and node, visitors' requests
sent with curl to the node's public port and answered by Python upstreams (TCP and unix socket)."""
import http.server
import json
import os
import pathlib
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import kivo_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import error_reply  # noqa: E402
from test_tcp_sshd import TOKEN as SSHD_TOKEN, sshd  # noqa: E402,F401  (fixture)
from support import HTTPUpstream, Pane, curl, free_port, stop_process  # noqa: E402

DENY_POST = ("rules:\n  - name: no-posts\n    expressions:\n      - req.Method == 'POST'\n"
             "    actions:\n      - type: deny\n")
ALREADY_ACTIVE = ("Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint "
                  "before starting a new tunnel.")


def message(line):
    """The msg of a text log record (quoted or bare), or None."""
    m = re.search(r'msg=("(?:[^"\\]|\\.)*"|\S+)', line)
    if not m:
        return None
    v = m.group(1)
    return json.loads(v) if v.startswith('"') else v


class Echo(http.server.BaseHTTPRequestHandler):
    """Answers every request with what it saw, as JSON; the server keeps the list."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        seen = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                "body": body.decode("utf-8", "replace")}
        self.server.seen.append(seen)
        data = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = _any


class TCPUpstream(HTTPUpstream):
    def __init__(self):
        self.seen = []
        super().__init__(Echo)


class UnixUpstream(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def __init__(self, path):
        super().__init__(str(path), Echo)
        self.seen = []
        threading.Thread(target=self.serve_forever, daemon=True).start()


pytestmark = pytest.mark.upstream(cls=TCPUpstream)


class Run:
    """One running `kivo http`; its standard output and error lines are collected."""

    def __init__(self, svc, node, tmp_path, args, env=None, cwd=None):
        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        self.cwd = cwd or tmp_path
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_ADDR": svc.url,
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
            "KIVO_TOKEN": "user-token",
            # A port of its own: files run side by side, and 4040 is the default of every run.
            "KIVO_INSPECT_ADDR": f"127.0.0.1:{free_port()}",
        }
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        self.started = time.monotonic()
        self.p = subprocess.Popen([kivo_path(), "http", *args], cwd=self.cwd, env=e, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(s,), daemon=True) for s in (self.p.stdout, self.p.stderr)]
        for t in self.readers:
            t.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, pattern, timeout=60):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not any(t.is_alive() for t in self.readers)):
                    raise AssertionError(f"no {pattern!r} in log:\n" + "\n".join(self.lines[-60:]))
                self.cond.wait(min(left, 0.2))

    def messages(self):
        with self.cond:
            return [m for m in (message(l) for l in self.lines) if m is not None]

    @property
    def public(self):
        return self.wait_log(r"Forwarding (\S+) -> ").group(1)

    @property
    def inspect(self):
        return self.wait_log(r"Web Interface: http://([^\s\"]+)").group(1)

    def exit(self, timeout=30):
        rc = self.p.wait(timeout)
        for t in self.readers:
            t.join(5)
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=20):
        stop_process(self.p, sig, timeout)
        for t in self.readers:
            t.join(5)
        return self.p.returncode


@pytest.fixture
def start(svc, node, tmp_path):
    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    node.server_info = {"host_url": "http://127.0.0.1:{port}"}
    runs = []

    def go(*args, env=None, cwd=None):
        r = Run(svc, node, tmp_path, list(args), env, cwd)
        runs.append(r)
        return r

    yield go
    for r in runs:
        rc = r.stop()
        report = "\n".join(r.lines)
        assert "AddressSanitizer" not in report and "runtime error" not in report, report[-6000:]
        assert rc in (0, 1), report[-3000:]


def get(url, method="GET", data=None, headers=None, timeout=20):
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def connect_body(svc):
    reqs = svc.requests_to("/v1/connect", "POST")
    assert reqs, "no connect request"
    return reqs[-1].json()


# ---------------------------------------------------------------- a plain run


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_plain_run_serves_visitors_and_stops_on_a_signal(start, upstream, sig):
    r = start(str(upstream.port))
    public = r.public
    got = curl(f"{public}/hello?x=1", text=True)
    assert json.loads(got.stdout)["path"] == "/hello?x=1"
    r.wait_log("GET /hello – 200 OK")
    curl("-X", "POST", "-d", "a=1", f"{public}/form", text=True)
    r.wait_log("POST /form – 200 OK")

    msgs = r.messages()
    welcome = msgs.index("Welcome to Kivo")
    account = msgs.index("Account: Jane (Free)") if "Account: Jane (Free)" in msgs else \
        next(i for i, m in enumerate(msgs) if m.startswith("Account: "))
    web = next(i for i, m in enumerate(msgs) if m.startswith("Web Interface: http://127.0.0.1:"))
    fwd = next(i for i, m in enumerate(msgs) if m.startswith("Forwarding "))
    assert welcome < account < web < fwd
    assert msgs[fwd] == f"Forwarding {public} -> 127.0.0.1:{upstream.port}"
    assert [m for m in msgs if " – " in m] == ["GET /hello – 200 OK", "POST /form – 200 OK"]

    rc = r.stop(sig)  # SIGKILL (and a failure) if the signal did not end it within the stop's limit
    assert rc == 0
    assert r.messages()[-1] == "Bye"


def test_visitor_text_reaches_the_log_with_controls_escaped(start, upstream):
    r = start(str(upstream.port))
    curl("-g", "--path-as-is", f"{r.public}/a%1B[31mred", text=True)
    line = r.wait_log(r"GET /a.*red – 200 OK").string
    assert "\x1b" not in line


def test_unix_socket_upstream(start, svc, tmp_path):
    sock = tmp_path / "app.sock"
    u = UnixUpstream(sock)
    try:
        r = start(f"unix://{sock}")
        got = curl(f"{r.public}/via-unix", text=True)
        assert json.loads(got.stdout)["path"] == "/via-unix"
        assert connect_body(svc)["forwards_to"] == f"unix://{sock}"
    finally:
        u.shutdown()
        u.server_close()


# ---------------------------------------------------------------- targets and environment


@pytest.mark.parametrize("args,env,forwards_to,handler", [
    (["8080"], {}, "127.0.0.1:8080", ""),
    ([], {"KIVO_PORT": "8080"}, "127.0.0.1:8080", ""),
    (["9090"], {"KIVO_PORT": "8080"}, "127.0.0.1:9090", ""),
    (["8080", "extra"], {}, "127.0.0.1:8080", ""),
    (["10.0.0.1:8080"], {}, "10.0.0.1:8080", ""),
    (["https://localhost:8443/some/path?q=1"], {}, "https://localhost:8443", ""),
    (["ftp://localhost:2121"], {}, "localhost:2121", ""),
    (["--file-server", "{dir}"], {}, "fs://{dir}", "file-server"),
    (["--file-server-spa", "{dir}"], {}, "fs://{dir}", "file-server"),
    (["--webdav", "{dir}"], {}, "webdav://{dir}", "webdav"),
    (["--webdav", "{dir}", "--file-server", "{dir}"], {}, "webdav://{dir}", "webdav"),
])
def test_targets(start, svc, tmp_path, args, env, forwards_to, handler):
    d = tmp_path / "site"
    d.mkdir()
    r = start(*[a.replace("{dir}", str(d)) for a in args], env=env)
    r.public
    body = connect_body(svc)
    assert body["forwards_to"] == forwards_to.replace("{dir}", str(d))
    assert body.get("protocol_handler", "") == handler
    assert body["protocol"] == "http"


def test_unix_target_missing_socket_warns_and_runs(start, svc, tmp_path):
    sock = tmp_path / "later.sock"
    r = start(f"unix://{sock}")
    r.public
    assert f"Unix socket is not accessible: stat {sock}: no such file or directory" in r.messages()
    assert connect_body(svc)["forwards_to"] == f"unix://{sock}"


def test_unix_target_that_is_no_socket_warns(start, tmp_path):
    f = tmp_path / "plain"
    f.write_text("x")
    r = start(f"unix://{f}")
    r.public
    assert f"{f} is not a unix socket" in r.messages()


@pytest.mark.parametrize("args,env,text", [
    ([], {}, "Error: Port must be specified\nSee 'kivo http -h' for help and examples"),
    (["--policy-file", "p.yml", "--policy-url", "http://127.0.0.1:9/p"], {},
     "Error: Port must be specified\nSee 'kivo http -h' for help and examples"),
    (["8080", "--policy-file", "p.yml", "--policy-url", "http://127.0.0.1:9/p"], {},
     "Error: --policy-file and --policy-url cannot be used together"),
    (["8080", "--policy-url", "http://127.0.0.1:9/p"], {"KIVO_POLICY_FILE": ""},
     "Error: --policy-file and --policy-url cannot be used together"),
])
def test_argument_errors(kivo, args, env, text):
    r = kivo("http", *args, env={"KIVO_TOKEN": "t", **env})
    assert r.returncode == 1
    assert r.stderr.strip().endswith(text), r.stderr
    assert "Welcome to Kivo" not in r.stderr


def test_help(kivo):
    r = kivo("http", "-h")
    assert r.returncode == 0
    out = r.stdout
    assert "Start an HTTP tunnel" in out and "kivo http [port] [flags]" in out
    for example in ("kivo http 8080 --location=nl", "kivo http unix:///var/run/docker.sock",
                    "kivo http --file-server ./", "kivo http --webdav ./", "# Find more information at: "):
        assert example in out
    for short, name in (("-l", "--location"), ("-f", "--file-server"), ("-F", "--file-server-spa"),
                        ("-s", "--subdomain"), ("-d", "--domain")):
        assert re.search(rf"{short}, {name}\b", out), name
    assert re.search(r"--key-auth .*Add key authentication passed in X-Token header \(repeatable\)", out)
    for hidden in ("--pprof", "--fs-ui", "--service", "--name"):
        assert not re.search(rf"\s{hidden}\b", out), hidden


def test_relative_unix_path_is_fatal(kivo):
    r = kivo("http", "unix://app.sock", env={"KIVO_TOKEN": "t"})
    assert r.returncode == 1
    assert ("Failed to parse local address: unix socket path must be absolute, e.g. unix:///var/run/app.sock"
            in [message(l) for l in r.stderr.splitlines()]), r.stderr


# ---------------------------------------------------------------- configuration


def write_user_config(run_home, text):
    d = run_home / ".config" / "kivo"
    d.mkdir(parents=True, exist_ok=True)
    (d / "kivo.yml").write_text(text)


def test_token_from_environment_ignores_the_per_user_file(start, svc, tmp_path):
    mine = free_port()
    write_user_config(tmp_path / "home", f"token: file-token\ninspectAddr: 127.0.0.1:{mine}\n")
    r = start("8080", env={"KIVO_INSPECT_ADDR": None})
    assert r.inspect != f"127.0.0.1:{mine}"
    assert svc.requests_to("/v1/internal/cli")[0].header("X-Kivo-User-Token") == "user-token"


def test_token_only_in_the_per_user_file_makes_it_the_configuration(start, svc, tmp_path):
    mine = free_port()
    write_user_config(tmp_path / "home", f"token: file-token\ninspectAddr: 127.0.0.1:{mine}\n")
    r = start("8080", env={"KIVO_TOKEN": None, "KIVO_INSPECT_ADDR": None})
    assert r.inspect == f"127.0.0.1:{mine}"
    r.public
    assert svc.requests_to("/v1/internal/cli")[0].header("X-Kivo-User-Token") == "file-token"
    assert connect_body(svc)["token"] == "file-token"


def test_policy_file_in_the_working_directory_is_merged(start, upstream, tmp_path):
    (tmp_path / ".kivo.yml").write_text(DENY_POST)
    r = start(str(upstream.port))
    assert get(f"{r.public}/ok")[0] == 200
    assert get(f"{r.public}/no", "POST", b"x")[0] == 403
    assert [s["path"] for s in upstream.seen] == ["/ok"]
    st, _, body = get(f"http://{r.inspect}/v1/settings")
    assert "no-posts" in json.loads(body)["file_configuration"]


@pytest.mark.parametrize("how", ["flag", "env"])
def test_named_missing_policy_file_is_fatal(start, how):
    r = start("8080", *(["--policy-file", "missing.yml"] if how == "flag" else []),
              env={"KIVO_POLICY_FILE": "missing.yml"} if how == "env" else None)
    assert r.exit() == 1
    assert "Failed to load policy: stat missing.yml: no such file or directory" in r.messages()
    assert "Bye" not in r.messages()


def test_invalid_policy_file_is_fatal(start, tmp_path):
    (tmp_path / "bad.yml").write_text("rules: [ {name: x, actions: [{type: nonsense}]} ]\n")
    r = start("8080", "--policy-file", "bad.yml")
    assert r.exit() == 1
    assert any(m.startswith("Failed to load policy from bad.yml: ") for m in r.messages()), r.lines


def test_policy_url(start, upstream, policy_server):
    r = start(str(upstream.port), "--policy-url", f"{policy_server}/yaml")
    assert get(f"{r.public}/no", "POST", b"x")[0] == 403
    assert get(f"{r.public}/yes")[0] == 200


def test_policy_url_failure_is_fatal(start, policy_server):
    r = start("8080", "--policy-url", f"{policy_server}/tunnels")
    assert r.exit() == 1
    assert any(m.startswith("Failed to load policy from URL: ") for m in r.messages()), r.lines


# ---------------------------------------------------------------- inspector


def test_taken_inspector_port_gives_the_next_one(start):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        r = start("8080", env={"KIVO_INSPECT_ADDR": f"127.0.0.1:{port}"})
        got = int(r.inspect.split(":")[1])
        assert port < got < port + 100
    finally:
        taken.close()


def test_settings_show_the_running_tunnel(start, svc, upstream):
    r = start(str(upstream.port), "--basic-auth", "user:secret-pass", "--location", "nl")
    r.public
    st, _, body = get(f"http://{r.inspect}/v1/settings")
    s = json.loads(body)
    assert st == 200
    assert s["kivo_address"] == svc.url
    assert s["tunnel_location"] == "nl"
    assert s["tunnel_protocol"] == "http"
    assert s["tunnel_protocol_handler"] == ""
    assert s["local_address"] == f"http://127.0.0.1:{upstream.port}"
    assert s["client_version"] == "0.38.0"
    assert s["inspector_version"] == "1.4.0"
    assert "basic_auth" in s["configuration"]
    assert "secret-pass" not in body.decode()
    st, _, body = get(f"http://{r.inspect}/v1/status")
    assert json.loads(body) == {"connected": True, "address": r.public}


def test_inspect_size_limit_keeps_that_many(start, upstream, tmp_path):
    cfg = tmp_path / "kivo.yml"
    cfg.write_text("inspectSizeLimit: 10\n")
    r = start(str(upstream.port), "--config", str(cfg))
    for i in range(12):
        curl(f"{r.public}/n{i}", text=True)
    r.wait_log("GET /n11 – 200 OK")
    st, _, body = get(f"http://{r.inspect}/v1/history")
    paths = sorted(e["request"]["path"] for e in json.loads(body))
    assert paths == sorted(f"/n{i}" for i in range(2, 12))


def test_inspect_off_means_no_inspector_no_capture_no_request_lines(start, upstream):
    port = free_port()
    r = start(str(upstream.port), "--inspect=false", env={"KIVO_INSPECT_ADDR": f"127.0.0.1:{port}"})
    assert json.loads(curl(f"{r.public}/quiet", text=True).stdout)["path"] == "/quiet"
    r.wait_log("Forwarding ")
    time.sleep(0.3)
    msgs = r.messages()
    assert not any(m.startswith("Web Interface") for m in msgs)
    assert not any(" – " in m for m in msgs)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()


# ---------------------------------------------------------------- what visitors get


def test_file_server_and_webdav_without_a_port(start, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "hello.txt").write_text("hello")
    r = start("--file-server", str(site))
    assert curl(f"{r.public}/hello.txt", text=True).stdout == "hello"
    dav = start("--webdav", str(site))
    put = curl("-o", "/dev/null", "-w", "%{http_code}", "-T", "-", f"{dav.public}/new.txt", timeout=30, text=True)
    assert put.stdout in ("201", "204")
    assert (site / "new.txt").exists()


def test_middleware_reaches_visitors(start, upstream):
    r = start(str(upstream.port), "--basic-auth", "user:pw", "--response-header", "x-env:test")
    assert get(f"{r.public}/x")[0] == 401
    st, headers, _ = get(f"{r.public}/x", headers={"Authorization": "Basic dXNlcjpwdw=="})
    assert st == 200 and {k.lower(): v for k, v in headers.items()}.get("x-env") == "test"
    denied = start(str(upstream.port), "--cidr-deny", "127.0.0.0/8")
    assert get(f"{denied.public}/x")[0] == 403


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("reply,text", [
    (error_reply(409, "Conflict", "Tunnel already active", "rid-9"), ALREADY_ACTIVE + "\n  Request ID: rid-9"),
    (error_reply(403, "Forbidden", "Plan does not allow it"), "Plan does not allow it\n  Code: Forbidden"),
])
def test_final_tunnel_errors_are_fatal_after_shut_down(start, svc, reply, text):
    svc.script("POST", "/v1/connect", [reply])
    r = start("8080")
    assert r.exit() == 1
    fatal = [message(l) for l in r.lines if "level=fatal" in l]
    assert fatal and text in fatal[0], r.lines
    assert "Bye" not in r.messages()


def test_user_lookup_refused(start, svc):
    svc.script("GET", "/v1/internal/cli", [error_reply(401, "Unauthorized", "Invalid token")])
    r = start("8080")
    assert r.exit() == 1
    assert any(m.startswith("Invalid token") for m in (message(l) for l in r.lines if "level=fatal" in l))
    assert svc.requests_to("/v1/connect") == []


def test_no_token(kivo):
    r = kivo("http", "8080", env={"KIVO_TOKEN": None})
    assert r.returncode == 1
    assert "Kivo token must be specified" in [message(l) for l in r.stderr.splitlines()]


def test_stalled_node_times_out_and_retries(start, node, upstream):
    node.stall = True
    r = start(str(upstream.port))
    r.wait_log(r"Timed out, retrying in 1s", timeout=45)
    node.stall = False
    r.wait_log("Connection established", timeout=30)
    assert json.loads(curl(f"{r.public}/after", text=True).stdout)["path"] == "/after"
    msgs = r.messages()
    assert sum(1 for m in msgs if m.startswith("Account: ")) == 1
    assert msgs.index("Timed out, retrying in 1s") < msgs.index("Connection established")


# ---------------------------------------------------------------- analytics


def test_analytics_events_in_order(start, svc, tmp_path):
    sock = tmp_path / "none.sock"
    r = start(f"unix://{sock}", "--https-redirect", "--cors", "--cidr-allow", "127.0.0.0/8", "--key-auth", "k1",
              "--key-auth", "k2", "--basic-auth", "u:p", "--request-header", "a:b", "--inspect=false",
              "--response-header", "c:d", "--qr", env={"KIVO_ANALYTICS_ADDR": svc.url})
    r.public
    end = time.monotonic() + 10
    while not svc.requests_to("/v1/analytics", "POST") and time.monotonic() < end:
        time.sleep(0.05)
    posts = svc.requests_to("/v1/analytics", "POST")
    assert len(posts) == 1
    events = [(e["key"], e["value"]) for e in posts[0].json()["events"] if e["type"] == "flag"]
    assert events[-10:] == [("unix-socket", True), ("https-redirect", True), ("cors", True), ("cidr-allow", 1),
                            ("key-auth", 2), ("basic-auth", 1), ("request-header", 1), ("inspect", False),
                            ("response-header", 1), ("qr", True)]


# ---------------------------------------------------------------- in a terminal


def test_terminal_ui_shows_the_run_and_ctrl_c_says_bye(svc, node, upstream, tmp_path):

    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    node.server_info = {"host_url": "http://127.0.0.1:{port}"}
    pane = Pane(tmp_path)
    try:
        env = (f"KIVO_ADDR={svc.url} KIVO_ANALYTICS_ADDR=http://127.0.0.1:9 KIVO_TOKEN=user-token "
               f"KIVO_INSPECT_ADDR=127.0.0.1:{free_port()} XDG_CONFIG_HOME={tmp_path}/.config")
        pane.keys(f"cd {tmp_path}; env {env} {kivo_path()} http {upstream.port} --key-auth a --key-auth b --cors "
                  f"--rate-limit 20; echo EXIT\"=$?\"", "Enter")
        pane.wait_text("kivo http", timeout=40)
        pane.wait_text("key auth (2)")
        pane.wait_text("rate limit 20/s · cors")
        pane.keys("C-c")
        pane.wait(lambda: pane.flag("alternate_on") == "0", "the main screen")
        pane.wait_text("EXIT=0")
        assert "Bye" in pane.screen()
    finally:
        pane.close()


# ---------------------------------------------------------------- OpenSSH as the node


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"), reason="needs root and OpenSSH sshd")
def test_openssh_sshd_as_node(svc, sshd, upstream, tmp_path):
    a = dict(svc.fixtures["connect"])
    a.update(address=sshd["address"], token=SSHD_TOKEN, domain_name="demo.example.test",
             host_keys=[{"id": 1, "node_id": 1, "algorithm": "ssh-ed25519", "key": sshd["host_key"],
                         "created_at": "2025-01-01T00:00:00Z"}])
    svc.fixtures["connect"] = a
    r = Run(svc, None, tmp_path, [str(upstream.port)])
    try:
        # sshd refuses "server-info": the address comes from the connect answer.
        assert r.public == "http://demo.example.test"
        port = None
        for _ in range(100):
            m = re.search(r"Allocated listen port (\d+)", sshd["log"].read_text())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        assert port, sshd["log"].read_text()[-2000:]
        assert json.loads(curl(f"http://127.0.0.1:{port}/via-sshd", text=True).stdout)["path"] == "/via-sshd"
        r.wait_log("GET /via-sshd – 200 OK")
    finally:
        assert r.stop(signal.SIGINT) == 0, r.lines[-30:]
    assert r.messages()[-1] == "Bye"

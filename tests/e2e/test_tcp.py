"""`kivo tcp`, `kivo postgres` and `kivo redis` end to end: the real binary against the stand-in
service and node, with real local peers (iperf3, PostgreSQL with psql, redis-server with
redis-cli, a unix-socket echo) reached through the node's public port."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest

from support import free_port, wait_port
from tunnel_proc import KivoProc, base_env

pytestmark = pytest.mark.node(host_url="tcp://127.0.0.1:{port}", attach=True)


@pytest.fixture
def start(svc, node, tmp_path):
    procs = []

    def run(*args, **env):
        env.setdefault("KIVO_INSPECT_ADDR", f"127.0.0.1:{free_port()}")
        p = KivoProc(list(args), base_env(svc, tmp_path, **env))
        procs.append(p)
        return p

    yield run
    for p in procs:
        p.stop()


def connect_request(svc, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        reqs = svc.requests_to("/v1/connect")
        if reqs:
            return reqs[0].json()
        time.sleep(0.05)
    raise AssertionError("no connect request")


@pytest.mark.parametrize("args,env,forwards_to,handler", [
    (["tcp", "5432"], {}, "127.0.0.1:5432", ""),
    (["tcp"], {"KIVO_PORT": "5432"}, "127.0.0.1:5432", ""),
    (["tcp", "6000"], {"KIVO_PORT": "5432"}, "127.0.0.1:6000", ""),
    (["tcp", "10.0.0.1:5432", "extra"], {}, "10.0.0.1:5432", ""),
    (["tcp", ":5432"], {}, ":5432", ""),
    (["tcp", "[::1]:5432"], {}, "[::1]:5432", ""),
    (["tcp", "unix:///nonexistent/app.sock"], {}, "unix:///nonexistent/app.sock", ""),
    (["postgres"], {}, "postgres://127.0.0.1:5432", "postgres"),
    (["postgres", "10.0.0.1:5432"], {}, "postgres://10.0.0.1:5432", "postgres"),
    (["postgres", "[::1]:5432"], {}, "postgres://[::1]:5432", "postgres"),
    (["redis"], {}, "redis://127.0.0.1:6379", "redis"),
    (["redis"], {"KIVO_PORT": "6380"}, "redis://127.0.0.1:6380", "redis"),
])
def test_local_address_table(start, svc, args, env, forwards_to, handler):
    k = start(*args, "--inspect=false" if args[0] != "tcp" else "--qr=false", **env)
    req = connect_request(svc)
    assert req["forwards_to"] == forwards_to
    assert req["protocol_handler"] == handler
    assert req["protocol"] == "tcp"
    k.wait_log(r"Forwarding tcp://127\.0\.0\.1:\d+ -> " + forwards_to.replace("[", r"\[").replace("]", r"\]"))
    if args[1:2] == ["unix:///nonexistent/app.sock"]:
        assert k.logged("Unix socket is not accessible")


@pytest.mark.parametrize("args,want", [
    (["tcp"], "Port must be specified\nSee 'kivo tcp -h' for help and examples"),
    (["tcp", "unix://app.sock"], "Unix socket path must be absolute, e.g. unix:///var/run/app.sock"),
    (["tcp", "unix://"], "Unix socket path must be absolute, e.g. unix:///var/run/app.sock"),
    (["tcp", "abc"], "Failed to parse local address: "),
    (["tcp", "5432", "--proxy-protocol", "0"], "Invalid proxy-protocol version: 0 (must be 1 or 2)"),
    (["tcp", "5432", "--proxy-protocol", "3"], "Invalid proxy-protocol version: 3 (must be 1 or 2)"),
    (["tcp", "5432", "--proxy-protocol", "x"], "Invalid proxy-protocol version: x (must be 1 or 2)"),
    (["tcp", "5432", "--cidr-allow", "10.0.0.0/8", "--cidr-allow", "bad", "--cidr-deny", "worse"],
     "Failed to parse CIDR bad: "),
    (["postgres", "--proxy-protocol", "1"], "unknown flag: --proxy-protocol"),
    (["redis", "--fs-ui"], "unknown flag: --fs-ui"),
])
def test_bad_arguments_fail_before_any_connect(svc, kivo, args, want):
    r = kivo(*args, env={"KIVO_TOKEN": "t", "KIVO_ADDR": svc.url})
    assert r.returncode == 1
    assert want in r.stderr
    assert not svc.requests_to("/v1/connect")


def test_iperf3_both_ways_through_kivo_tcp(start, node):
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-p", str(port), "-B", "127.0.0.1"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        k = start("tcp", str(port))
        public = node.wait_forward()
        k.wait_log("Forwarding ")
        for reverse in ([], ["-R"]):
            r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(public), "-n", "4M", "-J", *reverse],
                               capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            out = json.loads(r.stdout)
            # iperf3 ends the test once the sender is done; the receiver counts what arrived by then.
            # The whole report on failure: a report without sums was seen once under load.
            end = out.get("end", {})
            assert end.get("sum_sent", {}).get("bytes", 0) >= 4 << 20, r.stdout
            assert end.get("sum_received", {}).get("bytes", 0) > 0, r.stdout
    finally:
        server.terminate()
        server.wait(10)


@pytest.fixture
def postgres_server():
    if not shutil.which("initdb") or subprocess.run(["id", "-u", "postgres"], capture_output=True).returncode:
        pytest.skip("PostgreSQL server or its account missing")
    d = tempfile.mkdtemp(prefix="kivo-pg-")
    shutil.chown(d, "postgres")
    port = free_port()
    as_pg = ["runuser", "-u", "postgres", "--"]
    subprocess.run([*as_pg, "initdb", "-A", "trust", "-U", "postgres", "-D", f"{d}/data"], check=True,
                   capture_output=True)
    p = subprocess.Popen([*as_pg, "postgres", "-D", f"{d}/data", "-p", str(port), "-k", d, "-c",
                          "listen_addresses=127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        yield port
    finally:
        p.terminate()
        p.wait(20)
        shutil.rmtree(d, ignore_errors=True)


def test_psql_through_kivo_postgres(start, node, postgres_server):
    k = start("postgres", str(postgres_server))
    public = node.wait_forward()
    k.wait_log("Forwarding ")
    r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(public), "-U", "postgres", "-At", "-c", "select 1"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "1"


def test_redis_cli_through_kivo_redis(start, node, tmp_path):
    if not shutil.which("redis-server"):
        pytest.skip("redis-server missing")
    port = free_port()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", str(tmp_path)], stdout=subprocess.DEVNULL)
    try:
        wait_port(port)
        k = start("redis", str(port))
        public = node.wait_forward()
        k.wait_log("Forwarding ")
        cli = ["redis-cli", "-h", "127.0.0.1", "-p", str(public)]
        assert subprocess.run([*cli, "SET", "k", "v 1"], capture_output=True, text=True, timeout=30).stdout == "OK\n"
        assert subprocess.run([*cli, "GET", "k"], capture_output=True, text=True, timeout=30).stdout == "v 1\n"
    finally:
        server.terminate()
        server.wait(10)


def test_unix_socket_echo(start, node, tmp_path):
    path = tmp_path / "echo.sock"
    ls = socket.socket(socket.AF_UNIX)
    ls.bind(str(path))
    ls.listen(4)

    def serve():
        c, _ = ls.accept()
        while data := c.recv(65536):
            c.sendall(data)
        c.close()

    threading.Thread(target=serve, daemon=True).start()
    k = start("tcp", f"unix://{path}")
    public = node.wait_forward()
    k.wait_log("Forwarding ")
    assert not k.logged("Unix socket is not accessible") and not k.logged("is not a unix socket")
    with socket.create_connection(("127.0.0.1", public), timeout=10) as c:
        c.sendall(b"over unix")
        got = b""
        while len(got) < 9:
            got += c.recv(100)
    assert got == b"over unix"
    ls.close()


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


def test_audit_events_reach_the_inspector(start, node):
    k = start("postgres", "5432")
    node.wait_forward()
    addr = k.wait_log(r"Web Interface: http://(127\.0\.0\.1:\d+)").group(1)
    ev = {"session_id": "s1", "database_name": "shop", "database_user": "bob", "query": "select 1"}
    node.audit([("on-session-start", ev), ("on-query", ev)])
    k.wait_log("bob@shop: select 1")
    end = time.monotonic() + 10
    while True:
        hist = json.dumps(get_json(f"http://{addr}/v1/history"))
        if "s1" in hist or time.monotonic() > end:
            break
        time.sleep(0.1)
    assert "s1" in hist and "bob" in hist
    assert "select 1" in json.dumps(get_json(f"http://{addr}/v1/sessions/s1"))


def test_inspect_false_only_logs_audit_events(start, node):
    k = start("postgres", "5432", "--inspect=false")
    node.wait_forward()
    k.wait_log("Forwarding ")
    ev = {"session_id": "s1", "database_name": "shop", "database_user": "bob", "query": "select 2"}
    node.audit([("on-session-start", ev), ("on-query", ev)])
    k.wait_log("bob@shop: select 2")
    assert not k.logged("Web Interface")
    assert k.p.poll() is None


@pytest.mark.parametrize("cmd", [["tcp", "5432"], ["postgres"], ["redis"]])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_service_mode_stops_on_signal(start, node, cmd, sig):
    k = start(*cmd, "--service", "kivo")
    node.wait_forward()
    k.wait_log("Forwarding ")
    k.signal(sig)
    assert k.wait() == 0, k.output()
    out = k.output()
    assert out.index("Service stopped") < out.index("Bye")


def read_exactly(sock, n, digest):
    left = n
    while left:
        d = sock.recv(min(left, 1 << 16))
        if not d:
            break
        digest.update(d)
        left -= len(d)
    return n - left


def byte_exact_both_ways(open_tunnel, n=16 << 20):
    """Sends n random bytes each way at the same time through the tunnel that open_tunnel(local port)
    publishes (it returns the public port) and compares SHA-256 digests at both ends."""
    import hashlib
    up, down = os.urandom(n), os.urandom(n)
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    seen = {}

    def upstream():
        c, _ = ls.accept()
        c.settimeout(60)
        w = threading.Thread(target=c.sendall, args=(down,))
        w.start()
        h = hashlib.sha256()
        seen["count"] = read_exactly(c, n, h)
        seen["digest"] = h.hexdigest()
        w.join()
        c.close()

    t = threading.Thread(target=upstream, daemon=True)
    t.start()
    try:
        public = open_tunnel(ls.getsockname()[1])
        with socket.create_connection(("127.0.0.1", public), timeout=60) as c:
            w = threading.Thread(target=c.sendall, args=(up,))
            w.start()
            h = hashlib.sha256()
            got = read_exactly(c, n, h)
            w.join()
        t.join(60)
    finally:
        ls.close()
    assert got == n and h.hexdigest() == hashlib.sha256(down).hexdigest()
    assert seen.get("count") == n and seen["digest"] == hashlib.sha256(up).hexdigest()


def test_bytes_arrive_unchanged_both_ways_at_once(start, node):
    def open_tunnel(port):
        k = start("tcp", str(port))
        public = node.wait_forward()
        k.wait_log("Forwarding ")
        return public

    byte_exact_both_ways(open_tunnel)


def parse_proxy_v2(c):
    """Reads a PROXY v2 header for TCP over IPv4 and returns (src, dst) as "ip:port"."""
    head = b""
    while len(head) < 16:
        head += c.recv(16 - len(head))
    assert head[:12] == b"\r\n\r\n\x00\r\nQUIT\n", head
    assert head[12] == 0x21 and head[13] == 0x11, head  # version 2, PROXY; TCP over IPv4
    rest = int.from_bytes(head[14:16], "big")
    body = b""
    while len(body) < rest:
        body += c.recv(rest - len(body))
    src = socket.inet_ntoa(body[0:4]) + ":%d" % int.from_bytes(body[8:10], "big")
    dst = socket.inet_ntoa(body[4:8]) + ":%d" % int.from_bytes(body[10:12], "big")
    return src, dst


def test_haproxy_send_proxy_v2_reaches_the_upstream(start, node, tmp_path):
    if not shutil.which("haproxy"):
        pytest.skip("haproxy missing")
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    seen = {}

    def one(c):
        c.settimeout(20)
        src, dst = parse_proxy_v2(c)
        payload = c.recv(100)
        if payload:  # not the readiness probe's connection
            seen.update(src=src, dst=dst, payload=payload)
            c.sendall(b"ok " + src.encode())
        c.close()

    def upstream():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=one, args=(c,), daemon=True).start()

    threading.Thread(target=upstream, daemon=True).start()
    k = start("tcp", str(ls.getsockname()[1]), "--proxy-protocol", "2", "--log-level", "debug")
    public = node.wait_forward()
    k.wait_log("Forwarding ")
    front = free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(f"""defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
listen front
  bind 127.0.0.1:{front}
  server node 127.0.0.1:{public} send-proxy-v2
""")
    hp = subprocess.Popen(["haproxy", "-db", "-f", str(cfg)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(front)
        with socket.create_connection(("127.0.0.1", front), timeout=20) as c:
            me = "127.0.0.1:%d" % c.getsockname()[1]
            c.sendall(b"hello")
            got = b""
            while d := c.recv(100):
                got += d
    finally:
        hp.terminate()
        hp.wait(10)
        ls.close()
    assert got == b"ok " + me.encode()
    assert seen["src"] == me and seen["dst"] == f"127.0.0.1:{front}" and seen["payload"] == b"hello"
    k.wait_log(f"Received PROXY header: src={me} dst=127.0.0.1:{front}")


def test_stalled_node_times_out_then_retries(start, node):
    node.stall = True
    k = start("postgres", "5432")
    k.wait_log("Web Interface: http://")
    k.wait_log(r"Timed out, retrying in 1s", timeout=60)
    node.stall = False
    after = k.index("Timed out, retrying in 1s") + 1
    k.wait_log("Web Interface: http://", after=after)
    k.wait_log("Connection established", timeout=30, after=after)
    assert len(k.logged("Account: ")) == 1
    assert len(k.logged("Welcome to Kivo")) == 1


def test_connected_tunnel_keeps_no_http_library_mapped(start, node, svc):
    # The API calls of the start (settings, user, connect, the analytics send) load libcurl; once
    # connected, nothing holds it and an idle tunnel maps none of it.
    k = start("tcp", "5432")
    node.wait_forward()
    k.wait_log("Forwarding ")
    maps = ""
    deadline = time.time() + 10
    while time.time() < deadline:
        with open(f"/proc/{k.p.pid}/maps") as f:
            maps = f.read()
        if "/libcurl" not in maps:
            break
        time.sleep(0.1)
    assert "/libcurl" not in maps
    assert "/libprofiler" not in maps
    assert svc.requests_to("/v1/connect"), "the connect request went through the library"
    assert k.p.poll() is None

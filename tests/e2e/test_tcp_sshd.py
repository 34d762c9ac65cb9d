"""`kivo tcp` with OpenSSH's sshd as the tunnel node: password login as `kivo` with the one-time
token, a remote forward, "server-info" and "keepalive@kivo" refused while the session stays up,
then HTTP, iperf3 and a byte-exact exchange through the forwarded port. Needs root (a throw-away
`kivo` account and sshd)."""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from support import Sshd, curl, free_port, wait_port
from test_tcp import byte_exact_both_ways, read_exactly
from tunnel_proc import KivoProc, base_env


pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("sshd", path="/usr/sbin:/usr/bin"),
                                reason="needs root and OpenSSH sshd")

TOKEN = "sshd-one-time-token"


@pytest.fixture
def sshd(tmp_path, request):
    # A test may name the one cipher sshd offers (indirect parameter).
    cipher = getattr(request, "param", None)
    if subprocess.run(["id", "-u", "kivo"], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", "kivo"], check=True)
    subprocess.run(["chpasswd"], input=f"kivo:{TOKEN}\n", text=True, check=True)
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(tmp_path / "host")], check=True)
    s = Sshd(tmp_path, f"""HostKey {tmp_path}/host
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AllowUsers kivo
AllowTcpForwarding yes
LogLevel DEBUG1
""" + (f"Ciphers {cipher}\n" if cipher else ""))
    yield {"address": f"127.0.0.1:{s.port}", "host_key": (tmp_path / "host.pub").read_text().strip(), "log": s.log}
    s.stop()


@pytest.fixture
def svc(svc, sshd):
    a = dict(svc.fixtures["connect"])
    a.update(address=sshd["address"], token=TOKEN, domain_name="demo.example.test", endpoint_port=20001,
             host_keys=[{"id": 1, "node_id": 1, "algorithm": "ssh-ed25519", "key": sshd["host_key"],
                         "created_at": "2025-01-01T00:00:00Z"}])
    svc.fixtures["connect"] = a
    return svc


@pytest.fixture
def tunnel(svc, sshd, tmp_path):
    """Starts `kivo tcp PORT` against sshd; returns (process, the port sshd allocated)."""
    procs = []

    def start(port, *args, **env):
        k = KivoProc(["tcp", str(port), *args], base_env(svc, tmp_path, **env))
        procs.append(k)
        # sshd refuses "server-info": the address comes from the connect answer
        k.wait_log(rf"Forwarding tcp://demo\.example\.test:20001 -> 127\.0\.0\.1:{port}")
        seen = 0
        for _ in range(100):
            found = re.findall(r"Allocated listen port (\d+)", sshd["log"].read_text())
            if len(found) > seen:
                return k, int(found[-1])
            time.sleep(0.1)
        raise AssertionError(sshd["log"].read_text()[-2000:])

    yield start
    for k in procs:
        if k.p.poll() is None:
            k.signal(signal.SIGTERM)
            assert k.wait(15) == 0, k.output()[-3000:]
        assert "Sanitizer" not in k.output()


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello through sshd\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def test_sshd_as_node_keeps_the_session(tunnel):
    app = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=app.serve_forever, daemon=True).start()
    try:
        k, port = tunnel(app.server_address[1])
        out = curl(f"http://127.0.0.1:{port}/", max_time=10, text=True, timeout=None)
        assert out.stdout == "hello through sshd\n", out.stderr
        # keep-alives are refused by sshd, yet every reply counts: after two rounds still up
        time.sleep(6)
        assert not k.logged("keepalive") and not k.logged("Connection lost") and k.p.poll() is None
        out = curl(f"http://127.0.0.1:{port}/", max_time=10, text=True, timeout=None)
        assert out.stdout == "hello through sshd\n", out.stderr
    finally:
        app.shutdown()


def test_iperf3_both_ways_through_sshd(tunnel):
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-p", str(port), "-B", "127.0.0.1"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        _, public = tunnel(port)
        for reverse in ([], ["-R"]):
            r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(public), "-n", "8M", "-J", *reverse],
                               capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stdout + r.stderr
            assert json.loads(r.stdout)["end"]["sum_sent"]["bytes"] >= 8 << 20
    finally:
        server.terminate()
        server.wait(10)


def test_bytes_arrive_unchanged_through_sshd(tunnel):
    byte_exact_both_ways(lambda port: tunnel(port)[1])


@pytest.mark.parametrize("sshd", ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"], indirect=True)
def test_bytes_survive_the_idle_release_of_buffers(tunnel):
    # Channel data is decrypted straight into the channel's buffer, which goes back after 1 s
    # without receipts, and the connection's buffers after 1 s without any traffic. Several
    # connections move random bytes both ways in three parts: after the first all of them pause
    # together (the connection's buffers go); the second (larger than the windows) waits unread at
    # both ends for 2 s (the channels are quiet with bytes still held); before the third each pauses
    # for its own time around 1 s while the others' data keeps arriving. Both ends compare counts
    # and SHA-256 digests.
    import hashlib
    conns, parts = 8, [1 << 20, 8 << 20, 1 << 20]
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(conns)
    together = threading.Barrier(2 * conns)
    results, apps = {}, []

    def trade(c, key, i):
        out = os.urandom(sum(parts))
        h, got, at = hashlib.sha256(), 0, 0
        for p, part in enumerate(parts):
            w = threading.Thread(target=c.sendall, args=(out[at:at + part],))
            w.start()
            if p == 1:
                time.sleep(2)
            got += read_exactly(c, part, h)
            w.join()
            at += part
            if p == 0:
                together.wait(60)
                time.sleep(1.6)
            elif p == 1:
                time.sleep(0.85 + 0.05 * i)
        c.close()
        results[key] = (hashlib.sha256(out).hexdigest(), got, h.hexdigest())

    def serve():
        for _ in range(conns):
            c, _ = ls.accept()
            c.settimeout(60)
            i = c.recv(1)[0]  # the visitor's index comes first
            apps.append(threading.Thread(target=trade, args=(c, ("app", i), i), daemon=True))
            apps[-1].start()

    def visit(i):
        c = socket.create_connection(("127.0.0.1", public), timeout=60)
        c.sendall(bytes([i]))
        trade(c, ("visitor", i), i)

    _, public = tunnel(ls.getsockname()[1])
    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        ts = [threading.Thread(target=visit, args=(i,)) for i in range(conns)]
        for t in ts:
            t.start()
        server.join(60)
        for t in ts + apps:
            t.join(120)
    finally:
        ls.close()
    assert len(results) == 2 * conns, [(s, i) for s in ("app", "visitor") for i in range(conns) if (s, i) not in results]
    for key, (_, got, digest) in results.items():
        peer = ("visitor" if key[0] == "app" else "app", key[1])
        assert got == sum(parts) and digest == results[peer][0], (key, got)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_busy_connections_give_their_memory_back_once_closed(tunnel):
    # 100 forwarded connections each move 16 MiB both ways and close: what they grew (the channels'
    # buffers, the connection's send and receive buffers) is given back, so the process ends within
    # 2 MB of its idle size instead of keeping up to a window per direction and connection.
    n, batch = 16 << 20, 10
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(128)

    def trade(c, to_end):
        # Both ends send n bytes. The application's end closes once it has its n; the visitor reads
        # on to the end (the tunnel closes both sides as soon as either ends).
        w = threading.Thread(target=c.sendall, args=(bytes(n),))
        w.start()
        got = 0
        while to_end or got < n:
            d = c.recv(1 << 20)
            if not d:
                break
            got += len(d)
        w.join()
        c.close()
        return got == n

    def serve():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=trade, args=(c, False), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    try:
        k, public = tunnel(ls.getsockname()[1])
        with open(f"/proc/{k.p.pid}/maps") as f:
            if "libasan" in f.read():
                # The sanitizer's allocator keeps what it was given (about 25 MB here whatever the
                # program frees), so only a build without it can show memory going back.
                pytest.skip("RSS is the sanitizer allocator's, not the program's")

        def settled():
            # Start-up's leftovers (the connect calls' workers) are gone once two readings agree.
            last = rss_kib(k.p.pid)
            for _ in range(100):
                time.sleep(0.5)
                now = rss_kib(k.p.pid)
                if abs(now - last) < 64:
                    return now
                last = now
            raise AssertionError("RSS did not settle")

        idle = settled()
        done = []
        for _ in range(100 // batch):
            def one():
                with socket.create_connection(("127.0.0.1", public), timeout=120) as c:
                    done.append(trade(c, True))
            ts = [threading.Thread(target=one) for _ in range(batch)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(300)
        assert done.count(True) == 100, done
        peak = rss_kib(k.p.pid)
        rss, end = peak, time.monotonic() + 30
        while time.monotonic() < end:
            rss = rss_kib(k.p.pid)
            if rss <= idle + 2048:
                break
            time.sleep(0.2)
        assert rss <= idle + 2048, f"idle {idle} KiB, after the connections {peak} KiB, then {rss} KiB"
        assert k.p.poll() is None
    finally:
        ls.close()

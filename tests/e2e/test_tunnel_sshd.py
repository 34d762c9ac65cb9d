"""The tunnel client against OpenSSH's sshd as the node: password login as `kivo` with the one-time
token, a remote forward, "server-info" and "keepalive@kivo" refused while the session stays up,
and curl through the forwarded port. Needs root (a throw-away `kivo` account and sshd)."""
import http.server
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from test_tunnel import Driver, answer, svc  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("sshd", path="/usr/sbin:/usr/bin"),
                                reason="needs root and OpenSSH sshd")

TOKEN = "sshd-one-time-token"


@pytest.fixture
def sshd(tmp_path):
    if subprocess.run(["id", "-u", "kivo"], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", "kivo"], check=True)
    subprocess.run(["chpasswd"], input=f"kivo:{TOKEN}\n", text=True, check=True)
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(tmp_path / "host")], check=True)
    os.makedirs("/run/sshd", exist_ok=True)
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    (tmp_path / "sshd_config").write_text(f"""ListenAddress 127.0.0.1
Port {port}
HostKey {tmp_path}/host
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AllowUsers kivo
AllowTcpForwarding yes
LogLevel DEBUG1
""")
    log = open(tmp_path / "sshd.log", "w")
    p = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(tmp_path / "sshd_config")], stderr=log)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    yield {"address": f"127.0.0.1:{port}", "host_key": (tmp_path / "host.pub").read_text().strip(),
           "log": tmp_path / "sshd.log"}
    p.send_signal(signal.SIGTERM)
    p.wait(10)
    log.close()


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello through sshd\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def test_sshd_as_node(svc, sshd):  # noqa: F811
    app = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=app.serve_forever, daemon=True).start()
    local = "127.0.0.1:%d" % app.server_address[1]
    a = dict(svc.fixtures["connect"])
    a.update(address=sshd["address"], token=TOKEN, domain_name="demo.example.test",
             host_keys=[{"id": 1, "node_id": 1, "algorithm": "ssh-ed25519", "key": sshd["host_key"],
                         "created_at": "2025-01-01T00:00:00Z"}])
    svc.fixtures["connect"] = a
    d = Driver(svc, "--local", local)
    try:
        d.event("READY")
        # sshd refuses "server-info": the address comes from the connect answer
        d.log(f"Forwarding http://demo.example.test -> {local}")
        port = None
        for _ in range(100):
            m = re.search(r"Allocated listen port (\d+)", sshd["log"].read_text())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        assert port, sshd["log"].read_text()[-2000:]
        out = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/"],
                             capture_output=True, text=True)
        assert out.stdout == "hello through sshd\n", out.stderr
        # keep-alives are refused by sshd, yet every reply counts: after two rounds still up
        time.sleep(6)
        d.signal(signal.SIGUSR2)
        assert d.event("STATUS") == "STATUS true http://demo.example.test"
        assert not d.logged("keepalive") and not d.logged("Connection lost")
        out = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/"],
                             capture_output=True, text=True)
        assert out.stdout == "hello through sshd\n", out.stderr
    finally:
        assert d.close() == 0, d.errlines[-30:]
        app.shutdown()

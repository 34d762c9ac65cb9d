"""`kivo ssh` against OpenSSH beyond logins: one sftp batch compared with OpenSSH's own sftp-server,
every key exchange, cipher, MAC and host-key algorithm, a remote forward on port 0 cancelled through
a control master, and re-keying every megabyte under 200 MB each way."""
import concurrent.futures
import hashlib
import os
import re
import socket
import stat
import subprocess
import threading
import time

import pytest

from support import stop_process

from test_ssh import ASKPASS, Ssh, public_port, start  # noqa: F401 (fixtures)
from ssh_service import make_host_key

SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def ssh_env(tmp_path, password):
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(ASKPASS)
    askpass.chmod(0o755)
    return dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
                TEST_PASSWORD=password)


def known_hosts(tmp_path, s):
    """The known_hosts line exactly as the instructions give it; checked strictly by every client."""
    line = s.wait_log(r'1\. echo "(.*)" >> ~/.ssh/known_hosts $').group(1)
    path = tmp_path / "known_hosts"
    path.write_text(line + "\n")
    return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={path}",
            "-o", "PreferredAuthentications=password", "-o", "BatchMode=no"]


def local_port(s):
    """The loopback port `kivo ssh` itself serves on (not the node's public one)."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if f"pid={s.p.pid}," in line:
            m = re.search(r"127\.0\.0\.1:(\d+)\s", line)
            if m:
                return int(m.group(1))
    raise AssertionError(f"kivo ssh ({s.p.pid}) listens on no loopback port:\n{out}")


# ---- one sftp batch against sshd's sftp-server and against ours ----

def seed(root):
    (root / "d").mkdir()
    (root / "d" / "a.txt").write_text("alpha\n")
    (root / "d" / "b.bin").write_bytes(bytes(range(256)) * 40)
    (root / "d" / "old").write_text("to be replaced\n")
    os.symlink("b.bin", root / "d" / "link")
    (root / "gone").mkdir()
    (root / "gone" / "x").write_text("x")
    old = time.mktime((2020, 1, 2, 3, 4, 5, 0, 0, -1))
    for p in [root / "d" / n for n in ("a.txt", "b.bin", "old", "link")]:
        os.utime(p, (old, old), follow_symlinks=False)


def tree(root):
    """Every entry below root: type, permission bits, size and content or link target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", oct(stat.S_IMODE(st.st_mode)))
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", oct(stat.S_IMODE(st.st_mode)), hashlib.sha256(f.read()).hexdigest())
    return out


BATCH = """\
pwd
ls -1 d
ls -l d
ls -1 -a gone
mkdir new
put {local}/up.bin new/up.bin
put -p {local}/up.bin new/kept.bin
chmod 640 new/up.bin
rename new/up.bin new/moved.bin
rename d/a.txt d/old
ln -s moved.bin new/soft
ln new/moved.bin new/hard
ls -1 new
get new/moved.bin {local}/got-{side}.bin
get d/link {local}/via-link-{side}.bin
-get missing {local}/never
-rm missing
-mkdir d
-rmdir d
rm gone/x
rmdir gone
cd new
pwd
rm soft
"""


def test_sftp_batch_matches_openssh_sftp_server(start, tmp_path):
    if not os.path.exists(SFTP_SERVER):
        pytest.skip("openssh-sftp-server not installed")
    s = start("--auth", "dev:pw", "--user-shell-env=false", "--record-session=false")
    port = public_port(s)
    opts = known_hosts(tmp_path, s) + ["-o", "LogLevel=ERROR"]
    local = tmp_path / "local"
    local.mkdir()
    (local / "up.bin").write_bytes(os.urandom(300_000))
    os.chmod(local / "up.bin", 0o604)
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    ours = s.home
    for root in (theirs, ours):
        seed(root)
    results = {}
    for side, root in (("theirs", theirs), ("ours", ours)):
        batch = tmp_path / f"batch-{side}"
        batch.write_text(BATCH.format(local=local, side=side))
        if side == "theirs":
            # OpenSSH's server started directly, in the tree as its working directory.
            cmd = ["sftp", "-b", str(batch), "-D", SFTP_SERVER]
        else:
            cmd = ["sftp", *opts, "-P", str(port), "-b", str(batch), "dev@127.0.0.1"]
        r = subprocess.run(cmd, cwd=root, env=ssh_env(tmp_path, "pw"), capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        norm = lambda text: text.replace(str(root), "ROOT").replace(side, "SIDE")  # noqa: E731
        results[side] = (r.returncode, norm(r.stdout), norm(r.stderr))
    assert results["ours"] == results["theirs"]
    assert results["ours"][0] == 0, results["ours"]
    assert "Remote working directory: ROOT/new" in results["ours"][1]
    assert tree(ours) == tree(theirs)
    assert (local / "got-ours.bin").read_bytes() == (local / "up.bin").read_bytes()
    assert (local / "via-link-ours.bin").read_bytes() == bytes(range(256)) * 40
    assert int((ours / "new" / "kept.bin").stat().st_mtime) == int((local / "up.bin").stat().st_mtime)


# ---- algorithms: each host key type with every key exchange and every cipher (and MAC) ----

KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
       "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"]
CIPHERS = [("aes128-gcm@openssh.com", None), ("aes256-gcm@openssh.com", None),
           ("chacha20-poly1305@openssh.com", None), ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
           ("aes192-ctr", "hmac-sha2-512-etm@openssh.com"), ("aes256-ctr", "hmac-sha2-256"),
           ("aes128-ctr", "hmac-sha2-512")]


@pytest.mark.parametrize("host_key,key_type,bits", [
    ("ssh-ed25519", "ed25519", 0),
    ("ecdsa-sha2-nistp256", "ecdsa", 256),
    ("ecdsa-sha2-nistp384", "ecdsa", 384),
    ("ecdsa-sha2-nistp521", "ecdsa", 521),
    ("rsa-sha2-512", "rsa", 2048),
    ("rsa-sha2-256", "rsa", 2048),
])
def test_every_kex_and_cipher_with_each_host_key(start, svc, tmp_path, host_key, key_type, bits):
    svc.host_private_key, svc.host_public_key, svc.host_fingerprint = make_host_key(key_type, bits)
    s = start("--auth", "dev:pw", "--user-shell-env=false", "--record-session=false")
    port = public_port(s)
    opts = known_hosts(tmp_path, s) + ["-o", "LogLevel=ERROR"]
    assert svc.host_public_key in (tmp_path / "known_hosts").read_text()
    env = ssh_env(tmp_path, "pw")
    # Each key exchange and each cipher at least once with this host key; the client offers only
    # the one algorithm of each kind, so a login proves exactly that one was used.
    rows = [(KEX[i % len(KEX)], *CIPHERS[i % len(CIPHERS)]) for i in range(max(len(KEX), len(CIPHERS)))]

    def one(row):
        kex, cipher, mac = row
        algs = ["-o", f"HostKeyAlgorithms={host_key}", "-o", f"KexAlgorithms={kex}", "-c", cipher]
        if mac:
            algs += ["-m", mac]
        r = subprocess.run(["ssh", *opts, *algs, "-p", str(port), "dev@127.0.0.1", "echo $((6 * 7))"], env=env,
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        return row, r.returncode, r.stdout, r.stderr

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for row, rc, out, err in pool.map(one, rows):
            assert (rc, out) == (0, "42\n"), (row, err)


# ---- remote forward on port 0, cancelled through a control master ----

def echo_server():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen()

    def serve():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            with c:
                while data := c.recv(65536):
                    c.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    return ls


def test_remote_forward_port_zero_and_cancel_through_control_master(start, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false", "--record-session=false")
    port = public_port(s)
    opts = known_hosts(tmp_path, s) + ["-o", "LogLevel=ERROR"]
    env = ssh_env(tmp_path, "pw")
    ctl = str(tmp_path / "ctl")
    master = subprocess.Popen(["ssh", *opts, "-p", str(port), "-N", "-o", "ControlMaster=yes", "-o",
                               f"ControlPath={ctl}", "dev@127.0.0.1"], env=env, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    echo = echo_server()
    try:
        # The socket appears once the master has logged in (slow on a loaded machine).
        end = time.monotonic() + 60
        while not os.path.exists(ctl) and master.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
        assert os.path.exists(ctl), master.stderr.read() if master.poll() is not None else "no control socket"
        target = f"127.0.0.1:{echo.getsockname()[1]}"
        mux = ["ssh", "-F", "/dev/null", "-o", f"ControlPath={ctl}"]
        r = subprocess.run([*mux, "-O", "forward", "-R", f"0:{target}", "x"], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
        bound = int(r.stdout.strip())
        assert bound > 0
        with socket.create_connection(("127.0.0.1", bound), timeout=10) as c:
            c.sendall(b"through the forward")
            got = b""
            while len(got) < 19:
                got += c.recv(100)
            assert got == b"through the forward"
        r = subprocess.run([*mux, "-O", "cancel", "-R", f"0:{target}", "x"], capture_output=True, text=True,
                           timeout=30)
        # The mux client exits 0 even when the server refused; only its words tell.
        assert r.returncode == 0 and "failed" not in r.stderr, r.stderr
        # The master sends the cancel without asking for a reply, so the mux client may return
        # before the server has processed it: wait for the port to close, within a bound.
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", bound), timeout=10).close()
            except ConnectionRefusedError:
                break
            except ConnectionResetError:
                pass  # closed while this connect was under way
            assert time.monotonic() < end, "the forward still accepts connections after the cancel"
            time.sleep(0.05)

        # The master and its session are still usable.
        r = subprocess.run([*mux, "dev@127.0.0.1", "echo still"], capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        assert r.stdout == "still\n", r.stderr
    finally:
        echo.close()
        subprocess.run(["ssh", "-F", "/dev/null", "-o", f"ControlPath={ctl}", "-O", "exit", "x"],
                       capture_output=True, timeout=30)
        stop_process(master, sig=None)


# ---- re-keying every megabyte under 200 MB each way ----

def sha256_of_repeated(byte, size):
    h, block = hashlib.sha256(), byte * (1 << 20)
    for off in range(0, size, len(block)):
        h.update(block[:min(len(block), size - off)])
    return h.hexdigest()


def run_with_stderr(cmd, env, feed=None):
    """Runs cmd; feed(stdin) writes its input. Returns (status, stdout hash and length, stderr)."""
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE if feed else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err, out = [], [hashlib.sha256(), 0, b""]
    readers = [threading.Thread(target=lambda: err.append(p.stderr.read()))]

    def read_out():
        while chunk := p.stdout.read(1 << 20):
            out[0].update(chunk)
            out[1] += len(chunk)
            out[2] = (out[2] + chunk)[-200:]

    readers.append(threading.Thread(target=read_out))
    for t in readers:
        t.start()
    if feed:
        feed(p.stdin)
        p.stdin.close()
    rc = p.wait(180)
    for t in readers:
        t.join(30)
    return rc, out, err[0].decode(errors="replace")


def test_rekey_every_megabyte_under_200_mb_each_way(start, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false", "--record-session=false")
    public_port(s)
    opts = known_hosts(tmp_path, s)
    # Straight to the server's own port: the stand-in node would only slow the bytes down.
    lport = local_port(s)
    key = (tmp_path / "known_hosts").read_text().split("]:", 1)[1].split(" ", 1)[1]
    (tmp_path / "known_hosts").write_text(f"[127.0.0.1]:{lport} {key}")
    size = 200 * 1000 * 1000
    base = ["ssh", *opts, "-o", "LogLevel=DEBUG", "-o", "RekeyLimit=1M", "-p", str(lport), "dev@127.0.0.1"]
    env = ssh_env(tmp_path, "pw")
    # Down: the server's output, counted and hashed here.
    rc, out, err = run_with_stderr([*base, f"head -c {size} /dev/zero | tr '\\0' k"], env)
    assert rc == 0, err[-3000:]
    assert out[1] == size and out[0].hexdigest() == sha256_of_repeated(b"k", size)
    # Each finished key exchange logs one "SSH2_MSG_NEWKEYS received". The client starts one once it
    # has taken in 1 MB and holds its window adjustments back until it ends, so at most its 2 MiB
    # session window (and a packet) more comes under the old keys: how much of it does depends on
    # how fast each side runs.
    per_exchange = 1_000_000 + 2 * 1024 * 1024 + 32 * 1024
    assert err.count("SSH2_MSG_NEWKEYS received") >= size // per_exchange, err[-3000:]

    # Up: our bytes, counted and hashed by the server's shell.
    def feed(stdin):
        block = b"u" * (1 << 20)
        for off in range(0, size, len(block)):
            stdin.write(block[:min(len(block), size - off)])

    rc, out, err = run_with_stderr([*base, "sha256sum"], env, feed)
    assert rc == 0, err[-3000:]
    assert out[2].split()[0].decode() == sha256_of_repeated(b"u", size)
    assert err.count("SSH2_MSG_NEWKEYS received") >= 150, err[-3000:]

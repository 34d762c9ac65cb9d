"""`kivo ssh` end to end: the real binary against the stand-in service and node, OpenSSH's ssh at
the node's public port with the host key line the instructions give."""
import json
import os
import re
import signal
import stat
import subprocess
import threading
import time

import pytest

from conftest import kivo_path
import shlex
import socket

from support import Pane, free_port, pid_ended, stop_process, wait_line, wait_until


ASKPASS = r"""#!/bin/sh
echo "$TEST_PASSWORD"
"""


class Ssh:
    """One running `kivo ssh`; its log lines are collected."""

    def __init__(self, svc, node, tmp_path, args, extra_env=None):
        self.svc_url = svc.url
        svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
        node.server_info = {"host_url": "tcp://127.0.0.1:{port}"}
        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "SHELL": "/bin/sh",
            "XDG_CONFIG_HOME": str(tmp_path / ".config"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_ADDR": svc.url,
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
            "KIVO_TOKEN": "user-token",
            "KIVO_SSHD_PORT": str(20000 + os.getpid() % 20000),
        }
        env.update(extra_env or {})
        self.p = subprocess.Popen([kivo_path(), "--log-format", "json", "ssh", *args], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        for stream in (self.p.stdout, self.p.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        # JSON records: the message of each; anything else as it is.
        for line in stream:
            line = line.rstrip("\n")
            try:
                line = json.loads(line)["msg"]
            except (ValueError, KeyError, TypeError):
                pass
            with self.cond:
                self.lines.append(line)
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
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} in log:\n" + "\n".join(self.lines[-60:]))
                self.cond.wait(min(left, 0.2))

    def stop(self):
        return stop_process(self.p, timeout=20)


@pytest.fixture
def start(svc, node, tmp_path):
    started = []

    def go(*args, env=None):
        s = Ssh(svc, node, tmp_path, list(args), extra_env=env)
        started.append(s)
        return s

    yield go
    for s in started:
        rc = s.stop()
        report = "\n".join(s.lines)
        assert "AddressSanitizer" not in report and "LeakSanitizer" not in report, report[-6000:]
        assert rc == 0, report[-3000:]


def client(tmp_path, s, port, *args, password=None, key=None, tty=False, raw=False):
    """ssh with the known_hosts line from the instructions and StrictHostKeyChecking=yes."""
    cmd, env = client_command(tmp_path, s, port, *args, password=password, key=key, tty=tty)
    return subprocess.run(cmd, env=env, capture_output=True, text=not raw, timeout=60, stdin=subprocess.DEVNULL)


def client_command(tmp_path, s, port, *args, password=None, key=None, tty=False):
    """The words and environment of that ssh."""
    m = s.wait_log(r'1\. echo "(.*)" >> ~/.ssh/known_hosts $')
    known = tmp_path / "known_hosts"
    known.write_text(m.group(1) + "\n")
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(ASKPASS)
    askpass.chmod(0o755)
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
               TEST_PASSWORD=password or "")
    cmd = ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={known}",
           "-o", "LogLevel=ERROR", "-o", "NumberOfPasswordPrompts=1", "-p", str(port)]
    if key:
        cmd += ["-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey", "-i", str(key)]
    else:
        cmd += ["-o", "PreferredAuthentications=password"]
    if tty:
        cmd += ["-tt"]
    return cmd + list(args), env


def public_port(s):
    m = s.wait_log(r"2\. ssh -p (\d+) ")
    s.wait_log(r"Waiting for client connections\.\.\.")
    return int(m.group(1))


def test_password_login_exit_status_and_given_password_not_shown(start, tmp_path):
    s = start("--auth", "dev:s3cret-given", "--record-session=false", "--user-shell-env=false")
    port = public_port(s)
    assert s.wait_log(r"^Connection instruction:$")
    r = client(tmp_path, s, port, "dev@127.0.0.1", "echo out; exit 3", password="s3cret-given")
    assert r.returncode == 3, r.stderr
    assert r.stdout == "out\n"
    assert r.stderr.endswith("exit status 3")
    r = client(tmp_path, s, port, "dev@127.0.0.1", "kill -TERM $$", password="s3cret-given")
    assert r.returncode == 255 and r.stderr.endswith("signal: terminated"), r.stderr
    r = client(tmp_path, s, port, "dev@127.0.0.1", "true", password="wrong")
    assert r.returncode == 255
    s.wait_log(r"Access denied \(password\): dev")
    assert not [l for l in s.lines if "s3cret-given" in l]


def test_generated_password_stays_off_a_log_that_is_no_terminal(start):
    s = start("--user-shell-env=false")
    public_port(s)
    assert not [l for l in s.lines if "password:" in l], "\n".join(s.lines)


def test_key_login_labels_and_one_question_per_key(start, svc, tmp_path):
    keys = []
    for name in ("allowed", "refused"):
        path = tmp_path / name
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
        keys.append((path, " ".join(path.with_suffix(".pub").read_text().split()[:2])))
    svc.key_answers[keys[0][1]] = {"allow_connect": True, "user": {"id": 9, "name": "ops"}, "error": ""}
    svc.key_answers[keys[1][1]] = {"allow_connect": False, "error": "key is not in your team"}
    s = start("--password-auth=false", "--record-session=false", "--user-shell-env=false")
    port = public_port(s)
    r = client(tmp_path, s, port, "dev@127.0.0.1", "echo $USER", key=keys[0][0])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "dev\n"
    assert svc.key_questions == [keys[0][1] + "\n"]
    r = client(tmp_path, s, port, "dev@127.0.0.1", "true", key=keys[1][0])
    assert r.returncode == 255
    assert "Permission denied (publickey)" in r.stderr
    s.wait_log(r"Access denied \(public_key\): dev: key is not in your team")
    assert svc.key_questions == [keys[0][1] + "\n", keys[1][1] + "\n"]


def test_recorded_terminal_session(start, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false")
    port = public_port(s)
    r = client(tmp_path, s, port, "dev@127.0.0.1", "echo in-a-tty; ls $HOME/.kivo/records 2>/dev/null; "
               "echo id=$KIVO_SESSION_ID", password="pw", tty=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("=[::::]=\nWelcome to Kivo SSH tunnel ")
    records = s.home / ".kivo" / "records"
    m = s.wait_log(r"Watch session: kivo ssh-session watch (\w+)")
    sid = m.group(1)
    cast = records / f"{sid}.cast"
    # The session runs with HOME=/ in legacy mode: the listing above saw nothing; the id matches.
    assert f"id={sid}" in r.stdout
    assert stat.S_IMODE(cast.stat().st_mode) == 0o600
    assert stat.S_IMODE(records.stat().st_mode) == 0o700
    assert not (records / f"{sid}.cast.active").exists()
    header = cast.read_text().split("\n")[0]
    assert f'"kivo_session_id":"{sid}"' in header and '"kivo_user":"dev"' in header


def test_sftp_and_scp_through_the_tunnel(start, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false")
    port = public_port(s)
    client(tmp_path, s, port, "dev@127.0.0.1", "true", password="pw")  # writes known_hosts
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(1 << 20))
    env = dict(os.environ, SSH_ASKPASS=str(tmp_path / "askpass.sh"), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
               TEST_PASSWORD="pw")
    opts = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={tmp_path / 'known_hosts'}",
            "-o", "LogLevel=ERROR", "-o", "PreferredAuthentications=password", "-o", "BatchMode=no"]
    batch = tmp_path / "batch"
    batch.write_text(f"put {src} up.bin\nget up.bin {tmp_path / 'back.bin'}\nrm up.bin\n")
    r = subprocess.run(["sftp", *opts, "-P", str(port), "-b", str(batch), "dev@127.0.0.1"], env=env,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "back.bin").read_bytes() == src.read_bytes()
    assert not (s.home / "up.bin").exists()
    r = subprocess.run(["scp", *opts, "-P", str(port), str(src), "dev@127.0.0.1:scp.bin"], env=env,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert (s.home / "scp.bin").read_bytes() == src.read_bytes()
    s.wait_log(r"Handling sFTP session")


def test_auto_upload_of_a_recorded_session(start, svc, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false", "--upload")
    port = public_port(s)
    r = client(tmp_path, s, port, "dev@127.0.0.1", "echo recorded; sleep 0.2", password="pw", tty=True)
    assert r.returncode == 0, r.stderr
    sid = s.wait_log(r"Watch session: kivo ssh-session watch (\w+)").group(1)
    s.wait_log(r"Uploaded " + sid + r" → https://portal\.example\.test/ssh/svc-1")
    cast = s.home / ".kivo" / "records" / f"{sid}.cast"
    assert svc.ssh_uploads["svc-1"] == cast.read_bytes()
    created = svc.ssh_sessions[0]
    assert created["session_id"] == sid and created["username"] == "dev" and created["tunnel_uid"] == ""
    assert created["duration"] > 0
    assert svc.ssh_completed == [{"session_id": "svc-1"}]


# Login shells of the account (user-shell mode), and "sh" in legacy mode (a login sh would take
# root's PS1 from /etc/profile).
@pytest.mark.parametrize("shell", ["/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "legacy"])
def test_banner_then_prompt_prefix_per_shell(svc, node, tmp_path, shell):
    if shell != "legacy" and not os.path.exists(shell):
        pytest.skip(f"{shell} not installed")
    args = ["--auth", "dev:pw", "--record-session=false"]
    if shell == "legacy":
        args.append("--user-shell-env=false")
    s = Ssh(svc, node, tmp_path, args, extra_env={"SHELL": "/bin/sh" if shell == "legacy" else shell})
    try:
        port = public_port(s)
        known = tmp_path / "known_hosts"
        known.write_text(s.wait_log(r'1\. echo "(.*)" >> ~/.ssh/known_hosts $').group(1) + "\n")
        askpass = tmp_path / "askpass.sh"
        askpass.write_text(ASKPASS)
        askpass.chmod(0o755)
        env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0", TEST_PASSWORD="pw")
        # The shell reads "exit" once it is up; its prompt comes first.
        r = subprocess.run(["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={known}",
                            "-o", "LogLevel=ERROR", "-o", "PreferredAuthentications=password", "-tt", "-p", str(port),
                            "dev@127.0.0.1"], env=env, input="exit\n", capture_output=True, text=True, timeout=60,
                           errors="replace")
        assert r.stdout.startswith("=[::::]=\nWelcome to Kivo SSH tunnel "), r.stdout
        assert "[kivo-sshd]" in r.stdout, r.stdout
    finally:
        assert s.stop() == 0


def test_agent_forwarding_and_local_forward(start, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false", "--record-session=false")
    port = public_port(s)
    client(tmp_path, s, port, "dev@127.0.0.1", "true", password="pw")
    key = tmp_path / "agent_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    agent = subprocess.run(["ssh-agent", "-s"], capture_output=True, text=True, check=True).stdout
    sock = re.search(r"SSH_AUTH_SOCK=([^;]+);", agent).group(1)
    agent_pid = int(re.search(r"SSH_AGENT_PID=(\d+);", agent).group(1))
    try:
        env = dict(os.environ, SSH_AUTH_SOCK=sock)
        subprocess.run(["ssh-add", "-q", str(key)], env=env, check=True, capture_output=True)
        fp = subprocess.run(["ssh-keygen", "-l", "-f", str(key) + ".pub"], capture_output=True, text=True).stdout.split()[1]
        env.update(SSH_ASKPASS=str(tmp_path / "askpass.sh"), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0", TEST_PASSWORD="pw")
        opts = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={tmp_path / 'known_hosts'}",
                "-o", "LogLevel=ERROR", "-o", "PreferredAuthentications=password", "-p", str(port)]
        r = subprocess.run(["ssh", *opts, "-A", "dev@127.0.0.1", "ssh-add -l"], env=env, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        assert fp in r.stdout
        # -L to the stand-in service: an HTTP request through the forward reaches it.
        lsock = __import__("socket").socket()
        lsock.bind(("127.0.0.1", 0))
        lport = lsock.getsockname()[1]
        lsock.close()
        svc_port = int(s.svc_url.rsplit(":", 1)[1].rstrip("/"))
        fwd = subprocess.Popen(["ssh", *opts, "-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                f"{lport}:127.0.0.1:{svc_port}", "dev@127.0.0.1"], env=env, stdin=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        try:
            body = None
            for _ in range(100):
                r = subprocess.run(["curl", "-s", f"http://127.0.0.1:{lport}/v1/system/ips"], capture_output=True,
                                   text=True, timeout=20)
                if r.returncode == 0 and r.stdout:
                    body = r.stdout
                    break
                time.sleep(0.1)
            assert body and "ingress_cells" in body
        finally:
            fwd.terminate()
            fwd.wait()
    finally:
        os.kill(agent_pid, signal.SIGTERM)


def test_asciinema_plays_what_the_client_got(start, tmp_path):
    import pty
    s = start("--auth", "dev:pw", "--user-shell-env=false")
    port = public_port(s)
    r = client(tmp_path, s, port, "dev@127.0.0.1", "printf 'a\\033[1mb\\033[0m <&> é\\n'; stty size", password="pw",
               tty=True, raw=True)
    assert r.returncode == 0, r.stderr
    sid = s.wait_log(r"Watch session: kivo ssh-session watch (\w+)").group(1)
    cast = s.home / ".kivo" / "records" / f"{sid}.cast"
    for _ in range(100):
        if not (cast.parent / f"{sid}.cast.active").exists():
            break
        time.sleep(0.05)
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("asciinema", ["asciinema", "cat", str(cast)])
    played = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        played += chunk
    os.waitpid(pid, 0)
    after_banner = r.stdout.split(b"\n", 2)[2]
    assert b"\x1b[1m" in after_banner
    assert played == after_banner


def test_dropped_client_ends_the_whole_group_of_its_command(start, tmp_path):
    """A command without a terminal leads a session of its own; when its client goes away the hang-up reaches
    what it started too (sh leaves its background command running when it alone is hung up)."""
    s = start("--auth", "dev:pw", "--record-session=false", "--user-shell-env=false")
    port = public_port(s)
    pids = tmp_path / "pids"
    cmd, env = client_command(tmp_path, s, port, "dev@127.0.0.1",
                              f"sleep 1000 & echo \"$$ $!\" > {pids}; wait", password="pw")
    ssh = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        shell, sleep = (int(p) for p in wait_line(pids).split())
        assert not pid_ended(sleep)
    finally:
        ssh.kill()
        ssh.wait()
    # The bound only catches a hang: the hang-up follows the dropped connection.
    assert pid_ended(shell, timeout=60) and pid_ended(sleep, timeout=60), "the command's background sleep was left"


class LogFile:
    """The messages of kivo's JSON log in a file, for the helpers above."""

    def __init__(self, path):
        self.path = path

    def wait_log(self, pattern, timeout=60):
        rx = re.compile(pattern)

        def found():
            for line in self.path.read_text().splitlines() if self.path.exists() else []:
                try:
                    line = json.loads(line)["msg"]
                except (ValueError, KeyError, TypeError):
                    pass
                m = rx.search(line)
                if m:
                    return m
            return None
        return wait_until(found, repr(pattern), timeout)


def test_guest_command_has_no_terminal_and_the_operators_ctrl_c_is_not_its_own(svc, node, tmp_path):
    """kivo runs in a terminal: a guest's command without a terminal cannot open it (/dev/tty) and leads a
    session of its own; the operator's ctrl+c ends kivo, which hangs the command up with everything it
    started, and the command never sees the interrupt."""
    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    node.server_info = {"host_url": "tcp://127.0.0.1:{port}"}
    home = tmp_path / "home"
    home.mkdir()
    log = tmp_path / "kivo.log"
    env = {"HOME": str(home), "SHELL": "/bin/sh", "XDG_CONFIG_HOME": str(tmp_path / ".config"), "KIVO_ADDR": svc.url,
           "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9", "KIVO_TOKEN": "user-token",
           "KIVO_SSHD_PORT": str(free_port())}
    exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
    pane = Pane(tmp_path)
    try:
        pane.keys(f"env {exports} {kivo_path()} --log-format json ssh --auth dev:pw --record-session=false "
                  f"--user-shell-env=false 2>{log}; echo EXIT\"=$?\"", "Enter")
        s = LogFile(log)
        port = public_port(s)
        r = client(tmp_path, s, port, "dev@127.0.0.1",
                   'read -r pid comm state ppid pgrp sid tty rest </proc/$$/stat; echo "$pid $pgrp $sid $tty"; '
                   'echo written-by-the-guest >/dev/tty', password="pw")
        pid, pgrp, sid, tty = r.stdout.split()
        assert pid == pgrp == sid and tty == "0", r.stdout
        assert r.returncode != 0 and "/dev/tty" in r.stderr, r.stderr
        assert "written-by-the-guest" not in pane.screen()

        seen, pids = tmp_path / "seen", tmp_path / "pids"
        script = (f"trap 'echo INT > {seen}; exit 7' INT; trap 'echo HUP > {seen}; exit 8' HUP; "
                  f"sleep 1000 & echo \"$$ $!\" > {pids}; wait")
        cmd, cenv = client_command(tmp_path, s, port, "dev@127.0.0.1", script, password="pw")
        guest = subprocess.Popen(cmd, env=cenv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            shell, sleep = (int(p) for p in wait_line(pids).split())
            pane.keys("C-c")
            pane.wait_text("EXIT=0")
        finally:
            guest.kill()
            guest.wait()
        assert seen.read_text() == "HUP\n"
        assert pid_ended(shell) and pid_ended(sleep), "the guest's command or its sleep outlived kivo"
    finally:
        pane.close()


def test_port_probe_takes_a_port_held_only_by_time_wait(start, tmp_path):
    """A connection of an earlier run in TIME-WAIT on the first port does not make kivo skip it."""
    port = free_port()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()
    peer = socket.create_connection(("127.0.0.1", port))
    accepted, _ = listener.accept()
    accepted.close()  # our side closes first: its end waits out TIME-WAIT on `port`
    peer.recv(1)
    peer.close()
    listener.close()
    with socket.socket() as probe:
        with pytest.raises(OSError):
            probe.bind(("127.0.0.1", port))  # the entry is there: a plain bind is refused
    s = start("--auth", "dev:pw", "--record-session=false", "--user-shell-env=false",
              env={"KIVO_SSHD_PORT": str(port)})
    public_port(s)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        assert c.recv(64).startswith(b"SSH-2.0-")

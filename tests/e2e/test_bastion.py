"""`kivo bastion`: login/logout against the stand-in's certificate requests, `ssh` with a recording
`ssh` on PATH, `ssh_config`, `ls` and `status`. Certificates are real OpenSSH ones (ssh-keygen -s)."""
import base64
import json
import os
import pathlib
import pwd
import re
import socket
import stat
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from bastion import PREFIX, cert_fields, node  # noqa: E402
from service import FakeService, Reply  # noqa: E402
from conftest import kivo_path  # noqa: E402
from support import log_records  # noqa: E402

PORTAL = "https://portal.example.test"
USER = pwd.getpwuid(os.getuid()).pw_name


def keys(home):
    return home / ".kivo" / "bastion" / "keys"


def environ(home, svc, extra=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "KIVO_NO_PROMPT": "1",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ADDR": svc.url,
        "KIVO_PORTAL_ADDR": PORTAL,
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "KIVO_LOG_FORMAT": "json",
    }
    env.update(extra or {})
    return env


def run(home, svc, *args, env=None, input=None, timeout=60):
    return subprocess.run([kivo_path(), "bastion", *args], env=environ(home, svc, env), input=input,
                          capture_output=True, text=True, timeout=timeout)


def start(home, svc, *args, env=None):
    return subprocess.Popen([kivo_path(), "bastion", *args], env=environ(home, svc, env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="session")
def made_pair(tmp_path_factory):
    """One key pair made by `kivo bastion login`, planted into later homes so that most logins skip
    the RSA key generation."""
    home = tmp_path_factory.mktemp("pair-home")
    with FakeService() as s:
        s.bastion.auto_approve = True
        r = run(home, s, "login", "ops")
    assert r.returncode == 0, r.stderr
    return {name: (keys(home) / name).read_bytes() for name in ("id_rsa", "id_rsa.pub")}


def plant(home, pair):
    k = keys(home)
    if not (k / "id_rsa").exists():
        k.mkdir(parents=True, exist_ok=True)
        for name, data in pair.items():
            (k / name).write_bytes(data)
            (k / name).chmod(0o600)


@pytest.fixture
def planted(home, made_pair):
    """The home holds the session's key pair."""
    plant(home, made_pair)


@pytest.fixture
def login(made_pair):
    """Logs in with a login that the stand-in approves at once, reusing the session's key pair when
    the home has none."""
    def do(home, svc, *args):
        plant(home, made_pair)
        return approved_login(home, svc, *args)
    return do


def approved_login(home, svc, *args):
    svc.bastion.auto_approve = True
    try:
        r = run(home, svc, "login", *args)
    finally:
        svc.bastion.auto_approve = False
    assert r.returncode == 0, r.stderr
    return r


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_login_end_to_end(svc, home):
    p = start(home, svc, "login", "ops")
    req = svc.bastion.wait_request()
    cert = svc.bastion.approve(req["id"])
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    k = keys(home)
    assert log_records(err) == [
        ("info", f"Open in your browser: {PORTAL}/bastion_login/{req['id']}"),
        ("info", "Waiting for approval..."),
        ("info", f"Keys directory: {k}"),
    ]
    assert mode(k) == 0o700
    assert sorted(os.listdir(k)) == ["id_rsa", "id_rsa.pub", "known_hosts", "ops-cert.pub"]
    for name in os.listdir(k):
        assert mode(k / name) == 0o600, name
    priv, pub = (k / "id_rsa").read_text(), (k / "id_rsa.pub").read_text()
    assert priv.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert re.fullmatch(r"ssh-rsa [A-Za-z0-9+/=]+\n", pub)
    # the private key is the one OpenSSH derives the stored public key from
    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(k / "id_rsa")], capture_output=True, text=True, check=True)
    assert derived.stdout.split()[:2] == pub.split()
    assert (k / "known_hosts").read_text() == f"@cert-authority * {svc.bastion.host_ca} host-ca\n"
    assert (k / "ops-cert.pub").read_text() == cert

    # the request: the stored public key, the login and the initiator, and no credentials at all
    [create] = svc.requests_to(PREFIX + "certificate_requests", "POST")
    assert create.json() == {"public_key": pub, "login": "ops", "initiator_login": USER,
                             "initiator_hostname": socket.gethostname(), "initiator_os": "linux"}
    for r in svc.requests:
        for h in ("Authorization", "X-Kivo-User-Token", "X-User-Certificate"):
            assert r.header(h) is None, (r.path, h)

    listing = subprocess.run(["ssh-keygen", "-L", "-f", str(k / "ops-cert.pub")], capture_output=True, text=True,
                             check=True).stdout
    fp = subprocess.run(["ssh-keygen", "-l", "-f", str(k / "id_rsa.pub")], capture_output=True, text=True,
                        check=True).stdout.split()[1]
    assert "Type: ssh-rsa-cert-v01@openssh.com user certificate" in listing
    assert f"Public key: RSA-CERT {fp}" in listing
    assert re.search(r"Principals:\s*\n\s+ops\n", listing), listing


def test_second_login_reuses_the_pair(svc, home, login):
    login(home, svc, "ops")
    k = keys(home)
    priv, pub = (k / "id_rsa").read_bytes(), (k / "id_rsa.pub").read_bytes()
    first_cert = (k / "ops-cert.pub").read_text()
    login(home, svc, "ops")
    login(home, svc)  # the local user name
    assert (k / "id_rsa").read_bytes() == priv and (k / "id_rsa.pub").read_bytes() == pub
    creates = svc.requests_to(PREFIX + "certificate_requests", "POST")
    assert [c.json()["public_key"] for c in creates] == [pub.decode()] * 3
    assert [c.json()["login"] for c in creates] == ["ops", "ops", USER]
    assert (k / "ops-cert.pub").read_text() != first_cert, "the second login replaced the certificate"
    assert cert_fields((k / f"{USER}-cert.pub").read_text())["principals"] == [USER]


def test_only_the_public_key_present_makes_a_new_pair(svc, home):
    k = keys(home)
    k.mkdir(parents=True)
    planted = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBz4ZsdYDDZTnBsZqRwHgOHwPnsbbdmJi6kDtpoJRaY6\n"
    (k / "id_rsa.pub").write_text(planted)
    approved_login(home, svc, "ops")
    pub = (k / "id_rsa.pub").read_text()
    assert pub != planted and pub.startswith("ssh-rsa ")
    assert (k / "id_rsa").read_text().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    [create] = svc.requests_to(PREFIX + "certificate_requests", "POST")
    assert create.json()["public_key"] == pub


@pytest.mark.parametrize("answer, message", [
    ("reject", "certificate reuest {id} is rejected"),
    ("host", "invalid certificate: not a user certificate"),
    ("other_key", "invalid certificate: certificate is not for the key store's key"),
    ("expired", "invalid certificate: certificate has expired"),
])
def test_login_refused_or_wrong_certificate_writes_nothing(svc, home, answer, message, planted):
    p = start(home, svc, "login", "ops")
    req = svc.bastion.wait_request()
    if answer == "reject":
        svc.bastion.reject(req["id"])
    else:
        svc.bastion.approve(req["id"], wrong=answer)
    _, err = p.communicate(timeout=30)
    assert p.returncode == 1
    assert log_records(err)[-1] == ("fatal", message.format(id=req["id"]))
    assert sorted(os.listdir(keys(home))) == ["id_rsa", "id_rsa.pub"]


def test_invalid_host_ca_writes_nothing(svc, home, planted):
    svc.script("POST", PREFIX + "certificate_requests", [Reply(200, {"id": "r1", "login": "ops", "stage": "pending"})])
    svc.script("GET", PREFIX + "certificate_requests/r1", [Reply(200, {
        "id": "r1", "team_id": 3, "certificate": "x", "stage": "approved",
        "host_ca": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBz4ZsdYDDZTnBsZqRwHgOHwPnsbbdmJi6kDtpoJRaY6\n"
                   "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBz4ZsdYDDZTnBsZqRwHgOHwPnsbbdmJi6kDtpoJRaY6"})])
    r = run(home, svc, "login", "ops")
    assert r.returncode == 1
    assert log_records(r.stderr)[-1] == ("fatal", "Failed to write known_hosts: invalid host CA key")
    assert sorted(os.listdir(keys(home))) == ["id_rsa", "id_rsa.pub"]


def test_unknown_request_id_ends_at_the_first_poll(svc, home, planted):
    svc.script("POST", PREFIX + "certificate_requests", [Reply(200, {"id": "gone", "login": "ops", "stage": "pending"})])
    r = run(home, svc, "login", "ops", "--ttl", "1h")
    assert r.returncode == 1
    level, msg = log_records(r.stderr)[-1]
    assert level == "fatal" and msg.startswith("Certificate request not found"), msg
    assert len(svc.requests_to(PREFIX + "certificate_requests/gone", "GET")) == 1


def test_ttl_ends_the_wait(svc, home, planted):
    p = start(home, svc, "login", "ops", "--ttl", "3s")
    svc.bastion.wait_request()
    asked = svc.requests_to(PREFIX + "certificate_requests", "POST")[0].at
    _, err = p.communicate(timeout=30)
    took = time.monotonic() - asked
    assert p.returncode == 1
    assert log_records(err)[-1] == ("fatal", "Timed out")
    assert 3 <= took <= 5.5, took
    polls = svc.requests_to(PREFIX + "certificate_requests/" + svc.bastion.wait_request()["id"], "GET")
    assert 3 <= len(polls) <= 5, len(polls)


@pytest.mark.parametrize("ttl", ["2h", "-1m", "0s"])
def test_ttl_out_of_range_waits_the_default(svc, home, ttl, planted):
    p = start(home, svc, "login", "ops", f"--ttl={ttl}")
    req = svc.bastion.wait_request()
    time.sleep(1.5)  # past what the given value would allow, far below the default
    assert p.poll() is None
    svc.bastion.approve(req["id"])
    _, err = p.communicate(timeout=30)
    assert p.returncode == 0, err


@pytest.mark.parametrize("name", ["../x", "-oProxyCommand=x", "a/b", "..", "x" * 65])
def test_login_name_is_checked_before_use(svc, home, name):
    r = run(home, svc, "login", "--", name)
    assert r.returncode == 1
    assert r.stderr.startswith('Error: invalid login name "'), r.stderr
    assert svc.requests_to(PREFIX + "certificate_requests") == []


def test_logout_removes_every_certificate_in_name_order(svc, home, login):
    login(home, svc, "web")
    login(home, svc, "admin")
    k = keys(home)
    r = run(home, svc, "logout")
    assert r.returncode == 0, r.stderr
    assert log_records(r.stderr) == [("info", f"Removed file: {k}/admin-cert.pub"),
                                     ("info", f"Removed file: {k}/web-cert.pub")]
    assert sorted(os.listdir(k)) == ["id_rsa", "id_rsa.pub", "known_hosts"]
    r = run(home, svc, "logout")
    assert log_records(r.stderr) == [("info", "No certificates found")]


# ---- bastion ssh with a recording ssh on PATH

# The signal state is read first and by the shell's own builtins: while the shell starts another
# program it blocks every signal for a moment (and clears its mask after), so a `grep` of its
# status could see that mask on a loaded machine, and anything read after a started program would
# no longer show what the shell inherited.
FAKE_SSH = """#!/bin/sh
while IFS= read -r l; do case "$l" in SigBlk:*|SigIgn:*) printf '%s\\n' "$l" ;; esac; done < /proc/$$/status > "$FAKE_SSH_DIR/signals"
printf '%s\\n' "$@" > "$FAKE_SSH_DIR/argv"
cat "$FAKE_SSH_CERT" > "$FAKE_SSH_DIR/cert-at-start"
exit "${FAKE_SSH_EXIT:-0}"
"""


@pytest.fixture
def fake_ssh(tmp_path):
    d = tmp_path / "fakebin"
    d.mkdir()
    (d / "ssh").write_text(FAKE_SSH)
    (d / "ssh").chmod(0o755)
    return d


def ssh_env(fake_ssh, home, login="ops", **extra):
    env = {"PATH": f"{fake_ssh}:/usr/bin:/bin", "FAKE_SSH_DIR": str(fake_ssh),
           "FAKE_SSH_CERT": str(keys(home) / f"{login}-cert.pub")}
    env.update(extra)
    return env


def decoded_certificate(rec):
    return base64.b64decode(rec.header("X-User-Certificate")).decode()


@pytest.mark.parametrize("arg, login_name, lookup, address, port, host", [
    ("ops@web-1", "ops", "web-1", "10.0.0.5:2222", "2222", "10.0.0.5"),
    ("ops@web-6", "ops", "web-6", "[fd00::5]:2200", "2200", "fd00::5"),
    ("db", USER, "db", "db.internal:22", "22", "db.internal"),
    ("a@b@c", USER, "a@b@c", "10.0.0.7:22", "22", "10.0.0.7"),
])
def test_ssh_runs_the_client_with_the_exact_arguments(svc, home, fake_ssh, login, arg, login_name, lookup, address,
                                                      port, host):
    login(home, svc, login_name)
    svc.bastion.hosts[lookup] = address
    r = run(home, svc, "ssh", arg, "--log-level", "debug", env=ssh_env(fake_ssh, home, login_name))
    assert r.returncode == 0, r.stderr
    k = keys(home)
    expected = ["-i", f"{k}/id_rsa", "-o", f"CertificateFile={k}/{login_name}-cert.pub", "-o",
                f"UserKnownHostsFile={k}/known_hosts", "-p", port, f"{login_name}@{host}"]
    assert (fake_ssh / "argv").read_text().splitlines() == expected
    assert ("debug", "$ ssh " + " ".join(expected)) in log_records(r.stderr)
    [lookup_req] = svc.requests_to(PREFIX + "hostname_lookup", "POST")
    assert lookup_req.json() == {"hostname": lookup}
    assert decoded_certificate(lookup_req) == (k / f"{login_name}-cert.pub").read_text()


@pytest.mark.parametrize("address, cause", [
    ("10.0.0.5", "address 10.0.0.5: missing port in address"),
    ("-oProxyCommand=x:22", 'address -oProxyCommand=x:22: invalid host "-oProxyCommand=x"'),
    ("host name:22", 'address host name:22: invalid host "host name"'),
    ("h%eth0:22", 'address h%eth0:22: invalid host "h%eth0"'),
    ("10.0.0.5:0", 'address 10.0.0.5:0: invalid port "0"'),
    ("10.0.0.5:65536", 'address 10.0.0.5:65536: invalid port "65536"'),
    ("10.0.0.5:ssh", 'address 10.0.0.5:ssh: invalid port "ssh"'),
    ("fd00::5:22", "address fd00::5:22: too many colons in address"),
])
def test_ssh_refuses_a_bad_node_address(svc, home, fake_ssh, address, cause, login):
    login(home, svc, "ops")
    svc.bastion.hosts["web-1"] = address
    r = run(home, svc, "ssh", "ops@web-1", env=ssh_env(fake_ssh, home))
    assert r.returncode == 1
    assert log_records(r.stderr)[-1] == ("fatal", f"Failed to parse node address: {cause}")
    assert not (fake_ssh / "argv").exists()


def test_ssh_rotates_before_the_child_starts(svc, home, fake_ssh, login):
    login(home, svc, "ops")
    k = keys(home)
    old = (k / "ops-cert.pub").read_text()
    svc.bastion.set_rotate_required(True)
    svc.bastion.hosts["web-1"] = "10.0.0.5:22"
    r = run(home, svc, "ssh", "ops@web-1", env=ssh_env(fake_ssh, home))
    assert r.returncode == 0, r.stderr
    new = (k / "ops-cert.pub").read_text()
    assert new != old and cert_fields(new)["principals"] == ["ops"]
    assert (fake_ssh / "cert-at-start").read_text() == new, "the file was rewritten before the child started"
    assert mode(k / "ops-cert.pub") == 0o600
    [status] = svc.requests_to(PREFIX + "certificate", "GET")
    [rotate] = svc.requests_to(PREFIX + "certificate/rotate", "POST")
    [lookup] = svc.requests_to(PREFIX + "hostname_lookup", "POST")
    assert decoded_certificate(status) == old and decoded_certificate(rotate) == old
    assert decoded_certificate(lookup) == new


def test_ssh_child_starts_with_default_signal_actions(svc, home, fake_ssh, login):
    """kivo started with SIGPIPE ignored and SIGINT blocked: the client gets neither."""
    login(home, svc, "ops")
    svc.bastion.hosts["web-1"] = "10.0.0.5:22"
    import signal

    def parent_setup():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

    r = subprocess.run([kivo_path(), "bastion", "ssh", "ops@web-1"], env=environ(home, svc, ssh_env(fake_ssh, home)),
                       capture_output=True, text=True, timeout=60, preexec_fn=parent_setup)
    assert r.returncode == 0, r.stderr
    masks = dict(line.split(":") for line in (fake_ssh / "signals").read_text().splitlines())
    for name, num in (("SigIgn", signal.SIGPIPE), ("SigBlk", signal.SIGINT)):
        assert not int(masks[name], 16) & (1 << (num - 1)), (name, masks)


@pytest.mark.parametrize("exit_status, code, tail", [("0", 0, ""), ("3", 1, "Error: exit status 3\n")])
def test_ssh_status_read_with_sigchld_ignored_by_the_parent(svc, home, fake_ssh, login, exit_status, code, tail):
    """kivo started with SIGCHLD ignored (the system would reap the client itself): the client's own status is
    still what kivo reports."""
    login(home, svc, "ops")
    svc.bastion.hosts["web-1"] = "10.0.0.5:22"
    import signal

    r = subprocess.run([kivo_path(), "bastion", "ssh", "ops@web-1"],
                       env=environ(home, svc, ssh_env(fake_ssh, home, FAKE_SSH_EXIT=exit_status)),
                       capture_output=True, text=True, timeout=60,
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (fake_ssh / "argv").exists(), r.stderr
    assert r.returncode == code, r.stderr
    assert r.stderr.endswith(tail), r.stderr


def test_ssh_failures(svc, home, fake_ssh, tmp_path, login):
    login(home, svc, "ops")
    svc.bastion.hosts["web-1"] = "10.0.0.5:2222"
    k = keys(home)
    display = (f"ssh -i {k}/id_rsa -o CertificateFile={k}/ops-cert.pub -o UserKnownHostsFile={k}/known_hosts "
               f"-p 2222 ops@10.0.0.5")
    empty = tmp_path / "empty"
    empty.mkdir()
    r = run(home, svc, "ssh", "ops@web-1", env={"PATH": str(empty)})
    assert r.returncode == 1
    assert log_records(r.stderr)[-1] == (
        "fatal", f"Failed to find system SSH client, try to configure your client with common used options: {display}")

    r = run(home, svc, "ssh", "ops@web-1", env=ssh_env(fake_ssh, home, FAKE_SSH_EXIT="3"))
    assert r.returncode == 1
    assert r.stderr.endswith("Error: exit status 3\n"), r.stderr

    r = run(home, svc, "ssh", "nobody@web-1", env=ssh_env(fake_ssh, home))
    assert r.returncode == 1
    assert log_records(r.stderr)[-1] == ("fatal", "Certificate does not exist, try `kivo bastion login nobody` first")

    r = run(home, svc, "ssh", "ops@gone", env=ssh_env(fake_ssh, home))
    assert r.returncode == 1
    assert log_records(r.stderr)[-1][1].startswith("Failed to lookup hostname: Host gone not found")

    r = run(home, svc, "ssh", "ops@web 1", env=ssh_env(fake_ssh, home))
    assert r.returncode == 1
    assert r.stderr.startswith('Error: invalid host "web 1"\n'), r.stderr

    (k / "id_rsa").unlink()
    r = run(home, svc, "ssh", "ops@web-1", env=ssh_env(fake_ssh, home))
    assert r.returncode == 1
    assert log_records(r.stderr)[-1][1].startswith("Failed to read private key: ")
    assert not (fake_ssh / "argv").exists() or (fake_ssh / "argv").read_text().splitlines()[-1] == "ops@10.0.0.5"


def test_ssh_config_prints_a_host_block(svc, home, login):
    login(home, svc, "dev")
    svc.bastion.hosts["db"] = "10.0.0.9:2200"
    k = keys(home)
    (k / "id_rsa").unlink()  # not needed for the block
    r = run(home, svc, "ssh_config", "dev@db")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Host db\n    Hostname 10.0.0.9\n    Port 2200\n    User dev\n"
                        f"    CertificateFile {k}/dev-cert.pub\n    UserKnownHostsFile {k}/known_hosts\n"
                        f"    IdentityFile {k}/id_rsa\n")
    assert svc.requests_to(PREFIX + "certificate") == [], "no status check"


def foreign_certificate(svc, tmp_path, login):
    """A well-formed certificate the stand-in never issued (another CA)."""
    tmp_path = tmp_path / f"foreign-{login}"
    tmp_path.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "ca2")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "k2")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-s", str(tmp_path / "ca2"), "-I", "x", "-n", login, str(tmp_path / "k2.pub")],
                   check=True)
    return (tmp_path / "k2-cert.pub").read_text()


def test_ls_uses_the_first_certificate_that_works(svc, home, tmp_path, login):
    login(home, svc, "b")
    k = keys(home)
    (k / "a-cert.pub").write_text(foreign_certificate(svc, tmp_path, "a"))
    svc.bastion.nodes[:] = [node("web-1", {"env": "prod", "kivo.internal/id": "x"}), node("db-1", {})]
    r = run(home, svc, "ls")
    assert r.returncode == 0, r.stderr
    assert log_records(r.stderr) == [("info", "web-1 (env=prod)"), ("info", "db-1 ()")]
    tried = [decoded_certificate(q) for q in svc.requests_to(PREFIX + "nodes", "GET")]
    assert tried == [(k / "a-cert.pub").read_text(), (k / "b-cert.pub").read_text()]

    (k / "b-cert.pub").write_text(foreign_certificate(svc, tmp_path, "b"))
    r = run(home, svc, "servers")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: Invalid user certificate"), r.stderr


def test_status_levels_and_a_refused_certificate(svc, home, tmp_path, login):
    login(home, svc, "a")
    login(home, svc, "b")
    svc.bastion.set_rotate_required(True, login="a")
    k = keys(home)
    (k / "c-cert.pub").write_text(foreign_certificate(svc, tmp_path, "c"))
    r = run(home, svc, "status")
    assert r.returncode == 0, r.stderr

    def until(name):
        vb = cert_fields((k / f"{name}-cert.pub").read_text())["valid_before"]
        return time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime(vb))

    recs = log_records(r.stderr)
    assert recs[:2] == [("warning", f"a [developer] - Valid until {until('a')}"),
                        ("info", f"b [developer] - Valid until {until('b')}")]
    level, msg = recs[2]
    assert level == "error" and msg.startswith("failed to print c status: Invalid user certificate"), recs
    assert len(recs) == 3


def test_requests_can_be_approved_over_the_control_endpoints(svc, home, planted):
    """The standalone stand-in is driven over HTTP: /_fake/bastion/requests and /approve."""
    import urllib.request

    def call(method, what, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"{svc.url}/_fake/bastion/{what}", data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as resp:
            text = resp.read()
            return json.loads(text) if text else None

    p = start(home, svc, "login", "ops")
    pending = []
    for _ in range(200):
        pending = [r for r in call("GET", "requests") if r["stage"] == "pending"]
        if pending:
            break
        time.sleep(0.05)
    assert len(pending) == 1
    cert = call("POST", "approve", {"id": pending[0]["id"]})["certificate"]
    _, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert (keys(home) / "ops-cert.pub").read_text() == cert

"""`kivo bastion ssh` and `ssh_config` against OpenSSH's sshd: the stand-in's user CA is trusted by
sshd, its host CA signs sshd's host key, and the login is the current user with the certificate
alone (no authorized keys, no passwords). Needs root to run sshd."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from support import Sshd
from test_bastion import USER, login, made_pair, run  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("sshd", path="/usr/sbin:/usr/bin"),
                                reason="needs root and OpenSSH sshd")


@pytest.fixture
def sshd(svc, tmp_path):
    d = tmp_path / "sshd"
    d.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(d / "host")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-s", svc.bastion.host_ca_key(), "-h", "-I", "node", "-n", "127.0.0.1",
                    str(d / "host.pub")], check=True)
    (d / "user_ca.pub").write_text(svc.bastion.user_ca + "\n")
    s = Sshd(d, f"""HostKey {d}/host
HostCertificate {d}/host-cert.pub
TrustedUserCAKeys {d}/user_ca.pub
AuthorizedKeysFile none
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers {USER}
LogLevel DEBUG1
""")
    yield {"port": s.port, "log": s.log}
    s.stop()


# The user's own ssh settings and agent stay out of the way.
CLEAN = {"SSH_AUTH_SOCK": ""}


def test_bastion_ssh_runs_commands_on_the_node(svc, home, sshd, login):  # noqa: F811
    login(home, svc)
    svc.bastion.hosts["box"] = f"127.0.0.1:{sshd['port']}"
    r = run(home, svc, "ssh", "box", env=CLEAN, input="echo remote-$((6*7))\nid -un\nexit 0\n")
    assert r.returncode == 0, r.stderr + sshd["log"].read_text()[-3000:]
    assert r.stdout.splitlines() == ["remote-42", USER]
    text = sshd["log"].read_text()
    assert f"Accepted publickey for {USER} from 127.0.0.1" in text
    assert "RSA-CERT" in text and f"ID kivo-{USER}-" in text, text[-3000:]

    # The remote command's status comes back as the command's error.
    r = run(home, svc, "ssh", "box", env=CLEAN, input="exit 7\n")
    assert r.returncode == 1
    assert r.stderr.endswith("Error: exit status 7\n"), r.stderr


def test_ssh_config_block_reaches_the_node(svc, home, sshd, tmp_path, login):  # noqa: F811
    login(home, svc, USER)
    svc.bastion.hosts["box"] = f"127.0.0.1:{sshd['port']}"
    r = run(home, svc, "ssh_config", f"{USER}@box")
    assert r.returncode == 0, r.stderr
    cfg = tmp_path / "ssh_config"
    cfg.write_text(r.stdout)
    out = subprocess.run(["ssh", "-F", str(cfg), "-o", "BatchMode=yes", "box", "echo via-config"],
                         capture_output=True, text=True, timeout=30, env={**os.environ, **CLEAN})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "via-config\n"

"""When kivo reads the trusted roots: only for a TLS handshake. Runs under strace and lists the
certificate files each command opened; the https run beside the others shows the trace sees them."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import kivo_path  # noqa: E402
from pki_common import issue, make_ca  # noqa: E402
from secrets_common import API_KEY, fallback_path  # noqa: E402
from service import FakeService  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed")
SYSTEM_DIR = "/etc/ssl/certs/"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "kivo roots CA")
    issue(d, "srv", "127.0.0.1", "IP:127.0.0.1")
    return d


@pytest.fixture
def traced(home, tmp_path, pki):
    """Runs kivo under strace: (process, certificate files it opened)."""
    def run(*args, addr):
        log = tmp_path / "trace"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
               "XDG_CONFIG_HOME": str(home / ".config"), "KIVO_NO_PROMPT": "1",
               # LeakSanitizer cannot run under a tracer
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
               "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
               "KIVO_ADDR": addr, "KIVO_TOKEN": "t1", "KIVO_API_KEY": API_KEY,
               "SSL_CERT_FILE": str(pki / "ca.pem")}
        proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", str(log),
                               kivo_path(), *args], env=env, capture_output=True, text=True, timeout=120)
        if "ptrace" in proc.stderr and "Operation not permitted" in proc.stderr:
            pytest.skip("this machine does not allow tracing")
        opened = []
        for line in log.read_text().splitlines():
            start = line.find('"')
            if start < 0 or "(" not in line[:start]:
                continue
            path = line[start + 1:line.index('"', start + 1)]
            if path.startswith(SYSTEM_DIR) or path == str(pki / "ca.pem"):
                opened.append(path)
        return proc, opened

    return run


def test_roots_are_read_only_for_a_handshake(pki, traced, home):
    with FakeService() as plain, FakeService(tls=(str(pki / "srv.pem"), str(pki / "srv.key"))) as tls:
        # over https the roots are read: this is what the trace shows when they are
        proc, opened = traced("whoami", addr=tls.url)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "Jane (Free)\n"
        assert str(pki / "ca.pem") in opened
        assert any(p.startswith(SYSTEM_DIR) for p in opened), opened

        proc, opened = traced("whoami", addr=plain.url)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "Jane (Free)\n"
        assert opened == []

        # the fallback copy of an https service, written by an online run, read offline
        script = ["secrets", "run", "-p", "shop", "-c", "dev", "--", "true"]
        proc, opened = traced(*script, addr=tls.url)
        assert proc.returncode == 0, proc.stderr
        assert str(pki / "ca.pem") in opened
        assert fallback_path(home, tls.url, API_KEY, "shop", "dev").exists()
        served = len(tls.requests)
        proc, opened = traced(*script[:-2], "--offline", "--", "true", addr=tls.url)
        assert proc.returncode == 0, proc.stderr
        assert "Loaded secrets from fallback file" in proc.stderr
        assert len(tls.requests) == served
        assert opened == []

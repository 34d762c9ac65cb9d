"""`kivo service` on this machine's service manager. As root on a machine without systemd (this
container) the SysV path runs for real: init script, 0600 environment file, start-stop-daemon,
update-rc.d. The installed line is a webhook trigger that connects to the stand-in service and
node; its secrets must reach the service through the environment file only."""
import os
import pathlib
import subprocess
import sys
import time

import pytest

from conftest import kivo_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from node import FakeNode  # noqa: E402
from service import FakeService  # noqa: E402

sysv = pytest.mark.skipif(
    os.geteuid() != 0 or os.path.isdir("/run/systemd/system")
    or not all(os.access(p, os.X_OK) for p in ("/usr/sbin/update-rc.d", "/usr/sbin/start-stop-daemon")),
    reason="needs root on a machine without systemd, with update-rc.d and start-stop-daemon")


def test_service_usage_errors(kivo, home):
    cases = [
        (["service", "install", "--", "http", "8080"], "Verify service arguments"),
        (["svc", "install", "--", "kivo"], "Verify service arguments"),
        (["service", "install", "--", "kivo", "version"], "Unknown tunnel type: version"),
        (["service", "install", "--", "kivo", "start", "--all"], "Unknown tunnel type: start"),
        (["service", "install", "--", "kivo", "trigger", "webhook", "/bin/true"], "Failed to find kivo token"),
    ]
    for args, message in cases:
        r = kivo(*args)
        assert r.returncode == 1, args
        assert message in r.stderr, (args, r.stderr)
        assert "See 'kivo service install -h' for help and examples" in r.stderr
    # A name that could reach a path or a shell is refused before anything is written.
    r = kivo("service", "install", "--name", "../x", "--", "kivo", "trigger", "webhook", "--token", "T", "/bin/true")
    assert r.returncode == 1
    assert not os.path.exists("/etc/init.d/../x")


def test_service_status_of_a_missing_service(kivo):
    name = f"kivo-e2e-none-{os.getpid()}"
    r = kivo("svc", "status", "--name", name)
    assert r.returncode == 1
    assert f"{name}: " in r.stderr


@sysv
def test_sysv_install_run_stop_uninstall(tmp_path):
    name = f"kivo-e2e-{os.getpid()}"
    script = pathlib.Path("/etc/init.d") / name
    env_file = pathlib.Path("/etc/kivo") / f"{name}.env"
    pid_file = pathlib.Path("/var/run") / f"{name}.pid"
    log_file = pathlib.Path("/var/log") / f"{name}.log"
    token = f"tok-{os.getpid()}-secret"
    word = "x-a:$(id) 100%"
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin:/usr/sbin:/sbin"),
        "HOME": str(tmp_path),
        "XDG_CONFIG_HOME": str(tmp_path / ".config"),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "KIVO_NO_PROMPT": "1",
    }

    def kivo(*args):
        return subprocess.run([kivo_path(), *args], env=env, capture_output=True, text=True, timeout=60)

    with FakeService() as svc, FakeNode() as node:
        svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
        node.server_info = {"host_url": "tcp://127.0.0.1:{port}"}
        try:
            r = kivo("service", "install", "--name", name, "--", "kivo", "trigger", "webhook", "--token", token,
                     "/bin/echo", word)
            assert r.returncode == 0, r.stderr
            # The token sits in the owner-only environment file, nowhere else.
            assert env_file.stat().st_mode & 0o777 == 0o600
            assert f'KIVO_TOKEN="{token}"' in env_file.read_text()
            text = script.read_text()
            assert token not in text
            # The test's own stand-ins: the service must not reach anything else.
            with open(env_file, "a") as f:
                f.write(f'KIVO_ADDR="{svc.url}"\nKIVO_ANALYTICS_ADDR="http://127.0.0.1:9"\n')

            r = kivo("svc", "start", "--name", name)
            assert r.returncode == 0, r.stderr
            end = time.monotonic() + 30
            while not (log_file.exists() and "to execute the command" in log_file.read_text(errors="replace")):
                assert time.monotonic() < end, log_file.read_text(errors="replace") if log_file.exists() else "no log"
                time.sleep(0.2)
            pid = int(pid_file.read_text())
            argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[:-1]
            # --service reaches the trigger itself: "--" keeps the program's words apart
            assert argv[1:] == [b"trigger", b"webhook", b"--service", name.encode(), b"--", b"/bin/echo",
                                word.encode()]
            started = [l for l in log_file.read_text(errors="replace").splitlines() if "to execute the command" in l]
            assert "--service" not in started[0] and "/bin/echo" in started[0], started
            assert os.readlink(f"/proc/{pid}/exe") == os.path.realpath(kivo_path())
            assert token.encode() not in b"\0".join(argv)
            environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            assert f"KIVO_TOKEN={token}".encode() in environ

            r = kivo("svc", "status", "--name", name)
            assert r.returncode == 0, r.stderr
            assert f"{name}: Service is running" in r.stderr

            r = kivo("service", "stop", "--name", name)
            assert r.returncode == 0, r.stderr
            end = time.monotonic() + 10
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
                time.sleep(0.1)
            assert not os.path.exists(f"/proc/{pid}")
            # it ran under the service runner: the stop request ended it
            assert "Service stopped" in log_file.read_text(errors="replace")
            r = kivo("service", "status", "--name", name)
            assert r.returncode == 1
            assert f"{name}: Service has stopped" in r.stderr

            r = kivo("service", "uninstall", "--name", name)
            assert r.returncode == 0, r.stderr
            assert not script.exists() and not env_file.exists()
        finally:
            kivo("service", "stop", "--name", name)
            kivo("service", "uninstall", "--name", name)
            for p in (log_file, pid_file):
                try:
                    p.unlink()
                except OSError:
                    pass

"""Shared helpers of the secrets e2e tests: the stand-in service, the config file and a child that
reports what it received."""
import hashlib
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

API_KEY = "key-SECRETAPIKEY-1"
PY = "/usr/bin/python3"

# Writes the environment it got as JSON to the file named by its first argument.
DUMP_ENV = "import os,json,sys; json.dump(dict(os.environ), open(sys.argv[1], 'w'))"


def config_file(home):
    return home / ".config" / "kivo" / "kivo.yml"


def fallback_path(home, addr, key, project, config):
    digest = hashlib.sha256(f"{addr}:{key}:{project}:{config}".encode()).hexdigest()[:32]
    return home / ".config" / "kivo" / "fallback" / f".secrets-{digest}.json"


def env_for(svc, **extra):
    e = {"KIVO_ADDR": svc.url, "KIVO_API_KEY": API_KEY}
    e.update(extra)
    return e


def read_json(path):
    return json.loads(pathlib.Path(path).read_text())


# ---------------------------------------------------------------- a terminal (tmux)

pytest_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux not installed")


class Terminal:
    def __init__(self, tmp_path):
        self.socket = "kivo-secrets-" + uuid.uuid4().hex[:12]
        self.status_file = tmp_path / "status"

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], capture_output=True, text=True,
                              check=check, timeout=10)

    def start(self, argv, env, cwd):
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
        line = " ".join(shlex.quote(a) for a in argv)
        # The shell keeps a handler (not an ignore) for the interrupt key so it outlives ctrl+c and
        # records the status; the handler is not inherited by kivo.
        script = (f"trap : INT; cd {shlex.quote(str(cwd))}; env -i {exports} {line}; echo $? > {self.status_file}.tmp; "
                  f"mv {self.status_file}.tmp {self.status_file}; sleep 60")
        self.tmux("new-session", "-d", "-s", "t", "-x", "120", "-y", "20", "sh", "-c", script)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").stdout

    def wait_for(self, text, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.screen():
                return self.screen()
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not on screen:\n{self.screen()}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def status(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.status_file.exists():
                return int(self.status_file.read_text())
            time.sleep(0.05)
        raise AssertionError(f"command did not finish:\n{self.screen()}")

    def close(self):
        self.tmux("kill-server", check=False)


@pytest.fixture
def term(tmp_path):
    t = Terminal(tmp_path)
    yield t
    t.close()


def kivo_env(home, svc, **extra):
    """The environment the kivo fixture gives, pointed at the stand-in service."""
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
         "KIVO_NO_PROMPT": "1", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
         "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9", "KIVO_ADDR": svc.url, "KIVO_API_KEY": API_KEY}
    e.update({k: v for k, v in extra.items() if v is not None})
    return e


def run_with_stdin(args, env, stdin, timeout=60, cwd=None):
    """kivo with standard input from an open file (a pipe, /dev/null, a regular file)."""
    from conftest import kivo_path
    return subprocess.run([kivo_path(), *args], env=env, stdin=stdin, capture_output=True, timeout=timeout, cwd=cwd)

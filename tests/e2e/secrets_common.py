"""Shared helpers of the secrets e2e tests: the stand-in service, fallback files and a child that
reports what it received."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

API_KEY = "key-SECRETAPIKEY-1"
PY = "/usr/bin/python3"

# Writes the environment it got as JSON to the file named by its first argument.
DUMP_ENV = "import os,json,sys; json.dump(dict(os.environ), open(sys.argv[1], 'w'))"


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
# The secrets prompts are laid out for a wider pane and are given longer.
TERM_SIZE = pytest.mark.term(width=120, timeout=15)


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

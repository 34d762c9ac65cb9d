"""Configuration, policy and kubeconfig files made to exhaust memory or to hang the reader: each is
refused with a message naming it, under a memory cap that the unguarded reader would run into."""
import functools
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import kivo_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
from policy_server import bomb_doc  # noqa: E402

CAP_MB = 1024
MAX_FILE = 16 << 20
ALIASES = "yaml: aliases expand to more than 100000 nodes"


@functools.lru_cache(maxsize=None)
def address_space_cap_works():
    """AddressSanitizer reserves terabytes of address space, so a sanitizer build cannot start under
    `prlimit --as`; it gets the sanitizer's own resident-memory limit instead."""
    r = subprocess.run(["prlimit", f"--as={CAP_MB << 20}", kivo_path(), "version"], capture_output=True,
                       text=True, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"})
    return r.returncode == 0


def run_capped(home, *args, env=None, cwd=None, timeout=60):
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "KIVO_NO_PROMPT": "1",
        "KIVO_ADDR": "http://127.0.0.1:9",
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
    }
    e.update(env or {})
    argv = [kivo_path(), *args]
    if address_space_cap_works():
        argv = ["prlimit", f"--as={CAP_MB << 20}", *argv]
    else:
        e["ASAN_OPTIONS"] = ":".join(filter(None, [e["ASAN_OPTIONS"], f"hard_rss_limit_mb={CAP_MB}"]))
    return subprocess.run(argv, env=e, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=timeout)


def fatal(r, text):
    assert r.returncode == 1, r.stderr[-3000:]
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr[-3000:]
    assert "level=fatal" in r.stderr and text in r.stderr, r.stderr[-3000:]


@pytest.fixture
def files(tmp_path):
    """Hostile files by name; each is made only when asked for."""
    def make(kind):
        p = tmp_path / f"{kind}.yml"
        if kind == "bomb":
            p.write_bytes(bomb_doc())
        elif kind == "urandom":
            p.symlink_to("/dev/urandom")
        elif kind == "fifo":
            os.mkfifo(p)
        elif kind == "oversized":
            with open(p, "wb") as f:  # sparse: only its size counts
                f.truncate(MAX_FILE + 1)
        elif kind == "zero":
            return "/dev/zero"
        return str(p)
    return make


REFUSALS = {
    "bomb": lambda p: f"{p}: {ALIASES}",
    "zero": lambda p: f"{p}: not a regular file",
    "urandom": lambda p: f"{p}: not a regular file",
    "fifo": lambda p: f"{p}: not a regular file",
    "oversized": lambda p: f"{p}: file too large (more than {MAX_FILE} bytes)",
}


@pytest.mark.parametrize("kind", sorted(REFUSALS))
def test_config_check_refuses(home, files, kind):
    path = files(kind)
    r = run_capped(home, "config", "check", "--config", path)
    fatal(r, f"Failed to load configuration: {REFUSALS[kind](path)}")


@pytest.mark.parametrize("kind", ["bomb", "zero", "fifo"])
def test_http_policy_file_refused(home, files, tmp_path, kind):
    path = files(kind)
    r = run_capped(home, "http", "8080", "--policy-file", path, env={"KIVO_TOKEN": "t"}, cwd=tmp_path)
    fatal(r, f"Failed to load policy from {path}: {REFUSALS[kind](path)}")


def test_tunnel_configuration_on_a_device_refused(home, files):
    path = files("urandom")
    r = run_capped(home, "tcp", "22", "--config", path, env={"KIVO_TOKEN": "t"})
    fatal(r, f"Failed to load configuration: {REFUSALS['urandom'](path)}")


def test_kubeconfig_bomb_refused(home, files):
    path = files("bomb")
    r = run_capped(home, "kubernetes", "--kubeconfig", path, env={"KIVO_TOKEN": "t"})
    fatal(r, f"failed to parse kubeconfig {path}: {ALIASES}")


def test_policy_url_bomb_refused(home, policy_server):
    r = run_capped(home, "http", "8080", "--policy-url", f"{policy_server}/bomb", env={"KIVO_TOKEN": "t"})
    fatal(r, f"Failed to load policy from URL: {ALIASES}")

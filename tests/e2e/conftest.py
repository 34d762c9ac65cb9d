"""Shared fixtures for end-to-end tests: they run the real kivo binary."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def kivo_path() -> str:
    path = os.environ.get("KIVO_BIN") or str(ROOT / "build" / "test" / "cmd" / "kivo" / "kivo")
    if not os.path.exists(path):
        pytest.exit(f"kivo binary not found at {path}; run scripts/test", returncode=2)
    return path


@pytest.fixture
def home(tmp_path):
    """An empty HOME and XDG config dir so no test reads the developer's files."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def kivo(home):
    """Runs kivo with a clean environment; returns CompletedProcess with text output."""
    binary = kivo_path()

    def run(*args, env=None, input=None, timeout=30, check=None):
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "KIVO_NO_PROMPT": "1",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            # Never let a test reach the real service.
            "KIVO_ADDR": "http://127.0.0.1:9",
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        }
        if env:
            e.update({k: v for k, v in env.items() if v is not None})
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
        return subprocess.run([binary, *args], env=e, input=input, capture_output=True, text=True, timeout=timeout)

    return run

"""A running tunnel command (kivo tcp/postgres/redis/app ...) against the stand-in service and
node: its output lines are collected and can be waited for."""
import os
import re
import signal
import subprocess
import threading
import time

from conftest import kivo_path


def base_env(svc, home, **extra):
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ADDR": svc.url,
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "KIVO_TOKEN": "user-token",
    }
    e.update(extra)
    return {k: v for k, v in e.items() if v is not None}


class KivoProc:
    def __init__(self, args, env, cwd=None):
        self.p = subprocess.Popen([kivo_path(), *args], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(s,), daemon=True)
                         for s in (self.p.stdout, self.p.stderr)]
        for t in self._readers:
            t.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, pattern, timeout=60, after=0):
        """The first match of pattern in a line (from line index `after` on)."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[after:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} in log:\n" + "\n".join(self.lines[-60:]))
                self.cond.wait(min(left, 0.2))

    def index(self, text):
        """Index of the first line holding text, or -1."""
        with self.cond:
            for i, line in enumerate(self.lines):
                if text in line:
                    return i
        return -1

    def logged(self, text):
        with self.cond:
            return [line for line in self.lines if text in line]

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def signal(self, sig=signal.SIGTERM):
        self.p.send_signal(sig)

    def wait(self, timeout=60):
        rc = self.p.wait(timeout)
        for t in self._readers:
            t.join(5)
        return rc

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(10)

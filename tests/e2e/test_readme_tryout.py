"""The README's "Try it on one machine" section, run as written: only the ports are swapped for free
ones (files run side by side) and ./kivo for the binary under test."""
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

from conftest import kivo_path
from support import free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]


def section_blocks():
    text = (ROOT / "README.md").read_text()
    m = re.search(r"^## Try it on one machine\n(.*?)(?=^## )", text, re.S | re.M)
    assert m, "README has no 'Try it on one machine' section"
    return [b.strip().splitlines() for b in re.findall(r"```sh\n(.*?)```", m.group(1), re.S)]


def test_readme_tryout_runs_as_written(tmp_path):
    blocks = section_blocks()
    assert len(blocks) == 2
    start, visit = blocks
    ports = {p: str(free_port()) for p in ("7000", "7001", "8080", "4040")}

    def local(line):
        line = line.split("  #")[0].strip()
        for old, new in ports.items():
            line = re.sub(rf"\b{old}\b", new, line)
        return line.replace("./kivo", kivo_path())

    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "XDG_CONFIG_HOME": str(tmp_path / ".config"),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_INSPECT_ADDR": f"127.0.0.1:{ports['4040']}",
    }
    procs = []
    logs = []

    def output(i):
        return logs[i].read_text(errors="replace")

    try:
        for i, line in enumerate(start):
            cmd = local(line).removesuffix("&").strip()
            logs.append(tmp_path / f"step{i}.log")
            with open(logs[-1], "w") as out:
                procs.append(subprocess.Popen(["bash", "-c", "exec env " + cmd], cwd=ROOT, env=env,
                                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                              start_new_session=True))
            if "node.py" in cmd:
                # The stand-ins print their addresses once they listen.
                end = time.monotonic() + 20
                while "KIVO_ADDR=" not in output(i):
                    assert procs[-1].poll() is None and time.monotonic() < end, output(i)
                    time.sleep(0.05)
        kivo = procs[-1]
        # The app started in the background listens before a visitor is sent (else: the 502 page).
        end = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", int(ports["8080"])), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < end, output(1)
                time.sleep(0.05)

        outs = []
        for line in visit:
            cmd = local(line)
            end = time.monotonic() + 60
            while True:
                r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=30)
                if r.returncode == 0 and r.stdout:
                    break
                assert time.monotonic() < end, f"{cmd}: {r.stderr}\n" + "\n".join(map(output, range(len(logs))))
                time.sleep(0.2)
            outs.append(r.stdout)
        assert "Directory listing" in outs[0]
        assert any(e["request"]["path"] == "/" for e in json.loads(outs[1]))

        kivo.send_signal(signal.SIGINT)
        assert kivo.wait(10) == 0
        log = output(len(logs) - 1)
        assert f"Forwarding http://127.0.0.1:{ports['7001']} -> 127.0.0.1:{ports['8080']}" in log
        assert "Bye" in log and "AddressSanitizer" not in log
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()

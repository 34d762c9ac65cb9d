#!/usr/bin/python3
"""Log flood through the terminal UI: 100,000 warning records from 4 threads while the UI test driver
(built for release) shows a TCP tunnel in a 100x30 tmux pane, against the stand-in service and node.

Figures, each with the load average beside it:
  - the producers' time (wall and CPU) against the same flood logged to a file with no UI (goal <= 1.0x);
  - the CPU of the UI's threads (loop and forwarder) against the tmux server's CPU over the flood (<= 1.0x);
  - the driver's RSS after the flood against before it (<= 1.1x).

  bench/tui/run.py [records, default 100000] [threads, default 4]
"""
import os
import pathlib
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from node import FakeNode  # noqa: E402
from service import FakeService  # noqa: E402

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
BUILD = ROOT / "build" / "tui-release"
TICK = os.sysconf("SC_CLK_TCK")


def loadavg():
    return pathlib.Path("/proc/loadavg").read_text().split()[0:3]


def build():
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKIVO_TESTS=OFF"], check=True, capture_output=True, env=env)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", "3", "--target", "tui_bench_driver"], check=True,
                   capture_output=True, env=env)
    return BUILD / "bench" / "tui" / "tui_bench_driver"


def cpu_ns(pid, names=None):
    """CPU (user + system) of a process, or of its threads with the given names."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            if names is not None and (task / "comm").read_text().strip() not in names:
                continue
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total * 1_000_000_000 // TICK


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Pane:
    def __init__(self, tmp):
        self.sock = f"kivo-tui-bench-{uuid.uuid4().hex[:8]}"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "PS1": "$ "}
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "100", "-y", "30", "sh", env=env)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.sock, *args], check=True, capture_output=True, text=True,
                              env=env, timeout=10).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "b")

    def wait(self, text, timeout=60):
        end = time.monotonic() + timeout
        while text not in self.screen():
            if time.monotonic() > end:
                raise SystemExit(f"timed out waiting for {text!r}:\n{self.screen()}")
            time.sleep(0.05)

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)


def driver_pid(control):
    out = subprocess.run(["pgrep", "-f", f"control {control}"], capture_output=True, text=True).stdout.split()
    return int(out[0])


def wait_file(path, timeout=300):
    end = time.monotonic() + timeout
    while not path.exists() or not path.read_text().strip():
        if time.monotonic() > end:
            raise SystemExit(f"no result in {path}")
        time.sleep(0.05)
    wall, cpu = path.read_text().split()
    return int(wall), int(cpu)


def run(svc, tmp, driver, ui):
    """One flood; returns (producer wall ns, producer cpu ns, ui cpu ns, tmux cpu ns, rss before, rss after)."""
    control = tmp / f"control-{'ui' if ui else 'file'}"
    control.write_text("")
    result = tmp / f"result-{'ui' if ui else 'file'}"
    logfile = tmp / f"{'ui' if ui else 'file'}.log"
    pane = Pane(tmp)
    try:
        # The UI run logs to standard error (discarded while the UI runs); the other to a file, no UI.
        tail = "" if ui else f" --log {logfile} | cat"
        cmd = (f"{driver} --api {svc.url} --local 127.0.0.1:1 --control {control}{tail}; "
               f"echo bench-exit")
        pane.tmux("send-keys", "-t", "b", cmd, "Enter")
        if ui:
            pane.wait("● online")
        else:
            end = time.monotonic() + 60
            while "Forwarding" not in (logfile.read_text() if logfile.exists() else ""):
                if time.monotonic() > end:
                    raise SystemExit("the plain run never connected")
                time.sleep(0.05)
        pid = driver_pid(control)
        server = int(pane.tmux("display-message", "-p", "#{pid}").strip())
        time.sleep(1.0)  # let the first frames settle
        rss_before = rss_kib(pid)
        ui_before, tmux_before = cpu_ns(pid, {"tui-loop", "tui-forward"}), cpu_ns(server)
        perf = None
        if ui and os.environ.get("KIVO_BENCH_PERF"):  # a profile of the driver over the flood
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(pid), "-o", os.environ["KIVO_BENCH_PERF"]],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        with open(control, "a") as f:
            f.write(f"flood {RECORDS} {THREADS} {result}\n")
        wall, cpu = wait_file(result)
        with open(control, "a") as f:
            f.write("log warning flood-end\n")
        if ui:
            pane.wait("flood-end")  # every record before it has been through the UI loop
            time.sleep(0.1)  # the last frame
        if perf:
            perf.send_signal(2)
            perf.wait()
        ui_cpu, tmux_cpu = cpu_ns(pid, {"tui-loop", "tui-forward"}) - ui_before, cpu_ns(server) - tmux_before
        rss_after = rss_kib(pid)
        os.kill(pid, 2)
        pane.wait("bench-exit", timeout=30)
        return wall, cpu, ui_cpu, tmux_cpu, rss_before, rss_after
    finally:
        pane.close()


def main():
    driver = os.environ.get("KIVO_BENCH_BIN") or str(build())
    tmp = pathlib.Path(subprocess.run(["mktemp", "-d"], capture_output=True, text=True).stdout.strip())
    with FakeService() as svc, FakeNode() as node:
        node.server_info = {"host_url": "tcp://0.tcp.example.test:12345"}
        svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
        f_wall, f_cpu, _, _, _, _ = run(svc, tmp, driver, ui=False)
        print(f"file, no UI: {RECORDS} records / {THREADS} threads: producers {f_wall / 1e6:.1f} ms wall, "
              f"{f_cpu / RECORDS:.0f} ns CPU per record   load {' '.join(loadavg())}")
        u_wall, u_cpu, ui_cpu, tmux_cpu, rss0, rss1 = run(svc, tmp, driver, ui=True)
        print(f"UI in tmux:  {RECORDS} records / {THREADS} threads: producers {u_wall / 1e6:.1f} ms wall, "
              f"{u_cpu / RECORDS:.0f} ns CPU per record   load {' '.join(loadavg())}")
        print(f"producers UI/file: wall {u_wall / f_wall:.2f}x, CPU {u_cpu / f_cpu:.2f}x (goal <= 1.0x)"
              f"   load {' '.join(loadavg())}")
        print(f"UI threads CPU {ui_cpu / 1e6:.0f} ms ({ui_cpu / RECORDS:.0f} ns per record) vs tmux server "
              f"{tmux_cpu / 1e6:.0f} ms: {ui_cpu / max(tmux_cpu, 1):.2f}x (goal <= 1.0x)   load {' '.join(loadavg())}")
        print(f"RSS before {rss0} KiB, after {rss1} KiB: {rss1 / rss0:.3f}x (goal <= 1.1x)   load {' '.join(loadavg())}")
    subprocess.run(["rm", "-rf", str(tmp)])


if __name__ == "__main__":
    main()

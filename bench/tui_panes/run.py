#!/usr/bin/python3
"""The request feed under load: the UI in a detached 100x30 tmux pane, a capture store of 100,000 entries,
8 threads each writing an entry to the store and then calling OnRequest, 100,000 times in all (main.cpp), run once with no filter and once with the filter "get".

Figures, each with the load average beside it:
  - OnRequest p50/p99 per call;
  - our CPU per frame (View and renderer, 1000 rows, visible rows looked up in the store) against the tmux
    server's CPU per frame for the same bytes replayed into a fresh pane (goal <= 1.0x);
  - the UI threads' CPU per ingested request with the filter "get" against none (goal <= 1.5x);
  - RSS added by the UI at 100,000 requests against 10,000 (goal <= 1.1x).

  bench/tui_panes/run.py
"""
import os
import pathlib
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "tui-release"
TICK = os.sysconf("SC_CLK_TCK")


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[0:3])


def build():
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKIVO_TESTS=OFF"], check=True, capture_output=True, env=env)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", "3", "--target", "tui_panes_bench"], check=True,
                   capture_output=True, env=env)
    return BUILD / "bench" / "tui_panes" / "tui_panes_bench"


def cpu_ns(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total * 1_000_000_000 // TICK


class Pane:
    def __init__(self, tmp):
        self.sock = f"kivo-panes-bench-{uuid.uuid4().hex[:8]}"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "PS1": "$ "}
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "100", "-y", "30", "sh", env=env)
        self.pid = int(self.tmux("display-message", "-p", "#{pid}").strip())

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.sock, *args], check=True, capture_output=True, text=True,
                              env=env, timeout=10).stdout

    def run(self, cmd):
        self.tmux("send-keys", "-t", "b", cmd, "Enter")

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)


def wait_path(path, timeout=600):
    end = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > end:
            raise SystemExit(f"no {path}")
        time.sleep(0.05)


def one(binary, tmp, flt):
    name = flt or "none"
    out, rec = tmp / f"result-{name}", tmp / f"frames-{name}"
    pane = Pane(tmp)
    try:
        pane.run(f"{binary} --out {out} --frames-out {rec}" + (f" --filter {flt}" if flt else ""))
        wait_path(out)
    finally:
        pane.close()
    figures = {k: int(v) for k, v in (line.split() for line in out.read_text().splitlines())}
    figures["load"] = loadavg()
    return figures, rec


def tmux_replay(tmp, rec):
    """tmux server CPU for the recorded frame bytes written into a fresh 100x30 pane."""
    pane = Pane(tmp)
    done = tmp / f"done-{uuid.uuid4().hex[:6]}"
    try:
        time.sleep(0.5)
        before = cpu_ns(pane.pid)
        pane.run(f"printf '\\033[?1049h'; cat {rec}; touch {done}")
        wait_path(done)
        time.sleep(0.5)  # the server drains what is still queued
        return cpu_ns(pane.pid) - before, loadavg()
    finally:
        pane.close()


def main():
    binary = os.environ.get("KIVO_BENCH_BIN") or str(build())
    tmp = pathlib.Path(subprocess.run(["mktemp", "-d"], capture_output=True, text=True).stdout.strip())
    plain, rec = one(binary, tmp, "")
    filtered, _ = one(binary, tmp, "get")
    n = plain["onrequest_calls"]
    for label, f in (("no filter", plain), ('filter "get"', filtered)):
        print(f"{label}: {n} OnRequest calls from 8 threads: p50 {f['onrequest_p50_ns']} ns, p99 "
              f"{f['onrequest_p99_ns']} ns; producers {f['producers_cpu_ns'] / n:.0f} ns CPU per call; UI threads "
              f"{f['ui_cpu_ns'] / n:.0f} ns CPU per request   load {f['load']}")
    print(f"model Update per request (no drawing, one thread): {plain['update_cpu_ns'] / n:.0f} ns CPU, with the "
          f"filter \"get\" {plain['update_filter_cpu_ns'] / n:.0f} ns: "
          f"{plain['update_filter_cpu_ns'] / max(plain['update_cpu_ns'], 1):.2f}x (goal <= 1.5x)   load {plain['load']}")
    print(f"ingest UI threads' CPU (loop and forwarder, frames included), filter \"get\" / none: {filtered['ui_cpu_ns'] / max(plain['ui_cpu_ns'], 1):.2f}x "
          f"(goal <= 1.5x)   load {filtered['load']}")
    base, r10, r100 = plain["rss_base_kib"], plain["rss_10k_kib"], plain["rss_100k_kib"]
    print(f"RSS added by the UI: {r10 - base} KiB at 10,000 requests, {r100 - base} KiB at 100,000: "
          f"{(r100 - base) / max(r10 - base, 1):.2f}x (goal <= 1.1x)   load {plain['load']}")
    t10, t100 = plain["rss_10k_trim_kib"], plain["rss_100k_trim_kib"]
    print(f"  the same after malloc_trim (live objects only; the rest is heap kept from the event queue's backlog "
          f"while producers outran the loop): {t10 - base} KiB, {t100 - base} KiB: "
          f"{(t100 - base) / max(t10 - base, 1):.2f}x   load {plain['load']}")
    m0, m10, m100 = plain["model_rss_base_kib"], plain["model_rss_10k_kib"], plain["model_rss_100k_kib"]
    print(f"  the model alone (Update on this thread, no queue): {m10 - m0} KiB at 10,000, {m100 - m0} KiB at 100,000: "
          f"{(m100 - m0) / max(m10 - m0, 1):.2f}x   load {plain['load']}")
    frames = plain["frames"]
    tmux_cpu, load = tmux_replay(tmp, rec)
    theirs = tmux_cpu / frames
    for label, key in (("store as the ingest left it", "frame_cpu_ns"), ("store written in order", "frame_cpu_ordered_ns")):
        ours = plain[key] / frames
        print(f"frames ({label}): {frames} of 1000 rows ({plain['frame_bytes'] / frames:.0f} bytes each): ours "
              f"{ours / 1000:.1f} µs CPU per frame (View + renderer), tmux server {theirs / 1000:.1f} µs per frame for "
              f"the same bytes: {ours / max(theirs, 1):.2f}x (goal <= 1.0x)   load {load}")
    subprocess.run(["rm", "-rf", str(tmp)])


if __name__ == "__main__":
    main()

"""Runs each command RUNS times, interleaved, and prints medians of wall time, CPU time, page
faults and peak RSS per command, and each one's wall time against the first command's.
Peak RSS comes from GNU time's own child (a child spawned from Python would carry Python's).

    measure.py [--goal LABEL=RATIO]... RUNS LABEL ARGV... -- LABEL ARGV... [-- ...]

A goal is a largest wall-time ratio against the first command; it is printed beside that label's
figure, met or not.
"""
import os
import statistics
import subprocess
import sys
import time


def run_once(argv):
    start = time.perf_counter_ns()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(proc.pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e6
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv} exited {proc.returncode}")
    return wall, (ru.ru_utime + ru.ru_stime) * 1e3, None, ru.ru_minflt + ru.ru_majflt


def peak_rss(argv):
    if not os.path.exists("/usr/bin/time"):
        return float("nan")
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(out.strip().splitlines()[-1])


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    args = sys.argv[1:]
    goals = {}
    while args[0] == "--goal":
        label, ratio = args[1].rsplit("=", 1)
        goals[label] = float(ratio)
        args = args[2:]
    runs = int(args[0])
    commands = []
    for part in " ".join(a.replace(" ", "\0") for a in args[1:]).split(" -- "):
        words = [w.replace("\0", " ") for w in part.split(" ")]
        commands.append((words[0], words[1:]))
    samples = {label: [] for label, _ in commands}
    rss = {label: [] for label, _ in commands}
    for label, argv in commands:  # warm the page cache
        run_once(argv)
    for _ in range(runs):
        for label, argv in commands:
            samples[label].append(run_once(argv))
            rss[label].append(peak_rss(argv))
    base = statistics.median(s[0] for s in samples[commands[0][0]])
    print(f"{'command':<22} {'wall ms':>8} {'cpu ms':>8} {'faults':>7} {'rss KiB':>8} {'vs ' + commands[0][0]:>10}"
          f"  (medians of {runs}, load {load()})")
    for label, _ in commands:
        s = samples[label]
        wall = statistics.median(x[0] for x in s)
        print(f"{label:<22} {wall:8.2f} {statistics.median(x[1] for x in s):8.2f} "
              f"{statistics.median(x[3] for x in s):7.0f} {statistics.median(rss[label]):8.0f} {wall / base:9.2f}x"
              + (f"  (goal <= {goals[label]:g}x: {'met' if wall / base <= goals[label] else 'NOT met'})"
                 if label in goals else ""))


if __name__ == "__main__":
    main()

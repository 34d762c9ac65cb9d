#!/usr/bin/python3
"""Recorded sessions: `ssh-session watch` against asciinema cat, and `ssh-session export` to GIF.

Fixed work, release build, each figure with the load average beside it:
  - watch --speed 1000000 of an N MB recording (default 200) against `asciinema cat` of the same file, both
    on a pseudo-terminal with output to /dev/null: wall time, CPU time per MB, peak RSS; the ratio of wall
    times (goal <= 1.0x). Peak RSS of watch at N/10 MB beside N MB shows whether memory stays flat.
  - export of a 120x40 recording with F output events 1 s apart (default 5000 frames): wall time, CPU
    time per frame, peak RSS; and the same at F/5 frames (memory per frame held).

  bench/ssh_session/run.py [MB, default 200] [frames, default 5000] [rounds, default 3]
  KIVO_BENCH_BIN=path/to/kivo skips the release build.
"""
import json
import os
import pathlib
import pty
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "bench-release"


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[0:3])


def build():
    if os.environ.get("KIVO_BENCH_BIN"):
        return os.environ["KIVO_BENCH_BIN"]
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKIVO_TESTS=OFF"], check=True, capture_output=True, env=env)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", "3", "--target", "kivo"], check=True, capture_output=True,
                   env=env)
    return str(BUILD / "cmd" / "kivo" / "kivo")


def run_on_pty(argv, env):
    """Runs argv with a pseudo-terminal as its controlling terminal and stdin (asciinema cat reads keys from
    /dev/tty), stdout and stderr to /dev/null. Gives (wall s, CPU s, peak RSS KiB, exit status)."""
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        null = os.open("/dev/null", os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.execvpe(argv[0], argv, env)
    while True:  # drain the terminal until the child closes it
        try:
            if not os.read(fd, 65536):
                break
        except OSError:
            break
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    os.close(fd)
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, os.waitstatus_to_exitcode(status)


def write_big(path, mb):
    """Output events of coloured text lines, 10 ms apart, until the file holds mb MiB."""
    header = {"version": 2, "width": 120, "height": 40, "timestamp": 1700000000, "kivo_user": "bench"}
    limit = mb << 20
    with open(path, "w") as f:
        f.write(json.dumps(header, separators=(",", ":")) + "\n")
        size, i = 0, 0
        while size < limit:
            line = json.dumps([round(i * 0.01, 6), "o", f"\x1b[3{i % 8}mline {i:09d} " + "x" * 60 + "\x1b[0m\r\n"],
                              separators=(",", ":")) + "\n"
            f.write(line)
            size += len(line)
            i += 1
    return i


def write_frames(path, frames):
    """A 120x40 terminal scrolling coloured lines with a status line, one output event per second."""
    header = {"version": 2, "width": 120, "height": 40, "timestamp": 1700000000}
    with open(path, "w") as f:
        f.write(json.dumps(header) + "\n")
        for i in range(frames):
            text = (f"\x1b[1;3{i % 8}m{i:06d}\x1b[0m " + "abcdefghij" * (i % 11) + "\r\n"
                    + f"\x1b7\x1b[40;1H\x1b[7m status {i:06d} \x1b[0m\x1b8")
            f.write(json.dumps([float(i), "o", text]) + "\n")


def median(rows):
    return tuple(statistics.median(r[k] for r in rows) for k in range(3))


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    kivo = build()
    with tempfile.TemporaryDirectory(prefix="kivo-bench-session-") as tmp:
        home = pathlib.Path(tmp)
        rec = home / ".kivo" / "records"
        rec.mkdir(parents=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "TERM": "xterm",
               "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9", "KIVO_ADDR": "http://127.0.0.1:9"}
        big_events = write_big(rec / "big.cast", mb)
        write_big(rec / "small.cast", max(1, mb // 10))
        print(f"watch: {mb} MiB recording, {big_events} output events; load {loadavg()}")
        ours, theirs, small = [], [], []
        for _ in range(rounds):
            w = run_on_pty([kivo, "ssh-session", "watch", "big", "--speed", "1000000"], env)
            a = run_on_pty(["asciinema", "cat", str(rec / "big.cast")], env)
            s = run_on_pty([kivo, "ssh-session", "watch", "small", "--speed", "1000000"], env)
            if w[3] != 0 or a[3] != 0 or s[3] != 0:
                sys.exit(f"a run failed: kivo {w[3]}, asciinema {a[3]}, small {s[3]}")
            ours.append(w), theirs.append(a), small.append(s)
            print(f"  round: kivo {w[0]:.2f} s wall, {w[1]:.2f} s CPU, {w[2]} KiB; asciinema cat {a[0]:.2f} s wall, "
                  f"{a[1]:.2f} s CPU, {a[2]} KiB; load {loadavg()}")
        (ow, oc, orss), (aw, ac, arss), (_, _, srss) = median(ours), median(theirs), median(small)
        print(f"watch median: kivo {ow:.2f} s ({oc / mb * 1000:.1f} ms CPU/MiB, peak RSS {orss} KiB; "
              f"{srss} KiB at {max(1, mb // 10)} MiB) vs asciinema cat {aw:.2f} s ({ac / mb * 1000:.1f} ms CPU/MiB, "
              f"peak RSS {arss} KiB): {ow / aw:.2f}x wall (goal <= 1.0x); load {loadavg()}")

        write_frames(rec / "frames.cast", frames)
        write_frames(rec / "fewer.cast", max(1, frames // 5))
        runs, fewer = [], []
        for _ in range(rounds):
            e = run_on_pty([kivo, "ssh-session", "export", "frames", "-o", str(home / "frames.gif")], env)
            f = run_on_pty([kivo, "ssh-session", "export", "fewer", "-o", str(home / "fewer.gif")], env)
            if e[3] != 0 or f[3] != 0:
                sys.exit(f"export failed: {e[3]}, {f[3]}")
            runs.append(e), fewer.append(f)
            print(f"  round: export {frames} frames {e[0]:.2f} s wall, {e[1]:.2f} s CPU, {e[2]} KiB; "
                  f"{frames // 5} frames {f[2]} KiB; load {loadavg()}")
        (ew, ec, erss), (_, _, frss) = median(runs), median(fewer)
        size = (home / "frames.gif").stat().st_size
        print(f"export median: {frames} frames of 120x40 in {ew:.2f} s wall, {ec / frames * 1000:.2f} ms CPU/frame, "
              f"peak RSS {erss} KiB ({frss} KiB at {frames // 5} frames), GIF {size >> 10} KiB; load {loadavg()}")


if __name__ == "__main__":
    main()

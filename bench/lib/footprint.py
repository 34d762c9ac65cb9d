#!/usr/bin/python3
"""Idle footprint of running processes, side by side: RSS split by kind (smaps_rollup), threads by
name, and the mappings that hold the most, grouped by file (anonymous mappings by kind).
  footprint.py [--top N] LABEL=PID ...
"""
import collections
import os
import sys


def rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out[parts[0][:-1]] = int(parts[1])
    return out


def mappings(pid):
    """KiB of Rss and Private_Dirty per mapped object."""
    rss = collections.Counter()
    dirty = collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if len(head) >= 5 and "-" in head[0] and not head[0].endswith(":"):
                path = head[5].strip() if len(head) == 6 else ""
                if not path:
                    name = "[anon]"
                elif path.startswith("["):
                    name = path
                else:
                    name = os.path.basename(path)
            elif head and head[0] == "Rss:":
                rss[name] += int(head[1])
            elif head and head[0] == "Private_Dirty:":
                dirty[name] += int(head[1])
    return rss, dirty


def threads(pid):
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    return names


def main():
    args = sys.argv[1:]
    top = 12
    if args[:1] == ["--top"]:
        top, args = int(args[1]), args[2:]
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    for arg in args:
        label, pid = arg.split("=", 1)
        r = rollup(pid)
        t = threads(pid)
        rss, dirty = mappings(pid)
        print(f"{label} (pid {pid}): RSS {r.get('Rss', 0)} KiB = shared clean {r.get('Shared_Clean', 0)}"
              f" + shared dirty {r.get('Shared_Dirty', 0)} + private clean {r.get('Private_Clean', 0)}"
              f" + private dirty {r.get('Private_Dirty', 0)}; PSS {r.get('Pss', 0)} KiB; load {load}")
        print(f"  threads {sum(t.values())}: " + ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(t.items())))
        print("  top mappings (RSS / private dirty KiB): " +
              ", ".join(f"{n} {k}/{dirty[n]}" for n, k in rss.most_common(top) if k))


if __name__ == "__main__":
    main()

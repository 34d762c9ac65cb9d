"""A process's figures from /proc for the benches' drivers, and the load average beside them."""
import os

_HZ = os.sysconf("SC_CLK_TCK")


def status_kib(pid, field):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM, ...)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system CPU seconds so far."""
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / _HZ


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])

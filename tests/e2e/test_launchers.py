"""`kivo start`, `kivo run` and `kivo detect` end to end: the real binary starting real child
processes. Child tunnels of `start` are `trigger webhook` lines (a tunnel command that fails fast
without a token, and stays up against the stand-in service and node with one); `run` and `detect`
watch tests/e2e/listeners.py, which opens HTTP, silent, IPv6, two-IP, child and late listeners."""
import json
import os
import pathlib
import re
import select
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import kivo_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from node import FakeNode  # noqa: E402
from service import FakeService  # noqa: E402
from support import pid_ended, wait_file, wait_pid  # noqa: E402

LISTENERS = str(ROOT / "tests" / "e2e" / "listeners.py")
PY = "/usr/bin/python3"


class Proc:
    """A running kivo with its output lines collected (stdout and stderr apart) and timed."""

    def __init__(self, args, env, cwd):
        self.p = subprocess.Popen([kivo_path(), *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace")
        self.out, self.err = [], []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                        for s, l in ((self.p.stdout, self.out), (self.p.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _read(self, stream, into):
        for line in stream:
            with self.cond:
                into.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()

    def lines(self, which="both"):
        with self.cond:
            src = {"out": self.out, "err": self.err, "both": self.out + self.err}[which]
            return [l for _, l in src]

    def timed(self, which="err"):
        with self.cond:
            return list(self.out if which == "out" else self.err)

    def wait_for(self, pattern, timeout=60, count=1, which="both"):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [l for l in self.lines(which) if rx.search(l)]
                if len(hits) >= count:
                    return hits
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count}x {pattern!r} in output:\n" + "\n".join(self.lines()[-80:]))
                self.cond.wait(min(left, 0.2))

    def finish(self, sig=None, timeout=20):
        if sig is not None and self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise
        for r in self.readers:
            r.join(5)
        report = "\n".join(self.lines())
        assert "AddressSanitizer" not in report and "runtime error" not in report, report[-6000:]
        return self.p.returncode


@pytest.fixture
def env(tmp_path):
    home = tmp_path / "home"
    (home / ".config" / "kivo").mkdir(parents=True)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ADDR": "http://127.0.0.1:9",
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "KIVO_NO_PROMPT": "1",
        "OUT": str(tmp_path),
    }


@pytest.fixture
def procs():
    started = []

    def go(args, env, cwd):
        p = Proc(args, env, cwd)
        started.append(p)
        return p

    yield go
    for p in started:
        if p.p.poll() is None:
            p.p.kill()
            p.p.wait()


def write_tunnels(path, entries):
    """entries: name -> (command line or None for an empty entry, [tags])."""
    lines = ["tunnels:"]
    for name, spec in entries.items():
        if spec is None:
            lines.append(f"  {name}:")
            continue
        line, tags = spec
        lines.append(f"  {name}:")
        lines.append(f"    commandLine: {json.dumps(line)}")
        if tags:
            lines.append(f"    tags: [{', '.join(tags)}]")
    path.write_text("\n".join(lines) + "\n")


def started_names(p):
    return {m.group(1) for l in p.lines() for m in [re.match(r"^\[([^\]]+)\] ", l)] if m}


def children_of(pid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = open(f"/proc/{d}/stat").read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(d))
    return out


def cmdline(pid):
    return open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[:-1]


def processes_with(marker):
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if marker.encode() in open(f"/proc/{d}/cmdline", "rb").read():
                    found.append(int(d))
            except OSError:
                pass
    return found


# ---------------------------------------------------------------------------------------- start

# Child lines: without a token `trigger webhook` ends at once with status 1.
FAILS = "trigger webhook /bin/true"


def test_start_needs_a_name_or_tag(kivo):
    r = kivo("start")
    assert r.returncode == 1
    assert "Tunnel name or tag is required" in r.stderr
    assert "See 'kivo start -h' for help and examples" in r.stderr


SELECTIONS = [
    # args, extra env, entries expected to start
    ([], {"KIVO_START": "api  db1"}, {"api", "db1"}),
    ([], {"KIVO_START": "api\tdb1"}, None),  # a tab does not separate: "api\tdb1" is no entry
    (["api", "--tags", "db"], {}, {"db1", "db2"}),
    (["--tags", "db,web"], {}, {"api", "db1", "db2", "web"}),
    (["--all", "--tags", "db"], {}, {"api", "db1", "db2", "web", "prefixed"}),
    (["api"], {"KIVO_START_TAGS": "db"}, {"db1", "db2"}),
    (["prefixed"], {}, {"prefixed"}),
]


@pytest.mark.parametrize("args,extra,want", SELECTIONS)
def test_start_picks_entries(env, tmp_path, procs, args, extra, want):
    write_tunnels(tmp_path / ".kivo.yml", {
        "api": (FAILS, ["web"]),
        "db1": (FAILS, ["db"]),
        "db2": (FAILS, ["db", "x"]),
        "web": (FAILS, ["web"]),
        "prefixed": ("kivo " + FAILS, []),
    })
    p = procs(["start", *args], {**env, **extra}, tmp_path)
    if want is None:
        assert p.finish(timeout=20) == 1
        assert "Tunnel api\\tdb1 not found, check" in "\n".join(p.lines())
        return
    # Every picked child fails and is announced for restart; the others never start.
    p.wait_for(r"Tunnel exited: exit status 1, restarting after 5s", count=len(want), which="err")
    time.sleep(0.5)
    assert started_names(p) == want
    assert p.finish(signal.SIGINT) == 0
    assert any(l.endswith("Bye") for l in p.lines())


REFUSALS = [
    # entries beside a good "ok" entry, then the message (the config path is filled in)
    ({"bad": ("start --all", [])}, "Unable to run bad tunnel with start type"),
    ({"bad": ("", [])}, "Unknown bad tunnel type: kivo"),
    ({"bad": ("frob 8080", [])}, "Unknown bad tunnel type: kivo"),
    ({"bad": ("version", [])}, "Unknown bad tunnel type: version"),
    ({"bad": ("kivo trigger", [])}, "Unknown bad tunnel type: trigger"),
    ({"bad": ("--bogus=1 trigger webhook x", [])}, "Failed to parse bad arguments: unknown flag: --bogus"),
    ({"bad": None}, "Empty bad configuration"),
]


@pytest.mark.parametrize("entries,message", REFUSALS)
def test_start_refuses_any_bad_entry_even_unasked(env, tmp_path, procs, entries, message):
    write_tunnels(tmp_path / ".kivo.yml", {"ok": (FAILS, []), **entries})
    p = procs(["start", "ok"], env, tmp_path)
    assert p.finish(timeout=20) == 1
    text = "\n".join(p.lines())
    assert message in text
    assert "[ok]" not in text  # nothing started


def test_start_names_missing_entry_and_empty_selection(env, tmp_path, procs, home=None):
    write_tunnels(tmp_path / ".kivo.yml", {"ok": (FAILS, ["t"])})
    cfg = tmp_path / "my.yml"
    cfg.write_text("location: nl\n")
    p = procs(["start", "nope", "--config", str(cfg)], env, tmp_path)
    assert p.finish() == 1
    assert f"Tunnel nope not found, check {cfg} configuration file" in "\n".join(p.lines())
    # An empty KIVO_START_TAGS is one empty tag: nothing is picked, names or not.
    p = procs(["start", "ok"], {**env, "KIVO_START_TAGS": ""}, tmp_path)
    assert p.finish() == 1
    assert "No tunnels found in configuration file" in "\n".join(p.lines())


def test_start_bad_tunnels_file_warns_and_uses_the_configuration(env, tmp_path, procs):
    (tmp_path / ".kivo.yml").write_text("tunnels:\n  other:\n    commandLine: x\nrules: [[[\n")
    cfg = pathlib.Path(env["XDG_CONFIG_HOME"]) / "kivo" / "kivo.yml"
    write_tunnels(cfg, {"fromcfg": (FAILS, [])})
    p = procs(["start", "fromcfg"], env, tmp_path)
    p.wait_for(r"^\[fromcfg\] Tunnel exited: exit status 1", which="err")
    assert any("Failed to parse file:" in l for l in p.lines())
    assert p.finish(signal.SIGTERM) == 0


def has_command(name):
    return subprocess.run([kivo_path(), name, "--help"], capture_output=True).returncode == 0


def test_start_kubernetes_alias_is_accepted(env, tmp_path, procs):
    if not has_command("kubernetes"):
        pytest.skip("the kubernetes command is not built yet")
    write_tunnels(tmp_path / ".kivo.yml", {"k": ("kivo k8s", [])})
    p = procs(["start", "k"], env, tmp_path)
    p.wait_for(r"^\[k\] Tunnel exited", which="err")
    assert p.finish(signal.SIGINT) == 0


def test_start_restarts_children_five_seconds_apart(env, tmp_path, procs):
    write_tunnels(tmp_path / ".kivo.yml", {"good": ("trigger webhook --help", []), "bad": (FAILS, [])})
    p = procs(["start", "good", "bad"], env, tmp_path)
    p.wait_for(r"^\[good\] Tunnel exited, restarting  after 5s$", count=2, which="err", timeout=90)
    p.wait_for(r"^\[bad\] Tunnel exited: exit status 1, restarting after 5s$", count=2, which="err", timeout=90)
    for name in ("good", "bad"):
        times = [t for t, l in p.timed("err") if l.startswith(f"[{name}] Tunnel exited")]
        gap = times[1] - times[0]
        # The 5 s wait, plus the next child's own run (slow on a busy machine).
        assert 4.5 <= gap <= 45, (name, gap)
    # The child's own output is behind the prefix too: help on stdout, the fatal record on stderr.
    assert any(l.startswith("[good] ") and "webhook" in l for l in p.lines("out"))
    assert any(l.startswith("[bad] ") and "Kivo token must be specified" in l for l in p.lines("err"))
    assert p.finish(signal.SIGINT) == 0


def test_start_json_children_carry_their_name(env, tmp_path, procs):
    write_tunnels(tmp_path / ".kivo.yml", {"alpha": (FAILS, [])})
    log = tmp_path / "launcher.log"
    p = procs(["start", "alpha", "--log-format", "json", "--log", str(log)], env, tmp_path)
    p.wait_for(r"^\[alpha\] Tunnel exited: exit status 1, restarting after 5s$", which="err")
    assert p.finish(signal.SIGINT) == 0
    records = [json.loads(l) for l in log.read_text().splitlines() if l.strip()]
    fatal = [r for r in records if r.get("msg") == "Kivo token must be specified"]
    assert fatal and all(r.get("name") == "alpha" for r in fatal), records
    assert any(r.get("msg") == "Bye" for r in records)
    # Records went to the file, not behind a prefix.
    assert not any("Kivo token" in l for l in p.lines())


@pytest.fixture
def service_and_node():
    with FakeService() as s, FakeNode() as n:
        s.fixtures["connect"] = n.connect_answer(dict(s.fixtures["connect"]))
        n.server_info = {"host_url": "tcp://127.0.0.1:{port}"}
        yield s, n


def test_start_child_words_split_at_blanks_and_end_with_the_launcher(env, tmp_path, procs, service_and_node):
    svc, _ = service_and_node
    marker = f"marker-{os.getpid()}-{time.time_ns()}"
    line = f"kivo trigger webhook /bin/echo {marker} 'x-a: b c'"
    write_tunnels(tmp_path / ".kivo.yml", {"w": (line, [])})
    p = procs(["start", "w"], {**env, "KIVO_ADDR": svc.url, "KIVO_TOKEN": "user-token"}, tmp_path)
    p.wait_for(r"^\[w\] .*Forwarding", timeout=30)
    kids = children_of(p.p.pid)
    assert len(kids) == 1
    argv = cmdline(kids[0])
    assert argv[0] == kivo_path().encode()
    assert argv[1:] == [b"trigger", b"webhook", b"/bin/echo", marker.encode(), b"'x-a:", b"b", b"c'"]
    assert os.readlink(f"/proc/{kids[0]}/exe") == os.path.realpath(kivo_path())
    assert p.finish(signal.SIGTERM) == 0
    # The child got SIGTERM and is gone; no restart line followed the stop.
    end = time.monotonic() + 10
    while processes_with(marker) and time.monotonic() < end:
        time.sleep(0.1)
    assert processes_with(marker) == []
    assert not any("restarting" in l for l in p.lines())


def started_at(path):
    """When the process or thread of /proc/PID or /proc/PID/task/TID began, in seconds on
    CLOCK_BOOTTIME (the kernel's record, to its 10 ms tick)."""
    stat = open(f"{path}/stat").read()
    return int(stat[stat.rindex(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")


def ended(pidfd):
    p = select.poll()
    p.register(pidfd, select.POLLIN)
    return bool(p.poll(0))


def test_start_sigint_during_stagger_starts_no_further_child(env, tmp_path, procs, service_and_node):
    svc, _ = service_and_node
    marker = f"stagger-{os.getpid()}-{time.time_ns()}"
    names = [f"t{i:02d}" for i in range(40)]  # 4 s of staggered starts
    write_tunnels(tmp_path / ".kivo.yml", {n: (f"trigger webhook /bin/echo {marker}", []) for n in names})
    # Each tunnel is started from a thread of its own, which forks the child: for every child of kivo
    # (a tunnel, exec'd or not yet), when the thread that forked it began. And the first time a child
    # is seen ended after the signal.
    started, pidfds, ended_after_signal = {}, {}, []
    signalled = None
    lock = threading.Lock()
    stop_polling = threading.Event()

    def poll(kivo_pid):
        while not stop_polling.is_set():
            try:
                tasks = os.listdir(f"/proc/{kivo_pid}/task")
            except OSError:
                tasks = []
            for tid in tasks:
                task = f"/proc/{kivo_pid}/task/{tid}"
                try:
                    kids = [int(k) for k in open(f"{task}/children").read().split() if int(k) not in started]
                    began = started_at(task) if kids else None
                except OSError:
                    continue
                for kid in kids:
                    try:
                        fd = os.pidfd_open(kid)
                    except OSError:
                        continue
                    with lock:
                        pidfds[kid], started[kid] = fd, began
            with lock:
                if signalled is not None and not ended_after_signal and any(map(ended, pidfds.values())):
                    ended_after_signal.append(time.clock_gettime(time.CLOCK_BOOTTIME))
            time.sleep(0.01)

    p = procs(["start", "--all"], {**env, "KIVO_ADDR": svc.url, "KIVO_TOKEN": "user-token"}, tmp_path)
    poller = threading.Thread(target=poll, args=(p.p.pid,), daemon=True)
    poller.start()
    try:
        # Ten running make the stop's pass over them (100 ms apart) long: a stop that let the starts
        # go on would begin several more during it.
        deadline = time.monotonic() + 60
        while len(started) < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(started) >= 10
        with lock:
            # A child that ended before the signal (there should be none) does not bound the stop.
            for pid in [pid for pid, fd in pidfds.items() if ended(fd)]:
                os.close(pidfds.pop(pid))
            signalled = time.clock_gettime(time.CLOCK_BOOTTIME)
            p.p.send_signal(signal.SIGINT)
        assert p.finish(timeout=30) == 0
    finally:
        stop_polling.set()
        poller.join()
        for fd in pidfds.values():
            os.close(fd)
    assert len(started) < len(names), "every tunnel was started"
    # The stop had come by the time a child it ended was seen gone. A start begun before it may
    # complete, however late its child comes; the one the stagger had just let through may begin its
    # thread just after it; nothing more.
    assert ended_after_signal, "no child was ended by the stop"
    late = sorted(t - signalled for t in started.values() if t > ended_after_signal[0])
    assert len(late) <= 1, (f"starts begun {[round(t, 3) for t in late]} s after the signal (the first child "
                            f"ended {ended_after_signal[0] - signalled:.3f} s after it)")
    # Every child started got SIGTERM.
    end = time.monotonic() + 10
    while processes_with(marker) and time.monotonic() < end:
        time.sleep(0.1)
    assert processes_with(marker) == []


# ------------------------------------------------------------------------------- run and detect


def test_run_and_detect_usage_errors(kivo):
    for args in (["run"], ["run", "--"], ["detect"], ["detect", "--"]):
        r = kivo(*args)
        assert r.returncode == 1, args
        assert "Specify command and arguments" in r.stderr, args
    r = kivo("detect", "--seconds", "0", "--", "true")
    assert r.returncode == 1
    assert "Seconds must be greater than zero" in r.stderr


def test_run_publishes_each_port_once(env, tmp_path, procs):
    p = procs(["run", "--", PY, LISTENERS], {**env, "LATE_SECONDS": "10"}, tmp_path)
    ports = json.loads(wait_file(tmp_path / "ports.json"))
    http_addr = f"127.0.0.1:{ports['http']}"
    v6_addr = f"[::1]:{ports['v6']}"
    p.wait_for(rf"Found HTTP {re.escape(http_addr)} address")
    p.wait_for(rf"Found HTTP {re.escape(v6_addr)} address")
    p.wait_for(rf"Found TCP 127\.0\.0\.1:{ports['silent']} address")
    p.wait_for(rf"Found TCP 127\.0\.0\.1:{ports['child']} address")
    p.wait_for(rf"Found HTTP 127\.0\.0\.[12]:{ports['pair']} address")
    late = int(wait_file(tmp_path / "late-port", timeout=60))
    # A port that opens later is found by a later scan.
    p.wait_for(rf"Found TCP 127\.0\.0\.1:{late} address", timeout=60)
    # One child per port: the pair's port shows once.
    assert len([l for l in p.lines() if re.search(rf":{ports['pair']} address", l)]) == 1
    # Child output is behind the address prefix.
    p.wait_for(rf"^\[{re.escape(http_addr)}\] ", which="both")
    p.wait_for(rf"^\[{re.escape(v6_addr)}\] ", which="both")
    assert p.finish(signal.SIGTERM) == 0
    assert any(l.endswith("Bye") for l in p.lines())
    # The command got SIGTERM (after every child tunnel had).
    assert list(tmp_path.glob("term-parent-*"))


def test_run_child_tunnel_arguments(env, tmp_path, procs):
    """With a tunnel command built, each child is this program with the kind and the address."""
    if not has_command("tcp") or not has_command("http"):
        pytest.skip("the http and tcp commands are not built yet")
    p = procs(["run", "--", PY, LISTENERS], env, tmp_path)
    ports = json.loads(wait_file(tmp_path / "ports.json"))
    p.wait_for(rf"Found TCP 127\.0\.0\.1:{ports['silent']} address")
    p.wait_for(rf"^\[127\.0\.0\.1:{ports['silent']}\] ", timeout=15)
    text = "\n".join(p.lines())
    assert "Kivo token must be specified" in text
    assert p.finish(signal.SIGINT) == 0


def test_run_command_exits_by_itself(kivo):
    r = kivo("run", "--", "sh", "-c", "echo from-command; exit 0", timeout=30)
    assert r.returncode == 0
    assert "from-command" in r.stdout
    assert "Command exited" in r.stderr and r.stderr.rstrip().endswith("Bye")
    r = kivo("run", "--", "sh", "-c", "exit 3", timeout=30)
    assert r.returncode == 0
    assert "exit status 3" in r.stderr and "Bye" in r.stderr


def test_run_command_status_with_sigchld_ignored_by_the_parent(env, tmp_path):
    """A parent that leaves SIGCHLD ignored would have the kernel reap the command at once: kivo sets it
    back, so the command's status is still known."""
    r = subprocess.run([kivo_path(), "run", "--", "sh", "-c", "exit 3"], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=60, preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert r.returncode == 0, r.stderr
    assert "exit status 3" in r.stderr, r.stderr


def test_run_command_not_found(kivo):
    r = kivo("run", "--", "/nonexistent/program", timeout=30)
    assert r.returncode == 0
    assert "Failed to start command: no such file or directory" in r.stderr
    assert "Bye" in r.stderr


@pytest.mark.parametrize("args,sig", [(["run"], signal.SIGTERM), (["detect", "--seconds", "5"], None)])
def test_stopping_the_command_ends_what_it_started(env, tmp_path, procs, args, sig):
    """The command is a script whose command ignores SIGTERM, as the script does: stopping it ends the whole
    group, SIGKILL after the grace, before kivo is done."""
    pidfile = tmp_path / "sleep.pid"
    p = procs([*args, "--", "sh", "-c", f"trap '' TERM; sleep 1000 & echo $! > {pidfile}; wait"], env, tmp_path)
    left = wait_pid(pidfile)
    assert p.finish(sig, timeout=40) == 0
    assert any(l.endswith("Bye") or "Nothing found" in l for l in p.lines()), p.lines()
    assert pid_ended(left), "the command's sleep was left running"


def test_detect_lists_addresses_and_stops_the_command(env, tmp_path, procs):
    # Each silent port holds the probe for 2 s: three of them, after the command's start, fit in 10 s.
    p = procs(["detect", "--seconds", "10", "--", PY, LISTENERS], {**env, "LATE_SECONDS": "1"}, tmp_path)
    assert p.finish(timeout=40) == 0
    ports = json.loads((tmp_path / "ports.json").read_text())
    late = int((tmp_path / "late-port").read_text())
    lines = p.lines()
    text = "\n".join(lines)
    assert "Waiting for available ports..." in text
    # The countdown, one second apart.
    counts = [(t, m.group(1)) for t, l in p.timed("err") for m in [re.search(r"msg=(\d+)$", l)] if m]
    assert [c for _, c in counts] == [str(i) for i in range(10, 0, -1)], text
    assert 8.5 <= counts[-1][0] - counts[0][0] <= 10.5
    listed = [re.search(r'\d+\. kivo [^"]*', l).group(0) for l in lines if re.search(r"\d+\. kivo ", l)]
    entries = sorted(l.split(". ", 1)[1] for l in listed)
    want = sorted([
        f"kivo http 127.0.0.1:{ports['http']}",
        f"kivo http [::1]:{ports['v6']}",
        f"kivo tcp 127.0.0.1:{ports['silent']}",
        f"kivo http 127.0.0.1:{ports['pair']}",
        f"kivo http 127.0.0.2:{ports['pair']}",
        f"kivo tcp 127.0.0.1:{ports['child']}",
        f"kivo tcp 127.0.0.1:{late}",
    ])
    assert entries == want, text
    assert sorted(int(l.split(".")[0]) for l in listed) == list(range(1, len(want) + 1))
    assert f"Found port: {ports['http']}" in text
    assert "Here is your tunnel commands:" in text
    # The command's own output is not shown; it and its direct child got SIGTERM.
    end = time.monotonic() + 5
    while time.monotonic() < end and not (list(tmp_path.glob("term-parent-*")) and list(tmp_path.glob("term-child-*"))):
        time.sleep(0.05)
    assert list(tmp_path.glob("term-parent-*")) and list(tmp_path.glob("term-child-*"))


# Three silent listeners, each opened once the one before has been probed, then an HTTP server:
# probed side by side, each is found a cycle (1 s, 2 s on a loaded machine) after the one before;
# probed one at a time, each silent port holds the next one back by its 2 s probe, and the HTTP port
# would be found only after the 8 s wait (or meet a stopped program).
SILENT_THEN_HTTP = r"""
import json, os, socket


def silent():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


listeners, held = [], []
for _ in range(3):
    listeners.append(silent())
    held.append(listeners[-1].accept()[0])

import http.server


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
with open(os.path.join(os.environ["OUT"], "ports.json"), "w") as f:
    json.dump({"silent": [s.getsockname()[1] for s in listeners], "http": web.server_address[1]}, f)
web.serve_forever()
"""


def test_detect_probes_every_port_while_the_command_listens(env, tmp_path, procs):
    program = tmp_path / "silent_then_http.py"
    program.write_text(SILENT_THEN_HTTP)
    p = procs(["detect", "--seconds", "8", "--", PY, str(program)], env, tmp_path)
    assert p.finish(timeout=30) == 0
    ports = json.loads((tmp_path / "ports.json").read_text())
    text = "\n".join(p.lines())
    entries = sorted(m.group(1) for l in p.lines() for m in [re.search(r"\d+\. (kivo [^\"]*)", l)] if m)
    want = [f"kivo tcp 127.0.0.1:{port}" for port in ports["silent"]] + [f"kivo http 127.0.0.1:{ports['http']}"]
    assert entries == sorted(want), text


def test_detect_nothing_found_and_default_seconds(env, tmp_path, procs):
    p = procs(["detect", "--", "true"], {**env, "KIVO_DETECT_SECONDS": "x"}, tmp_path)
    assert p.finish(timeout=30) == 0
    lines = p.lines()
    assert [m.group(1) for l in lines for m in [re.search(r"msg=(\d+)$", l)] if m] == ["5", "4", "3", "2", "1"]
    assert lines[-1].endswith('msg="Nothing found"')


def test_detect_command_not_found(kivo):
    r = kivo("detect", "--seconds", "1", "--", "/nonexistent/program", timeout=30)
    assert r.returncode == 1
    assert "Error starting command: no such file or directory" in r.stderr


# ------------------------------------------------------------- stops from the terminal and pid reuse

# A server that starts a child and records the three pids (its parent is kivo) once it listens.
SERVER_WITH_CHILD = r"""
import http.server, json, os, subprocess
child = subprocess.Popen(["sleep", "1000"])
web = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
out = os.environ["OUT"]
with open(os.path.join(out, "pids.tmp"), "w") as f:
    json.dump({"kivo": os.getppid(), "server": os.getpid(), "child": child.pid}, f)
os.rename(os.path.join(out, "pids.tmp"), os.path.join(out, "pids.json"))
web.serve_forever()
"""


def descendants_of(pid):
    """Every process below pid, found through the parent field of /proc/*/stat."""
    found, todo = [], [pid]
    while todo:
        kids = children_of(todo.pop())
        found += kids
        todo += kids
    return found


def assert_all_end(pids, what):
    """Each pid ends; the bound only catches a hang (kivo's grace before SIGKILL is 3 s). What is left is
    named, then killed."""
    left = [p for p in pids if not pid_ended(p, 60)]
    named = [(p, cmdline(p)) for p in left]
    for p in left:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not left, f"{what}: left running: {named}"


@pytest.mark.skipif(not os.path.exists("/usr/bin/tmux"), reason="tmux not installed")
@pytest.mark.parametrize("command", ["run", "detect"])
@pytest.mark.parametrize("stop", ["C-c", "C-\\", "kill-session"])
def test_terminal_stop_ends_the_command_and_its_group(env, tmp_path, term, command, stop):
    """The command runs in a group of its own, outside the terminal's foreground group: ctrl+c, ctrl+\\ and
    closing the terminal reach it only through kivo, which ends it with everything it started."""
    server = tmp_path / "server.py"
    server.write_text(SERVER_WITH_CHILD)
    args = [kivo_path(), command, *(["--seconds", "600"] if command == "detect" else []), "--", PY, str(server)]
    exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
    line = " ".join(shlex.quote(a) for a in args)
    # The shell outlives the interrupt and quit keys to record kivo's status.
    term._run(f"trap : INT QUIT; cd {shlex.quote(str(tmp_path))}; env -i {exports} {line}; "
              f"echo $? > {term.status_file}.tmp; mv {term.status_file}.tmp {term.status_file}; sleep 60")
    pids = json.loads(wait_file(tmp_path / "pids.json"))
    term.wait_for("Found port" if command == "detect" else "Found HTTP", timeout=60)
    started = [pids["server"], pids["child"], *descendants_of(pids["kivo"])]
    if stop == "kill-session":
        term.tmux("kill-session", "-t", "t")
    else:
        term.keys(stop)
        status = term.status(timeout=60)
        if command == "run":
            assert status == 0, term.screen()
            assert "Bye" in term.screen()
    assert_all_end([pids["kivo"], *started], f"{command} after {stop}")


PID_REUSE = r"""
import json, os, subprocess, sys, time
# In a pid namespace of our own: pids are handed out in order, and ns_last_pid picks the next one.
kivo, out = sys.argv[1], sys.argv[2]
p = subprocess.Popen([kivo, "detect", "--seconds", "3", "--", "sh", "-c", f"echo $$ > {out}/sh.pid"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while not (os.path.exists(f"{out}/sh.pid") and open(f"{out}/sh.pid").read().endswith("\n")):
    time.sleep(0.01)
shell = int(open(f"{out}/sh.pid").read())
def ended(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True
while not ended(shell):
    time.sleep(0.01)
# The command's group id is free unless kivo still holds its leader: a new group leader takes it.
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(shell - 1))
other = subprocess.Popen(["setsid", "sleep", "60"])
p.wait()
alive = other.poll() is None
other.kill()
other.wait()
print(json.dumps({"shell": shell, "other": other.pid, "alive": alive, "kivo": p.returncode}))
"""


def test_detect_never_signals_a_group_id_taken_over(env, tmp_path):
    """The command ends at once; while detect counts down, a new group leader would get the command's
    pid (in a pid namespace, by ns_last_pid) were kivo not still holding the command's leader. The
    stop at the end of the wait must not reach it."""
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no pid namespace here: " + probe.stderr.decode(errors="replace"))
    script = tmp_path / "reuse.py"
    script.write_text(PID_REUSE)
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", PY, str(script), kivo_path(), str(tmp_path)],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["kivo"] == 0, got
    assert got["alive"], f"an unrelated process that took the pid got kivo's stop: {got}"

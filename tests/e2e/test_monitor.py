"""`monitor ping`, `monitor status` and `monitor exec` against the stand-in service, its monitoring
endpoint and its upload target."""
import json
import os
import pathlib
import resource
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from service import Reply, error_reply  # noqa: E402
from conftest import kivo_path  # noqa: E402
from support import pid_ended, wait_pid  # noqa: E402

HOST = socket.gethostname()


@pytest.fixture
def svc(svc):
    svc.fixtures["presign"]["url"] = svc.upload_url
    return svc


@pytest.fixture
def tmpdir_env(tmp_path):
    d = tmp_path / "tmp"
    d.mkdir()
    return d


def env_for(svc, home, tmpdir, **extra):
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "KIVO_NO_PROMPT": "1",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ADDR": svc.url,
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "KIVO_MONITOR_ADDR": svc.monitor_url,
        "TMPDIR": str(tmpdir),
    }
    for k, v in extra.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return e


@pytest.fixture
def mon(svc, home, tmpdir_env):
    def run(*args, input=None, timeout=60, stdout=subprocess.PIPE, **extra):
        kw = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
        if not isinstance(input, bytes):
            kw["text"] = True
        return subprocess.run([kivo_path(), "monitor", *args], env=env_for(svc, home, tmpdir_env, **extra),
                              stdout=stdout, stderr=subprocess.PIPE, timeout=timeout, **kw)
    return run


def pings(svc):
    return [r for r in svc.requests if r.path.startswith("/ping/")]


def query(rec):
    return urllib.parse.parse_qsl(rec.query, keep_blank_values=True)


def by_state(svc, state):
    return [r for r in pings(svc) if dict(query(r)).get("state") == state]


def uploads(svc):
    return [r for r in svc.requests if r.path.startswith("/upload/")]


def presigns(svc):
    return [r for r in svc.requests if r.path.endswith("/logs/presign")]


def completes(svc):
    return [r for r in svc.requests if r.path.endswith("/logs/upload_complete")]


# ---- ping ----

@pytest.mark.parametrize("args,extra,target", [
    (["ABCD"], {}, f"host={urllib.parse.quote_plus(HOST)}&state=ping"),
    (["ABCD", "--message=Error: Job was not successful"], {},
     f"host={urllib.parse.quote_plus(HOST)}&message=Error%3A+Job+was+not+successful&state=ping"),
    (["ABCD"], {"KIVO_MONITOR_STATE": ""}, f"host={urllib.parse.quote_plus(HOST)}&state=ping"),
    (["ABCD", "--state=finish", "--host=agent1"], {}, "host=agent1&state=finish"),
    (["ABCD", "--host="], {}, f"host={urllib.parse.quote_plus(HOST)}&state=ping"),
    (["ABCD"], {"KIVO_MONITOR_HOST": "h 1", "KIVO_MONITOR_MESSAGE": "m&n"}, "host=h+1&message=m%26n&state=ping"),
    (["A/B?c"], {}, f"host={urllib.parse.quote_plus(HOST)}&state=ping"),
])
def test_ping_request(mon, svc, args, extra, target):
    proc = mon("ping", *args, **extra)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""
    [req] = pings(svc)
    assert req.method == "GET" and req.body == b""
    key = urllib.parse.quote(args[0], safe="")
    assert req.target == f"/ping/{key}?{target}"
    assert req.header("User-Agent").startswith("Kivo-Client/")
    assert req.header("Authorization") is None


@pytest.mark.parametrize("status,error", [
    (200, None), (204, None),
    (205, "Failed, bad response: 205 Reset Content"),
    (404, "Failed, bad response: 404 Not Found"),
    (500, "Failed, bad response: 500 Internal Server Error"),
])
def test_ping_status(mon, svc, status, error):
    svc.monitor_replies.append(Reply(status, ""))
    proc = mon("ping", "ABCD")
    if error is None:
        assert proc.returncode == 0, proc.stderr
        assert proc.stderr == ""
    else:
        assert proc.returncode == 1
        assert proc.stderr == f"Error: {error}\n"


def test_ping_without_key_or_endpoint(mon, svc):
    proc = mon("ping")
    assert proc.returncode == 1
    assert proc.stderr == "Error: KEY must be specified\nSee 'kivo monitor ping -h' for help and examples\n"
    assert pings(svc) == []
    proc = mon("ping", "ABCD", KIVO_MONITOR_ADDR="http://127.0.0.1:9")
    assert proc.returncode == 1 and proc.stderr.startswith("Error: ")


# ---- status ----

def test_status(mon, svc):
    proc = mon("status", "backup", "--api-key", "k1", KIVO_LOG_FORMAT="json")
    assert proc.returncode == 0, proc.stderr
    assert [json.loads(x)["msg"] for x in proc.stderr.splitlines()] == ["nightly backup: up"]
    assert svc.requests_to("/v1/monitors/backup")[0].header("Authorization") == "Bearer k1"

    svc.fixtures["monitors"].append(dict(svc.fixtures["monitors"][0], name="hourly sync", status="down"))
    proc = mon("status", KIVO_API_KEY="k1", KIVO_LOG_FORMAT="json")
    assert [json.loads(x)["msg"] for x in proc.stderr.splitlines()] == ["nightly backup: up", "hourly sync: down"]

    svc.fixtures["monitors"] = []
    proc = mon("status", KIVO_API_KEY="k1")
    assert proc.returncode == 0 and proc.stderr == "" and proc.stdout == ""


@pytest.mark.parametrize("args,path,prefix", [
    (["nope"], "/v1/monitors/nope", "Failed to get monitor: Monitor not found"),
    ([], "/v1/monitors", "Failed to list monitors: Nope"),
])
def test_status_failures(mon, svc, args, path, prefix):
    svc.script("GET", "/v1/monitors", [error_reply(500, "Internal", "Nope")])
    proc = mon("status", *args, KIVO_API_KEY="k1")
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"Error: {prefix}\n  Code: "), proc.stderr


def test_status_needs_an_api_key(mon, svc):
    proc = mon("status")
    assert proc.returncode == 1 and "Command require an API key" in proc.stderr
    assert [r for r in svc.requests if r.path.startswith("/v1/monitors")] == []


# ---- exec ----

def log_dir(tmpdir):
    return tmpdir / f"kivo-monitor-{os.getuid()}"


def test_exec_false(mon, svc, tmpdir_env):
    proc = mon("exec", "ABCD", "--", "false")
    assert proc.returncode == 0, proc.stderr
    assert "Running subcommand: false" in proc.stderr
    [start] = by_state(svc, "start")
    [fail] = by_state(svc, "fail")
    assert dict(query(start)) == {"host": HOST, "state": "start"}
    assert query(fail) == [("host", HOST), ("message", "exit status 1"), ("state", "fail")]
    [pre] = presigns(svc)
    assert pre.path == "/v1/monitors/ABCD/logs/presign"
    event_id = pre.json()["event_id"]
    assert event_id in (101, 102)
    [up] = uploads(svc)
    assert up.method == "PUT" and up.body == b""
    assert up.header("Content-Length") == "0"
    assert up.header("User-Agent").startswith("Kivo-Client/")
    assert up.header("Authorization") is None and up.header("Content-Type") is None
    [done] = completes(svc)
    assert done.json() == {"event_id": event_id}
    assert list(log_dir(tmpdir_env).iterdir()) == []
    assert (log_dir(tmpdir_env).stat().st_mode & 0o777) == 0o700


def test_exec_shell_line_keeps_the_order_of_both_streams(mon, svc, tmpdir_env):
    line = "echo one; echo two >&2; echo three; echo four >&2"
    proc = mon("exec", "ABCD", "--host=agent1", "--", line)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "one\ntwo\nthree\nfour\n"
    assert uploads(svc)[0].body == b"one\ntwo\nthree\nfour\n"
    assert [dict(query(r))["host"] for r in pings(svc)] == ["agent1", "agent1"]
    assert len(by_state(svc, "finish")) == 1 and "message" not in dict(query(by_state(svc, "finish")[0]))
    assert list(log_dir(tmpdir_env).iterdir()) == []


def test_exec_words_reach_the_command_unchanged(mon, svc):
    words = ["a b", "it's", '"q"', "$HOME", "*", "#c", "", "x;y", "~", "tab\tnew\nline"]
    proc = mon("exec", "ABCD", "--", "printf", "[%s]\\n", *words)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "".join(f"[{w}]\n" for w in words)


def test_exec_passes_input_and_marks_the_environment(mon, svc):
    proc = mon("exec", "ABCD", "--", "cat; echo \"env=$KIVO_MONITOR_EXEC\"", input="hello\nworld\n",
               KIVO_MONITOR_EXEC="0")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "hello\nworld\nenv=1\n"


def test_exec_runs_in_its_own_process_group(mon, svc):
    proc = mon("exec", "ABCD", "--", "ps -o pgid= -p $$; ps -o pgid= -p $PPID")
    assert proc.returncode == 0, proc.stderr
    child, parent = proc.stdout.split()
    assert child != parent


def exec_until_sigterm(svc, home, tmpdir_env, line, ready):
    """`monitor exec` of line, sent SIGTERM once ready(process) returns; the run reports the signal and ends."""
    p = subprocess.Popen([kivo_path(), "monitor", "exec", "ABCD", "--", line],
                         env=env_for(svc, home, tmpdir_env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        ready(p)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
    assert p.returncode == 0, err
    [fail] = by_state(svc, "fail")
    assert dict(query(fail))["message"] == "signal: terminated"
    assert len(completes(svc)) == 1


def test_exec_sigterm_reaches_the_child(svc, home, tmpdir_env):
    def sleeping(p):
        deadline = time.time() + 20
        while time.time() < deadline:
            if by_state(svc, "start") and subprocess.run(["pgrep", "-P", str(p.pid), "-x", "sleep"],
                                                         capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
    exec_until_sigterm(svc, home, tmpdir_env, "sleep 30", sleeping)


def test_exec_sigterm_ends_the_script_with_its_commands(svc, home, tmpdir_env, tmp_path):
    """The relayed signal goes to the command's group: a script's own commands end with it, as they would
    had the line been typed in a terminal; kivo does not wait on the output they held."""
    pidfile = tmp_path / "sleep.pid"
    left = []
    exec_until_sigterm(svc, home, tmpdir_env, f"sleep 1000 & echo $! > {pidfile}; wait",
                       lambda p: left.append(wait_pid(pidfile)))
    assert pid_ended(left[0], 10), "the script's sleep was left running"


def test_exec_ends_with_the_shell_not_with_what_holds_its_output(mon, svc, tmp_path):
    """A command left running in the background keeps the output pipe open; the run ends with the shell."""
    pidfile = tmp_path / "sleep.pid"
    try:
        proc = mon("exec", "ABCD", "--", f"sleep 1000 & echo $! > {pidfile}; echo done")
    finally:
        if pidfile.exists() and pidfile.read_text().strip():
            os.kill(int(pidfile.read_text()), signal.SIGKILL)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "done\n"
    assert len(by_state(svc, "finish")) == 1
    assert uploads(svc)[0].body == b"done\n"


def test_exec_child_gets_the_descriptor_limit_kivo_was_started_with(svc, home, tmpdir_env):
    """kivo raises its own soft limit to the hard one; the command sees the limit kivo was given."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 512:
        pytest.skip("hard descriptor limit too low to tell the two apart")
    line = "ulimit -n; grep 'Max open files' /proc/$PPID/limits"
    proc = subprocess.run([kivo_path(), "monitor", "exec", "ABCD", "--", line], env=env_for(svc, home, tmpdir_env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (512, hard)))
    assert proc.returncode == 0, proc.stderr
    child, kivo_limits = proc.stdout.splitlines()
    assert child == "512"
    assert kivo_limits.split()[3:5] == [str(hard), str(hard)], kivo_limits


@pytest.mark.parametrize("word,status,err", [
    ("-v", 2, "flag provided but not defined: -v\nUsage of exec:\n"),
    ("--verbose=1", 2, "flag provided but not defined: -verbose\nUsage of exec:\n"),
    ("---x", 2, "bad flag syntax: ---x\nUsage of exec:\n"),
    ("-h", 0, "Usage of exec:\n"),
    ("--help", 0, "Usage of exec:\n"),
])
def test_exec_option_like_command(mon, svc, word, status, err):
    proc = mon("exec", "ABCD", "--", word, "x")
    assert proc.returncode == status
    assert proc.stderr == err
    assert pings(svc) == []


@pytest.mark.parametrize("args,message", [
    ([], "KEY must be specified"),
    (["ABCD"], "COMMAND must be specified"),
    (["ABCD", "--", "--", "true"], "KEY must be specified"),
])
def test_exec_usage_errors(mon, svc, args, message):
    proc = mon("exec", *args)
    assert proc.returncode == 1
    assert proc.stderr.endswith(f"Error: {message}\nSee 'kivo monitor exec -h' for help and examples\n")
    assert pings(svc) == []


def test_exec_no_stdout(mon, svc, tmpdir_env):
    proc = mon("exec", "ABCD", "--no-stdout", "--", "echo out; echo err >&2")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "out\nerr\n"
    assert len(by_state(svc, "finish")) == 1
    assert presigns(svc) == [] and uploads(svc) == []
    assert not log_dir(tmpdir_env).exists()


@pytest.mark.parametrize("header", [None, "0", "-1", "abc"])
def test_exec_closing_report_without_event_id_uploads_nothing(mon, svc, header):
    svc.monitor_replies_for["finish"] = [Reply(200, "", {} if header is None else {"X-Kivo-Monitor-Event-Id": header})]
    proc = mon("exec", "ABCD", "--", "true")
    assert proc.returncode == 0, proc.stderr
    assert len(by_state(svc, "finish")) == 1
    assert presigns(svc) == []


def test_exec_failed_reports_are_logged(mon, svc):
    svc.monitor_replies_for["start"] = [Reply(500, "")]
    svc.monitor_replies_for["finish"] = [Reply(503, "")]
    proc = mon("exec", "ABCD", "--", "true")
    assert proc.returncode == 0, proc.stderr
    assert "Failed to send ping: Failed, bad response: 500 Internal Server Error" in proc.stderr
    assert "Failed to send ping: Failed, bad response: 503 Service Unavailable" in proc.stderr
    assert presigns(svc) == []


def test_exec_key_with_slash(mon, svc, tmpdir_env):
    proc = mon("exec", "a/b", "--", "echo hi")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "hi\n"
    want = (f'Failed to create temp file: create temp file in \\"{log_dir(tmpdir_env)}\\": '
            "createtemp exec-a/b-*.log: pattern contains path separator")
    assert want in proc.stderr
    assert [r.path for r in pings(svc)] == ["/ping/a%2Fb", "/ping/a%2Fb"]
    assert presigns(svc) == [] and uploads(svc) == []


def test_exec_refuses_a_shared_log_directory(mon, svc, tmpdir_env):
    d = log_dir(tmpdir_env)
    d.mkdir(mode=0o755)
    d.chmod(0o755)
    proc = mon("exec", "ABCD", "--", "echo hi")
    assert proc.returncode == 0, proc.stderr
    assert f'Failed to create temp file: create temp dir \\"{d}\\": ' in proc.stderr
    assert presigns(svc) == [] and list(d.iterdir()) == []


def test_exec_upload_failure_is_still_confirmed(mon, svc, tmpdir_env):
    svc.upload_status = 500
    proc = mon("exec", "ABCD", "--", "echo data")
    assert proc.returncode == 0, proc.stderr
    assert uploads(svc)[0].body == b"data\n"
    assert len(completes(svc)) == 1
    assert list(log_dir(tmpdir_env).iterdir()) == []


def test_exec_presign_failure_is_logged(mon, svc, tmpdir_env):
    svc.fixtures["presign"]["url"] = ""
    proc = mon("exec", "ABCD", "--", "true")
    assert proc.returncode == 0, proc.stderr
    assert "Failed to ship log data: presign URL not found" in proc.stderr
    assert uploads(svc) == [] and completes(svc) == []
    assert list(log_dir(tmpdir_env).iterdir()) == []


def test_exec_uploads_the_last_hundred_million_bytes(mon, svc, tmpdir_env):
    line = b"0123456789abcde\n"
    proc = mon("exec", "ABCD", "--", "yes 0123456789abcde | head -c 150000000", stdout=subprocess.DEVNULL,
               input=b"", timeout=240)
    assert proc.returncode == 0, proc.stderr
    [up] = uploads(svc)
    assert len(up.body) == 100_000_000
    assert up.body == line * 6_250_000
    assert list(log_dir(tmpdir_env).iterdir()) == []


# ---- exec: stops and outputs that outlive the shell ----

@pytest.mark.skipif(not os.path.exists("/usr/bin/tmux"), reason="tmux not installed")
@pytest.mark.parametrize("line,stopped", [
    # The shell itself reads the terminal (a password prompt's read).
    ("read x </dev/tty; echo got", True),
    # A command of the script sets the terminal's modes.
    ("stty -echo </dev/tty; echo set", False),
])
def test_exec_interrupt_ends_a_command_the_terminal_stopped(svc, home, tmpdir_env, tmp_path, term, line, stopped):
    """The command runs in a background group, so the terminal stops it when it touches the terminal; ctrl+c
    must still end it (the relayed interrupt comes with SIGCONT) and kivo reports the run."""
    pidfile = tmp_path / "shell.pid"
    term.start_argv([kivo_path(), "monitor", "exec", "ABCD", "--", f"echo $$ > {pidfile}; {line}"],
                    env_for(svc, home, tmpdir_env), tmp_path)
    shell = wait_pid(pidfile)
    if stopped:
        term.wait_for("The command was stopped by SIGTTIN", timeout=60)
    else:
        # The script waits for stty, which the terminal stopped.
        def stty_stopped():
            for d in os.listdir("/proc"):
                try:
                    stat = open(f"/proc/{d}/stat").read()
                except OSError:
                    continue
                fields = stat.rpartition(")")[2].split()
                if fields[1] == str(shell) and fields[0] == "T":
                    return True
            return False
        deadline = time.monotonic() + 60
        while not stty_stopped():
            assert time.monotonic() < deadline, term.screen()
            time.sleep(0.05)
    term.keys("C-c")
    assert term.status(timeout=60) == 0, term.screen()
    assert pid_ended(shell), "the command was left running"
    [fail] = by_state(svc, "fail")
    assert dict(query(fail))["message"] == "signal: interrupt"


BACKGROUND_WRITER = r"""
import os, sys, time
shell, counter = int(sys.argv[1]), sys.argv[2]
def ended(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True
while not ended(shell):
    time.sleep(0.01)
# Well past a pipe's capacity, all after the shell has gone.
chunk = b"x" * 65536
for i in range(1, 65):
    os.write(1, chunk)
    with open(counter + ".tmp", "w") as f:
        f.write(str(i))
    os.replace(counter + ".tmp", counter)
time.sleep(1000)
"""


def test_exec_output_left_to_a_background_command_is_drained(svc, home, tmpdir_env, tmp_path):
    """A command the script leaves running keeps writing after the shell has gone: kivo goes on reading
    (and dropping) it for as long as it runs, so the command neither dies of SIGPIPE nor blocks."""
    writer = tmp_path / "writer.py"
    writer.write_text(BACKGROUND_WRITER)
    counter, pidfile = tmp_path / "count", tmp_path / "writer.pid"
    # kivo keeps running while the presign answer is held.
    svc.script("POST", "/v1/monitors/ABCD/logs/presign", [Reply(200, {"url": svc.upload_url}, delay=120)])
    p = subprocess.Popen([kivo_path(), "monitor", "exec", "ABCD", "--",
                          f"/usr/bin/python3 {writer} $$ {counter} & echo $! > {pidfile}; echo started"],
                         env=env_for(svc, home, tmpdir_env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    background = None
    try:
        background = wait_pid(pidfile)
        deadline = time.monotonic() + 60
        while not (counter.exists() and counter.read_text() == "64"):
            assert not pid_ended(background), "the background command died (SIGPIPE) at " + (
                counter.read_text() if counter.exists() else "its first write")
            assert time.monotonic() < deadline, "the background command is blocked on its output"
            time.sleep(0.05)
        assert p.poll() is None, "kivo ended before the held answer"
        assert not pid_ended(background)
    finally:
        p.kill()
        p.communicate()
        if background:
            os.kill(background, signal.SIGKILL)

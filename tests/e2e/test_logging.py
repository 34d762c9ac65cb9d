"""Logger set-up from the global flags: formats, levels, destinations, colours, fatal stops.

Most cases drive tests/helpers/log_probe, which runs the same set-up code as the commands and then
writes the records named on its command line ("level:message", "+key=value" for the next record).
"""
import json
import os
import pathlib
import pty
import re
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLOCK = r"\d\d:\d\d:\d\d"


def probe_path() -> str:
    kivo_bin = os.environ.get("KIVO_BIN") or str(ROOT / "build" / "test" / "cmd" / "kivo" / "kivo")
    path = pathlib.Path(kivo_bin).resolve().parents[2] / "tests" / "log_probe"
    if not path.exists():
        pytest.skip(f"log_probe not built at {path}")
    return str(path)


def env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "TZ": "UTC"}


def probe(*args):
    return subprocess.run([probe_path(), *args], env=env(), capture_output=True, text=True, timeout=30)


def read_all(fd):
    out = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO once the other side is closed
            break
        if not chunk:
            break
        out += chunk
    return out.decode()


def probe_on_tty(*args, tty_stdout=False, tty_stderr=True):
    """Runs the probe with stdout and/or stderr on a pseudo-terminal; returns (rc, tty, stdout, stderr)."""
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([probe_path(), *args], env=env(), stdin=subprocess.DEVNULL,
                             stdout=slave if tty_stdout else subprocess.PIPE,
                             stderr=slave if tty_stderr else subprocess.PIPE)
    finally:
        os.close(slave)
    tty_text = read_all(master)
    os.close(master)
    out, err = p.communicate(timeout=30)
    return p.returncode, tty_text.replace("\r\n", "\n"), (out or b"").decode(), (err or b"").decode()


def test_rejected_level_is_a_fatal_record():
    r = probe("--log-level", "verbose", "info:never")
    assert r.returncode == 1
    assert r.stdout == ""
    assert re.fullmatch(
        rf'time="{CLOCK}" level=fatal msg="Failed to parse level: not a valid log level: \\"verbose\\""\n', r.stderr
    ), r.stderr


@pytest.mark.parametrize(
    "level,shown,hidden",
    [
        ("", ["info"], ["debug"]),  # empty keeps info
        ("WARN", ["warning", "error"], ["info"]),
        ("Warning", ["warning"], ["info"]),
        ("trace", ["trace", "debug", "info"], []),
        ("error", ["error"], ["warning"]),
    ],
)
def test_levels(level, shown, hidden):
    r = probe("--log-level", level, "trace:t", "debug:d", "info:i", "warn:w", "error:e")
    assert r.returncode == 0, r.stderr
    levels = re.findall(r"level=(\w+)", r.stderr)
    for name in shown:
        assert name in levels
    for name in hidden:
        assert name not in levels


def test_json_needs_exact_lower_case_name():
    r = probe("--log-format", "JSON", "info:hello")
    assert re.fullmatch(rf'time="{CLOCK}" level=info msg=hello\n', r.stderr), r.stderr


def test_text_record_quoting_and_field_order():
    r = probe("--log-format", "text", "+zeta=last", "+alpha=two words", "+mid=a/b@c", "+empty=", "warn:Bye now")
    assert re.fullmatch(
        rf'time="{CLOCK}" level=warning msg="Bye now" alpha="two words" empty= mid=a/b@c zeta=last\n', r.stderr
    ), r.stderr


def test_json_records_with_global_fields():
    r = probe("--log-format", "json", "--field", "name=web", "info:<a> & b", "+name=own", "warn:mine", "error:e")
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 3
    assert re.fullmatch(
        r'\{"level":"info","msg":"\\u003ca\\u003e \\u0026 b","name":"web","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}',
        lines[0],
    ), lines[0]
    assert json.loads(lines[1])["name"] == "own"
    assert json.loads(lines[1])["level"] == "warning"
    assert json.loads(lines[2])["name"] == "web"


def test_json_leaves_out_empty_global_fields():
    r = probe("--log-format", "json", "--field", "name=", "info:x")
    rec = json.loads(r.stderr)
    assert list(rec) == ["level", "msg", "time"]


def test_text_format_carries_no_global_fields():
    r = probe("--field", "name=web", "info:x")
    assert "name" not in r.stderr


def test_log_file_in_new_directories(tmp_path):
    path = tmp_path / "x" / "a" / "b.log"
    rc, tty, out, _ = probe_on_tty("--log", str(path), "info:first", "+k=v", "warn:second")
    assert rc == 0
    assert out == ""
    # The announcement goes to the old destination (a terminal here, so in colour) before the switch.
    assert re.fullmatch(rf"\x1b\[36mINFO\x1b\[0m\[{CLOCK}\] Log output file: {re.escape(str(path))} *\n", tty), repr(tty)
    text = path.read_text()
    assert "\x1b" not in text
    assert re.fullmatch(rf'time="{CLOCK}" level=info msg=first\ntime="{CLOCK}" level=warning msg=second k=v\n', text)
    # Only the owner may read it or list its new directories.
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE((tmp_path / "x").stat().st_mode) == 0o700
    # A second run appends.
    probe("--log", str(path), "error:third")
    lines = path.read_text().splitlines()
    assert len(lines) == 3 and lines[2].endswith("level=error msg=third")


def test_log_file_that_cannot_be_opened(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    r = probe("--log", str(blocker / "sub" / "a.log"), "info:x")
    assert r.returncode == 1
    assert re.fullmatch(
        rf'time="{CLOCK}" level=fatal msg="Failed to open log file: open {re.escape(str(blocker))}/sub/a.log: not a directory"\n',
        r.stderr,
    ), r.stderr


@pytest.mark.parametrize(
    "args,coloured",
    [
        (["--log", "stdout"], True),
        (["--log", "stdout", "--no-colors"], False),
    ],
)
def test_log_stdout_on_a_terminal(args, coloured):
    rc, tty, _, err = probe_on_tty(*args, "info:hello", tty_stdout=True, tty_stderr=False)
    assert rc == 0
    assert err == ""
    if coloured:
        assert re.fullmatch(rf"\x1b\[36mINFO\x1b\[0m\[{CLOCK}\] hello {{39}} \n", tty), repr(tty)
    else:
        assert re.fullmatch(rf'time="{CLOCK}" level=info msg=hello\n', tty), repr(tty)


def test_stdout_pipe_is_not_coloured_even_with_stderr_a_terminal():
    rc, tty, out, _ = probe_on_tty("--log", "stdout", "info:hello", tty_stderr=True)
    assert rc == 0
    assert tty == ""
    assert re.fullmatch(rf'time="{CLOCK}" level=info msg=hello\n', out)


def test_plain_logger():
    r = probe("--plain", "warn:Secret not found", "error:Failed", "+k=v", "info:Done")
    assert r.stderr == "Warning: Secret not found\nError: Failed\nDone\n"


def test_plain_logger_with_json_or_destination(tmp_path):
    r = probe("--plain", "--log-format", "json", "warn:careful")
    rec = json.loads(r.stderr)
    assert rec["level"] == "warning" and rec["msg"] == "careful"
    path = tmp_path / "s.log"
    r = probe("--plain", "--log", str(path), "warn:careful")
    assert re.fullmatch(rf'time="{CLOCK}" level=warning msg=careful\n', path.read_text())


def require_config_command(kivo):
    help_text = kivo("config", "--help")
    if help_text.returncode != 0 or "check" not in help_text.stdout + help_text.stderr:
        pytest.skip("config commands not built yet")


def test_config_check_with_rejected_level(kivo):
    require_config_command(kivo)
    r = kivo("config", "check", "--log-level", "verbose")
    assert r.returncode == 1
    assert re.fullmatch(
        rf'time="{CLOCK}" level=fatal msg="Failed to parse level: not a valid log level: \\"verbose\\""\n', r.stderr
    ), r.stderr


@pytest.mark.parametrize(
    "args,env,shown",
    [
        ([], {"KIVO_LOG_LEVEL": ""}, True),  # empty keeps info
        (["--log-level", "WARN"], {}, False),
        ([], {"KIVO_LOG_LEVEL": "error"}, False),
        (["--log-level", "info"], {"KIVO_LOG_LEVEL": "error"}, True),
    ],
)
def test_config_check_levels(kivo, args, env, shown):
    require_config_command(kivo)
    r = kivo("config", "check", *args, env=env)
    assert r.returncode == 0, r.stderr
    assert ("Valid configuration file at" in r.stderr) == shown, r.stderr


def test_config_check_formats_and_file(kivo, tmp_path):
    require_config_command(kivo)
    r = kivo("config", "check", "--log-format", "JSON")
    assert re.match(rf'time="{CLOCK}" level=info msg="Valid configuration file at ', r.stderr), r.stderr
    r = kivo("config", "check", env={"KIVO_LOG_FORMAT": "json"})
    assert json.loads(r.stderr)["msg"].startswith("Valid configuration file at ")
    path = tmp_path / "logs" / "kivo.log"
    r = kivo("config", "check", "--log", str(path))
    assert r.returncode == 0
    assert re.fullmatch(rf'time="{CLOCK}" level=info msg="Log output file: {re.escape(str(path))}"\n', r.stderr)
    assert "Valid configuration file at" in path.read_text()

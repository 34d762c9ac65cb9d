"""`kivo trigger smtp` and `kivo trigger webhook` end to end: the real binary against the stand-in
service and node, mail sent with swaks (and smtplib where one connection must carry several
messages), requests with curl, at the node's public port."""
import hashlib
import os
import pathlib
import re
import signal
import smtplib
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import kivo_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import error_reply  # noqa: E402
from support import curl_code, free_port, stop_process  # noqa: E402

# Saves each run's environment and standard input, one pair of files per run. A subject of
# "noread" makes it leave without reading its input; "fail" makes it exit 2; "slow" waits for a
# second run beside it.
RECORDER = r"""#!/bin/sh
d="$REC_DIR"
n="$(date +%s%N)-$$"
case "$KIVO_MAIL_HEADER_SUBJECT" in
  noread) echo noread > "$d/$n.done"; exit 0 ;;
  fail) cat > /dev/null; echo "to stderr" >&2; exit 2 ;;
  slow)
    # Waits (up to 20 s) for a second run to start: run one after the other, the first ends
    # before the second starts.
    date +%s%N > "$d/$n.start"; i=0
    while [ "$(ls "$d" | grep -c '[.]start$')" -lt 2 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
    date +%s%N > "$d/$n.end" ;;
esac
env > "$d/$n.env"
cat > "$d/$n.in"
echo "recorded $n"
mv "$d/$n.in" "$d/$n.done"
"""


class Trigger:
    """One running trigger command; its log lines (standard error) are collected."""

    def __init__(self, svc, node, tmp_path, args, env=None):
        self.dir = tmp_path / "runs"
        self.dir.mkdir(exist_ok=True)
        self.cwd = tmp_path / "cwd"
        self.cwd.mkdir(exist_ok=True)
        script = tmp_path / "record.sh"
        script.write_text(RECORDER)
        script.chmod(0o755)
        self.script = str(script)
        svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
        node.server_info = {"host_url": "tcp://127.0.0.1:{port}"}
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmp_path),
            "XDG_CONFIG_HOME": str(tmp_path / ".config"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_ADDR": svc.url,
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
            "KIVO_TOKEN": "user-token",
            "REC_DIR": str(self.dir),
        }
        e.update(env or {})
        args = [a.replace("{script}", self.script) for a in args]
        self.p = subprocess.Popen([kivo_path(), *args], cwd=self.cwd, env=e, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self.cond = threading.Condition()
        for stream in (self.p.stdout, self.p.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, pattern, timeout=60):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} in log:\n" + "\n".join(self.lines[-60:]))
                self.cond.wait(min(left, 0.2))

    def logged(self, text):
        with self.cond:
            return [l for l in self.lines if text in l]

    def public_port(self):
        m = self.wait_log(r"to execute the command")
        return int(re.search(r"127\.0\.0\.1:(\d+)", m.string).group(1))

    def runs(self, n, timeout=60):
        """Waits for n recorded runs: [(env dict, stdin bytes)], oldest first."""
        end = time.monotonic() + timeout
        while True:
            done = sorted(self.dir.glob("*.done"))
            if len(done) >= n:
                out = []
                for d in done:
                    envf = d.with_suffix(".env")
                    env = {}
                    if envf.exists():
                        for line in envf.read_text(errors="replace").split("\n"):
                            if "=" in line:
                                k, v = line.split("=", 1)
                                env.setdefault(k, v)
                    out.append((env, d.read_bytes(), envf.read_text(errors="replace") if envf.exists() else ""))
                return out
            if time.monotonic() > end:
                raise AssertionError(f"{len(done)} runs, wanted {n}; log:\n" + "\n".join(self.lines[-40:]))
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        stop_process(self.p, sig, timeout)
        time.sleep(0.1)
        return self.p.returncode


@pytest.fixture
def start(svc, node, tmp_path):
    started = []

    def go(*args, env=None):
        t = Trigger(svc, node, tmp_path, list(args), env)
        started.append(t)
        return t

    yield go
    for t in started:
        rc = t.stop()
        report = "\n".join(t.lines)
        assert "AddressSanitizer" not in report and "LeakSanitizer" not in report, report[-6000:]
        assert rc in (0, 1), report[-3000:]


def swaks(port, *args, data=None):
    cmd = ["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "f@x.test", "--to", "a@x.test",
           "--timeout", "20", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


# ---------------------------------------------------------------- trigger smtp


def test_smtp_without_username_any_auth_or_none(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}")
    port = t.public_port()
    assert t.logged("No --username given: anyone who can reach the address can run the command")
    assert swaks(port, "--header", "Subject: plain").returncode == 0
    r = swaks(port, "--auth", "PLAIN", "--auth-user", "anyone", "--auth-password", "anything",
              "--header", "Subject: authed")
    assert r.returncode == 0, r.stdout
    runs = t.runs(2)
    assert sorted(env["KIVO_MAIL_HEADER_SUBJECT"] for env, _, _ in runs) == ["authed", "plain"]
    for env, _, _ in runs:
        assert env["KIVO_MAIL_FROM"] == "f@x.test"
        assert env["KIVO_MAIL_TO"] == "a@x.test"
    assert t.stop(signal.SIGINT) == 0
    assert t.logged("Bye")


def test_smtp_authentication(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "--username", "bob",
              "--password", "s3cret", "{script}")
    port = t.public_port()
    assert not t.logged("No --username given")
    r = swaks(port, "--header", "Subject: noauth")
    assert r.returncode != 0
    assert "502 5.7.0 Please authenticate first" in r.stdout
    for wrong in ["s3creu", "s3cre", "s3cret!", ""]:
        r = swaks(port, "--auth", "PLAIN", "--auth-user", "bob", "--auth-password", wrong)
        assert "535 5.7.8 Authentication failed" in r.stdout, (wrong, r.stdout)
    # One AUTH, then several messages on the same connection.
    with smtplib.SMTP("127.0.0.1", port, timeout=20) as s:
        s.ehlo("client.test")
        assert "PLAIN" in s.esmtp_features["auth"]
        assert s.esmtp_features["size"] == "10485760"
        s.login("bob", "s3cret")
        for i in range(3):
            s.sendmail("f@x.test", ["a@x.test"], f"Subject: many{i}\r\n\r\nbody {i}\r\n")
    runs = t.runs(3)
    assert sorted(env["KIVO_MAIL_HEADER_SUBJECT"] for env, _, _ in runs) == ["many0", "many1", "many2"]
    # No AUTH line (command or answer) reaches the log, even at debug level.
    assert not [l for l in t.lines if "AUTH" in l or "czNjcmV0" in l]


def test_smtp_empty_password(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "--log-level", "debug",
              "{script}", env={"KIVO_TRIGGER_SMTP_USERNAME": "bob", "KIVO_TRIGGER_SMTP_PASSWORD": ""})
    port = t.public_port()
    with smtplib.SMTP("127.0.0.1", port, timeout=20) as s:
        with pytest.raises(smtplib.SMTPAuthenticationError) as e:
            s.login("bob", "x")
        assert e.value.smtp_code == 535
        s.login("bob", "")
        s.sendmail("f@x.test", ["a@x.test"], "Subject: empty\r\n\r\nok\r\n")
    env, _, _ = t.runs(1)[0]
    assert env["KIVO_MAIL_HEADER_SUBJECT"] == "empty"
    # debug level shows what the command wrote on its standard output
    t.wait_log(r"recorded \d+-\d+")


def test_smtp_message_variables(start, tmp_path):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}",
              env={"KIVO_MAIL_FROM": "inherited@x.test"})
    port = t.public_port()
    r = swaks(port, "--to", "a@x.test,b@x.test", "--header", "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=",
              "--header", "X-Q: =?utf-8?Q?caf=C3=A9_au_lait?=", "--header", "Content-Type: text/plain")
    assert r.returncode == 0, r.stdout
    env, _, raw_env = t.runs(1)[0]
    assert env["KIVO_MAIL_TO"] == "a@x.test, b@x.test"
    assert env["KIVO_MAIL_HEADER_SUBJECT"] == "Привет"
    assert env["KIVO_MAIL_HEADER_X_Q"] == "café au lait"
    assert env["KIVO_MAIL_HEADER_CONTENT_TYPE"] == "text/plain"
    # The inherited variable is replaced, and there is only one entry of it.
    assert env["KIVO_MAIL_FROM"] == "f@x.test"
    assert raw_env.count("KIVO_MAIL_FROM=") == 1
    for old in t.dir.glob("*"):
        old.unlink()

    koi = tmp_path / "koi.eml"
    koi.write_text("Subject: =?KOI8-R?B?8NLJ18XU?=\nReceived: from one\nReceived: from two\n\nbody\n")
    assert swaks(port, "--data", f"@{koi}").returncode == 0
    env, stdin, _ = t.runs(1)[0]
    assert env["KIVO_MAIL_HEADER_SUBJECT"] == "=?KOI8-R?B?8NLJ18XU?="
    assert env["KIVO_MAIL_HEADER_RECEIVED"] == "from one, from two"
    # The raw message as received (swaks ends the data with one more line end).
    assert stdin.startswith(b"Subject: =?KOI8-R?B?8NLJ18XU?=\r\nReceived: from one\r\nReceived: from two\r\n\r\nbody\r\n")
    for old in t.dir.glob("*"):
        old.unlink()

    bad = tmp_path / "bad.eml"
    bad.write_text("Subject: fine\nthis is not a header line\n\nbody\n")
    assert swaks(port, "--data", f"@{bad}").returncode == 0
    env, stdin, _ = t.runs(1)[0]
    assert sorted(k for k in env if k.startswith("KIVO_MAIL_")) == ["KIVO_MAIL_FROM", "KIVO_MAIL_TO"]
    assert b"this is not a header line" in stdin


def raw_smtp(port, chunks):
    """Sends each chunk on one connection, reads one whole reply after each, returns every line."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")
    lines = [f.readline()]
    for c in chunks:
        s.sendall(c)
        while True:
            line = f.readline()
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                break
    s.close()
    return [l.decode().rstrip("\r\n") for l in lines]


def test_smtp_oversized_message_runs_nothing(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}")
    port = t.public_port()
    # 10485761 bytes of message, with commands in the body past the limit.
    body = b"Subject: big\r\n\r\n" + b"x" * (10485761 - 16 - 2) + b"\r\n"
    body += b"MAIL FROM:<evil@x.test>\r\nRCPT TO:<evil@x.test>\r\nDATA\r\nSubject: smuggled\r\n\r\n.\r\n"
    replies = raw_smtp(port, [b"EHLO t\r\n", b"MAIL FROM:<f@x.test>\r\n", b"RCPT TO:<a@x.test>\r\n", b"DATA\r\n",
                              body, b"QUIT\r\n"])
    assert "552 5.3.4 Maximum message size exceeded" in replies, replies
    assert "221 2.0.0 Bye" in replies
    r = swaks(port, "--quit-after", "EHLO")
    assert "SIZE 10485760" in r.stdout
    time.sleep(1)
    assert list(t.dir.glob("*.done")) == []
    # MAIL with a SIZE over the limit is refused at once.
    replies = raw_smtp(port, [b"EHLO t\r\n", b"MAIL FROM:<f@x.test> SIZE=10485761\r\n", b"QUIT\r\n"])
    assert "552 5.3.4 Maximum message size exceeded" in replies


def test_smtp_failures_of_the_command(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}")
    port = t.public_port()
    r = swaks(port, "--header", "Subject: fail")
    assert r.returncode == 0 and "250 2.0.0" in r.stdout
    t.wait_log(r"level=error msg=\"Failed to run command: exit status 2\"")
    t.wait_log(r"level=error msg=\"to stderr\"")
    # 8 MiB to a command that reads none of it; the next message still runs.
    huge = "Subject: noread\n\n" + ("z" * 1023 + "\n") * 8192
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "f@x.test", "--to",
                        "a@x.test", "--data", "-"], input=huge, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    assert swaks(port, "--header", "Subject: after").returncode == 0
    subjects = [env.get("KIVO_MAIL_HEADER_SUBJECT") for env, _, _ in t.runs(2)]
    assert "after" in subjects
    assert t.p.poll() is None


def swaks_data(port, message):
    return subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "f@x.test", "--to",
                           "a@x.test", "--data", "-"], input=message, capture_output=True, text=True, timeout=120)


MESSAGES = {
    # One field past the 128 KiB a single environment string may hold.
    "big": "Subject: big\nX-Big: " + "h" * (130 * 1024) + "\n\nbody\n",
    # Fields each under it, together past the total a program is started with (at most 6 MiB).
    "many": "Subject: many\n" + "".join(f"X-H{i}: {'m' * 100000}\n" for i in range(70)) + "\nbody\n",
    "small": "Subject: x\n\nbody\n",
}


@pytest.mark.parametrize("command, message, reply, logged", [
    pytest.param(["{script}"], "big", "552 5.3.4 Message header too large for the command to start",
                 "Failed to run command: argument list too long: KIVO_MAIL_HEADER_X_BIG is longer than",
                 id="one-field-too-long"),
    pytest.param(["{script}"], "many", "552 5.3.4 Message header too large for the command to start",
                 "Failed to run command: argument list too long: ", id="fields-too-long-together"),
    pytest.param(["/nonexistent/kivo-trigger-command"], "small", "554 5.3.0 Failed to start the command",
                 "Failed to run command: no such file or directory", id="no-such-program"),
])
def test_smtp_message_the_command_cannot_take_is_refused(start, command, message, reply, logged):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", *command)
    port = t.public_port()
    r = swaks_data(port, MESSAGES[message])
    assert reply in r.stdout, r.stdout[-3000:]
    assert "250 2.0.0" not in r.stdout
    t.wait_log(re.escape(logged))
    # Refused before anything started; the server serves on.
    assert list(t.dir.glob("*.done")) == []
    if command == ["{script}"]:
        assert swaks(port, "--header", "Subject: after").returncode == 0
        assert [env["KIVO_MAIL_HEADER_SUBJECT"] for env, _, _ in t.runs(1)] == ["after"]
    assert t.p.poll() is None


@pytest.mark.parametrize("kind", ["smtp", "webhook"])
def test_command_environment_lacks_the_trigger_secrets(start, kind):
    env = {"KIVO_TRIGGER_SMTP_PASSWORD": "smtp-pw-e2e", "KIVO_TRIGGER_WEBHOOK_SECRET": "hook-secret-e2e",
           "KIVO_TRIGGER_SMTP_USERNAME": "bob", "KEEP_ME": "kept"}
    if kind == "smtp":
        t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}", env=env)
        r = swaks(t.public_port(), "--auth", "PLAIN", "--auth-user", "bob", "--auth-password", "smtp-pw-e2e")
        assert r.returncode == 0, r.stdout[-2000:]
    else:
        t = start("trigger", "webhook", "{script}", env=env)
        code, _ = curl_code(f"http://127.0.0.1:{t.public_port()}/", "-H", "X-Webhook-Secret: hook-secret-e2e",
                            timeout=60)
        assert code == 200
    got, _, raw = t.runs(1)[0]
    for name, value in (("KIVO_TRIGGER_SMTP_PASSWORD", "smtp-pw-e2e"),
                        ("KIVO_TRIGGER_WEBHOOK_SECRET", "hook-secret-e2e")):
        assert name not in raw and value not in raw, raw
    # Everything else of the environment stays, the token too.
    assert got["KEEP_ME"] == "kept"
    assert got["KIVO_TOKEN"] == "user-token"
    assert got["KIVO_TRIGGER_SMTP_USERNAME"] == "bob"


def test_smtp_messages_run_side_by_side(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}")
    port = t.public_port()
    procs = [subprocess.Popen(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", "f@x.test",
                               "--to", "a@x.test", "--header", "Subject: slow"], stdout=subprocess.DEVNULL)
             for _ in range(2)]
    for p in procs:
        assert p.wait(30) == 0
    t.runs(2)
    starts = sorted(int(p.read_text()) for p in t.dir.glob("*.start"))
    ends = sorted(int(p.read_text()) for p in t.dir.glob("*.end"))
    assert len(starts) == 2
    assert starts[1] < ends[0], "the second command started only after the first ended"


def test_smtp_port_taken(start):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{port}", "{script}")
    t.wait_log(r"level=error .*address already in use")
    t.wait_log("Bye")
    assert t.p.wait(30) == 0
    busy.close()


def test_smtp_bad_cidr_and_missing_command(start, kivo):
    t = start("trigger", "smtp", "{script}", env={"KIVO_CIDR_ALLOW": ""})
    t.wait_log(r'level=fatal msg="Failed to parse CIDR : ')
    assert t.p.wait(30) == 1
    r = kivo("trigger", "smtp", env={"KIVO_TOKEN": "t"})
    assert r.returncode == 1
    assert "Command must be specified\nSee 'kivo trigger smtp -h' for help and examples" in r.stderr


def test_trigger_help(kivo):
    r = kivo("trigger")
    assert r.returncode == 0
    assert "Start a command trigger" in r.stdout
    assert "smtp" in r.stdout and "webhook" in r.stdout
    r = kivo("trigger", "smtp", "--help")
    assert "KIVO_MAIL_HEADER_<NAME>   decoded header value, e.g. KIVO_MAIL_HEADER_SUBJECT" in r.stdout
    assert "kivo trigger smtp --listen-address 127.0.0.1:2525 /tmp/trigger.sh" in r.stdout
    assert "Reject connections that do not match the given CIDRs (repeatable)" in r.stdout
    assert "--service" not in r.stdout
    r = kivo("trigger", "webhook", "--help")
    assert "KIVO_REQUEST_HEADER_<NAME>  header value, e.g. KIVO_REQUEST_HEADER_CONTENT_TYPE" in r.stdout
    assert "Secret to use for validation of an X-Webhook-Secret header" in r.stdout


def test_smtp_service_mode_stops_on_sigterm(start):
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "--service", "kivo", "{script}")
    t.public_port()
    assert t.stop(signal.SIGTERM) == 0
    t.wait_log("Service stopped")
    t.wait_log("Bye")


# ---------------------------------------------------------------- trigger webhook


def test_webhook_secret(start):
    t = start("trigger", "webhook", "--secret", "topsecret", "{script}")
    port = t.public_port()
    assert t.logged("Send an HTTP request to http://127.0.0.1:")
    assert not t.logged("No --secret given")
    for header in [[], ["-H", "X-Webhook-Secret: topsecreT"], ["-H", "X-Webhook-Secret: topsecre"],
                   ["-H", "X-Webhook-Secret: topsecret1"]]:
        code, body = curl_code(f"http://127.0.0.1:{port}/", *header, timeout=60)
        assert (code, body) == (400, b"Validation failed\n"), header
    time.sleep(0.5)
    assert list(t.dir.glob("*.done")) == []
    code, body = curl_code(f"http://127.0.0.1:{port}/hook", "-H", "x-webhook-secret: topsecret",
                           "-H", "X_Webhook_Secret: twin", "-H", "content-type: application/json", "-H", "Accept: a",
                           "-H", "Accept: b", "--data-binary", '{"a":1}', timeout=60)
    assert (code, body) == (200, b"")
    env, stdin, raw = t.runs(1)[0]
    assert stdin == b'{"a":1}'
    assert env["KIVO_REQUEST_METHOD"] == "POST"
    assert env["KIVO_REQUEST_PATH"] == "/hook"
    assert env["KIVO_REQUEST_HEADER_CONTENT_TYPE"] == "application/json"
    assert env["KIVO_REQUEST_HEADER_ACCEPT"] == "a, b"
    assert env["KIVO_REQUEST_HEADER_HOST"] == f"127.0.0.1:{port}"
    assert "topsecret" not in raw and "twin" not in raw and "X_WEBHOOK_SECRET" not in raw


def test_webhook_without_secret_raw_target_and_get(start):
    t = start("trigger", "webhook", "{script}")
    port = t.public_port()
    assert t.logged("No --secret given: anyone who can reach the address can run the command")
    code, _ = curl_code(f"http://127.0.0.1:{port}/a%2Fb?q=%20&x=%2F", "-H", "X-Webhook-Secret: whatever", timeout=60)
    assert code == 200
    env, stdin, raw = t.runs(1)[0]
    assert env["KIVO_REQUEST_METHOD"] == "GET"
    assert env["KIVO_REQUEST_PATH"] == "/a%2Fb"
    assert env["KIVO_REQUEST_QUERY"] == "q=%20&x=%2F"
    assert stdin == b""
    assert "whatever" not in raw


def test_webhook_body_limit(start, tmp_path):
    t = start("trigger", "webhook", "{script}")
    port = t.public_port()
    exact = tmp_path / "exact.bin"
    exact.write_bytes(os.urandom(10485760))
    code, _ = curl_code(f"http://127.0.0.1:{port}/", "--data-binary", f"@{exact}", timeout=60)
    assert code == 200
    _, stdin, _ = t.runs(1)[0]
    sent = subprocess.run(["openssl", "dgst", "-sha256", "-r", str(exact)], capture_output=True, text=True)
    got = hashlib.sha256(stdin).hexdigest()
    assert sent.stdout.split()[0] == got
    for old in t.dir.glob("*"):
        old.unlink()
    over = tmp_path / "over.bin"
    over.write_bytes(b"o" * 10485761)
    r = subprocess.run(["curl", "-sv", "-o", "-", f"http://127.0.0.1:{port}/", "--data-binary", f"@{over}"],
                       capture_output=True, timeout=60)
    assert b"HTTP/1.1 413" in r.stderr
    assert r.stdout == b"Request body too large\n"
    assert b"Connection: close" in r.stderr or b"connection: close" in r.stderr.lower()
    time.sleep(0.5)
    assert list(t.dir.glob("*.done")) == []


def test_webhook_failing_command(start):
    t = start("trigger", "webhook", "sh", "-c", "cat > /dev/null; exit 2")
    port = t.public_port()
    assert curl_code(f"http://127.0.0.1:{port}/", timeout=60)[0] == 200
    t.wait_log("Failed to run command: exit status 2")


def test_content_never_runs(start, tmp_path):
    evil = "$(touch M); `touch M`; touch M"
    t = start("trigger", "webhook", "{script}")
    port = t.public_port()
    code, _ = curl_code(f"http://127.0.0.1:{port}/%24(touch%20M);`touch%20M`?q=$(touch%20M)", "-H", f"X-Evil: {evil}",
                        "--data-binary", evil, timeout=60)
    assert code == 200
    env, stdin, _ = t.runs(1)[0]
    assert env["KIVO_REQUEST_HEADER_X_EVIL"] == evil
    assert stdin == evil.encode()
    s = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{free_port()}", "{script}")
    sport = s.public_port()
    r = swaks(sport, "--header", f"Subject: {evil}", "--header", f"X-Evil: {evil}", "--body", evil)
    assert r.returncode == 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        subjects = [env.get("KIVO_MAIL_HEADER_SUBJECT") for env, _, _ in s.runs(1)]
        if evil in subjects:
            break
        time.sleep(0.1)
    assert evil in subjects
    time.sleep(0.3)
    for root, _, files in os.walk(tmp_path):
        assert "M" not in files, root


def test_webhook_commands_at_once_are_capped(start):
    import http.client
    t = start("trigger", "webhook", "sleep", "6")
    port = t.public_port()
    codes, bodies = [], []
    for _ in range(33):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        c.request("POST", "/", body=b"x")
        r = c.getresponse()
        codes.append(r.status)
        bodies.append(r.read())
        c.close()
    assert codes[:32] == [200] * 32, codes
    assert (codes[32], bodies[32]) == (503, b"Too many commands running\n")
    t.wait_log(r"level=warning msg=\"Too many commands running")


def test_json_records_carry_the_tunnel_name(start):
    import json
    t = start("trigger", "webhook", "--log-format", "json", "--log-level", "debug", "{script}",
              env={"KIVO_TUNNEL_NAME": "hooks"})
    port = t.public_port()
    records = [json.loads(l) for l in t.lines if l.startswith("{")]
    ready = [r for r in records if "to execute the command" in r["msg"]]
    assert ready[0]["msg"] == f'Send an HTTP request to http://127.0.0.1:{port} to execute the command "{t.script}"'
    assert curl_code(f"http://127.0.0.1:{port}/", timeout=60)[0] == 200
    t.wait_log(r'"msg":"recorded ')
    out = [json.loads(l) for l in t.lines if '"msg":"recorded ' in l][0]
    assert out["level"] == "debug" and out["name"] == "hooks"
    assert all(r.get("name") == "hooks" for r in [json.loads(l) for l in t.lines if l.startswith("{")])


def test_missing_token(kivo):
    r = kivo("trigger", "webhook", "true", env={"KIVO_TOKEN": None})
    assert r.returncode == 1
    assert "Kivo token must be specified" in r.stderr


@pytest.mark.parametrize("reply,text", [
    (error_reply(409, "Conflict", "Tunnel already active", "rid-9"), "Tunnel already active. Stop the existing session"),
    (error_reply(403, "Forbidden", "Plan does not allow TCP tunnels"), "Plan does not allow TCP tunnels"),
])
def test_smtp_fatal_tunnel_errors_after_shut_down(start, svc, reply, text):
    listen = free_port()
    svc.script("POST", "/v1/connect", [reply])
    t = start("trigger", "smtp", "--listen-address", f"127.0.0.1:{listen}", "{script}")
    m = t.wait_log(r"level=fatal")
    assert text in m.string
    assert t.p.wait(30) == 1
    assert not t.logged("Bye")
    # The SMTP server was closed before the fatal record.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", listen), timeout=2).close()

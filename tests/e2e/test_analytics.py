"""Usage analytics: one fire-and-forget POST per run, never delaying or changing a command."""
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import Reply  # noqa: E402


def analytics_posts(svc, wait=20.0, want=1):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        got = svc.requests_to("/v1/analytics", "POST")
        if len(got) >= want:
            break
        time.sleep(0.05)
    return svc.requests_to("/v1/analytics", "POST")


# An answer (or a TLS handshake) the peer holds back for longer than a run may take: a run that ends
# has not waited for it, however slow the machine.
HELD = 120
RUN_LIMIT = 60


def run_without_waiting(kivo, *args, env):
    """Runs kivo while its analytics peer holds the answer back; fails if kivo waited for it."""
    try:
        return kivo(*args, env=env, timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"kivo {' '.join(args)} still running after {RUN_LIMIT} s: it waited for the analytics answer")


def no_sanitizer_report(proc):
    assert "Sanitizer" not in proc.stderr, proc.stderr
    assert "runtime error" not in proc.stderr, proc.stderr


def test_config_check_sends_one_post_with_the_payload(kivo, svc):
    proc = kivo("config", "check", env={"KIVO_ANALYTICS_ADDR": svc.url})
    assert proc.returncode == 0, proc.stderr
    posts = analytics_posts(svc)
    assert len(posts) == 1
    post = posts[0]
    assert post.header("User-Agent") == "Kivo-Client/0.38.0"
    assert post.header("Content-Type") == "application/json"
    assert post.body.endswith(b"\n")
    body = json.loads(post.body)
    assert list(body) == ["os", "arch", "version", "command", "events"]
    assert body["os"] == "linux"
    assert body["arch"] in ("amd64", "arm64", "386", "arm", "mips", "mipsle", "mips64", "mips64le", "ppc64le",
                            "riscv64", "s390x", "loong64")
    assert body["version"] == "0.38.0"
    assert body["command"] == "kivo config check"
    assert body["events"] == [{"type": "flag", "key": "install-method", "value": "manual"}]
    # Nothing more arrives later.
    time.sleep(0.3)
    assert len(svc.requests_to("/v1/analytics")) == 1


@pytest.mark.parametrize("env,agent", [
    ({"AI_AGENT": "pytest-agent"}, "pytest-agent"),
    ({"AI_AGENT": "has blank", "CLAUDECODE": "1"}, "claude-code"),
    ({"TERM_PROGRAM": "ZeD"}, "zed-terminal"),
    ({"CLAUDECODE": "true"}, None),
])
def test_coding_agent(kivo, svc, env, agent):
    proc = kivo("version", "--client", env={"KIVO_ANALYTICS_ADDR": svc.url, **env})
    assert proc.returncode == 0, proc.stderr
    posts = analytics_posts(svc)
    assert len(posts) == 1
    body = posts[0].json()
    assert body["command"] == "kivo version"
    if agent is None:
        assert "coding_agent" not in body
    else:
        assert body["coding_agent"] == agent


def test_slow_endpoint_does_not_delay_the_command(kivo, svc):
    svc.script("POST", "/v1/analytics", [Reply(204, "", delay=HELD)])
    proc = run_without_waiting(kivo, "config", "check", env={"KIVO_ANALYTICS_ADDR": svc.url})
    assert proc.returncode == 0, proc.stderr
    assert "Valid configuration file at" in proc.stderr
    no_sanitizer_report(proc)
    assert len(analytics_posts(svc)) == 1


def test_unreachable_endpoint_changes_nothing(kivo):
    fast = kivo("config", "check", "--log-level", "debug")
    assert fast.returncode == 0, fast.stderr
    no_sanitizer_report(fast)
    # No record about the failed send at any level above trace.
    assert "analytics" not in fast.stderr.lower()
    assert "send event" not in fast.stderr.lower()


@pytest.fixture
def silent_tls_peer():
    """A TCP listener that accepts and never answers: a TLS handshake against it hangs."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    conns = []
    stop = threading.Event()

    def accept():
        srv.settimeout(0.2)
        while not stop.is_set():
            try:
                c, _ = srv.accept()
                conns.append(c)
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    yield srv.getsockname()[1], conns
    stop.set()
    t.join()
    for c in conns:
        c.close()
    srv.close()


def test_exit_during_tls_handshake_is_clean(kivo, silent_tls_peer):
    port, conns = silent_tls_peer
    for _ in range(3):
        # A run whose send is refused at once, just before: the machine's present speed. A run that
        # waited for the silent peer would take the send's handshake limit (10 s) longer.
        start = time.monotonic()
        kivo("config", "check", env={"KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9"})
        base = time.monotonic() - start
        start = time.monotonic()
        proc = run_without_waiting(kivo, "config", "check", env={"KIVO_ANALYTICS_ADDR": f"https://127.0.0.1:{port}"})
        took = time.monotonic() - start
        assert proc.returncode == 0, proc.stderr
        no_sanitizer_report(proc)
        assert took < base + 5, f"{took:.1f} s against {base:.1f} s for a refused send: it waited for the handshake"
    # The runs ended with their handshake begun (a TLS record came) and never answered.
    hellos = []
    for c in list(conns):
        c.settimeout(RUN_LIMIT)
        hellos += [c.recv(1)]
    assert b"\x16" in hellos, f"no send began a TLS handshake: {hellos}"


def test_fatal_exit_while_sending_is_clean(kivo, svc, tmp_path, silent_tls_peer):
    port, _ = silent_tls_peer
    bad = tmp_path / "bad.yml"
    bad.write_text("tunnels: [unclosed\n")
    for addr in (f"https://127.0.0.1:{port}", svc.url):
        svc.script("POST", "/v1/analytics", [Reply(204, "", delay=HELD)])
        proc = run_without_waiting(kivo, "config", "check", env={"KIVO_ANALYTICS_ADDR": addr, "KIVO_CONFIG": str(bad)})
        assert proc.returncode == 1, proc.stderr
        assert "Failed to load configuration" in proc.stderr
        no_sanitizer_report(proc)


@pytest.mark.parametrize("args", [("whoami",), ("login",)])
def test_whoami_and_login_send_none(kivo, svc, args, home):
    import subprocess
    if args == ("login",):
        # login waits for its callback; stop it once it has printed the address.
        env = {"KIVO_ADDR": svc.url, "KIVO_ANALYTICS_ADDR": svc.url}
        from test_login import start_login  # noqa: E402
        proc, _ = start_login(home, env)
        proc.send_signal(2)
        proc.wait(timeout=10)
    else:
        proc = kivo("whoami", env={"KIVO_TOKEN": "t1", "KIVO_ADDR": svc.url, "KIVO_ANALYTICS_ADDR": svc.url})
        assert proc.returncode == 0, proc.stderr
    time.sleep(0.5)
    assert svc.requests_to("/v1/analytics") == []

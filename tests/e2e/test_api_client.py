"""The service API client against the stand-in service, through the test-only driver program."""
import base64
import os
import pathlib
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import FakeService, Reply, error_reply  # noqa: E402
from pki_common import issue, make_ca  # noqa: E402


def driver_path():
    if os.environ.get("KIVO_API_DRIVER"):
        return os.environ["KIVO_API_DRIVER"]
    kivo = os.environ.get("KIVO_BIN")
    build = pathlib.Path(kivo).resolve().parents[2] if kivo else ROOT / "build" / "test"
    path = build / "tests" / "api_driver" / "kivo_api_driver"
    if not path.exists():
        pytest.skip(f"driver not built at {path}")
    return str(path)


@pytest.fixture
def drive(tmp_path):
    binary = driver_path()

    def run(*args, env=None, timeout=60):
        e = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
        e.update(env or {})
        return subprocess.run([binary, *args], env=e, capture_output=True, text=True, timeout=timeout)

    return run


def test_user_agent_and_credentials_arrive(svc, drive):
    r = drive("--addr", svc.url, "--token", "tok-123", "--retry", "--timeout", "30s", "whoami")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Jane (Free)\n"
    r = drive("--addr", svc.url + "/", "--api-key", "key-9", "--cert", "ssh-ed25519-cert-v01 AAAA\n", "settings")
    assert r.returncode == 0, r.stderr
    first, second = svc.requests
    assert first.method == "GET" and first.target == "/v1/internal/cli"
    assert first.header("User-Agent") == "Kivo-Client/0.38.0"
    assert first.header_values("X-Kivo-User-Token") == ["tok-123"]
    assert first.header("Authorization") is None
    assert first.header("Content-Type") is None
    assert second.target == "/v1/internal/cli/settings"
    assert second.header("Authorization") == "Bearer key-9"
    assert second.header("X-User-Certificate") == base64.b64encode(b"ssh-ed25519-cert-v01 AAAA\n").decode()
    assert second.header("User-Agent") == "Kivo-Client/0.38.0"


def test_json_not_found_is_one_request_and_prints_the_service_error(svc, drive):
    svc.script("GET", "/v1/internal/cli", [error_reply(404, "NotFound", "User not found", "r-1")])
    r = drive("--addr", svc.url, "--token", "t", "--retry", "whoami")
    assert r.returncode == 1
    assert r.stderr.endswith("Error: User not found\n  Code: NotFound\n  Request ID: r-1\n"), r.stderr
    assert len(svc.requests) == 1


def test_503_three_times_waits_one_then_two_seconds(svc, drive):
    svc.script("GET", "/v1/internal/cli", [Reply(503, {})] * 3)
    r = drive("--addr", svc.url, "--token", "t", "--retry", "whoami")
    assert r.returncode == 1
    assert r.stderr.endswith("Error: Unexpected response code: 503 Service Unavailable\n"), r.stderr
    reqs = svc.requests_to("/v1/internal/cli")
    assert len(reqs) == 3
    gaps = [b.at - a.at for a, b in zip(reqs, reqs[1:])]
    assert 0.95 <= gaps[0] < 1.6, gaps
    assert 1.95 <= gaps[1] < 2.6, gaps


@pytest.mark.parametrize("value,attempts", [("0", 1), ("-4", 1), ("1", 2), ("many", 3)])
def test_retry_max(svc, drive, value, attempts):
    svc.script("GET", "/v1/internal/cli/settings", [Reply(500, {"error": "boom", "code": "Internal"})] * 4)
    r = drive("--addr", svc.url, "--retry", "settings", env={"RETRY_MAX": value})
    assert r.returncode == 1
    assert r.stderr.endswith("Error: boom\n  Code: Internal\n"), r.stderr
    assert len(svc.requests) == attempts


def test_429_waits_for_retry_after_then_succeeds(svc, drive):
    svc.script("GET", "/v1/internal/cli/settings", [Reply(429, {"error": "slow down"}, {"Retry-After": "2"})])
    r = drive("--addr", svc.url, "--retry", "--trace", "settings")
    assert r.returncode == 0, r.stderr
    first, second = svc.requests
    assert 1.95 <= second.at - first.at < 2.6
    assert "(status: 429): retrying in 2s (2 left)" in r.stderr


def test_client_errors_and_refused_connections_are_not_retried(svc, drive):
    svc.script("GET", "/v1/internal/cli", [error_reply(400, "BadRequest", "bad")])
    r = drive("--addr", svc.url, "--retry", "whoami")
    assert r.returncode == 1 and len(svc.requests) == 1
    port = svc.port
    svc.stop()
    r = drive("--addr", f"http://127.0.0.1:{port}", "--retry", "--trace", "whoami")
    assert r.returncode == 1
    assert f'Error: Get "http://127.0.0.1:{port}/v1/internal/cli": dial tcp 127.0.0.1:{port}: connect: connection refused' in r.stderr
    assert r.stderr.count("request failed: ") == 1


def test_non_json_error_body(svc, drive):
    svc.script("GET", "/v1/internal/cli", [Reply(502, "<html>bad gateway</html>")])
    r = drive("--addr", svc.url, "whoami")
    assert r.returncode == 1
    assert r.stderr.endswith("Error: failed: <html>bad gateway</html>\n"), r.stderr


# An answer held back far longer than the time-outs below and than a run takes on a busy machine:
# a run that ends with "context deadline exceeded" before it was cut by its own time-out.
HELD = 60


def test_timeout_ends_a_slow_answer(svc, drive):
    svc.script("GET", "/v1/internal/cli", [Reply(200, {}, delay=HELD)])
    start = time.monotonic()
    r = drive("--addr", svc.url, "--timeout", "1s", "whoami")
    took = time.monotonic() - start
    assert r.returncode == 1
    assert "context deadline exceeded" in r.stderr, r.stderr
    assert 1 <= took < HELD / 2, took


def test_timeout_covers_the_waits_between_retries(svc, drive):
    svc.script("GET", "/v1/internal/cli", [Reply(503, {})] * 3)
    r = drive("--addr", svc.url, "--retry", "--timeout", "2500ms", "whoami")
    assert r.returncode == 1
    assert "context deadline exceeded" in r.stderr, r.stderr
    # The waits (1 s, then 2 s) are cut by the time-out: the third try never comes. How many came
    # before it depends on how fast the machine started the run.
    assert len(svc.requests) < 3


def test_trace_log_never_shows_credentials(svc, drive):
    svc.script("GET", "/v1/internal/cli", [Reply(503, {})])
    r = drive("--addr", svc.url, "--token", "SECRET-TOKEN", "--api-key", "SECRET-KEY", "--cert", "SECRET-CERT",
              "--retry", "--trace", "whoami")
    assert r.returncode == 0, r.stderr
    assert f"[DEBUG] GET {svc.url}/v1/internal/cli" in r.stderr
    for secret in ("SECRET-TOKEN", "SECRET-KEY", "SECRET-CERT", base64.b64encode(b"SECRET-CERT").decode()):
        assert secret not in r.stderr


def test_connect_body(svc, drive):
    r = drive("--addr", svc.url, "--token", "t", "connect")
    assert r.returncode == 0, r.stderr
    req = svc.requests[0]
    assert req.method == "POST" and req.target == "/v1/connect"
    assert req.header_values("Content-Type") == ["application/json"]
    assert req.body.endswith(b"}\n")
    body = req.json()
    assert body["client_version"] == 2
    assert body["license"] is None
    assert body["cidr_allow_list"] is None
    assert "tunnel_id" not in body and "app_name" not in body
    assert list(body)[:3] == ["client_version", "client_name", "forwards_to"]
    r = drive("--addr", svc.url, "connect", '{"tunnel_id": 1001, "protocol": "http", "cidr_deny_list": ["10.0.0.0/8"]}')
    assert r.returncode == 0, r.stderr
    body = svc.requests[1].json()
    assert body["tunnel_id"] == 1001 and body["protocol"] == "http" and body["cidr_deny_list"] == ["10.0.0.0/8"]


def test_settings_monitor_and_diagnose_records(svc, drive):
    import json
    r = drive("--addr", svc.url, "settings")
    assert json.loads(r.stdout) == svc.fixtures["client_settings"]
    r = drive("--addr", svc.url, "system-settings")
    assert json.loads(r.stdout)["portal_url"] == "https://portal.example.test"
    r = drive("--addr", svc.url, "ips")
    assert json.loads(r.stdout) == svc.fixtures["system_ips"]
    r = drive("--addr", svc.url, "monitor", "backup")
    assert json.loads(r.stdout) == svc.fixtures["monitor"]
    r = drive("--addr", svc.url, "monitors")
    assert json.loads(r.stdout) == svc.fixtures["monitors"]
    assert "total 1 page 1" in r.stderr
    assert svc.requests[-1].target == "/v1/monitors?page=0&page_size=0"
    r = drive("--addr", svc.url, "presign", "m-1", "42")
    assert json.loads(r.stdout) == {"url": "https://upload.example.test/logs/1"}
    assert svc.requests[-1].json() == {"event_id": 42}
    r = drive("--addr", svc.url, "monitor", "nope")
    assert r.stderr.endswith("Error: Monitor not found\n  Code: NotFound\n  Request ID: r-monitor\n")
    r = drive("--addr", svc.url, "domain-delete", "-5")
    assert r.returncode == 0 and svc.requests[-1].method == "DELETE" and svc.requests[-1].target == "/v1/domains/-5"


def test_proxy_settings_of_the_environment_are_ignored(svc, drive):
    proxy = "http://127.0.0.1:9"
    env = {k: proxy for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
    for extra in ([], ["--retry"]):
        r = drive("--addr", svc.url, *extra, "whoami", env=env)
        assert r.returncode == 0, r.stderr
    assert len(svc.requests) == 2


def test_forced_ipv4_dial_of_a_literal(svc, drive):
    r = drive("--addr", svc.url, "--trace", "whoami", env={"KIVO_FORCE_IPV4": "1"})
    assert r.returncode == 0, r.stderr
    assert "Using IPv4-only mode (KIVO_FORCE_IPV4)" in r.stderr


# ---- TLS ----

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "kivo test CA")
    for name, san in (("good", "IP:127.0.0.1"), ("other", "DNS:other.example.test")):
        issue(d, name, name, san)
    return d


def test_tls_needs_a_trusted_ca(pki, drive):
    with FakeService(tls=(str(pki / "good.pem"), str(pki / "good.key"))) as svc:
        r = drive("--addr", svc.url, "whoami")
        assert r.returncode == 1
        assert "certificate" in r.stderr.lower(), r.stderr
        assert not svc.requests
        r = drive("--addr", svc.url, "whoami", env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        assert r.returncode == 0, r.stderr
        assert r.stdout == "Jane (Free)\n"


def test_tls_name_mismatch_fails(pki, drive):
    with FakeService(tls=(str(pki / "other.pem"), str(pki / "other.key"))) as svc:
        r = drive("--addr", svc.url, "whoami", env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        assert r.returncode == 1
        assert "127.0.0.1" in r.stderr and "match" in r.stderr, r.stderr
        assert not svc.requests

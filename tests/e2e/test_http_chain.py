"""The http command's middleware chain (tests/capture_driver with the command's chain flags, no
tunnel) in front of a Python upstream that echoes what it got; requests with curl, webhook
signatures from openssl."""
import http.client
import http.server
import json
import os
import pty
import select
import subprocess
import time

import pytest

from support import HTTPUpstream, curl_head, free_port
from test_capture import Proc, built, call, wait_listening

EN_DASH = "\u2013"


class Echo(HTTPUpstream):
    """The user's application: answers every request with what it received, as JSON."""

    def __init__(self):
        self.seen = []
        echo = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                got = {"method": self.command, "path": self.path, "headers": dict(self.headers),
                       "header_lines": [f"{k}: {v}" for k, v in self.headers.items()],
                       "body": body.decode("utf-8", "replace")}
                echo.seen.append(got)
                out = json.dumps(got).encode()
                self.send_response(404 if self.path.startswith("/missing") else 200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = _any

        super().__init__(H)


@pytest.fixture
def echo():
    e = Echo()
    yield e
    e.close()


@pytest.fixture
def start(echo):
    started = []

    def run(*args, env=None):
        argv = [built("kivo_capture_driver", "capture_driver"), "--upstream", echo.url, "--no-tunnel",
                "--inspect-addr", "127.0.0.1:%d" % free_port(), *args]
        p = Proc(argv, env)
        started.append(p)
        p.local = p.event("LOCAL").split(" ", 1)[1]
        p.inspect = p.event("INSPECT").split(" ", 1)[1]
        p.event("READY")
        wait_listening(p.inspect)
        return p

    yield run
    for p in started:
        rc = p.close()
        assert rc == 0, "\n".join(p.errlines[-60:])


def entries(p):
    st, _, body = call(f"http://{p.inspect}/v1/history")
    assert st == 200
    return json.loads(body)


def openssl_hmac(secret, body):
    r = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", secret], input=body, capture_output=True, check=True)
    return r.stdout.decode().strip().split()[-1]


CORS_HEADERS = ["access-control-allow-origin", "access-control-allow-credentials",
                "access-control-allow-methods", "access-control-allow-headers"]


def test_cors_answers_options_before_every_guard(start):
    p = start("--cors", "--cidr-allow", "10.0.0.0/8", "--ua-deny", "", "--rate-limit", "1", "--key-auth", "k",
              "--basic-auth", "u:p", "--response-header", "Access-Control-Allow-Origin:https://app.test",
              "--response-header", "access-control-allow-methods:PATCH")
    for _ in range(3):  # the limit of 1 is never met: CORS answers first
        st, h, body = curl_head(f"http://{p.local}/x", "-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-Mine")
        assert st == 200 and body == b""
        assert all(name in h for name in CORS_HEADERS), h
        assert h["access-control-allow-origin"] == ["https://app.test"]  # exact-case entry overrides
        assert h["access-control-allow-methods"] == ["GET, HEAD, POST"]  # lower-case entry does not
        assert h["access-control-allow-credentials"] == ["true"]
        assert h["access-control-allow-headers"] == ["X-Mine"]
    st, h, _ = curl_head(f"http://{p.local}/x")
    assert st == 403  # CIDR refuses what is not OPTIONS
    assert h["access-control-allow-origin"] == ["https://app.test"]
    assert entries(p) == []


def test_https_redirect(start, echo):
    p = start("--https-redirect")
    st, h, body = curl_head(f"http://{p.local}/a/b?q=1&r=%C3%A9", "-H", "Host: app.test")
    assert st == 307
    assert h["location"] == ["https://app.test/a/b?q=1&r=%C3%A9"]
    assert h["content-type"] == ["text/html; charset=utf-8"]
    assert body == b'<a href="https://app.test/a/b?q=1&amp;r=%C3%A9">Temporary Redirect</a>.\n\n'
    st, _, _ = curl_head(f"http://{p.local}/p", "-H", "X-Forwarded-Proto: http")
    assert st == 307
    for extra in (["-H", "X-Forwarded-Proto: https"], ["-H", "X-Forwarded-Proto: http", "-H", "Connection: upgrade"]):
        st, _, body = curl_head(f"http://{p.local}/passed", *extra)
        assert st == 200, extra
        assert json.loads(body)["path"] == "/passed"
    st, h, body = curl_head(f"http://{p.local}/post", "-X", "POST", "-d", "x")
    assert st == 307 and body == b"" and "content-type" not in h


def test_cidr_refusal_is_not_captured_nor_logged(start):
    p = start("--cidr-deny", "127.0.0.0/8", "--cidr-deny", "::1/128")
    st, h, body = curl_head(f"http://{p.local}/refused", "-H", "X-Request-ID: rq-<1>")
    assert st == 403
    assert h["content-type"] == ["text/html; charset=utf-8"]
    assert b"127.0.0.1" in body and b"#rq-&lt;1&gt;" in body
    time.sleep(0.3)
    assert entries(p) == []
    assert not any(line.startswith("ENTRY") for line in p.lines)
    assert not any("/refused" in line for line in p.errlines)


@pytest.mark.parametrize("deny,refused", [("bot", False), ("", True)])
def test_user_agent_deny_without_user_agent(start, deny, refused):
    p = start("--ua-deny", deny)
    st, _, _ = curl_head(f"http://{p.local}/", "-H", "User-Agent:")
    assert st == (403 if refused else 200)
    st, _, _ = curl_head(f"http://{p.local}/", "-A", "a-bot/1")
    assert st == 403


def test_rate_limit_two_per_second(start):
    p = start("--rate-limit", "2")
    url = f"http://{p.local}/"
    for _ in range(3):  # a burst can straddle a window boundary; one clean burst is enough
        r = subprocess.run(["curl", "-sS", "-w", "%{http_code}\n"] + ["-o", "/dev/null", url] * 3,
                           capture_output=True, text=True, timeout=30)
        if r.stdout.split() == ["200", "200", "429"]:
            break
        time.sleep(1.1)
    else:
        pytest.fail(f"no burst of three ended in 429: {r.stdout.split()}")
    # The refusal itself, over one kept-alive connection so the requests share a window.
    conn = http.client.HTTPConnection(*p.local.rsplit(":", 1), timeout=30)
    refusal = None
    for _ in range(3):
        time.sleep(1.1)
        for _ in range(4):
            conn.request("GET", "/")
            resp = conn.getresponse()
            body = resp.read()
            if resp.status == 429:
                refusal = (body, resp.getheader("Content-Type"), resp.getheader("X-Content-Type-Options"))
        if refusal:
            break
    conn.close()
    assert refusal == (b"Too Many Requests\n", "text/plain; charset=utf-8", "nosniff")


def test_key_and_basic_authentication(start):
    p = start("--key-auth", "first-key", "--key-auth", "second")
    assert curl_head(f"http://{p.local}/", "-H", "X-Token: second")[0] == 200
    assert curl_head(f"http://{p.local}/", "-H", "X-Token: first-key")[0] == 200
    st, h, body = curl_head(f"http://{p.local}/", "-H", "X-Token: Second")
    assert (st, body) == (401, b"Unauthorized\n") and "www-authenticate" not in h
    assert curl_head(f"http://{p.local}/")[0] == 401

    b = start("--basic-auth", "alice:pa:ss:word", "--basic-auth", "bob:x")
    st, _, body = curl_head(f"http://{b.local}/", "-u", "alice:pa:ss:word")
    assert st == 200 and json.loads(body)["headers"]["Authorization"].startswith("Basic ")
    for creds in (["-u", "alice:pa"], ["-u", "bob:y"], []):
        st, h, body = curl_head(f"http://{b.local}/", *creds, "-H", "X-Request-ID: r-9")
        assert st == 401, creds
        assert h["www-authenticate"] == ['Basic realm="restricted", charset="UTF-8"']
        assert b"#r-9" in body


WEBHOOK_BODY = b'{"action":"opened","n":1}'


@pytest.mark.parametrize("provider,header,form", [
    ("github", "X-Hub-Signature-256", "sha256={}"),
    ("GitHub", "X-Hub-Signature-256", "sha256={}"),
    ("sentry", "Sentry-Hook-Signature", "{}"),
    ("linear", "Linear-Signature", "{}"),
])
def test_webhook_signatures(start, provider, header, form):
    p = start("--verify-webhook", provider, "--verify-webhook-secret", "s3cr3t")
    mac = openssl_hmac("s3cr3t", WEBHOOK_BODY)
    good = form.format(mac)
    st, _, body = curl_head(f"http://{p.local}/hook", "--data-binary", WEBHOOK_BODY.decode(), "-H", f"{header}: {good}")
    assert st == 200
    assert json.loads(body)["body"] == WEBHOOK_BODY.decode()  # the body reaches the application whole
    for bad in (form.format(mac.upper()), form.format(openssl_hmac("other", WEBHOOK_BODY)), ""):
        args = ["--data-binary", WEBHOOK_BODY.decode()] + (["-H", f"{header}: {bad}"] if bad else [])
        st, _, body = curl_head(f"http://{p.local}/hook", *args)
        assert (st, body) == (401, b"Unauthorized\n"), bad


def test_webhook_gitlab_token_and_unknown_provider(start):
    p = start("--verify-webhook", "gitlab", "--verify-webhook-secret", "tok")
    assert curl_head(f"http://{p.local}/", "-H", "X-Gitlab-Token: tok")[0] == 200
    assert curl_head(f"http://{p.local}/", "-H", "X-Gitlab-Token: tok2")[0] == 401
    u = start("--verify-webhook", "bitbucket", "--verify-webhook-secret", "tok")
    mac = openssl_hmac("tok", WEBHOOK_BODY)
    for h in (f"X-Hub-Signature-256: sha256={mac}", "X-Gitlab-Token: tok", f"Linear-Signature: {mac}"):
        assert curl_head(f"http://{u.local}/", "--data-binary", WEBHOOK_BODY.decode(), "-H", h)[0] == 401


POLICY = """
rules:
  - name: moved
    expressions: ["req.URL.Path == '/old'"]
    actions: [{type: redirect, config: {to: "/new", statusCode: 302}}]
"""


def test_headers_capture_and_policy(start, echo, tmp_path):
    policy = tmp_path / "policy.yml"
    policy.write_text(POLICY)
    p = start("--policy-file", str(policy), "--request-header", "host:", "--request-header", "X-Drop:",
              "--request-header", "X-Set:v1", "--response-header", "X-Env:test", "--response-header",
              "X-Blank:", "--verify-webhook", "gitlab", "--verify-webhook-secret", "t")
    st, h, body = curl_head(f"http://{p.local}/echo", "-H", "Host: visitor.test", "-H", "X-Drop: gone",
                            "-H", "X-Set: old", "-H", "X-Gitlab-Token: t")
    assert st == 200
    got = json.loads(body)
    assert "X-Drop" not in got["headers"]
    assert got["headers"]["X-Set"] == "v1"
    assert got["headers"]["Host"] != "visitor.test"  # emptied: the proxy names the upstream itself
    assert h["x-env"] == ["test"] and h["x-blank"] == [""]
    p.event("ENTRY")
    (entry,) = entries(p)
    assert entry["request"]["headers"].get("X-Set") == ["v1"]
    assert "X-Drop" not in entry["request"]["headers"]
    assert entry["response"]["headers"]["X-Env"] == ["test"]  # response headers sit inside capture

    # A policy redirect ends at the policy link: no webhook check, no capture, no header rewrite.
    st, h, _ = curl_head(f"http://{p.local}/old")
    assert st == 302 and h["location"] == ["/new"]
    assert "x-env" not in h
    p.log(f"GET /old {EN_DASH} Policy response, redirect action")
    assert len(entries(p)) == 1


def test_two_bad_options_report_the_inner_link(echo):
    r = subprocess.run([built("kivo_capture_driver", "capture_driver"), "--upstream", echo.url, "--no-tunnel",
                        "--cidr-allow", "not-a-cidr", "--request-header", "no-colon"],
                       capture_output=True, text=True, timeout=60,
                       env={"PATH": os.environ.get("PATH", ""), "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")})
    assert r.returncode == 1
    assert "Failed to build: failed to parse request header no-colon, incorrect format" in r.stderr


def test_settings_map(start):
    p = start("--cidr-allow", "127.0.0.0/8", "--ua-deny", "bot", "--key-auth", "0123456789abcdef",
              "--basic-auth", "u:p", "--basic-auth", "u:q", "--request-header", "X-Api-Key:supersecret1",
              "--response-header", "X-Env:test", "--rate-limit", "50", "--https-redirect", "--cors")
    st, _, body = call(f"http://{p.inspect}/v1/settings")
    assert st == 200
    conf = json.loads(body)["configuration"]
    assert conf == {
        "basic_auth": ["u", "u"],
        "cidr": {"allow_list": ["127.0.0.0/8"], "deny_list": None},
        "cors": True,
        "http_redirect": True,
        "key_auth": ["012...def"],
        "rate_limit": 50,
        "request_header": {"X-Api-Key": "su...t1"},
        "response_header": {"X-Env": "test"},
        "user_agent": {"allow_list": None, "deny_list": ["bot"]},
    }
    assert list(conf) == sorted(conf)


def read_pty_until(fd, needle, timeout=60):
    out = b""
    end = time.monotonic() + timeout
    while needle not in out and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
    return out


@pytest.mark.parametrize("no_colors", [False, True])
def test_request_log_line(echo, no_colors):
    master, slave = pty.openpty()
    argv = [built("kivo_capture_driver", "capture_driver"), "--upstream", echo.url, "--no-tunnel",
            "--inspect-addr", "127.0.0.1:%d" % free_port(), "--cidr-deny", "10.0.0.0/8"]
    if no_colors:
        argv.append("--no-colors")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                            env={"PATH": os.environ.get("PATH", ""), "TERM": "xterm",
                                 "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")})
    os.close(slave)
    try:
        out = read_pty_until(master, b"READY")
        local = out.split(b"LOCAL ", 1)[1].split()[0].decode()
        for path, code in (("/ok", 200), ("/missing", 404)):
            subprocess.run(["curl", "-sS", "-o", "/dev/null", f"http://{local}{path}"], check=True, timeout=30)
            out += read_pty_until(master, path.encode() + f" {EN_DASH} ".encode())
            out += read_pty_until(master, b"\n", timeout=5)
        text = out.decode()
        if no_colors:
            assert f"GET /ok {EN_DASH} 200 OK" in text
            assert f"GET /missing {EN_DASH} 404 Not Found" in text
            assert "\x1b[" not in text
        else:
            assert f"GET /ok {EN_DASH} \x1b[36m200 OK\x1b[0m" in text
            assert f"GET /missing {EN_DASH} \x1b[33m404 Not Found\x1b[0m" in text
    finally:
        proc.terminate()
        proc.wait(15)
        os.close(master)

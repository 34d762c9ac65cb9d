"""Traffic-policy rules (tests/policy_serve: a policy file in front of an echo handler) driven with curl
and Python, against Python upstreams for the reverse proxy."""
import http.server
import json
import pathlib
import socket
import subprocess
import threading
import time

import brotli
import pytest

from support import curl_head, free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.serve("policy_serve", "KIVO_POLICY_SERVE")

POLICY = """
rules:
  - name: redirect
    actions: [{type: redirect, config: {from: "^/old/(.*)$", to: "/new/$1"}}]
  - name: rewrite
    expressions: ["req.URL.Path startsWith '/rw/'"]
    actions: [{type: url_rewrite, config: {from: "^/rw/", to: "/rewritten/"}}]
  - name: sees-rewrite
    expressions: ["req.URL.Path == '/rewritten/seen'"]
    actions: [{type: add_headers, config: {headers: {X-Seen-Rewrite: "yes"}}}]
  - name: add
    expressions: ["req.URL.Path == '/hdr'"]
    actions: [{type: add_headers, config: {headers: {X-Added: "one"}}}]
  - name: snapshot
    expressions: ["req.URL.Path == '/hdr'", "len(req.Headers['X-Added']) == 0"]
    actions: [{type: add_headers, config: {headers: {X-Snapshot: "clean"}}}]
  - name: auth
    expressions: ["req.URL.Path == '/auth'"]
    actions: [{type: basic_auth, config: {userList: {u: p}, realm: staff, enforce: false}}]
  - name: limit
    expressions: ["req.URL.Path == '/limited'"]
    actions: [{type: rate_limit, config: {capacity: 2, rate: 2s, bucketKey: [client_ip]}}]
  - name: ips
    expressions: ["req.URL.Path == '/ips'"]
    actions: [{type: restrict_ips, config: {allow: [10.0.0.0/8], deny: [10.0.0.5/32]}}]
  - name: hook
    expressions: ["req.URL.Path == '/hook'"]
    actions: [{type: verify_webhook, config: {provider: GitHub, secret: s3cret}}]
  - name: br
    expressions: ["req.URL.Path == '/br'"]
    actions: [{type: compress_response, config: {algorithms: [br]}}]
  - name: broken
    expressions: ["req.URL.Path == '/err' && req.Headers['X-Missing'][5] == 'x'"]
    actions: [{type: deny}]
  - name: first
    expressions: ["req.URL.Path == '/deny'"]
    actions: [{type: deny, config: {statusCode: 451}}]
  - name: second
    expressions: ["req.URL.Path == '/deny'"]
    actions: [{type: deny}]
"""


def start_policy(serve, tmp_path, policy):
    f = tmp_path / "policy.yml"
    f.write_text(policy)
    return serve(str(f))


@pytest.fixture
def served(serve, tmp_path):
    return start_policy(serve, tmp_path, POLICY)


def echo(body):
    return json.loads(body)


def test_redirect_from_to_and_unmatched_path_passes(served):
    status, headers, _ = curl_head(served.url + "/old/x?q=1", max_time=10)
    assert status == 307
    assert headers["location"][-1] == "/new/x"
    status, _, body = curl_head(served.url + "/other", max_time=10)
    assert status == 200 and echo(body)["path"] == "/other"


def test_rewrite_seen_by_later_rule_and_echo_with_query_kept(served):
    status, _, body = curl_head(served.url + "/rw/seen?a=1&b=2", max_time=10)
    e = echo(body)
    assert status == 200
    assert e["path"] == "/rewritten/seen"
    assert e["query"] == "a=1&b=2"
    assert e["headers"].get("X-Seen-Rewrite") == ["yes"]


def test_added_header_reaches_echo_but_not_later_rule_expressions(served):
    _, _, body = curl_head(served.url + "/hdr", max_time=10)
    h = echo(body)["headers"]
    assert h.get("X-Added") == ["one"]
    assert h.get("X-Snapshot") == ["clean"]


@pytest.mark.parametrize("creds,status", [(None, 401), ("u:wrong", 200), ("u:p", 200), ("x:p", 200)])
def test_basic_auth_realm_and_enforce_false(served, creds, status):
    args = ["-u", creds] if creds else []
    got, headers, body = curl_head(served.url + "/auth", *args, max_time=10)
    assert got == status
    if status == 401:
        assert headers["www-authenticate"][-1] == 'Basic realm="staff", charset="UTF-8"'
        assert body == b""


def test_rate_limit_per_client_ip_and_next_window(served):
    def hit(ip):
        return curl_head(served.url + "/limited", "-H", f"X-Forwarded-For: {ip}", max_time=10)[0]

    assert [hit("10.1.1.1"), hit("10.1.1.1"), hit("10.1.1.1")] == [200, 200, 429]
    assert hit("10.2.2.2") == 200, "another client address has its own bucket"
    time.sleep(2.2)
    assert hit("10.1.1.1") == 200, "the next window passes"


@pytest.mark.parametrize("xff,status", [("10.0.0.6", 200), ("10.0.0.5", 403), ("192.168.1.1", 403),
                                         ("garbage", 403), ("bogus, 10.0.0.7", 200)])
def test_restrict_ips_through_forwarded_for(served, xff, status):
    got, _, body = curl_head(served.url + "/ips", "-H", f"X-Forwarded-For: {xff}", max_time=10)
    assert got == status
    if status == 403:
        assert body == b""


def sign(body, secret):
    out = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", secret], input=body, capture_output=True,
                         check=True).stdout.decode()
    return "sha256=" + out.strip().split()[-1]


@pytest.mark.parametrize("signer,status", [("s3cret", 200), ("other", 401), (None, 401)])
def test_verify_webhook_github_signature(served, signer, status):
    body = b'{"action":"opened","number":7}'
    args = ["-H", "Content-Type: application/json"]
    if signer:
        args += ["-H", f"X-Hub-Signature-256: {sign(body, signer)}"]
    got, _, out = curl_head(served.url + "/hook", *args, "--data-binary", "@-", input=body, max_time=10)
    assert got == status
    if status == 200:
        assert echo(out)["body"] == body.decode(), "the next handler sees the whole body"


def test_compress_response_br_only(served):
    got, headers, body = curl_head(served.url + "/br", "-H", "Accept-Encoding: gzip, br", max_time=10)
    assert got == 200
    assert headers["content-encoding"][-1] == "br"
    assert echo(brotli.decompress(body))["path"] == "/br"
    got, headers, body = curl_head(served.url + "/br", "-H", "Accept-Encoding: gzip", max_time=10)
    assert "content-encoding" not in headers
    assert echo(body)["path"] == "/br"


def test_expression_error_is_logged_and_request_goes_on(served):
    got, _, body = curl_head(served.url + "/err", max_time=10)
    assert got == 200 and echo(body)["path"] == "/err"
    deadline = time.time() + 5
    while "Error running expression: " not in served.stderr() and time.time() < deadline:
        time.sleep(0.05)
    log = served.stderr()
    assert "level=error" in log and "Error running expression: " in log, log


def test_only_first_matching_deny_runs(served):
    got, _, body = curl_head(served.url + "/deny", max_time=10)
    assert got == 451 and body == b""


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/up/fail"):
            time.sleep(0.3)
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if self.path.startswith("/up/ok"):
            time.sleep(0.3)
        status = 500 if self.path.startswith("/up/500") else 200
        body = json.dumps({"upstream_path": self.path, "host": self.headers["Host"]}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True


@pytest.fixture
def proxied(serve, http_upstream, tmp_path):
    up = http_upstream(UpstreamHandler)
    refused = free_port()
    policy = f"""
rules:
  - expressions: ["req.URL.Path startsWith '/refused-continue'"]
    actions: [{{type: reverse_proxy, config: {{url: "http://127.0.0.1:{refused}", onError: continue}}}}]
  - expressions: ["req.URL.Path startsWith '/refused-halt'"]
    actions: [{{type: reverse_proxy, config: {{url: "http://127.0.0.1:{refused}"}}}}]
  - expressions: ["req.URL.Path startsWith '/up/'"]
    actions: [{{type: reverse_proxy, config: {{url: "http://127.0.0.1:{up.server_port}/v2", onError: continue}}}}]
"""
    s = start_policy(serve, tmp_path, policy)
    s.upstream_port = up.server_port
    return s


def test_proxy_refused_with_continue_reaches_echo(proxied):
    got, _, body = curl_head(proxied.url + "/refused-continue/a", max_time=10)
    assert got == 200 and echo(body)["path"] == "/refused-continue/a"


def test_proxy_refused_with_halt_is_502_with_empty_body(proxied):
    got, _, body = curl_head(proxied.url + "/refused-halt/a", max_time=10)
    assert got == 502 and body == b""


def test_proxy_continue_with_consumed_body_answers_502(proxied):
    # The body was already sent upstream when the proxy failed: the next handler must not see it truncated.
    got, _, body = curl_head(proxied.url + "/up/fail", "-X", "POST", "--data-binary", "@-", input=b"x" * 5000,
                             max_time=10)
    assert got == 502, body


def test_upstream_500_passed_on_and_target_path_not_prefixed(proxied):
    got, _, body = curl_head(proxied.url + "/up/500?x=1", max_time=10)
    assert got == 500
    e = json.loads(body)
    assert e["upstream_path"] == "/up/500?x=1", "the target's /v2 is not joined in"
    assert e["host"] == f"127.0.0.1:{proxied.upstream_port}"


def test_concurrent_requests_through_one_continue_action_get_their_own_outcome(proxied):
    results = {}

    def fetch(path):
        results[path] = curl_head(proxied.url + path, max_time=10)

    threads = [threading.Thread(target=fetch, args=(p,)) for p in ("/up/ok", "/up/fail")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok_status, _, ok_body = results["/up/ok"]
    assert ok_status == 200 and json.loads(ok_body)["upstream_path"] == "/up/ok"
    fail_status, _, fail_body = results["/up/fail"]
    assert fail_status == 200 and echo(fail_body)["path"] == "/up/fail", "the failure fell through to the echo"

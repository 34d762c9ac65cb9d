"""What visitors of the real `kivo http` get from each link of its middleware chain, each traffic
policy action and request capture (stored, and listed in the terminal UI), through the stand-in node
with curl. test_http_chain, test_policy, test_compress, test_capture and test_tui_panes go deeper on
test drivers (and inject what the command cannot); these cases show that the command itself wires
every one of them in."""
import json
import re
import socket
import subprocess
import time

import brotli
import pytest

from conftest import kivo_path
from support import Pane, curl, curl_code, curl_head, free_port, wait_until
from test_capture import PNG10, Upstream, ws_echo_server
from test_http import get, start  # noqa: F401  (fixture)
from test_tui_panes import stats_re

pytestmark = pytest.mark.upstream(cls=Upstream)


def seen(upstream, path):
    with upstream.lock:
        return [s for s in upstream.seen if s["path"] == path]


def history(r):
    st, _, body = get(f"http://{r.inspect}/v1/history")
    assert st == 200
    return json.loads(body)


def entry_for(r, pred, timeout=60):
    return wait_until(lambda: next((e for e in history(r) if pred(e)), None), "the captured entry", timeout)


# ---------------------------------------------------------------- the links of the chain

# (flags, [(path, curl args, status, response header that must be there (name, value) or None,
#           headers the upstream must have got ({name: value, or None for absent}) or None when
#           the request must not reach it)])
LINKS = {
    "https redirect": (["--https-redirect"], [
        ("/a?q=1", [], 307, ("location", "https://{host}/a?q=1"), None),
        ("/b", ["-H", "X-Forwarded-Proto: https"], 200, None, {}),
    ]),
    "cors before the guards": (["--cors", "--key-auth", "k1"], [
        ("/c", ["-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-Mine"], 200,
         ("access-control-allow-headers", "X-Mine"), None),
        ("/c2", [], 401, None, None),
    ]),
    "cidr": (["--cidr-allow", "10.0.0.0/8"], [
        ("/d", [], 403, None, None),
    ]),
    "user agent": (["--ua-deny", "bot"], [
        ("/e", ["-A", "a-bot/1"], 403, None, None),
        ("/e2", ["-A", "person/1"], 200, None, {"User-Agent": "person/1"}),
    ]),
    "key": (["--key-auth", "k1"], [
        ("/f", ["-H", "X-Token: k2"], 401, None, None),
        ("/f2", ["-H", "X-Token: k1"], 200, None, {}),
    ]),
    "basic": (["--basic-auth", "u:pw"], [
        ("/g", ["-u", "u:nope"], 401, ("www-authenticate", 'Basic realm="restricted", charset="UTF-8"'), None),
        ("/g2", ["-u", "u:pw"], 200, None, {"Authorization": "Basic dTpwdw=="}),
    ]),
    "webhook": (["--verify-webhook", "gitlab", "--verify-webhook-secret", "tok"], [
        ("/h", ["-H", "X-Gitlab-Token: tok2"], 401, None, None),
        ("/h2", ["-H", "X-Gitlab-Token: tok"], 200, None, {"X-Gitlab-Token": "tok"}),
    ]),
    "request headers": (["--request-header", "X-Set:v1", "--request-header", "X-Drop:"], [
        ("/i", ["-H", "X-Drop: gone", "-H", "X-Set: old"], 200, None, {"X-Set": "v1", "X-Drop": None}),
    ]),
    "response headers": (["--response-header", "X-Env:test"], [
        ("/j", [], 200, ("x-env", "test"), {}),
    ]),
}


@pytest.mark.parametrize("name", LINKS)
def test_link(start, upstream, name):
    flags, visits = LINKS[name]
    r = start(str(upstream.port), *flags)
    host = r.public.split("//", 1)[1]
    for path, args, status, header, upstream_got in visits:
        st, h, _ = curl_head(f"{r.public}{path}", *args, max_time=20)
        assert st == status, (path, h)
        if header:
            want = header[1].format(host=host)
            assert h.get(header[0]) == [want], (path, h)
        if upstream_got is None:
            assert not seen(upstream, path.split("?")[0]), path
            continue
        (got,) = seen(upstream, path)
        for k, v in upstream_got.items():
            assert got["headers"].get(k) == v, (path, k, got["headers"])


def test_rate_limit_link(start, upstream):
    r = start(str(upstream.port), "--rate-limit", "1")
    for _ in range(3):  # a burst can straddle a one-second window; one clean burst is enough
        out = curl("-w", "%{http_code}\n", *(["-o", "/dev/null", f"{r.public}/rl"] * 2), timeout=30, text=True)
        if out.stdout.split() == ["200", "429"]:
            break
        time.sleep(1.1)
    else:
        pytest.fail(f"no burst of two ended in 429: {out.stdout.split()}")


# ---------------------------------------------------------------- the actions of a policy

POLICY = """
rules:
  - name: custom
    expressions: ["req.URL.Path == '/custom'"]
    actions: [{{type: custom_response, config: {{statusCode: 418, content: "short and stout", headers: {{X-Kind: tea}}}}}}]
  - name: deny
    expressions: ["req.URL.Path == '/deny'"]
    actions: [{{type: deny, config: {{statusCode: 451}}}}]
  - name: redirect
    actions: [{{type: redirect, config: {{from: "^/old/(.*)$", to: "/new/$1"}}}}]
  - name: add
    expressions: ["req.URL.Path == '/add'"]
    actions: [{{type: add_headers, config: {{headers: {{X-Added: one}}}}}}]
  - name: remove
    expressions: ["req.URL.Path == '/remove'"]
    actions: [{{type: remove_headers, config: {{headers: [X-Drop]}}}}]
  - name: rewrite
    expressions: ["req.URL.Path startsWith '/rw/'"]
    actions: [{{type: url_rewrite, config: {{from: "^/rw/", to: "/rewritten/"}}}}]
  - name: ips
    expressions: ["req.URL.Path == '/ips'"]
    actions: [{{type: restrict_ips, config: {{allow: [10.0.0.0/8]}}}}]
  - name: limit
    expressions: ["req.URL.Path == '/limited'"]
    actions: [{{type: rate_limit, config: {{capacity: 1, rate: 60s, bucketKey: [client_ip]}}}}]
  - name: auth
    expressions: ["req.URL.Path == '/auth'"]
    actions: [{{type: basic_auth, config: {{userList: {{u: p}}}}}}]
  - name: proxy
    expressions: ["req.URL.Path == '/elsewhere'"]
    actions: [{{type: reverse_proxy, config: {{url: "{other}"}}}}]
  - name: hook
    expressions: ["req.URL.Path == '/hook'"]
    actions: [{{type: verify_webhook, config: {{provider: gitlab, secret: tok}}}}]
  - name: br
    expressions: ["req.URL.Path == '/br'"]
    actions: [{{type: compress_response, config: {{algorithms: [br]}}}}]
"""

# (action, path, curl args, status, check of (headers, body) or None, what the upstream saw: a path
#  and its headers ({name: value or None}), or None when nothing may reach it)
ACTIONS = [
    ("custom_response", "/custom", [], 418, lambda h, b: b == b"short and stout" and h["x-kind"] == ["tea"], None),
    ("deny", "/deny", [], 451, lambda h, b: b == b"", None),
    ("redirect", "/old/x", [], 307, lambda h, b: h["location"] == ["/new/x"], None),
    ("add_headers", "/add", [], 200, None, ("/add", {"X-Added": "one"})),
    ("remove_headers", "/remove", ["-H", "X-Drop: gone", "-H", "X-Keep: k"], 200, None,
     ("/remove", {"X-Drop": None, "X-Keep": "k"})),
    ("url_rewrite", "/rw/page?a=1", [], 200, None, ("/rewritten/page?a=1", {})),
    ("restrict_ips", "/ips", [], 403, None, None),
    ("restrict_ips", "/ips", ["-H", "X-Forwarded-For: 10.0.0.6"], 200, None, ("/ips", {})),
    ("rate_limit", "/limited", [], 200, None, ("/limited", {})),
    ("rate_limit", "/limited", [], 429, None, None),
    ("basic_auth", "/auth", [], 401, lambda h, b: "www-authenticate" in h, None),
    ("basic_auth", "/auth", ["-u", "u:p"], 200, None, ("/auth", {"Authorization": "Basic dTpw"})),
    ("verify_webhook", "/hook", ["-H", "X-Gitlab-Token: nope"], 401, None, None),
    ("verify_webhook", "/hook", ["-H", "X-Gitlab-Token: tok"], 200, None, ("/hook", {})),
    ("compress_response", "/br", ["-H", "Accept-Encoding: gzip, br"], 200,
     lambda h, b: h["content-encoding"] == ["br"] and brotli.decompress(b).startswith(b"id="), ("/br", {})),
]


def test_policy_actions(start, upstream, tmp_path):
    other = Upstream()
    try:
        policy = tmp_path / "policy.yml"
        policy.write_text(POLICY.format(other=other.url))
        r = start(str(upstream.port), "--policy-file", str(policy))
        r.public
        for action, path, args, status, check, reached in ACTIONS:
            before = len(upstream.seen)
            st, h, body = curl_head(f"{r.public}{path}", *args, max_time=20)
            assert st == status, (action, path, h, body[:200])
            if check:
                assert check(h, body), (action, h, body[:200])
            got = upstream.seen[before:]
            if reached is None:
                assert got == [], (action, got)
                continue
            want_path, want_headers = reached
            assert [s["path"] for s in got] == [want_path], action
            for k, v in want_headers.items():
                assert got[0]["headers"].get(k) == v, (action, k, got[0]["headers"])
        # reverse_proxy: another upstream answers, the first one sees nothing
        st, _, body = curl_head(f"{r.public}/elsewhere", "-H", "X-Request-ID: rp-1", max_time=20)
        assert (st, body) == (200, b"id=rp-1")
        assert [s["path"] for s in other.seen] == ["/elsewhere"] and not seen(upstream, "/elsewhere")
    finally:
        other.close()


# ---------------------------------------------------------------- request capture

def test_capture_keeps_bodies_decoded(start, upstream):
    r = start(str(upstream.port))
    curl("--compressed", f"{r.public}/json-gzip")
    e = entry_for(r, lambda e: e["request"]["path"] == "/json-gzip")
    assert e["response"]["body"] == '{"hello":"world"}' and e["response"]["original_encoding"] == "gzip"

    curl("-o", "/dev/null", f"{r.public}/image")
    e = entry_for(r, lambda e: e["request"]["path"] == "/image")
    assert e["response"]["body"] == "data:image/png;base64,iVBORw0KGgoAAA=="
    assert e["response"]["body_was_converted_to_data_uri"] and e["response"]["body_size"] == len(PNG10)

    upload = b"u" * 300000
    done = subprocess.run(["curl", "-sS", "-H", "Content-Type: text/plain", "--data-binary", "@-",
                           f"{r.public}/upload"], input=upload, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    e = entry_for(r, lambda e: e["request"]["path"] == "/upload")
    assert e["request"]["body_size"] == len(upload) and e["request"]["body"] == upload.decode()
    assert upstream.wait_seen(lambda s: s["path"] == "/upload")["body"] == upload

    # DELETE empties the store.
    st, _, body = get(f"http://{r.inspect}/v1/history", "DELETE")
    assert (st, json.loads(body)) == (200, [])
    assert history(r) == []


def test_capture_passes_an_event_stream_event_by_event(start, upstream):
    r = start(str(upstream.port))
    c = subprocess.Popen(["curl", "-sN", "-H", "Accept: text/event-stream", f"{r.public}/events"],
                         stdout=subprocess.PIPE)
    try:
        t0 = time.monotonic()
        first = c.stdout.readline()
        t_first = time.monotonic() - t0
        rest = c.stdout.read()
        t_all = time.monotonic() - t0
    finally:
        c.wait(20)
    assert first == b"data: tick 0\n" and b"tick 2" in rest
    assert t_all - t_first > 0.6  # the first event came before the stream ended
    e = entry_for(r, lambda e: e["request"]["path"] == "/events")
    assert e["response"]["status_code"] == 200 and e["response"]["body"] == ""


def test_capture_records_a_websocket_upgrade(start):
    ws_port = ws_echo_server()
    r = start(str(ws_port))
    host, port = r.public.split("//", 1)[1].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=20)
    try:
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            assert chunk, head
            head += chunk
        assert head.startswith(b"HTTP/1.1 101")
        mask = b"\x01\x02\x03\x04"  # one masked text frame "hi"; the echo comes back unmasked
        s.sendall(b"\x81\x82" + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b"hi")))
        got = head.split(b"\r\n\r\n", 1)[1]
        while len(got) < 4:
            chunk = s.recv(4096)
            assert chunk, got
            got += chunk
        assert got[:4] == b"\x81\x02hi"
    finally:
        s.close()
    e = entry_for(r, lambda e: e["request"]["path"] == "/ws")
    assert e["response"]["status_code"] == 101


def test_terminal_ui_lists_a_visitor(svc, node, upstream, tmp_path):
    svc.fixtures["connect"] = node.connect_answer(dict(svc.fixtures["connect"]))
    node.server_info = {"host_url": "http://127.0.0.1:{port}"}
    pane = Pane(tmp_path)
    try:
        env = (f"KIVO_ADDR={svc.url} KIVO_ANALYTICS_ADDR=http://127.0.0.1:9 KIVO_TOKEN=user-token "
               f"KIVO_INSPECT_ADDR=127.0.0.1:{free_port()} XDG_CONFIG_HOME={tmp_path}/.config")
        pane.keys(f"cd {tmp_path}; env {env} {kivo_path()} http {upstream.port}; echo EXIT\"=$?\"", "Enter")
        pane.wait(lambda: pane.lines()[0].endswith("● online"), "online", timeout=40)
        port = node.wait_forward()
        assert curl_code(f"http://127.0.0.1:{port}/seen?x=1", "-H", "X-Request-ID: tui-1")[0] == 200
        # the captured request is the feed's selected row (its body "id=tui-1": 8 bytes), and counted
        row = re.compile(r"^▶ \d\d:\d\d:\d\d  GET +/seen\?x=1 +200 +\d+(µs|ms) +8 B$")
        pane.wait(lambda: any(row.match(line) for line in pane.lines()), "the request's row")
        assert any(stats_re(1, 1, 0, 0).match(line) for line in pane.lines()), pane.screen()
        pane.keys("C-c")
        pane.wait_text("EXIT=0")
    finally:
        pane.close()

"""`kivo app` end to end: the real binary against the stand-in service and node, visitors reaching
the node's public port with urllib, real local upstreams (Python HTTP and HTTPS servers)."""
import http.server
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

from support import HTTPUpstream
from tunnel_proc import KivoProc, base_env

pytestmark = pytest.mark.node(host_url="http://127.0.0.1:{port}", attach=True)


@pytest.fixture
def app(svc, node, tmp_path):
    procs = []

    def start(*args, **env):
        p = KivoProc(["app", *args], base_env(svc, tmp_path, **env))
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.stop()


def visit(port, path="/", headers=None, timeout=10):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), dict(e.headers)


class Upstream(HTTPUpstream):
    """A local HTTP(S) upstream answering "upstream <path>"; failures would show its own text."""

    def __init__(self, tls=None):
        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                body = f"upstream {self.path}".encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(H, tls)


@pytest.mark.parametrize("args,want", [
    ([], "accepts 1 arg(s), received 0"),
    (["a", "b"], "accepts 1 arg(s), received 2"),
    ([""], "App name must be specified\nSee 'kivo app -h' for help and examples"),
    (["staging", "--hello-world", "--url", "http://localhost:9000"], "--hello-world and --url are mutually exclusive"),
])
def test_argument_errors(kivo, args, want):
    r = kivo("app", *args, env={"KIVO_TOKEN": "t"})
    assert r.returncode == 1
    assert want in r.stderr
    assert "Welcome to Kivo" not in r.stderr


@pytest.mark.parametrize("url,want", [
    # The text log format escapes the quotes of %q.
    ("localhost:8080", r'Upstream URL must include host: \"localhost:8080\"'),
    ("unix:///run/app.sock", r'Upstream URL must include host: \"unix:///run/app.sock\"'),
])
def test_upstream_without_host_is_fatal(svc, kivo, url, want):
    r = kivo("app", "staging", "--url", url, env={"KIVO_TOKEN": "t", "KIVO_ADDR": svc.url})
    assert r.returncode == 1
    assert want in r.stderr
    assert not svc.requests_to("/v1/connect")


def test_no_token_is_fatal(kivo):
    r = kivo("app", "staging")
    assert r.returncode == 1
    assert "Kivo token must be specified" in r.stderr


def test_hello_world_order_request_and_page(app, svc, node):
    # KIVO_APP_URL does not count as --url: the hello-world upstream replaces it.
    k = app("staging", "--hello-world", KIVO_APP_URL="http://127.0.0.1:1")
    port = node.wait_forward()
    k.wait_log(r"Forwarding ")
    started = k.wait_log(r"Hello-world test upstream started at (http://127\.0\.0\.1:\d+)").group(1)
    protected = k.wait_log(r"Protected app: staging \u2192 (http[^\s\"]+)").group(1)
    assert protected == started
    order = [k.index(t) for t in ("Welcome to Kivo", "Hello-world test upstream started at", "Account: ",
                                  "Protected app: ")]
    assert -1 not in order and order == sorted(order), k.output()

    conn = svc.requests_to("/v1/connect")[0].json()
    assert conn["app_name"] == "staging"
    assert conn["location"] == ""
    assert conn["protocol"] == "http"
    assert conn["forwards_to"] == started.removeprefix("http://")

    status, body, headers = visit(port, "/a/b?x=1")
    assert status == 200
    assert headers["Cache-Control"] == "no-store"
    assert "<code>GET /a/b</code>" in body
    assert 'class="warn"' in body and "X-Kivo-User<" not in body

    status, body, _ = visit(port, "/", {"X-Kivo-User": "ann@example.com", "X-Kivo-App-ID": "app-9"})
    assert 'class="ok"' in body
    assert "<code>ann@example.com</code>" in body and "<code>app-9</code>" in body
    assert "X-Kivo-User-Type" not in body

    k.signal(signal.SIGINT)
    assert k.wait() == 0, k.output()
    assert k.logged("Bye")


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-days", "1", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return str(cert), str(key)


@pytest.mark.parametrize("skip,env,want", [
    ([], {}, 502),
    (["--tls-skip-verify"], {}, 200),
    ([], {"KIVO_TLS_SKIP_VERIFY": "true"}, 200),
])
def test_self_signed_https_upstream(app, node, self_signed, skip, env, want):
    up = Upstream(tls=self_signed)
    try:
        k = app("staging", f"--url=https://127.0.0.1:{up.port}", *skip, **env)
        port = node.wait_forward()
        k.wait_log("Forwarding ")
        status, body, _ = visit(port, "/x")
        assert status == want
        if want == 200:
            assert body == "upstream /x"
        else:
            # The generic page only, never the TLS error text.
            assert "certificate" not in body.lower() and "upstream /x" not in body
    finally:
        up.close()


def test_stopped_upstream_gets_502_and_tunnel_stays(app, node):
    up = Upstream()
    k = app("staging", f"--url=http://localhost:{up.port}")
    port = node.wait_forward()
    k.wait_log(r"Forwarding \S+ -> localhost:%d" % up.port)
    assert visit(port, "/one")[:2] == (200, "upstream /one")
    up.close()
    status, body, _ = visit(port, "/two")
    assert status == 502
    assert "refused" not in body.lower()
    assert k.p.poll() is None
    assert visit(port, "/four")[0] == 502


def test_announce_address_is_the_upstream_host(app, svc, node):
    k = app("staging", "--url=http://localhost")
    node.wait_forward()
    k.wait_log(r"Forwarding \S+ -> localhost\"")
    assert svc.requests_to("/v1/connect")[0].json()["forwards_to"] == "localhost"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_service_mode_stops_on_signal(app, node, sig):
    k = app("staging", "--hello-world", "--service", "kivo-app")
    port = node.wait_forward()
    k.wait_log("Forwarding ")
    assert visit(port)[0] == 200
    k.signal(sig)
    assert k.wait() == 0, k.output()
    out = k.output()
    assert out.index("Service stopped") < out.index("Bye")
    assert "Sanitizer" not in out

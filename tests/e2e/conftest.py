"""Shared fixtures for end-to-end tests: they run the real kivo binary. A fixture with options reads
them from the marker of its own name, set on the module (pytestmark) or on a test, e.g.
pytest.mark.node(host_url="tcp://127.0.0.1:{port}", attach=True)."""
import os
import pathlib
import subprocess

import pytest

import support
from kivod import Kivod
from node import FakeNode
from service import FakeService

ROOT = pathlib.Path(__file__).resolve().parents[2]

MARKERS = {
    "node": "node(host_url=None, attach=False): the stand-in node's server-info host_url; attach points "
            "svc's connect answer at the node",
    "upstream": "upstream(cls=C): the class the upstream fixture starts (a support.HTTPUpstream subclass)",
    "serve": "serve(name, env, subdir=None): the test server program the serve fixture runs",
    "mesh": "mesh(**env): environment added to every `kivo mesh` run",
    "term": "term(width=100, timeout=10): the tmux pane's width and how long its waits last",
}


def pytest_configure(config):
    for name, text in MARKERS.items():
        config.addinivalue_line("markers", f"{name}: {text}")


def options(request, name):
    m = request.node.get_closest_marker(name)
    return (m.args, m.kwargs) if m else ((), {})


def kivo_path() -> str:
    path = os.environ.get("KIVO_BIN") or str(ROOT / "build" / "test" / "cmd" / "kivo" / "kivo")
    if not os.path.exists(path):
        pytest.exit(f"kivo binary not found at {path}; run scripts/test", returncode=2)
    return path


@pytest.fixture
def home(tmp_path):
    """An empty HOME and XDG config dir so no test reads the developer's files."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def kivo(home):
    """Runs kivo with a clean environment; returns CompletedProcess with text output."""
    binary = kivo_path()

    def run(*args, env=None, input=None, timeout=60, check=None):
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "KIVO_NO_PROMPT": "1",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            # Never let a test reach the real service.
            "KIVO_ADDR": "http://127.0.0.1:9",
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        }
        if env:
            e.update({k: v for k, v in env.items() if v is not None})
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
        return subprocess.run([binary, *args], env=e, input=input, capture_output=True, text=True, timeout=timeout)

    return run


@pytest.fixture
def svc():
    """The stand-in hosted service on a loopback port."""
    with FakeService() as s:
        yield s


@pytest.fixture
def node(request):
    """The stand-in tunnel node; see the node marker."""
    _, opts = options(request, "node")
    service = request.getfixturevalue("svc") if opts.get("attach") else None
    with FakeNode() as n:
        if opts.get("host_url") is not None:
            n.server_info = {"host_url": opts["host_url"]}
        if service is not None:
            service.fixtures["connect"] = n.connect_answer(dict(service.fixtures["connect"]))
        yield n


@pytest.fixture
def upstream(request):
    """A local HTTP upstream of the class the upstream marker names, closed after the test."""
    _, opts = options(request, "upstream")
    u = opts["cls"]()
    yield u
    u.close()


@pytest.fixture
def http_upstream():
    """Starts local HTTP upstreams: http_upstream(handler, tls=None); all are closed after the test."""
    started = []

    def start(handler, tls=None):
        u = support.HTTPUpstream(handler, tls)
        started.append(u)
        return u

    yield start
    for u in started:
        u.close()


@pytest.fixture
def policy_server():
    """tests/policy_server.py: serves policy documents (and a YAML bomb) at /<name>."""
    p = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "policy_server.py")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline().split()[-1])
    yield f"http://127.0.0.1:{port}"
    p.stdin.close()
    p.wait(10)


@pytest.fixture
def serve(request, tmp_path):
    """Starts the serve marker's test server program: serve(*args) -> support.Served. Each one is
    stopped after the test, and a sanitizer report on its standard error fails the test."""
    (name, env, *sub), _ = options(request, "serve")
    path = support.tool_path(name, env, *sub)
    started = []

    def start(*args):
        s = support.Served(path, *args, errlog=tmp_path / f"{name}-{len(started)}.err")
        started.append(s)
        return s

    yield start
    errs = [s.stop() for s in started]
    for err in errs:
        assert "Sanitizer" not in err and "runtime error" not in err, err


@pytest.fixture
def daemon(tmp_path):
    """The stand-in mesh daemon on a unix socket."""
    d = Kivod(tmp_path / "kivod.sock").start()
    yield d
    d.stop()


@pytest.fixture
def mesh(kivo, daemon, request):
    """Runs `kivo mesh ...` against the daemon; see the mesh marker."""
    _, extra = options(request, "mesh")
    base = {"KIVO_SOCKET": daemon.path, **extra}

    def run(*args, env=None, timeout=60):
        return kivo("mesh", *args, env={**base, **(env or {})}, timeout=timeout)
    return run


@pytest.fixture
def term(tmp_path, request):
    """A private tmux terminal (support.Terminal); see the term marker."""
    _, opts = options(request, "term")
    t = support.Terminal(tmp_path, **opts)
    yield t
    t.close()


@pytest.fixture
def pane(tmp_path):
    """A private tmux pane; whatever still runs in it is killed after the test."""
    p = support.Pane(tmp_path)
    yield p
    p.close()

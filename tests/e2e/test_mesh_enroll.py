"""mesh enroll and mesh login against the stand-in daemon; the browser is a recording xdg-open
and the approval page's redirect is driven with curl."""
import json
import os
import signal
import socket
import subprocess
import time
from urllib.parse import urlparse

import pytest

from conftest import kivo_path
from support import curl

INIT = "/api/v1/mesh/enroll/init"
POLL = "/api/v1/mesh/enroll/poll"

# Enrolment reports the control plane address; tests check it in the daemon's requests.
pytestmark = pytest.mark.mesh(KIVO_ADDR="https://api.test")
XDG_OPEN = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["BROWSER_LOG"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""
DEVICE_FLOW = {"flow": "device", "device_code": "dc-42", "user_code": "ABCD",
               "verification_uri": "https://approve.test/device",
               "verification_uri_complete": "https://approve.test/device?code=ABCD", "expires_in": 600,
               "interval": 5}


def last_line(r):
    return r.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("args,env,token", [
    (["tok-arg"], {"KIVO_MESH_ENROLL_TOKEN": "tok-env"}, "tok-arg"),
    ([], {"KIVO_MESH_ENROLL_TOKEN": "tok-env"}, "tok-env"),
])
def test_enroll_token_precedence_and_body(mesh, daemon, args, env, token):
    daemon.script("POST", INIT, json={"flow": "headless"})
    r = mesh("enroll", *args, "--env", "staging", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Device enrolled (headless).\n"
    [req] = daemon.recorded(INIT)
    assert req["body"] == json.dumps({"kivo_address": "https://api.test", "enroll_token": token,
                                      "environment": "staging"}, separators=(",", ":"))


@pytest.mark.parametrize("args,env", [([], {}), ([""], {"KIVO_MESH_ENROLL_TOKEN": "tok-env"}),
                                      ([], {"KIVO_MESH_ENROLL_TOKEN": ""})])
def test_enroll_without_token_sends_nothing(mesh, daemon, args, env):
    r = mesh("enroll", *args, env=env)
    assert r.returncode == 1
    assert last_line(r) == ("Error: enroll token required (positional arg or KIVO_MESH_ENROLL_TOKEN); "
                            "for browser flow use `kivo mesh login`")
    assert daemon.recorded() == []


def test_enroll_failures(mesh, daemon):
    daemon.script("POST", INIT, json={"flow": "device"})
    r = mesh("enroll", "t")
    assert r.returncode == 1 and last_line(r) == 'Error: unexpected flow "device" (token may be invalid)'
    daemon.script("POST", INIT, status=500, json={"error": "token revoked"})
    r = mesh("enroll", "t")
    assert r.returncode == 1 and last_line(r) == "Error: enroll failed: token revoked"
    r = mesh("enroll", "a", "b")
    assert r.returncode == 1 and "accepts at most 1 arg(s), received 2" in r.stderr


@pytest.mark.parametrize("cmd", [["enroll", "t"], ["login"]])
def test_empty_api_address(mesh, daemon, cmd):
    r = mesh(*cmd, env={"KIVO_ADDR": ""})
    assert r.returncode == 1 and last_line(r) == "Error: kivo API address required (KIVO_ADDR)"
    assert daemon.recorded() == []


def test_default_api_address_and_env_variable(kivo, daemon):
    daemon.script("POST", INIT, json={"flow": "headless"})
    r = kivo("mesh", "enroll", "t", env={"KIVO_SOCKET": daemon.path, "KIVO_ADDR": None, "KIVO_MESH_ENV": "dev"})
    assert r.returncode == 0, r.stderr
    body = json.loads(daemon.recorded(INIT)[0]["body"])
    assert body == {"kivo_address": "https://api.kivo.sh", "enroll_token": "t", "environment": "dev"}


@pytest.fixture
def login(home, tmp_path, daemon):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "xdg-open").write_text(XDG_OPEN)
    (bindir / "xdg-open").chmod(0o755)
    browser_log = tmp_path / "browser.log"
    procs = []

    def start(*args, env=None):
        e = {
            "PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_SOCKET": daemon.path,
            "KIVO_ADDR": "https://api.test",
            "KIVO_NO_PROMPT": "1",
            "BROWSER_LOG": str(browser_log),
        }
        e.update(env or {})
        p = subprocess.Popen([kivo_path(), "mesh", "login", *args], env=e, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        procs.append(p)
        return p

    start.browser_log = browser_log
    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def wait_init(daemon, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        reqs = daemon.recorded(INIT)
        if reqs:
            return json.loads(reqs[0]["body"])
        time.sleep(0.05)
    pytest.fail("no enroll/init request")


def page(url):
    r = curl("-i", url, max_time=5, text=True, timeout=None)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition("\n\n")  # text mode turned CR LF into LF
    return head, body


PAGES = {
    "approved": "<html><body>Device approved. You can close this window.</body></html>",
    "denied": "<html><body>Device approval denied. You can close this window.</body></html>",
    None: "<html><body>Unknown status. You can close this window.</body></html>",
}


@pytest.mark.parametrize("first,poll,rc,want", [
    ("approved", "approved", 0, None),
    ("approved", "pending", 1,
     "Error: control plane reports pending after browser approve — try `kivo mesh login` again"),
    ("approved", "expired", 1, "Error: enrollment code expired"),
    ("approved", "weird", 1, "Error: unexpected status: weird"),
    ("denied", None, 1, "Error: device approval denied"),
    (None, None, 1, 'Error: unexpected approve status from browser: ""'),
    ("later", None, 1, 'Error: unexpected approve status from browser: "later"'),
])
def test_login_callback(login, daemon, first, poll, rc, want):
    daemon.script("POST", INIT, json=DEVICE_FLOW)
    if poll:
        daemon.script("POST", POLL, json={"status": poll})
    p = login("--env", "staging")
    init = wait_init(daemon)
    assert init["kivo_address"] == "https://api.test" and init["environment"] == "staging"
    assert "enroll_token" not in init
    redirect = init["redirect_uri"]
    u = urlparse(redirect)
    assert u.scheme == "http" and u.hostname == "127.0.0.1" and u.path == "/" and u.port
    url = redirect + "cb/any" + ("" if first is None else f"?status={first}&status=approved")
    head, body = page(url)
    assert head.startswith("HTTP/1.1 200")
    assert "content-type: text/html; charset=utf-8" in head.lower()
    assert body == PAGES.get(first, PAGES[None])
    out, err = p.communicate(timeout=20)
    assert p.returncode == rc, err
    if want:
        assert err.strip().splitlines()[-1] == want
    else:
        assert "Enrollment complete" in err
    assert "Open in your browser: https://approve.test/device?code=ABCD" in err
    polls = daemon.recorded(POLL)
    if first == "approved":
        assert [json.loads(r["body"]) for r in polls] == [{"kivo_address": "https://api.test",
                                                           "device_code": "dc-42"}]
    else:
        assert polls == []
    assert [json.loads(l) for l in login.browser_log.read_text().splitlines()] == \
        [["https://approve.test/device?code=ABCD"]]


def test_login_second_callback_changes_nothing(login, daemon):
    daemon.script("POST", INIT, json=DEVICE_FLOW)
    daemon.script("POST", POLL, json={"status": "approved"}, delay=1.0)
    p = login()
    redirect = wait_init(daemon)["redirect_uri"]
    page(redirect + "?status=approved")
    # The final poll is still running: a later answer gets its page but is not taken.
    _, body = page(redirect + "?status=denied")
    assert body == PAGES["denied"]
    _, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    assert "Enrollment complete" in err


def test_login_sigint_cancels_and_closes_the_port(login, daemon):
    flow = dict(DEVICE_FLOW, verification_uri_complete="")
    daemon.script("POST", INIT, json=flow)
    p = login()
    redirect = wait_init(daemon)["redirect_uri"]
    port = urlparse(redirect).port
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=10)
    assert p.returncode == 1
    assert err.strip().splitlines()[-1] == "Error: login cancelled"
    assert "Open in your browser: https://approve.test/device" in err
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()


def test_login_headless_flow_and_args(login, daemon, mesh):
    daemon.script("POST", INIT, json={"flow": "headless"})
    p = login()
    _, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    assert "Device enrolled (headless)" in err
    assert not login.browser_log.exists()
    r = mesh("login", "extra")
    assert r.returncode == 1
    assert 'unknown command "extra" for "kivo mesh login"' in r.stderr

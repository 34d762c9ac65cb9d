"""`kivo login`: the loopback callback server, driven with curl as the portal would."""
import os
import re
import signal
import subprocess
import time
import urllib.parse

import pytest

from conftest import kivo_path
from support import config_file, curl_code

PAGE = ("<html><head><script>setTimeout(function(){window.location.href='https://portal.example.test';},3000);"
        "</script></head><body>Done, you can now close this window</body></html>")


def start_login(home, env_extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "KIVO_NO_PROMPT": "1",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
    }
    env.update(env_extra)
    proc = subprocess.Popen([kivo_path(), "login"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    seen = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen.append(line)
        m = re.search(r"Open in your browser: (\S+?)\"?$", line.strip())
        if m:
            return proc, m.group(1)
    proc.kill()
    raise AssertionError("no login address: " + "".join(seen))


def finish(proc):
    out, err = proc.communicate(timeout=20)
    return proc.returncode, out, err


def parse_address(address):
    u = urllib.parse.urlsplit(address)
    q = urllib.parse.parse_qs(u.query)
    return u, q


def test_login_saves_the_token(svc, home):
    proc, address = start_login(home, {"KIVO_ADDR": svc.url})
    u, q = parse_address(address)
    assert f"{u.scheme}://{u.netloc}" == "https://portal.example.test"
    assert u.path == "/client_login"
    assert q["version"] == ["0.38.0"]
    secret = q["secret"][0]
    assert re.fullmatch(r"[a-z0-9]{16}", secret)
    redirect = q["redirect_url"][0]
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/client_login", redirect), redirect
    # The redirect address travels percent-encoded.
    assert "redirect_url=http%3A%2F%2F127.0.0.1%3A" in address

    code, _ = curl_code(redirect + "?" + urllib.parse.urlencode({"secret": "wrong", "token": "evil"}), text=True,
                        timeout=20)
    assert code == 400
    code, _ = curl_code(redirect + "?" + urllib.parse.urlencode({"token": "evil"}), text=True, timeout=20)
    assert code == 400
    code, _ = curl_code(redirect + "?" + urllib.parse.urlencode({"secret": secret, "email": "jane@example.com"}),
                        text=True, timeout=20)
    assert code == 400
    assert proc.poll() is None, "login must keep waiting"

    form = {"secret": secret, "token": "tok-123", "email": "jane@example.com", "team": "Jane", "team_type": "personal"}
    code, body = curl_code(redirect, "--data", urllib.parse.urlencode(form), text=True, timeout=20)
    assert code == 200
    assert body == PAGE
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert "Login as jane@example.com" in err and "from Jane" not in err
    assert "Token saved" in err
    assert "tok-123" not in err
    assert "token: tok-123" in config_file(home).read_text()
    assert oct(config_file(home).stat().st_mode & 0o777) == "0o600"


def test_team_login_keeps_other_settings(svc, home):
    cfg = config_file(home)
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text("location: nl\ntoken: old\n")
    proc, address = start_login(home, {"KIVO_ADDR": svc.url})
    _, q = parse_address(address)
    query = urllib.parse.urlencode({"secret": q["secret"][0], "token": "new-tok", "email": "bob@example.com",
                                    "team": "Acme", "team_type": "pro"})
    code, _ = curl_code(q["redirect_url"][0] + "/any/path?" + query, text=True, timeout=20)
    assert code == 200
    rc, _, err = finish(proc)
    assert rc == 0, err
    assert "Login as bob@example.com from Acme" in err
    text = cfg.read_text()
    assert "token: new-tok" in text and "location: nl" in text


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_login_without_writing(svc, home, sig):
    cfg = config_file(home)
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text("token: old\n")
    before = cfg.read_text()
    proc, address = start_login(home, {"KIVO_ADDR": svc.url})
    _, q = parse_address(address)
    proc.send_signal(sig)
    rc, _, err = finish(proc)
    assert rc == 0, err
    assert cfg.read_text() == before
    assert "Token saved" not in err
    # The callback server is gone.
    code, _ = curl_code(q["redirect_url"][0], text=True, timeout=20)
    assert code == 0


def test_portal_address_must_be_http(svc, home):
    svc.fixtures["system_settings"]["portal_url"] = "javascript:alert(1)"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
           "KIVO_ADDR": svc.url, "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    proc = subprocess.run([kivo_path(), "login"], env=env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert "Failed to get settings" in proc.stderr


def test_settings_failure_is_fatal(home):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
           "KIVO_ADDR": "http://127.0.0.1:1", "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    proc = subprocess.run([kivo_path(), "login"], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert "Failed to get settings: " in proc.stderr


def test_portal_address_is_escaped_in_the_page(svc, home):
    svc.fixtures["system_settings"]["portal_url"] = "https://portal.example.test/a'b</script>"
    proc, address = start_login(home, {"KIVO_ADDR": svc.url})
    _, q = parse_address(address)
    code, body = curl_code(q["redirect_url"][0] + "?" + urllib.parse.urlencode({"secret": q["secret"][0], "token": "t"}),
                           text=True, timeout=20)
    assert code == 200
    assert "</script>'" not in body and "a'b" not in body
    assert "https://portal.example.test/a\\u0027b\\u003c/script\\u003e" in body
    finish(proc)

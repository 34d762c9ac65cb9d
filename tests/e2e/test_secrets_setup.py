"""The `secrets` group core (output check, JSON errors, scope lookup) and `secrets setup`, against the
stand-in service; dialogs and the terminal's interrupt key in tmux."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import API_KEY, DUMP_ENV, PY, TERM_SIZE, env_for, pytest_tmux, read_json  # noqa: E402,F401
from support import config_file  # noqa: E402
from service import Reply, error_reply  # noqa: E402

SECRETS_PATH = "/v1/secrets/configs/config/secrets"

pytestmark = TERM_SIZE


def write_config(home, scoped):
    path = config_file(home)
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    path.write_text(yaml.safe_dump({"version": "1", "secrets": {"scoped": scoped}}))
    return path


def bindings(home):
    return yaml.safe_load(config_file(home).read_text())["secrets"]["scoped"]


# ---------------------------------------------------------------- group core

def test_output_format_checked_before_anything(kivo, svc):
    proc = kivo("secrets", "run", "-o", "JSON", "-p", "shop", "-c", "dev", "--", "true", env=env_for(svc))
    assert proc.returncode == 1
    assert proc.stderr.strip().endswith('Error: Unknown output format "JSON", use one of: text, json, yaml')
    assert svc.requests == []
    # before the API-key check too
    proc = kivo("secrets", "setup", "-o", "xml", env=env_for(svc, KIVO_API_KEY=None))
    assert 'Unknown output format "xml"' in proc.stderr


def test_json_output_prints_errors_as_one_object(kivo, svc):
    svc.script("GET", SECRETS_PATH, [error_reply(404, "NotFound", "Config not found", "r-9")])
    proc = kivo("secrets", "run", "-o", "json", "--no-fallback", "-p", "shop", "-c", "nope", "--", "true",
                env=env_for(svc))
    assert proc.returncode == 1
    err = json.loads(proc.stderr.strip().splitlines()[-1])
    assert err["code"] == "NotFound"
    assert err["error"] == "Failed to get secrets from shop/nope: Config not found"
    assert err["request_id"] == "r-9"


def run_in(kivo, svc, cwd, tmp_path, *flags, env=None):
    out = tmp_path / "env.json"
    e = env_for(svc, **(env or {}))
    proc = kivo("secrets", "run", "--no-fallback", "--scope", str(cwd), *flags, "--", PY, "-c", DUMP_ENV, str(out),
                env=e)
    assert proc.returncode == 0, proc.stderr
    return svc.requests_to(SECRETS_PATH)[-1].query


@pytest.mark.parametrize("scope,query", [
    ("srv/app/web", "config=dev&project=shop"),      # longest key wins
    ("srv/app", "config=dev&project=shop"),
    ("srv/app2", "config=prd&project=shop"),         # /srv/app is not a prefix by path component
    ("srv/application", "config=prd&project=shop"),
    ("srv/x/../app/./web/", "config=dev&project=shop"),
    ("other", "config=&project="),
])
def test_scope_lookup_by_path_component(kivo, svc, home, tmp_path, scope, query):
    base = tmp_path / "root"
    write_config(home, {str(base / "srv"): {"project": "shop", "config": "prd"},
                        str(base / "srv" / "app") + "/": {"project": "shop", "config": "dev"}})
    if query == "config=&project=":
        svc.script("GET", SECRETS_PATH, [Reply(200, {})])
    assert run_in(kivo, svc, base / scope, tmp_path) == query


def test_flag_project_combines_with_scoped_config(kivo, svc, home, tmp_path):
    write_config(home, {str(tmp_path): {"project": "proj", "config": "dev"}})
    svc.script("GET", SECRETS_PATH, [Reply(200, {})])
    assert run_in(kivo, svc, tmp_path, tmp_path, "-p", "other") == "config=dev&project=other"
    # an empty KIVO_SECRETS_SCOPE means the working directory
    svc.script("GET", SECRETS_PATH, [Reply(200, {})])
    out = tmp_path / "env2.json"
    proc = subprocess.run([kivo_bin(), "secrets", "run", "--no-fallback", "--", PY, "-c", DUMP_ENV, str(out)],
                          cwd=tmp_path, env=full_env(home, svc, KIVO_SECRETS_SCOPE=""), capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert svc.requests_to(SECRETS_PATH)[-1].query == "config=dev&project=proj"


# ---------------------------------------------------------------- setup

def test_setup_with_flags_then_run_below_finds_it(kivo, svc, home, tmp_path):
    app = tmp_path / "srv" / "app"
    (app / "api").mkdir(parents=True)
    write_config(home, {"/elsewhere": {"project": "x", "config": "y"}})
    proc = kivo("secrets", "setup", "-p", "shop", "-c", "prd", "--scope", str(app), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["SCOPE", "PROJECT", "CONFIG"]
    assert lines[1].split() == [str(app), "shop", "prd"]
    assert bindings(home) == {"/elsewhere": {"project": "x", "config": "y"},
                              str(app): {"project": "shop", "config": "prd"}}
    assert svc.requests == []  # flags need no dialog
    # again with another config: replaced, others kept
    proc = kivo("secrets", "setup", "-p", "shop", "-c", "dev", "--scope", str(app), "-o", "json", env=env_for(svc))
    assert json.loads(proc.stdout) == [{"scope": str(app), "project": "shop", "config": "dev"}]
    assert bindings(home)[str(app)] == {"project": "shop", "config": "dev"}
    assert run_in(kivo, svc, app / "api", tmp_path) == "config=dev&project=shop"


def test_setup_from_repository_file(kivo, svc, home, tmp_path):
    (tmp_path / "kivo.yaml").write_text(
        "setup:\n  - {path: api, project: p1, config: dev}\n  - {path: /web, project: p2, config: dev}\n")
    proc = kivo("secrets", "setup", "--scope", str(tmp_path), "-c", "prd", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    rows = [l.split() for l in proc.stdout.splitlines()[1:]]
    assert rows == [[str(tmp_path / "api"), "p1", "prd"], [str(tmp_path / "web"), "p2", "prd"]]
    assert bindings(home) == {str(tmp_path / "api"): {"project": "p1", "config": "prd"},
                              str(tmp_path / "web"): {"project": "p2", "config": "prd"}}


def test_setup_incomplete_entry_changes_nothing(kivo, svc, home, tmp_path):
    cfg = write_config(home, {"/keep": {"project": "a", "config": "b"}})
    before = cfg.read_bytes()
    (tmp_path / "kivo.yaml").write_text(
        "setup:\n  - {path: api, project: p1, config: dev}\n  - {path: \"we\\tb\", project: p2}\n")
    proc = kivo("secrets", "setup", "--scope", str(tmp_path), env=env_for(svc))
    assert proc.returncode == 1
    assert 'Error: kivo.yaml entry for path "we\\tb" must specify project and config' in proc.stderr
    assert cfg.read_bytes() == before


def test_setup_without_terminal_asks_nothing(kivo, svc, home, tmp_path):
    proc = kivo("secrets", "setup", "--scope", str(tmp_path), env=env_for(svc))
    assert proc.returncode == 1
    assert "Error: Project must be specified via --project flag or KIVO_SECRETS_PROJECT" in proc.stderr
    proc = kivo("secrets", "setup", "-p", "shop", "--scope", str(tmp_path), env=env_for(svc))
    assert "Error: Config must be specified via --config flag or KIVO_SECRETS_CONFIG" in proc.stderr
    assert svc.requests == []
    assert not config_file(home).exists()


# ---------------------------------------------------------------- in a terminal

def kivo_bin():
    from conftest import kivo_path
    return kivo_path()


def full_env(home, svc, **extra):
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
         "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""), "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
         "KIVO_ADDR": svc.url, "KIVO_API_KEY": API_KEY, "TERM": "xterm"}
    e.update(extra)
    return e


@pytest_tmux
def test_setup_dialogs(term, svc, home, tmp_path):
    svc.secrets.configs["shop"]["loose"] = {"environment": None, "secrets": {}}
    term.start_argv([kivo_bin(), "secrets", "setup"], full_env(home, svc), tmp_path)
    screen = term.wait_for("Choose a project:")
    assert screen.index("api") < screen.index("shop")
    term.keys("Down", "Enter")
    screen = term.wait_for("Choose a config:")
    assert "dev (Development)" in screen and "prd (Production)" in screen
    assert "loose" in screen and "loose (" not in screen
    term.keys("Down", "Enter")
    assert term.status() == 0
    assert bindings(home) == {str(tmp_path): {"project": "shop", "config": "prd"}}
    sel = svc.requests_to("/v1/secrets/configs/selector")
    assert sel[0].query == "project=shop"


@pytest_tmux
def test_interrupt_reaches_the_child_from_the_terminal(term, svc, home, tmp_path):
    marks, ready = tmp_path / "marks", tmp_path / "ready"
    child = ("import signal,sys,time\n"
             "def on(s,f):\n  open(sys.argv[1],'a').write('INT\\n'); sys.exit(5)\n"
             "signal.signal(signal.SIGINT,on)\nopen(sys.argv[2],'w').write('r')\ntime.sleep(30)\n")
    term.start_argv([kivo_bin(), "secrets", "run", "-p", "shop", "-c", "dev", "--", PY, "-c", child, str(marks),
                     str(ready)], full_env(home, svc), tmp_path)
    deadline = time.time() + 20
    while not ready.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert ready.exists(), term.screen()
    term.keys("C-c")
    assert term.status() == 5
    # the child got one interrupt (from the terminal), not a second relayed copy
    assert marks.read_text() == "INT\n"

"""`secrets download`, `upload`, `substitute`, `open` and `run clean` against the stand-in service
and real files."""
import json
import os
import pathlib
import stat
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import API_KEY, env_for  # noqa: E402
from support import config_file  # noqa: E402

DOWNLOAD = "/v1/secrets/configs/config/secrets/download"
SECRETS = "/v1/secrets/configs/config/secrets"
UPLOAD = "/v1/secrets/configs/config/secrets/upload"
SCOPE = ["-p", "shop", "-c", "dev"]


@pytest.fixture
def work(tmp_path):
    """A folder of its own (tmp_path also holds the test's home)."""
    w = tmp_path / "work"
    w.mkdir()
    return w


def in_dir(kivo, cwd):
    """The kivo fixture run in `cwd`."""
    old = os.getcwd()

    def run(*args, **kw):
        os.chdir(cwd)
        try:
            return kivo(*args, **kw)
        finally:
            os.chdir(old)
    return run


# ---------------------------------------------------------------- download

@pytest.mark.parametrize("args,name,fmt", [
    (["--format", "env-no-quotes"], "kivo.env", "env-no-quotes"),
    ([], "kivo.json", "json"),
    (["--format", "docker"], "kivo.docker", "docker"),
    (["out.yml", "--format", "yaml"], "out.yml", "yaml"),
])
def test_download_default_names(kivo, svc, work, args, name, fmt):
    proc = in_dir(kivo, work)("secrets", "download", *SCOPE, *args, env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    f = work / name
    assert stat.S_IMODE(f.stat().st_mode) == 0o600
    assert f"Downloaded secrets to {name}" in proc.stderr
    [req] = svc.requests_to(DOWNLOAD)
    assert req.query == f"config=dev&format={fmt}&project=shop"
    assert sorted(p.name for p in work.iterdir()) == [name]  # no temporary file left


def test_download_no_file_prints_the_body_byte_for_byte(kivo, svc, work):
    proc = in_dir(kivo, work)("secrets", "download", *SCOPE, "named.json", "--no-file", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"API_KEY": "s3cr3t-value", "DB_HOST": "db.local", "HIDDEN": ""}
    assert list(work.iterdir()) == []


def test_download_replaces_a_symlink_not_its_target(kivo, svc, work):
    target = work / "elsewhere"
    target.write_text("keep me")
    os.chmod(target, 0o644)
    (work / "kivo.json").symlink_to(target)
    proc = in_dir(kivo, work)("secrets", "download", *SCOPE, env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    link = work / "kivo.json"
    assert not link.is_symlink()
    assert stat.S_IMODE(link.stat().st_mode) == 0o600
    assert target.read_text() == "keep me"


def test_download_format_refused_before_any_request(kivo, svc):
    proc = kivo("secrets", "download", *SCOPE, "--format", "xml", env=env_for(svc))
    assert proc.returncode == 1
    assert "Invalid format, use one of: env, env-no-quotes, json, yaml, docker" in proc.stderr
    assert svc.requests == []


def test_download_transformer_checked_after_the_request(kivo, svc, work):
    proc = kivo("secrets", "download", *SCOPE, "--no-file", "--name-transformer", "Camel", env=env_for(svc))
    assert proc.returncode == 1
    assert "unknown name transformer: Camel" in proc.stderr
    assert len(svc.requests_to(SECRETS)) == 1
    ok = kivo("secrets", "download", *SCOPE, "--no-file", "--format", "env", "--name-transformer", "dotnet",
              env=env_for(svc))
    assert ok.returncode == 0, ok.stderr
    assert "ApiKey='s3cr3t-value'" in ok.stdout or "ApiKey=" in ok.stdout
    assert "Warning: Restricted secrets will have empty values: HIDDEN" in ok.stderr


def test_download_failure_context(kivo, svc):
    proc = kivo("secrets", "download", "-p", "shop", "-c", "nope", "--no-file", env=env_for(svc))
    assert proc.returncode == 1
    assert "Failed to download secrets from shop/nope: Config not found" in proc.stderr


# ---------------------------------------------------------------- upload

def test_upload_exactly_one_mib_is_sent(kivo, svc, work):
    f = work / "big.env"
    line = b"K=" + b"v" * 97 + b"\n"
    data = (line * (1048576 // len(line) + 1))[:1048575] + b"\n"
    assert len(data) == 1048576
    f.write_bytes(data)
    proc = kivo("secrets", "upload", *SCOPE, str(f), "-o", "json", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    [req] = svc.requests_to(UPLOAD)
    body = req.json()
    assert (body["project"], body["config"]) == ("shop", "dev")
    assert body["file"].encode() == data


@pytest.mark.parametrize("source", ["file", "zero"])
def test_upload_too_large_is_not_sent(kivo, svc, tmp_path, source):
    if source == "file":
        path = tmp_path / "big.env"
        path.write_bytes(b"x" * 1048577)
    else:
        path = pathlib.Path("/dev/zero")
    proc = kivo("secrets", "upload", *SCOPE, str(path), env=env_for(svc))
    assert proc.returncode == 1
    assert "File is too large (max 1048576 bytes)" in proc.stderr
    assert svc.requests_to(UPLOAD) == []


def test_upload_env_and_json_then_table(kivo, svc, work):
    env_file = work / "a.env"
    env_file.write_text("NEW_ONE='v1'\nDB_HOST=h2\n")
    proc = kivo("secrets", "upload", *SCOPE, str(env_file), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    rows = [line.split() for line in proc.stdout.splitlines()]
    assert [r[0] for r in rows] == ["NAME", "DB_HOST", "NEW_ONE"]
    assert "v1" not in proc.stdout and "h2" not in proc.stdout  # fingerprints, not values
    j = work / "b.json"
    j.write_text('{"FROM_JSON": "yes"}')
    proc = kivo("secrets", "upload", *SCOPE, str(j), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert svc.secrets.secrets_of("shop", "dev")["FROM_JSON"]["value"] == "yes"


@pytest.mark.parametrize("args,message", [
    ([], "File must be specified"),
    (["x.env", "-p", "shop"], "Project and config must be specified"),
    (["/nonexistent/x.env", "-p", "shop", "-c", "dev"], "Failed to read secrets file: open /nonexistent/x.env"),
])
def test_upload_refusals(kivo, svc, args, message):
    proc = kivo("secrets", "upload", *args, env=env_for(svc))
    assert proc.returncode == 1
    assert message in proc.stderr
    assert svc.requests_to(UPLOAD) == []


# ---------------------------------------------------------------- substitute

def test_substitute_to_stdout(kivo, svc, work):
    t = work / "t.tmpl"
    t.write_text("host={{ .DB_HOST }} hidden=[{{ .HIDDEN }}]\n")
    proc = kivo("secrets", "substitute", *SCOPE, str(t), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "host=db.local hidden=[]\n"


def test_substitute_output_replaces_atomically_with_0600(kivo, svc, work):
    t = work / "t.tmpl"
    t.write_text("key={{ .API_KEY }}")
    out = work / "out.conf"
    out.write_text("old")
    os.chmod(out, 0o644)
    inode = out.stat().st_ino
    proc = kivo("secrets", "substitute", *SCOPE, str(t), "--output", str(out), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == "key=s3cr3t-value"
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert out.stat().st_ino != inode  # a new file renamed over the old one
    assert f"Rendered template saved to {out}" in proc.stderr
    assert sorted(p.name for p in work.iterdir()) == ["out.conf", "t.tmpl"]


def test_substitute_failing_template_leaves_the_old_file(kivo, svc, work):
    t = work / "t.tmpl"
    t.write_text("{{ .MISSING }}")
    out = work / "out.conf"
    out.write_text("old")
    proc = kivo("secrets", "substitute", *SCOPE, str(t), "--output", str(out), env=env_for(svc))
    assert proc.returncode == 1
    assert "Failed to render template" in proc.stderr
    assert out.read_text() == "old"
    assert sorted(p.name for p in work.iterdir()) == ["out.conf", "t.tmpl"]


def test_substitute_has_no_output_format(kivo, svc, work):
    t = work / "t.tmpl"
    t.write_text("x")
    proc = kivo("secrets", "substitute", *SCOPE, str(t), "-o", "json", env=env_for(svc))
    assert proc.returncode == 1
    assert "unknown shorthand flag: 'o'" in proc.stderr


# ---------------------------------------------------------------- open

def stub_xdg_open(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    rec = tmp_path / "opened"
    stub = bindir / "xdg-open"
    stub.write_text(f"#!/bin/sh\nprintf '%s' \"$1\" > {rec}.tmp; mv {rec}.tmp {rec}\n")
    stub.chmod(0o755)
    return bindir, rec


def test_open_with_a_browser(kivo, svc, tmp_path):
    bindir, rec = stub_xdg_open(tmp_path)
    proc = kivo("secrets", "open", "-p", "my app", "-c", "prd",
                env=env_for(svc, PATH=f"{bindir}:/usr/bin:/bin", KIVO_PORTAL_ADDR="https://portal.test"))
    assert proc.returncode == 0, proc.stderr
    want = "https://portal.test/secrets/project/my%20app/config/prd"
    assert f"Opening {want}" in proc.stderr
    deadline = time.time() + 10
    while not rec.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert rec.read_text() == want


def test_open_without_a_browser(kivo, svc, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    env = env_for(svc, PATH=str(empty), KIVO_PORTAL_ADDR="https://portal.test")
    proc = kivo("secrets", "open", "-c", "prd", "-o", "json", env=env)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"url": "https://portal.test/secrets"}
    text = kivo("secrets", "open", "-p", "shop", env=env)
    assert "Open in your browser: https://portal.test/secrets/project/shop" in text.stderr
    assert svc.requests_to(SECRETS) == []


# ---------------------------------------------------------------- run clean

def aged(folder, name, days):
    f = folder / name
    f.write_text("x")
    t = time.time() - days * 86400
    os.utime(f, (t, t))
    return f


def test_run_clean(kivo, home, tmp_path):
    fb = config_file(home).parent / "fallback"
    sub = fb / "sub"
    sub.mkdir(parents=True)
    old = [aged(fb, ".secrets-a.json", 20), aged(fb, "other", 15)]
    young = [aged(fb, ".secrets-b.json", 2), aged(fb, ".secrets-c.json", 0)]
    inner = aged(sub, "deep", 30)
    env = {"KIVO_API_KEY": None}

    dry = kivo("secrets", "run", "clean", "--dry-run", "-o", "json", env=env)
    assert dry.returncode == 0, dry.stderr
    assert json.loads(dry.stdout) == {"deleted": 2, "dry_run": True}
    assert all(f.exists() for f in old + young)
    alld = kivo("secrets", "run", "clean", "--all", "--dry-run", env=env)
    assert "Would delete 4 fallback file(s)" in alld.stderr

    day = kivo("secrets", "run", "clean", "--max-age", "24h", env=env)
    assert day.returncode == 0, day.stderr
    assert "Deleted 3 fallback file(s)" in day.stderr
    assert [f.exists() for f in old + young] == [False, False, False, True]
    assert inner.exists() and sub.is_dir()


def test_run_clean_refuses_days(kivo):
    proc = kivo("secrets", "run", "clean", "--max-age", "1d")
    assert proc.returncode == 1
    assert "1d" in proc.stderr

"""`kivo secrets run` against the stand-in service: injection, mount, fallback file, status and
signals. The child is a real program (python) that reports what it received."""
import base64
import hashlib
import json
import os
import pathlib
import signal
import stat
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import API_KEY, DUMP_ENV, PY, env_for, fallback_path, read_json  # noqa: E402
from service import Reply, error_reply  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC  # noqa: E402
from support import wait_file  # noqa: E402

SECRETS_PATH = "/v1/secrets/configs/config/secrets"


def run_dump(kivo, svc, tmp_path, *flags, env=None, project="shop", config="dev"):
    out = tmp_path / "env.json"
    if out.exists():
        out.unlink()
    e = env_for(svc, **(env or {}))
    # Each run derives a 500000-round key under the sanitizers: allow a loaded machine time.
    proc = kivo("secrets", "run", "-p", project, "-c", config, *flags, "--", PY, "-c", DUMP_ENV, str(out), env=e,
                timeout=120)
    child = read_json(out) if out.exists() else None
    return proc, child


# ---------------------------------------------------------------- injection

@pytest.mark.parametrize("flags,parent,secrets,want,gone", [
    # a secret wins over the environment; PATH, HOME are never injected
    ([], {"API_KEY": "old", "TZ": "UTC"}, {"PATH": "/evil", "HOME": "/evil"},
     {"API_KEY": "s3cr3t-value", "DB_HOST": "db.local", "TZ": "UTC", "HIDDEN": ""}, []),
    # --preserve-env alone means "true": every existing value wins
    (["--preserve-env"], {"API_KEY": "old"}, {}, {"API_KEY": "old", "DB_HOST": "db.local"}, []),
    (["--preserve-env=API_KEY"], {"API_KEY": "old", "DB_HOST": "parent"}, {},
     {"API_KEY": "old", "DB_HOST": "db.local"}, []),
    (["--only-secrets"], {"TZ": "UTC", "USER": "u"}, {"USER": "svc"},
     {"USER": "svc", "DB_HOST": "db.local"}, ["TZ"]),
    (["--only-secrets", "--preserve-env=false"], {"TZ": "UTC"}, {}, {"DB_HOST": "db.local"}, ["TZ"]),
    (["--name-transformer", "lower-kebab"], {}, {}, {"db-host": "db.local", "api-key": "s3cr3t-value"},
     ["DB_HOST"]),
])
def test_environment(kivo, svc, tmp_path, flags, parent, secrets, want, gone):
    for name, value in secrets.items():
        svc.secrets.set_secret("shop", "dev", name, value)
    proc, child = run_dump(kivo, svc, tmp_path, *flags, env=parent)
    assert proc.returncode == 0, proc.stderr
    for k, v in want.items():
        assert child.get(k) == v, k
    for k in gone:
        assert k not in child
    assert child["PATH"] == os.environ.get("PATH", "/usr/bin:/bin")
    req = svc.requests_to(SECRETS_PATH)[0]
    assert req.query == "config=dev&project=shop"
    assert req.header("Authorization") == f"Bearer {API_KEY}"


def test_empty_project_and_config_are_sent(kivo, svc, tmp_path):
    proc = kivo("secrets", "run", "--no-fallback", "--", "true", env=env_for(svc))
    assert proc.returncode == 1
    assert svc.requests_to(SECRETS_PATH)[0].query == "config=&project="
    assert "Failed to get secrets from /: Project not found" in proc.stderr


def test_command_goes_through_the_shell(kivo, svc, tmp_path):
    out = tmp_path / "out"
    base = ["secrets", "run", "-p", "shop", "-c", "dev", "--command", f'echo "$DB_HOST $0" > {out}']
    proc = kivo(*base, env=env_for(svc, SHELL=None))
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == "db.local /bin/sh\n"
    # SHELL names the shell that runs it
    shell = tmp_path / "myshell"
    shell.write_text(f"#!/bin/sh\necho \"$@\" > {tmp_path}/args\nexec /bin/sh \"$@\"\n")
    shell.chmod(0o755)
    proc = kivo(*base, env=env_for(svc, SHELL=str(shell)))
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "args").read_text() == f'-c echo "$DB_HOST $0" > {out}\n'
    assert out.read_text() == "db.local /bin/sh\n"


@pytest.mark.parametrize("args,message", [
    ([], "Specify command and arguments or use --command"),
    (["--command", "env", "--", "true"], "Positional arguments and --command are mutually exclusive"),
    (["--only-secrets", "--preserve-env=", "--", "true"], "--only-secrets and --preserve-env are mutually exclusive"),
    (["--name-transformer", "dotnet", "--", "true"],
     "Invalid name transformer, use one of: upper-camel, camel, lower-snake, lower-kebab, tf-var, dotnet-env"),
    (["--offline", "--no-fallback", "--", "true"], "--fallback-only and --no-fallback are mutually exclusive"),
    (["--offline", "--watch", "--", "true"], "--fallback-only and --watch are mutually exclusive"),
    (["--mount", "x", "--mount-format", "xml", "--", "true"],
     "Invalid mount format, use one of: env, env-no-quotes, json, yaml, docker"),
])
def test_usage_errors_send_nothing(kivo, svc, args, message):
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", *args, env=env_for(svc))
    assert proc.returncode == 1
    assert f"Error: {message}\n" in proc.stderr
    assert "See 'kivo secrets run -h' for help and examples" in proc.stderr
    assert svc.requests_to(SECRETS_PATH) == []


def test_mount_format_checked_only_with_mount(kivo, svc):
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--mount-format", "xml", "--", "true", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr


# ---------------------------------------------------------------- status and signals

@pytest.mark.parametrize("code,want", [
    ("raise SystemExit(3)", 3),
    ("import os; os.kill(os.getpid(), 9)", 255),
    ("pass", 0),
])
def test_exit_status(kivo, svc, code, want):
    # No fallback file: no key derivation under the sanitizers, so a loaded machine stays quick.
    proc = kivo("secrets", "run", "--no-fallback", "-p", "shop", "-c", "dev", "--", PY, "-c", code, env=env_for(svc))
    assert proc.returncode == want, proc.stderr


TRAP = """
import os, signal, sys, time
marks = sys.argv[1]
def on(sig, _):
    open(marks, 'a').write(signal.Signals(sig).name + '\\n')
    if sig == signal.SIGTERM:
        sys.exit(7)
signal.signal(signal.SIGTERM, on)
signal.signal(signal.SIGURG, on)
open(sys.argv[2], 'w').write('ready')
time.sleep(30)
"""


def test_sigterm_relayed_sigurg_never(kivo_bin, svc, home, tmp_path):
    marks, ready = tmp_path / "marks", tmp_path / "ready"
    env = base_env(home, svc)
    p = subprocess.Popen([kivo_bin, "secrets", "run", "-p", "shop", "-c", "dev", "--", PY, "-c", TRAP, str(marks),
                          str(ready)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_file(ready)
    p.send_signal(signal.SIGURG)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=20)
    assert p.returncode == 7
    assert marks.read_text() == "SIGTERM\n"


# ---------------------------------------------------------------- mount

MOUNT_CHILD = """
import os, sys, json
p = os.environ['KIVO_SECRETS_MOUNT_PATH']
first = open(p, 'rb').read()
second = open(p, 'rb').read() if sys.argv[2] == '2' else b''
json.dump({'path': p, 'first': first.decode(), 'second': second.decode(),
           'env': dict(os.environ)}, open(sys.argv[1], 'w'))
"""


def mount_run(kivo, svc, tmp_path, *flags, reads="2", env=None):
    out = tmp_path / "mount.json"
    e = env_for(svc, **(env or {}))
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", *flags, "--", PY, "-c", MOUNT_CHILD, str(out), reads,
                env=e)
    return proc, (read_json(out) if out.exists() else None)


def test_mount_serves_each_reader_and_replaces_inherited_path(kivo, svc, tmp_path):
    mount = tmp_path / "m.env"
    proc, got = mount_run(kivo, svc, tmp_path, "--mount", str(mount), env={"KIVO_SECRETS_MOUNT_PATH": "/inherited"})
    assert proc.returncode == 0, proc.stderr
    assert got["path"] == str(mount)
    assert got["first"] == got["second"] == 'API_KEY="s3cr3t-value"\nDB_HOST="db.local"\nHIDDEN=""\n'
    assert "DB_HOST" not in got["env"] and "API_KEY" not in got["env"]
    assert "Warning: Restricted secrets will have empty values in the mount: HIDDEN" in proc.stderr
    assert not mount.exists()


def test_mount_max_reads_one_leaves_no_file(kivo, svc, tmp_path):
    mount = tmp_path / "m.env"
    child = ("import os,sys,time; p=os.environ['KIVO_SECRETS_MOUNT_PATH']; d=open(p).read(); time.sleep(0.5);"
             "open(sys.argv[1],'w').write(d + '|' + str(os.path.lexists(p)))")
    out = tmp_path / "out"
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--mount", str(mount), "--mount-max-reads", "1", "--",
                PY, "-c", child, str(out), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert out.read_text().endswith("|False")


@pytest.mark.parametrize("kind", ["file", "dir", "fifo"])
def test_mount_refuses_an_existing_path(kivo, svc, tmp_path, kind):
    target = tmp_path / "m"
    if kind == "file":
        target.write_text("keep")
    elif kind == "dir":
        target.mkdir()
    else:
        os.mkfifo(target)
    before = os.lstat(target)
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--mount", str(target), "--", "true", env=env_for(svc))
    assert proc.returncode == 1
    assert ("Error: Failed to mount secrets: mount path already exists: it may be used by another running instance, "
            "or left over after an improper shutdown") in proc.stderr
    after = os.lstat(target)
    assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (before.st_ino, before.st_mode, before.st_mtime_ns)
    if kind == "file":
        assert target.read_text() == "keep"


SWAP_CHILD = """
import os, sys, time
p = os.environ['KIVO_SECRETS_MOUNT_PATH']
first = open(p).read()
d = os.path.dirname(p)
if sys.argv[2] == 'link':
    open(os.path.join(d, 'target'), 'w').close()
    os.symlink(os.path.join(d, 'target'), os.path.join(d, 'swap'))
    os.rename(os.path.join(d, 'swap'), p)
    time.sleep(0.5)
    got = open(os.path.join(d, 'target')).read()
else:
    os.mkfifo(os.path.join(d, 'swap'))
    os.rename(os.path.join(d, 'swap'), p)
    fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK)
    time.sleep(0.5)
    try:
        got = os.read(fd, 100).decode()
    except BlockingIOError:
        got = ''
open(sys.argv[1], 'w').write(repr((first, got)))
"""


@pytest.mark.parametrize("swap", ["link", "fifo"])
def test_mount_never_writes_to_a_swapped_path(kivo, svc, tmp_path, swap):
    d = tmp_path / "mnt"
    d.mkdir()
    out = tmp_path / "out"
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--mount", str(d / "m"), "--", PY, "-c", SWAP_CHILD,
                str(out), swap, env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    first, got = eval(out.read_text())
    assert "s3cr3t-value" in first
    assert got == ""
    assert os.path.lexists(d / "m")  # not ours any more: left alone


TRICKY = {"YES": "yes", "ON": "on", "TILDE": "~", "SEXA": "1:20", "HEX": "0x1f", "DATE": "2001-12-14",
          "MULTI": "line1\nline2\n  indented", "QUOTE": "say \"hi\" $HOME 'x'", "NUM": "012", "EMPTY": ""}


@pytest.mark.parametrize("fmt", ["json", "yaml", "env", "env-no-quotes"])
def test_mount_formats_read_back(kivo, svc, tmp_path, fmt):
    svc.secrets.configs["shop"]["dev"]["secrets"] = {}
    for k, v in TRICKY.items():
        svc.secrets.set_secret("shop", "dev", k, v)
    out = tmp_path / "data"
    child = "import os,sys; open(sys.argv[1],'w').write(open(os.environ['KIVO_SECRETS_MOUNT_PATH']).read())"
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--mount", str(tmp_path / "m"), "--mount-format", fmt,
                "--", PY, "-c", child, str(out), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    text = out.read_text()
    if fmt == "json":
        assert json.loads(text) == TRICKY
    elif fmt == "yaml":
        import yaml
        assert yaml.safe_load(text) == TRICKY
    elif fmt == "env":
        import dotenv
        import io
        assert dict(dotenv.dotenv_values(stream=io.StringIO(text), interpolate=False)) == TRICKY
    else:
        assert text.startswith('DATE=2001-12-14\nEMPTY=\nHEX=0x1f\nMULTI=line1\nline2\n  indented\nNUM=012\n')


def test_mount_template_uses_transformed_names(kivo, svc, tmp_path):
    tpl = tmp_path / "t.tmpl"
    tpl.write_text('host={{ index . "db-host" }}\n{{ range $k, $v := . }}{{ $k }};{{ end }}\n{{ tojson . }}')
    out = tmp_path / "out"
    child = "import os,sys; open(sys.argv[1],'w').write(open(os.environ['KIVO_SECRETS_MOUNT_PATH']).read())"
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--name-transformer", "lower-kebab", "--mount",
                str(tmp_path / "m"), "--mount-template", str(tpl), "--", PY, "-c", child, str(out), env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == ('host=db.local\napi-key;db-host;hidden;\n'
                               '{"api-key":"s3cr3t-value","db-host":"db.local","hidden":""}')
    tpl.write_text("{{ .DB_HOST }}")
    proc = kivo("secrets", "run", "-p", "shop", "-c", "dev", "--name-transformer", "lower-kebab", "--mount",
                str(tmp_path / "m"), "--mount-template", str(tpl), "--", "true", env=env_for(svc))
    assert proc.returncode == 1
    assert 'map has no entry for key "DB_HOST"' in proc.stderr
    assert not (tmp_path / "m").exists()


# ---------------------------------------------------------------- fallback file

def decrypt(path, passphrase):
    version, enc, rounds, rest = path.read_text().split(":", 3)
    salt, nonce, sealed = (base64.b64decode(x) for x in rest.split("-"))
    key = PBKDF2HMAC(hashes.SHA256(), 32, salt, int(rounds)).derive(passphrase.encode())
    return version, enc, int(rounds), AESGCM(key).decrypt(nonce, sealed, None).decode()


def encrypt(data, passphrase, rounds=1000):
    salt, nonce = os.urandom(16), os.urandom(12)
    key = PBKDF2HMAC(hashes.SHA256(), 32, salt, rounds).derive(passphrase.encode())
    sealed = AESGCM(key).encrypt(nonce, data.encode(), None)
    return "v1:base64:%d:%s-%s-%s" % (rounds, *(base64.b64encode(x).decode() for x in (salt, nonce, sealed)))


def test_fallback_written_encrypted_owner_only(kivo, svc, tmp_path, home):
    svc.secrets.set_secret("shop", "dev", "TAG", "<a&b>")
    proc, child = run_dump(kivo, svc, tmp_path, "--name-transformer", "lower-kebab")
    assert proc.returncode == 0, proc.stderr
    path = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert API_KEY not in path.name
    version, enc, rounds, plain = decrypt(path, f"{API_KEY}:shop:dev")
    assert (version, enc, rounds) == ("v1", "base64", 500000)
    assert plain == ('{"API_KEY":"s3cr3t-value","DB_HOST":"db.local","HIDDEN":"",'
                     '"TAG":"\\u003ca\\u0026b\\u003e"}')
    assert [p.name for p in path.parent.iterdir()] == [path.name]


def test_offline_reads_a_python_written_file(kivo, svc, tmp_path, home):
    path = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    path.parent.mkdir(parents=True, mode=0o700)
    path.write_text(encrypt('{"FROM_FILE":"yes","PATH":"/evil"}', f"{API_KEY}:shop:dev"))
    proc, child = run_dump(kivo, svc, tmp_path, "--offline")
    assert proc.returncode == 0, proc.stderr
    assert child["FROM_FILE"] == "yes"
    assert child["PATH"] != "/evil"
    assert "Loaded secrets from fallback file" in proc.stderr
    assert svc.requests_to(SECRETS_PATH) == []
    # one changed character: the wrong-passphrase text
    text = path.read_text()
    i = len(text) - 6
    path.write_text(text[:i] + ("A" if text[i] != "A" else "B") + text[i + 1:])
    proc, child = run_dump(kivo, svc, tmp_path, "--offline")
    assert proc.returncode == 1
    assert ("Error: Failed to get secrets from shop/dev: Failed to read fallback file: decryption failed: wrong "
            "passphrase or corrupted file") in proc.stderr


def test_service_failure_uses_the_fallback(kivo, svc, tmp_path, home):
    proc, _ = run_dump(kivo, svc, tmp_path)
    assert proc.returncode == 0, proc.stderr
    svc.script("GET", SECRETS_PATH, [error_reply(500, "Internal", "boom")])
    svc.secrets.set_secret("shop", "dev", "DB_HOST", "changed")
    proc, child = run_dump(kivo, svc, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert child["DB_HOST"] == "db.local"
    assert "Warning: Failed to fetch secrets (boom" in proc.stderr
    assert "); using fallback file" in proc.stderr
    # a dropped connection also falls back
    svc.script("GET", SECRETS_PATH, [Reply(0)])
    proc, child = run_dump(kivo, svc, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert child["DB_HOST"] == "db.local"


def test_service_failure_without_file_fails(kivo, svc, tmp_path):
    svc.script("GET", SECRETS_PATH, [error_reply(500, "Internal", "boom")])
    proc, child = run_dump(kivo, svc, tmp_path)
    assert proc.returncode == 1
    assert child is None
    assert "Error: Failed to get secrets from shop/dev: boom" in proc.stderr


def test_forbidden_removes_the_file_even_readonly(kivo, svc, tmp_path, home):
    proc, _ = run_dump(kivo, svc, tmp_path)
    path = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    assert path.exists()
    svc.script("GET", SECRETS_PATH, [error_reply(403, "Forbidden", "no access")])
    proc, child = run_dump(kivo, svc, tmp_path, "--fallback-readonly")
    assert proc.returncode == 1
    assert child is None
    assert "Error: Failed to get secrets from shop/dev: no access" in proc.stderr
    assert not path.exists()


def test_no_fallback_touches_nothing(kivo, svc, tmp_path, home):
    named = tmp_path / "named.json"
    named.write_text("not an envelope")
    svc.script("GET", SECRETS_PATH, [error_reply(500, "Internal", "boom"), error_reply(403, "Forbidden", "no")])
    for _ in range(2):
        proc, child = run_dump(kivo, svc, tmp_path, "--no-fallback", "--fallback", str(named))
        assert proc.returncode == 1
    proc, child = run_dump(kivo, svc, tmp_path, "--no-fallback", "--fallback", str(named))
    assert proc.returncode == 0
    assert named.read_text() == "not an envelope"
    assert not (home / ".config" / "kivo" / "fallback").exists()


def test_readonly_writes_nothing_and_passphrase_from_env(kivo, svc, tmp_path, home):
    path = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    run_dump(kivo, svc, tmp_path, "--fallback-readonly")
    assert not path.exists()
    proc, _ = run_dump(kivo, svc, tmp_path, env={"KIVO_SECRETS_FALLBACK_PASSPHRASE": "pass-from-env"})
    assert proc.returncode == 0, proc.stderr
    assert decrypt(path, "pass-from-env")[3].startswith('{"API_KEY"')
    proc, _ = run_dump(kivo, svc, tmp_path, "--fallback-passphrase", "flag-pass",
                       env={"KIVO_SECRETS_FALLBACK_PASSPHRASE": "pass-from-env"})
    assert decrypt(path, "flag-pass")[3].startswith('{"API_KEY"')


# ---------------------------------------------------------------- secrets never logged

def test_debug_log_holds_no_secret(kivo, svc, tmp_path):
    svc.secrets.set_secret("shop", "dev", "BROWSER", "x-browser-value")
    proc, child = run_dump(kivo, svc, tmp_path, "--log-level", "debug", "--fallback-passphrase", "PASSPHRASE-XYZ")
    assert proc.returncode == 0, proc.stderr
    assert "Warning: Configuration contains the following potentially dangerous secret names:\n- BROWSER" in proc.stderr
    svc.script("GET", SECRETS_PATH, [error_reply(500, "Internal", "boom")])
    proc2, _ = run_dump(kivo, svc, tmp_path, "--log-level", "debug", "--fallback-passphrase", "PASSPHRASE-XYZ",
                        "--mount", str(tmp_path / "m"))
    for text in (proc.stdout + proc.stderr, proc2.stdout + proc2.stderr):
        for secret in ("s3cr3t-value", "db.local", "x-browser-value", "PASSPHRASE-XYZ", API_KEY):
            assert secret not in text


# ---------------------------------------------------------------- helpers

@pytest.fixture
def kivo_bin():
    from conftest import kivo_path
    return kivo_path()


def base_env(home, svc):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"), "KIVO_NO_PROMPT": "1",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""), "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
            "KIVO_ADDR": svc.url, "KIVO_API_KEY": API_KEY}

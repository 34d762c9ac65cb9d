"""`secrets get`, `set`, `delete` and `list` against the stand-in service: what is sent (the
service's log), what is printed, and values read from standard input, a pipe or a terminal."""
import json
import pathlib
import subprocess
import sys
import time

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import (API_KEY, PY, TERM_SIZE, env_for, kivo_env, pytest_tmux,  # noqa: E402,F401
                            run_with_stdin)
from service import Reply  # noqa: E402

SECRETS = "/v1/secrets/configs/config/secrets"
NAMES = "/v1/secrets/configs/config/secrets/names"
SCOPE = ["-p", "shop", "-c", "dev"]

pytestmark = TERM_SIZE


def edits(svc):
    return [r.json() for r in svc.requests_to(SECRETS, "POST")]


def change(name, **fields):
    """A change request with every field null except those given."""
    c = {"name": name}
    for k in ("note", "original_name", "value", "original_value", "visibility", "original_visibility",
              "value_type", "original_value_type", "should_promote", "should_delete", "should_converge"):
        c[k] = fields.get(k)
    return c


# ---------------------------------------------------------------- set

@pytest.mark.parametrize("args,changes", [
    (["KEY", "VALUE=x"], [change("KEY", value="VALUE=x")]),
    (["A=b=c"], [change("A", value="b=c")]),
    (["A="], [change("A", value="")]),
    # an existing secret carries its original value
    (["API_KEY=new"], [change("API_KEY", value="new", original_value="s3cr3t-value")]),
    # B has no value: its change sends none; the note goes on both
    (["A=1", "B", "--note", "n"], [change("A", value="1", note="n"), change("B", note="n")]),
    (["DB_HOST=h", "--visibility", "masked", "--type", "url", "--note="],
     [change("DB_HOST", value="h", original_value="db.local", visibility="masked", original_visibility="unmasked",
             value_type="url", original_value_type="string", note="")]),
])
def test_set_sends_each_change_field_by_field(kivo, svc, args, changes):
    proc = kivo("secrets", "set", *SCOPE, *args, "-o", "json", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    body = edits(svc)
    assert body == [{"project": "shop", "config": "dev", "change_requests": changes}]
    printed = json.loads(proc.stdout)
    assert sorted(printed) == sorted({c["name"] for c in changes})


@pytest.mark.parametrize("args,message", [
    (["=x"], 'Invalid secret argument: "=x"'),
    ([], "Specify at least one secret"),
])
def test_set_refuses_bad_arguments_before_any_request(kivo, svc, args, message):
    proc = kivo("secrets", "set", *SCOPE, *args, env=env_for(svc))
    assert proc.returncode == 1
    assert message in proc.stderr
    assert svc.requests_to(SECRETS) == []


def test_set_without_project_refused(kivo, svc):
    proc = kivo("secrets", "set", "A=1", env=env_for(svc))
    assert proc.returncode == 1
    assert "Project and config must be specified" in proc.stderr
    assert svc.requests == []


def pipe_set(home, svc, data, tmp_path, *extra):
    f = tmp_path / "stdin"
    f.write_bytes(data)
    with open(f, "rb") as stdin:
        return run_with_stdin(["secrets", "set", *SCOPE, "KEY", *extra], kivo_env(home, svc), stdin)


@pytest.mark.parametrize("data,value", [
    (b"a\r\nb\r\n", "a\nb"),
    (b"", ""),
    (b"tail-no-newline", "tail-no-newline"),
    (b"x" * 1048575 + b"\n", "x" * 1048575),
])
def test_set_reads_piped_stdin(home, svc, tmp_path, data, value):
    proc = pipe_set(home, svc, data, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert edits(svc)[0]["change_requests"][0]["value"] == value
    assert svc.secrets.secrets_of("shop", "dev")["KEY"]["value"] == value


def test_set_line_too_long_sends_nothing(home, svc, tmp_path):
    proc = pipe_set(home, svc, b"x" * 1048576 + b"\n", tmp_path)
    assert proc.returncode == 1
    assert b"too long" in proc.stderr
    assert svc.requests_to(SECRETS) == []


def test_set_from_a_real_pipe(home, svc):
    from conftest import kivo_path
    p = subprocess.Popen([kivo_path(), "secrets", "set", *SCOPE, "KEY"], env=kivo_env(home, svc),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate(b"piped\n", timeout=60)
    assert p.returncode == 0, err
    assert svc.secrets.secrets_of("shop", "dev")["KEY"]["value"] == "piped"


def test_set_with_null_device_refused(home, svc):
    with open("/dev/null", "rb") as stdin:
        proc = run_with_stdin(["secrets", "set", *SCOPE, "KEY"], kivo_env(home, svc), stdin)
    assert proc.returncode == 1
    assert b"Secret value must be provided as an argument or via stdin" in proc.stderr
    assert svc.requests_to(SECRETS) == []


def test_set_verify_applied_names_what_the_service_did_not_take(kivo, svc):
    answer = {"A": {"name": "A", "value": "other", "visibility": "unmasked"},
              "R": {"name": "R", "value": "", "visibility": "restricted"}}
    svc.script("POST", SECRETS, [Reply(200, answer)])
    proc = kivo("secrets", "set", *SCOPE, "A=1", "R=2", "C=3", env=env_for(svc))
    assert proc.returncode == 1
    assert "Secrets modified concurrently and not updated, retry: A, C" in proc.stderr
    assert "2" not in proc.stdout


def test_set_secret_values_never_logged(kivo, svc):
    proc = kivo("secrets", "set", *SCOPE, "TOKEN=very-secret-42", "--log-level", "trace",
                env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert "very-secret-42" not in proc.stderr
    assert "very-secret-42" not in proc.stdout  # the table shows fingerprints


@pytest_tmux
def test_set_typed_in_a_terminal(term, svc, home, tmp_path):
    from conftest import kivo_path
    env = kivo_env(home, svc, TERM="xterm")
    del env["KIVO_NO_PROMPT"]
    term.start_argv([kivo_path(), "secrets", "set", *SCOPE, "TYPED"], env, tmp_path)
    term.wait_for("---- START INPUT ----")
    for line in ["first", ".", "", "third", "", "."]:
        term.keys(line, "Enter")
    assert term.status() == 0, term.screen()
    assert svc.secrets.secrets_of("shop", "dev")["TYPED"]["value"] == "first\n.\n\nthird"


@pytest_tmux
def test_set_no_interactive_at_a_terminal_refused(term, svc, home, tmp_path):
    from conftest import kivo_path
    env = kivo_env(home, svc, TERM="xterm")
    del env["KIVO_NO_PROMPT"]
    term.start_argv([kivo_path(), "secrets", "set", *SCOPE, "TYPED", "--no-interactive"], env, tmp_path)
    assert term.status() == 1
    assert "Secret value must be provided as an argument or via stdin" in term.screen()
    assert svc.requests_to(SECRETS) == []


# ---------------------------------------------------------------- get

def test_get_plain_byte_for_byte(home, svc):
    svc.secrets.set_secret("shop", "dev", "MULTI", "line1\nline2\t\r\n")
    proc = run_with_stdin(["secrets", "get", *SCOPE, "MULTI", "DB_HOST", "MULTI", "--plain", "-o", "json"],
                          kivo_env(home, svc), subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"line1\nline2\t\r\n\ndb.local\nline1\nline2\t\r\n"


def test_get_missing_names_print_nothing(kivo, svc):
    proc = kivo("secrets", "get", *SCOPE, "DB_HOST", "NOPE", "ALSO", "NOPE", env=env_for(svc))
    assert proc.returncode == 1
    assert "Error: Secrets not found: NOPE, ALSO, NOPE" in proc.stderr
    assert proc.stdout == ""


def test_get_without_name_before_scope(kivo, svc):
    proc = kivo("secrets", "get", env=env_for(svc))
    assert proc.returncode == 1
    assert "Specify at least one secret name" in proc.stderr


def test_get_table_shows_values_and_restricted(kivo, svc):
    svc.secrets.set_secret("shop", "dev", "TABBED", "a\tb", note="")
    proc = kivo("secrets", "get", *SCOPE, "TABBED", "HIDDEN", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["NAME", "VALUE", "TYPE", "NOTE", "UPDATED"]
    assert lines[1].split()[:4] == ["HIDDEN", "(restricted)", "string", "-"]
    assert lines[2].split()[:4] == ["TABBED", "a\\tb", "string", "-"]


# ---------------------------------------------------------------- delete

def test_delete_in_a_pipeline_needs_yes(kivo, svc):
    proc = kivo("secrets", "delete", *SCOPE, "DB_HOST", env=env_for(svc))
    assert proc.returncode == 1
    assert "--yes is required when not running interactively" in proc.stderr
    assert svc.requests == []


def test_delete_missing_fails_before_anything_is_deleted(kivo, svc):
    proc = kivo("secrets", "rm", *SCOPE, "NOPE", "DB_HOST", "-y", env=env_for(svc))
    assert proc.returncode == 1
    assert "Secrets not found: NOPE" in proc.stderr
    assert svc.requests_to(SECRETS, "POST") == []


def test_delete_sends_should_delete_only(kivo, svc):
    proc = kivo("secrets", "delete", *SCOPE, "DB_HOST", "API_KEY", "-y", "-o", "json",
                env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert edits(svc)[0]["change_requests"] == [change("DB_HOST", should_delete=True),
                                                change("API_KEY", should_delete=True)]
    assert sorted(json.loads(proc.stdout)) == ["HIDDEN"]


@pytest_tmux
def test_delete_confirmation_refused_in_a_terminal(term, svc, home, tmp_path):
    from conftest import kivo_path
    env = kivo_env(home, svc, TERM="xterm")
    del env["KIVO_NO_PROMPT"]
    term.start_argv([kivo_path(), "secrets", "delete", *SCOPE, "DB_HOST", "API_KEY"], env, tmp_path)
    term.wait_for("Delete DB_HOST, API_KEY from shop/dev?")
    term.keys("Enter")  # the dialog starts at "No"
    assert term.status() == 1
    assert "Cancelled" in term.screen()
    assert svc.requests_to(SECRETS, "POST") == []


# ---------------------------------------------------------------- list

def test_list_table_escapes_and_dashes(kivo, svc):
    svc.secrets.set_secret("shop", "dev", "TABBED", "a\tb", fingerprint="f\tp", note="")
    proc = kivo("secrets", "list", *SCOPE, "--values", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    rows = {line.split()[0]: line.split() for line in proc.stdout.splitlines()[1:]}
    assert rows["TABBED"][1:4] == ["a\\tb", "string", "-"]
    assert rows["HIDDEN"][1] == "(restricted)"
    plain = kivo("secrets", "list", *SCOPE, env=env_for(svc))
    rows = {line.split()[0]: line.split() for line in plain.stdout.splitlines()[1:]}
    assert rows["TABBED"][1] == "f\\tp"
    assert rows["API_KEY"][1] == "fp-101"


def test_list_json_always_has_values(kivo, svc):
    proc = kivo("secrets", "ls", *SCOPE, "-o", "json", env=env_for(svc))
    got = json.loads(proc.stdout)
    assert got["API_KEY"]["value"] == "s3cr3t-value"
    assert list(got) == sorted(got)


@pytest.mark.parametrize("output,want", [("text", None), ("json", "[]\n"), ("yaml", "[]\n")])
def test_list_only_names_empty(kivo, svc, output, want):
    proc = kivo("secrets", "list", "-p", "api", "-c", "loose", "--only-names", "-o", output,
                env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    if want is None:
        assert proc.stdout == ""
        assert "Nothing found" in proc.stderr
    else:
        assert proc.stdout == want


def test_list_only_names_in_service_order(kivo, svc):
    proc = kivo("secrets", "list", *SCOPE, "--only-names", env=env_for(svc))
    assert proc.stdout.splitlines() == ["NAME", "API_KEY", "DB_HOST", "HIDDEN"]
    y = kivo("secrets", "list", *SCOPE, "--only-names", "-o", "yaml", env=env_for(svc))
    assert yaml.safe_load(y.stdout) == ["API_KEY", "DB_HOST", "HIDDEN"]


def test_list_failure_context_and_json_error(kivo, svc):
    proc = kivo("secrets", "list", "-p", "nope", "-c", "dev", "-o", "json", env=env_for(svc))
    assert proc.returncode == 1
    err = json.loads(proc.stderr.strip().splitlines()[-1])
    assert err["code"] == "NotFound"
    assert err["error"] == "Failed to list secrets in nope/dev: Project not found"

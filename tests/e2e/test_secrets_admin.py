"""`secrets projects`, `environments` and `configs` (with service tokens) against the stand-in
service: confirmations in a pipeline and in a terminal, null versus empty fields, tables and
formats."""
import json
import pathlib
import sys

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import TERM_SIZE, env_for, kivo_env, pytest_tmux  # noqa: E402

P = "/v1/secrets/"

pytestmark = TERM_SIZE


def sent(svc, path, method=None):
    return svc.requests_to(P + path, method)


# ---------------------------------------------------------------- confirmations in a pipeline

@pytest.mark.parametrize("args,message", [
    (["projects", "delete", "shop"], "--yes is required when not running interactively"),
    (["projects", "delete"], "Project must be specified"),
    (["projects", "delete", "--yes"], "Project must be specified"),
    (["environments", "delete", "dev", "-p", "shop"], "--yes is required when not running interactively"),
    (["environments", "delete", "-p", "shop"], "Environment must be specified"),
    (["configs", "delete", "dev", "-p", "shop"], "--yes is required when not running interactively"),
    (["configs", "tokens", "revoke", "5"], "--yes is required when not running interactively"),
    (["configs", "tokens", "revoke"], "Token ID must be specified"),
    (["configs", "tokens", "revoke", "12abc", "-y"], "Token ID must be a number"),
    (["configs", "tokens", "revoke", "9223372036854775808", "-y"], "Token ID must be a number"),
    (["configs", "tokens", "revoke", "0x10", "-y"], "Token ID must be a number"),
    (["configs", "tokens", "create", "-p", "shop", "-c", "dev", "--access", "Read"], "Access must be read or write"),
    (["configs", "create", "x", "-p", "shop"], "Environment must be specified"),
    (["configs", "create", "x"], "Project must be specified"),
    (["configs", "rename", "dev", "-p", "shop"], "New name must be specified via --name"),
    (["configs", "clone", "dev", "-p", "shop"], "New config name must be specified via --name"),
    (["configs", "logs", "-p", "shop"], "Project and config must be specified"),
    (["projects", "update", "shop"], "Specify at least one of --name, --slug or --description"),
    (["environments", "rename", "dev", "-p", "shop", "--name", ""], "Specify at least one of --name or --slug"),
    (["environments", "get"], "Environment must be specified"),
    (["environments", "create", "-p", "shop"], "Name must be specified"),
    (["projects", "create"], "Name must be specified"),
])
def test_refused_before_any_request(kivo, svc, args, message):
    proc = kivo("secrets", *args, env=env_for(svc))
    assert proc.returncode == 1
    assert message in proc.stderr
    assert [r for r in svc.requests if r.path.startswith(P)] == []


@pytest.mark.parametrize("args,method,path,query,out", [
    (["projects", "delete", "api", "-y", "-o", "json"], "DELETE", "projects/project", "project=api", {"slug": "api"}),
    (["environments", "rm", "dev", "-p", "shop", "-y", "-o", "json"], "DELETE", "environments/environment",
     "environment=dev&project=shop", {"slug": "dev"}),
    (["configs", "delete", "prd", "-p", "shop", "-y", "-o", "json"], "DELETE", "configs/config",
     "config=prd&project=shop", {"slug": "prd"}),
])
def test_delete_with_yes(kivo, svc, args, method, path, query, out):
    proc = kivo("secrets", *args, env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == out
    [req] = sent(svc, path, method)
    assert req.query == query


def test_revoke_yaml_and_no_scope_needed(kivo, svc):
    svc.secrets.tokens[("shop", "dev")] = [{"id": 42, "description": "", "token": "t", "type": "service",
                                            "access": "read", "created_at": "2025-01-02T03:04:05Z",
                                            "last_used_at": None, "expire_at": None}]
    proc = kivo("secrets", "configs", "tokens", "revoke", "42", "-y", "-o", "yaml", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert yaml.safe_load(proc.stdout) == {"id": 42}
    [req] = sent(svc, "configs/config/service_tokens/42", "DELETE")
    assert req.query == ""


# ---------------------------------------------------------------- confirmations in a terminal

def terminal_env(home, svc):
    env = kivo_env(home, svc, TERM="xterm")
    del env["KIVO_NO_PROMPT"]
    return env


@pytest_tmux
def test_project_delete_selection_sorted_then_confirmed(term, svc, home, tmp_path):
    from conftest import kivo_path
    svc.secrets.projects.append(dict(svc.secrets.projects[0], slug="alpha", id=3))
    term.start_argv([kivo_path(), "secrets", "projects", "delete"], terminal_env(home, svc), tmp_path)
    screen = term.wait_for("Choose a project to delete:")
    assert screen.index("alpha") < screen.index("api") < screen.index("shop")
    term.keys("Down", "Enter")
    term.wait_for("Delete project api?")
    term.keys("Left", "Enter")  # move to "Yes"
    assert term.status() == 0, term.screen()
    [req] = sent(svc, "projects/project", "DELETE")
    assert req.query == "project=api"


@pytest_tmux
def test_project_delete_yes_skips_only_the_confirmation(term, svc, home, tmp_path):
    from conftest import kivo_path
    term.start_argv([kivo_path(), "secrets", "projects", "delete", "--yes"], terminal_env(home, svc), tmp_path)
    term.wait_for("Choose a project to delete:")
    term.keys("Enter")
    assert term.status() == 0, term.screen()
    assert "Delete project" not in term.screen()
    assert sent(svc, "projects/project", "DELETE")[0].query == "project=api"


@pytest_tmux
def test_config_delete_refused_in_a_terminal(term, svc, home, tmp_path):
    from conftest import kivo_path
    term.start_argv([kivo_path(), "secrets", "configs", "delete", "prd", "-p", "shop"], terminal_env(home, svc),
                    tmp_path)
    term.wait_for("Delete config shop/prd?")
    term.keys("Enter")
    assert term.status() == 1
    assert "Cancelled" in term.screen()
    assert sent(svc, "configs/config", "DELETE") == []


@pytest_tmux
def test_project_delete_nothing_to_delete(term, svc, home, tmp_path):
    from conftest import kivo_path
    svc.secrets.projects.clear()
    out = tmp_path / "out"
    term.start_argv(["sh", "-c", f'{kivo_path()} secrets projects delete -o json > {out}'], terminal_env(home, svc),
                    tmp_path)
    assert term.status() == 0, term.screen()
    assert "Nothing to delete" in term.screen()
    assert out.read_text() == ""


# ---------------------------------------------------------------- null versus empty

@pytest.mark.parametrize("args,path,body", [
    (["projects", "update", "shop", "--description", ""], "projects/project",
     {"name": None, "slug": None, "description": ""}),
    (["projects", "update", "-p", "shop", "--name", "N", "--slug", "s"], "projects/project",
     {"name": "N", "slug": "s", "description": None}),
    (["environments", "rename", "dev", "-p", "shop", "--name", "", "--slug", "d2"], "environments/environment",
     {"name": "", "slug": "d2", "personal_configs": None}),
    (["environments", "create", "qa", "-p", "shop"], "environments",
     {"name": "qa", "slug": "", "personal_configs": False}),
    (["projects", "create", "New One"], "projects", {"name": "New One", "slug": "", "description": ""}),
    (["configs", "create", "stg", "-p", "shop", "--environment", "dev", "--locked"], "configs",
     {"name": "stg", "is_locked": True}),
    (["configs", "rename", "prd", "-p", "shop", "-c", "dev", "--name", "live"], "configs/config/rename",
     {"name": "live", "config": "prd", "project": "shop"}),
    (["configs", "clone", "-p", "shop", "-c", "dev", "--name", "dev2"], "configs/config/clone",
     {"name": "dev2", "config": "dev", "project": "shop"}),
    (["configs", "tokens", "create", "-p", "shop", "-c", "dev"], "configs/config/service_tokens",
     {"description": "", "duration": None, "access": "read"}),
    (["configs", "tokens", "create", "-p", "shop", "-c", "dev", "--max-age", "720h", "--access", "write",
      "--description", "ci"], "configs/config/service_tokens", {"description": "ci", "duration": "720h",
                                                                  "access": "write"}),
])
def test_bodies(kivo, svc, args, path, body):
    proc = kivo("secrets", *args, "-o", "json", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    [req] = sent(svc, path, "POST")
    assert req.json() == body


def test_config_argument_wins_over_flag(kivo, svc):
    proc = kivo("secrets", "configs", "get", "prd", "-p", "shop", "-c", "dev", "-o", "json",
                env=env_for(svc, KIVO_SECRETS_CONFIG="dev"))
    assert proc.returncode == 0, proc.stderr
    assert sent(svc, "configs/config")[0].query == "config=prd&project=shop"
    assert json.loads(proc.stdout)["slug"] == "prd"


@pytest.mark.parametrize("extra,path,query", [
    (["--environment", "dev"], "configs", "environment=dev&page=0&page_size=0&project=shop"),
    ([], "projects/project/configs", "project=shop"),
    (["ignored-argument"], "projects/project/configs", "project=shop"),
])
def test_configs_listing_choice(kivo, svc, extra, path, query):
    proc = kivo("secrets", "configs", "-p", "shop", *extra, env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert sent(svc, path)[0].query == query


def test_lock_and_unlock_share_the_failure_context(kivo, svc):
    for verb in ("lock", "unlock"):
        proc = kivo("secrets", "configs", verb, "nope", "-p", "shop", env=env_for(svc))
        assert proc.returncode == 1
        assert "Failed to change lock of config shop/nope: Config not found" in proc.stderr
    ok = kivo("secrets", "configs", "lock", "dev", "-p", "shop", "-o", "json", env=env_for(svc))
    assert json.loads(ok.stdout)["is_locked"] is True


# ---------------------------------------------------------------- tokens, logs, tables and formats

def test_token_create_plain_prints_only_the_token(kivo, svc):
    proc = kivo("secrets", "configs", "tokens", "create", "-p", "shop", "-c", "dev", "--plain", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    token = svc.secrets.tokens[("shop", "dev")][0]["token"]
    assert proc.stdout == token
    assert "Save this token - it will not be shown again" in proc.stderr
    j = kivo("secrets", "configs", "tokens", "create", "-p", "shop", "-c", "dev", "--plain", "-o", "json",
             env=env_for(svc))
    assert json.loads(j.stdout)["token"] == svc.secrets.tokens[("shop", "dev")][1]["token"]
    assert "Save this token" not in j.stderr


def test_tokens_table_never_and_no_token_column(kivo, svc):
    kivo("secrets", "configs", "tokens", "create", "-p", "shop", "-c", "dev", "--description", "", env=env_for(svc))
    proc = kivo("secrets", "configs", "tokens", "-p", "shop", "-c", "dev", env=env_for(svc))
    header, row = proc.stdout.splitlines()
    assert header.split() == ["ID", "DESCRIPTION", "ACCESS", "EXPIRES", "CREATED"]
    cells = row.split()
    assert cells[1:4] == ["-", "read", "never"]


def test_logs_one_row_per_change_entry(kivo, svc):
    kivo("secrets", "set", "-p", "shop", "-c", "dev", "A=1", "B=2", "C=3", env=env_for(svc))
    kivo("secrets", "delete", "-p", "shop", "-c", "dev", "A", "-y", env=env_for(svc))
    svc.secrets.logs[("shop", "dev")].append({"id": 1, "actor": None, "diff": [], "created_at": "2025-01-02T03:04:05Z"})
    proc = kivo("secrets", "configs", "logs", "-p", "shop", "-c", "dev", "--page", "2", "--page-size", "5",
                env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    rows = [line.split() for line in proc.stdout.splitlines()]
    assert rows[0] == ["TIME", "ACTOR", "ACTION", "SECRET"]
    assert [(r[1], r[2], r[3]) for r in rows[1:]] == [("Jane", "create", "A"), ("Jane", "create", "B"),
                                                      ("Jane", "create", "C"), ("Jane", "delete", "A")]
    assert len({r[0] for r in rows[1:4]}) == 1
    assert sent(svc, "configs/config/logs")[0].query == "config=dev&page=2&page_size=5&project=shop"


def test_yaml_numbers_and_round_trip(kivo, svc):
    svc.secrets.projects.append(dict(svc.secrets.projects[0], id=2000000, slug="big"))
    svc.secrets.projects.append(dict(svc.secrets.projects[0], id=123456, slug="mid"))
    proc = kivo("secrets", "projects", "-o", "yaml", env=env_for(svc))
    assert proc.returncode == 0, proc.stderr
    assert "    id: 2e+06\n" in proc.stdout or "id: 2e+06\n" in proc.stdout
    assert "id: 123456\n" in proc.stdout
    got = yaml.safe_load(proc.stdout)
    assert [p["slug"] for p in got] == ["shop", "api", "big", "mid"]
    assert float(got[2]["id"]) == 2000000  # PyYAML reads 2e+06 back as text
    assert got[0]["created_at"] == "2025-01-02T03:04:05Z"  # quoted: stays text


def test_projects_table(kivo, svc):
    svc.secrets.projects[1]["description"] = ""
    proc = kivo("secrets", "projects", "ignored", env=env_for(svc))
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["SLUG", "NAME", "DESCRIPTION", "CONFIGS", "SECRETS", "CREATED"]
    assert lines[2].split()[:5] == ["api", "Api", "-", "1", "0"]


def test_environments_table_and_empty_list(kivo, svc):
    proc = kivo("secrets", "environments", "-p", "shop", env=env_for(svc))
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["SLUG", "NAME", "PERSONAL", "CONFIGS", "CREATED"]
    assert lines[1].split()[:3] == ["dev", "Development", "no"]
    empty = kivo("secrets", "envs", "-p", "api", env=env_for(svc))
    assert empty.stdout == ""
    assert "Nothing found" in empty.stderr
    j = kivo("secrets", "envs", "-p", "api", "-o", "json", env=env_for(svc))
    assert j.stdout == "[]\n"

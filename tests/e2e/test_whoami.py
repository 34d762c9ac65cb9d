"""`kivo whoami` against the stand-in service."""
import json
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from service import error_reply  # noqa: E402

SUBSCRIPTION = {"id": 5, "active": True, "expired": False, "in_grace_period": False,
                "expired_at": "2025-12-31T23:30:00+03:00"}


def run(kivo, svc, *args, **env):
    e = {"KIVO_ADDR": svc.url}
    e.update(env)
    return kivo("whoami", *args, env=e)


@pytest.mark.parametrize("change,line", [
    ({}, "Jane (Free)"),
    ({"subscription": SUBSCRIPTION}, "Jane (Paid till 31.12.2025)"),
    ({"subscription": dict(SUBSCRIPTION, id=0)}, "Jane (Free)"),
    ({"name": "", "team": None}, "jane@example.com (Free)"),
    ({"team": {"id": 4, "name": "Acme", "slug": "acme", "type": "pro"}, "subscription": SUBSCRIPTION},
     "Acme (Paid till 31.12.2025)"),
    ({"name": "", "email": "", "team": None}, "Unnamed (Free)"),
])
def test_account_line(kivo, svc, change, line):
    svc.fixtures["user"].update(change)
    proc = run(kivo, svc, KIVO_TOKEN="t1")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == line + "\n"
    assert proc.stderr == ""
    req = svc.requests_to("/v1/internal/cli", "GET")[0]
    assert req.header("X-Kivo-User-Token") == "t1"


def test_token_flag_and_config_file(kivo, svc, home):
    proc = run(kivo, svc, "--token", "from-flag", KIVO_TOKEN="from-env")
    assert proc.returncode == 0
    assert svc.requests_to("/v1/internal/cli")[-1].header("X-Kivo-User-Token") == "from-flag"
    cfg = home / ".config" / "kivo"
    cfg.mkdir(parents=True, exist_ok=True)
    (cfg / "kivo.yml").write_text("token: from-file\n")
    proc = run(kivo, svc)
    assert proc.returncode == 0, proc.stderr
    assert svc.requests_to("/v1/internal/cli")[-1].header("X-Kivo-User-Token") == "from-file"


@pytest.mark.parametrize("how", [("--format", "json"), ("--format", "JSON"), ("KIVO_WHOAMI_FORMAT", "Json")])
def test_json(kivo, svc, how):
    svc.fixtures["user"]["subscription"] = SUBSCRIPTION
    if how[0].startswith("--"):
        proc = run(kivo, svc, *how, KIVO_TOKEN="t1")
    else:
        proc = run(kivo, svc, KIVO_TOKEN="t1", **{how[0]: how[1]})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith('{\n  "id": 7,\n  "name": "Jane",\n')
    assert proc.stdout.endswith("}\n")
    got = json.loads(proc.stdout)
    assert list(got) == ["id", "name", "email", "subscription", "team", "member"]
    assert got["subscription"] == SUBSCRIPTION
    assert got["member"]["id"] == 11 and got["member"]["is_ssh_user_keys_allowed"] is True
    assert "membershort" not in proc.stdout


def test_yaml(kivo, svc):
    svc.fixtures["user"]["subscription"] = SUBSCRIPTION
    del svc.fixtures["user"]["team"]
    proc = run(kivo, svc, "--format", "yaml", KIVO_TOKEN="t1")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("\n\n")
    lines = proc.stdout.splitlines()
    top = [l.split(":")[0] for l in lines if l and not l.startswith(" ")]
    assert top == ["id", "name", "email", "subscription", "team", "member"]
    assert "team: null" in lines
    assert any(l.strip().startswith("expiredat:") and "2025-12-31T23:30:00+03:00" in l for l in lines)
    assert "  ingraceperiod: false" in lines
    assert "  issshuserkeysallowed: true" in lines
    assert "expired_at" not in proc.stdout


def test_other_format_gives_the_line(kivo, svc):
    proc = run(kivo, svc, "--format", "xml", KIVO_TOKEN="t1")
    assert proc.stdout == "Jane (Free)\n"


def test_without_token(kivo, svc):
    proc = run(kivo, svc)
    assert proc.returncode == 1
    assert proc.stderr == "Error: Kivo token must be specified\nSee 'kivo whoami -h' for help and examples\n"
    assert svc.requests == []


def test_service_error(kivo, svc):
    svc.script("GET", "/v1/internal/cli", [error_reply(401, "Unauthorized", "Invalid token", "r-1")])
    proc = run(kivo, svc, KIVO_TOKEN="bad")
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr.startswith("Error: ")
    assert "Invalid token" in proc.stderr

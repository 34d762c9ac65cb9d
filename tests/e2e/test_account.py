"""The account command groups (api-key, domain, endpoint, session, tunnel) against the stand-in."""
import datetime
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from service import error_reply  # noqa: E402
from account import api_key, domain, endpoint, session, tunnel  # noqa: E402
from support import Terminal, log_records  # noqa: E402

KEY = "ak-123"


def run(kivo, svc, *args, **env):
    e = {"KIVO_ADDR": svc.url, "KIVO_API_KEY": KEY, "KIVO_LOG_FORMAT": "json"}
    e.update(env)
    return kivo(*args, env=e)


def infos(proc):
    return [m for lvl, m in log_records(proc.stderr, default_msg="") if lvl == "info"]


def hours_ago(n):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=n, minutes=5)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


LISTS = [
    ("api-key", "api_keys", [], ["Nothing found"]),
    ("api-key", "api_keys", [api_key(4, "ci deploy"), api_key(9, "")], ["4. ci deploy", "9. -"]),
    ("domain", "domains", [], ["Nothing found"]),
    ("domain", "domains", [domain(1, "b.example.test", "free"), domain(2, "a.example.test")],
     ["b.example.test", "a.example.test"]),
    ("endpoint", "endpoints", [endpoint(3, "db", 21001), endpoint(4, "cache", 0)], ["db (21001)", "cache (0)"]),
    ("endpoint", "endpoints", [], ["Nothing found"]),
    ("tunnel", "tunnels", [tunnel(5, "https://x.example.test"), tunnel(6, "tcp://y.example.test:2000")],
     ["https://x.example.test", "tcp://y.example.test:2000"]),
    ("tunnel", "tunnels", [], ["Nothing found"]),
    ("session", "sessions", [], ["Nothing found"]),
    ("session", "sessions",
     [session(1, hours_ago(2), browser="Firefox", browser_version="", os="Ubuntu", os_version="22.04"),
      session(2, hours_ago(50), browser="Chrome", browser_version="120.0", os="macOS", os_version="",
              remote_address="2001:db8::1")],
     ["1. Firefox on Ubuntu 22.04 (198.51.100.7) \u2013 2 hours ago",
      "2. Chrome 120.0 on macOS (2001:db8::1) \u2013 2 days ago"]),
]


@pytest.mark.parametrize("group,kind,items,lines", LISTS)
@pytest.mark.parametrize("verb", ["list", "ls"])
def test_lists(kivo, svc, group, kind, items, lines, verb):
    svc.accounts[kind] = items
    proc = run(kivo, svc, group, verb)
    assert proc.returncode == 0, proc.stderr
    assert infos(proc) == lines
    req = svc.requests_to(f"/v1/{kind}", "GET")
    assert len(req) == 1
    assert req[0].header("Authorization") == f"Bearer {KEY}"
    assert req[0].query == ("" if kind == "sessions" else "page=0&page_size=0")


def test_api_key_flag_wins_and_no_key_sends_nothing(kivo, svc):
    proc = run(kivo, svc, "tunnel", "list", "--api-key", "from-flag")
    assert proc.returncode == 0, proc.stderr
    assert svc.requests_to("/v1/tunnels")[0].header("Authorization") == "Bearer from-flag"
    svc.reset()
    proc = run(kivo, svc, "domain", "list", KIVO_API_KEY=None)
    assert proc.returncode == 1
    assert "Command require an API key. Find more information at: " in proc.stderr
    assert [r for r in svc.requests if r.path.startswith("/v1/domains")] == []


@pytest.mark.parametrize("args,message", [
    (["api-key", "delete"], "ID must be specified"),
    (["api-key", "delete", "abc"], "ID must be a number"),
    (["api-key", "delete", "12x", "--yes"], "ID must be a number"),
    (["api-key", "delete", "9223372036854775808", "--yes"], "ID must be a number"),
    (["api-key", "delete", "42"], "--yes is required when not running interactively"),
    (["domain", "reserve"], "Subdomain must be specified"),
    (["endpoint", "reserve"], "Alias must be specified"),
    (["domain", "delete"], "Domain must be specified"),
    (["domain", "delete", "--yes"], "Domain must be specified"),
    (["endpoint", "delete"], "Alias must be specified"),
    (["domain", "delete", "a.example.test"], "--yes is required when not running interactively"),
    (["endpoint", "delete", "db"], "--yes is required when not running interactively"),
    (["domain", "clear"], "--yes is required when not running interactively"),
    (["endpoint", "clear"], "--yes is required when not running interactively"),
    (["tunnel", "clear"], "--yes is required when not running interactively"),
])
def test_argument_checks(kivo, svc, args, message):
    svc.accounts["domains"] = [domain(2, "a.example.test")]
    svc.accounts["endpoints"] = [endpoint(3, "db", 21001)]
    proc = run(kivo, svc, *args)
    assert proc.returncode == 1
    path = " ".join(["kivo"] + args[:2])
    assert f"Error: {message}\nSee '{path} -h' for help and examples\n" in proc.stderr
    assert [r for r in svc.requests if r.path != "/v1/analytics"] == []


def test_api_key_delete(kivo, svc):
    proc = run(kivo, svc, "api-key", "del", "42", "--yes")
    assert proc.returncode == 0, proc.stderr
    assert infos(proc) == ["Deleted"]
    assert [r.method for r in svc.requests_to("/v1/api_keys/42")] == ["DELETE"]
    svc.script("DELETE", "/v1/api_keys/77", [error_reply(404, "NotFound", "API key not found", "r-9")])
    proc = run(kivo, svc, "api-key", "delete", "77", "--yes", KIVO_LOG_FORMAT="text")
    assert proc.returncode == 1
    assert "Error: API key not found\n  Code: NotFound\n  Request ID: r-9\n" in proc.stderr


@pytest.mark.parametrize("group,kind,items,name,deleted_id,lines", [
    ("domain", "domains", [domain(1, "a.example.test"), domain(2, "b.example.test"), domain(3, "b.example.test")],
     "b.example.test", 2, ["b.example.test deleted"]),
    ("domain", "domains", [domain(1, "a.example.test")], "A.example.test", None, []),
    ("domain", "domains", [], "a.example.test", None, ["Nothing to delete"]),
    ("endpoint", "endpoints", [endpoint(3, "db", 21001), endpoint(4, "cache", 21002)], "cache", 4,
     ["cache deleted"]),
    ("endpoint", "endpoints", [endpoint(3, "db", 21001)], "nope", None, []),
    ("endpoint", "endpoints", [], "db", None, ["Nothing to delete"]),
])
def test_delete_by_name(kivo, svc, group, kind, items, name, deleted_id, lines):
    svc.accounts[kind] = items
    proc = run(kivo, svc, group, "delete", name, "--yes")
    assert proc.returncode == 0, proc.stderr
    assert log_records(proc.stderr, default_msg="") == [("info", line) for line in lines]
    deletes = [r.path for r in svc.requests if r.method == "DELETE"]
    assert deletes == ([f"/v1/{kind}/{deleted_id}"] if deleted_id is not None else [])


def test_delete_failure_is_the_error(kivo, svc):
    svc.accounts["domains"] = [domain(8, "a.example.test")]
    svc.delete_failures[("domains", 8)] = error_reply(500, "Internal", "boom")
    proc = run(kivo, svc, "domain", "delete", "a.example.test", "--yes", KIVO_LOG_FORMAT="text")
    assert proc.returncode == 1
    assert "Error: boom" in proc.stderr and "deleted" not in proc.stderr


def test_domain_clear_skips_free_domains(kivo, svc):
    svc.accounts["domains"] = [domain(1, "f1.example.test", "free"), domain(2, "s.example.test", "static"),
                               domain(3, "f2.example.test", "free"), domain(4, "d.example.test", "dynamic"),
                               domain(5, "f3.example.test", "free")]
    proc = run(kivo, svc, "domain", "clear", "--yes")
    assert proc.returncode == 0, proc.stderr
    assert log_records(proc.stderr, default_msg="") == [("info", "s.example.test deleted"),
                                                         ("info", "d.example.test deleted")]
    assert [r.path for r in svc.requests if r.method == "DELETE"] == ["/v1/domains/2", "/v1/domains/4"]
    assert "f1" not in proc.stderr and "f2" not in proc.stderr and "f3" not in proc.stderr
    proc = run(kivo, svc, "domain", "clear", "--yes")
    assert log_records(proc.stderr, default_msg="") == [("info", "Nothing to delete")]


@pytest.mark.parametrize("group,kind,items,labels", [
    ("endpoint", "endpoints", [endpoint(1, "a", 1), endpoint(2, "b", 2), endpoint(3, "c", 3)], ["a", "b", "c"]),
    ("tunnel", "tunnels", [tunnel(1, "https://a.t"), tunnel(2, "https://b.t"), tunnel(3, "https://c.t")],
     ["https://a.t", "https://b.t", "https://c.t"]),
    ("domain", "domains", [domain(1, "a.t"), domain(2, "b.t"), domain(3, "c.t")], ["a.t", "b.t", "c.t"]),
])
def test_clear_goes_on_after_a_failure(kivo, svc, group, kind, items, labels):
    svc.accounts[kind] = items
    svc.delete_failures[(kind, 2)] = error_reply(409, "Conflict", "object is in use")
    proc = run(kivo, svc, group, "clear", "-y")
    assert proc.returncode == 0, proc.stderr
    assert log_records(proc.stderr, default_msg="") == [
        ("info", f"{labels[0]} deleted"),
        ("error", f"{labels[1]} failed to delete: object is in use\n  Code: Conflict"),
        ("info", f"{labels[2]} deleted")]
    assert [r.path for r in svc.requests if r.method == "DELETE"] == [f"/v1/{kind}/{i}" for i in (1, 2, 3)]


@pytest.mark.parametrize("args,env,location", [
    (["domain", "reserve", "mysub"], {}, "ru"),
    (["domain", "add", "mysub", "-l", "nl"], {}, "nl"),
    (["domain", "reserve", "mysub", "--location", "xx"], {}, "xx"),
    (["domain", "reserve", "mysub"], {"KIVO_LOCATION": ""}, ""),
    (["domain", "reserve", "mysub"], {"KIVO_LOCATION": "nl"}, "nl"),
])
def test_domain_reserve(kivo, svc, args, env, location):
    proc = run(kivo, svc, *args, **env)
    assert proc.returncode == 0, proc.stderr
    assert infos(proc) == ["mysub.example.test reserved"]
    body = svc.requests_to("/v1/domains", "POST")[0].json()
    assert body == {"location": location, "subdomain": "mysub", "domain": "", "redirect_to": "",
                    "domain_zone_id": 0}


@pytest.mark.parametrize("args,env,location", [
    (["endpoint", "reserve", "db"], {}, "ru"),
    (["endpoint", "add", "db", "--location", "nl"], {}, "nl"),
    (["endpoint", "reserve", "db"], {"KIVO_LOCATION": ""}, ""),
])
def test_endpoint_reserve(kivo, svc, args, env, location):
    proc = run(kivo, svc, *args, **env)
    assert proc.returncode == 0, proc.stderr
    assert infos(proc) == ["db reserved with 20001 port"]
    assert svc.requests_to("/v1/endpoints", "POST")[0].json() == {"location": location, "alias": "db"}


def test_endpoint_reserve_has_no_short_location(kivo, svc):
    proc = run(kivo, svc, "endpoint", "reserve", "db", "-l", "nl")
    assert proc.returncode == 1
    assert "-l" in proc.stderr
    assert svc.requests_to("/v1/endpoints", "POST") == []


def test_configured_location_is_the_default(kivo, svc, home):
    cfg = home / ".config" / "kivo"
    cfg.mkdir(parents=True)
    (cfg / "kivo.yml").write_text("location: nl\n")
    proc = run(kivo, svc, "endpoint", "reserve", "db")
    assert proc.returncode == 0, proc.stderr
    assert svc.requests_to("/v1/endpoints", "POST")[0].json()["location"] == "nl"


def test_list_failure_is_the_error(kivo, svc):
    svc.script("GET", "/v1/tunnels", [error_reply(403, "Forbidden", "Not allowed", "r-3")])
    proc = run(kivo, svc, "tunnel", "clear", "--yes", KIVO_LOG_FORMAT="text")
    assert proc.returncode == 1
    assert proc.stderr.endswith("Error: Not allowed\n  Code: Forbidden\n  Request ID: r-3\n")
    assert [r for r in svc.requests if r.method == "DELETE"] == []


# ---- dialogs in a real terminal (tmux) ----

@pytest.mark.parametrize("keys,status,deleted,text", [
    # choose the second domain, then answer Yes (the answer starts at No)
    ([["Down", "Enter"], ["Left", "Enter"]], 0, "/v1/domains/2", "b.example.test deleted"),
    # abort the choice
    ([["C-c"]], 1, None, "Error: Cancelled"),
    # choose, then refuse
    ([["Enter"], ["Enter"]], 1, None, "Error: Cancelled"),
])
def test_domain_delete_dialogs(tmp_path, svc, home, keys, status, deleted, text):
    import shutil
    if shutil.which("tmux") is None:
        pytest.skip("tmux not installed")
    from conftest import kivo_path
    svc.accounts["domains"] = [domain(1, "a.example.test"), domain(2, "b.example.test")]
    term = Terminal(tmp_path)
    try:
        term.start(f"{kivo_path()} domain delete", env={
            "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"), "KIVO_ADDR": svc.url,
            "KIVO_API_KEY": KEY, "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9"})
        term.wait_for("Choose a domain:")
        term.keys(*keys[0])
        if len(keys) > 1:
            chosen = "b.example.test" if "Down" in keys[0] else "a.example.test"
            term.wait_for(f"Delete domain {chosen}?")
            term.keys(*keys[1])
        assert term.status() == status
        assert text in term.screen()
    finally:
        term.close()
    deletes = [r.path for r in svc.requests if r.method == "DELETE"]
    assert deletes == ([deleted] if deleted else [])

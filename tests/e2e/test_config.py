"""The configuration file and the `config` commands, run through the real binary."""
import os
import stat

import pytest

from support import config_file

KEYS = ["version", "token", "apiKey", "location", "inspectAddr", "inspectSizeLimit", "tunnels", "rules", "secrets"]


@pytest.fixture(autouse=True)
def needs_config_commands(kivo):
    if "save-token" not in kivo("config", "--help").stdout:
        pytest.skip("config commands not built yet")


def top_level_keys(text):
    return [line.split(":", 1)[0] for line in text.splitlines() if line and not line[0].isspace()]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_save_token_writes_private_file_with_all_keys_in_order(kivo, home):
    r = kivo("config", "save-token", "tok1")
    assert r.returncode == 0, r.stderr
    assert 'msg="Token saved"' in r.stderr
    path = config_file(home)
    text = path.read_text()
    assert text.startswith('version: "1"\n')
    assert "token: tok1\n" in text
    assert top_level_keys(text) == KEYS
    assert mode(path) == 0o600
    assert mode(path.parent) == 0o700


def test_save_commands_change_one_value_and_keep_the_rest(kivo, home):
    path = config_file(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("token: old\nunknownKey: 1\ntunnels:\n  web:\n    tags: blue\n    commandLine: http 80\n"
                    "rules:\n  - name: r\n    actions:\n      - type: deny\n"
                    "secrets:\n  scoped:\n    /srv: {project: p, config: c}\n1c:\n  home: /opt/1c\n")
    path.chmod(0o644)
    assert kivo("config", "save-api-key", "key1", "ignored-extra").returncode == 0
    assert kivo("config", "save-location", "NL").returncode == 0
    text = path.read_text()
    assert "apiKey: key1\n" in text
    assert "location: nl\n" in text
    assert "token: old\n" in text
    assert "unknownKey" not in text
    assert "commandLine: http 80" in text and "- blue" in text
    assert "type: deny" in text
    assert "project: p" in text
    assert text.endswith("1c:\n  home: /opt/1c\n")
    assert top_level_keys(text) == KEYS + ["1c"]
    assert mode(path) == 0o600


def test_bad_location_fails_and_leaves_the_file_untouched(kivo, home):
    assert kivo("config", "save-token", "tok1").returncode == 0
    before = config_file(home).read_bytes()
    r = kivo("config", "save-location", "xx")
    assert r.returncode == 1
    assert r.stderr == "Error: unknown location: xx\n"
    assert config_file(home).read_bytes() == before


@pytest.mark.parametrize("args,message", [
    (["save-token"], "Token must be specified"),
    (["save-api-key"], "KEY must be specified"),
    (["save-location"], "Location must be specified"),
])
def test_missing_argument_is_a_usage_error(kivo, home, args, message):
    r = kivo("config", *args)
    assert r.returncode == 1
    assert r.stderr.endswith(f"Error: {message}\nSee 'kivo config {args[0]} -h' for help and examples\n")
    assert not config_file(home).exists()


def test_check_reports_the_file_in_use(kivo, home, tmp_path):
    r = kivo("config", "check")
    assert r.returncode == 0
    assert f'msg="Valid configuration file at {config_file(home)}"' in r.stderr

    missing = tmp_path / "elsewhere" / "kivo.yml"
    for args, env in [(["--config", str(missing)], None), ([], {"KIVO_CONFIG": str(missing)})]:
        r = kivo("config", "check", *args, env=env)
        assert r.returncode == 0, r.stderr
        assert f'msg="Valid configuration file at {missing}"' in r.stderr
    assert not missing.exists()

    r = kivo("config", "save-token", "t2", "--config", str(missing))
    assert r.returncode == 0, r.stderr
    assert "token: t2\n" in missing.read_text()
    assert mode(missing) == 0o600


@pytest.mark.parametrize("content,message", [
    ("rules: [null]\n", "rule is nil"),
    ("rules:\n  - name: admin\n    expressions: [\"true\"]\n    actions: []\n", "admin has no actions"),
    ("rules:\n  - actions: [null]\n", "action is nil"),
    ("rules:\n  - actions: [{type: explode}]\n", 'invalid action type \\"explode\\"'),
    ("token: [unclosed\n", "error at line"),
    ("rules:\n  - expressions: [\"req.Method ==\"]\n    actions: [{type: deny}]\n", "1:"),
    ("rules:\n  - expressions: [\"IsIP(5)\"]\n    actions: [{type: deny}]\n", "IsIP"),
    ("rules:\n  - actions: [{type: deny, config: {headers: {X-A: b}}}]\n", "deny unknown parameter: headers"),
    ("rules:\n  - actions: [{type: deny, config: {statusCode: \"403\"}}]\n",
     "deny incorrect parameter type: statusCode"),
    ("rules:\n  - actions: [{type: rate_limit, config: {capacity: 2, rate: 1 minute}}]\n",
     'invalid rate \\"1 minute\\": time: unknown unit'),
])
def test_broken_file_is_fatal_for_every_config_command(kivo, tmp_path, content, message):
    path = tmp_path / "kivo.yml"
    path.write_text(content)
    for args in (["check"], ["save-token", "x"]):
        r = kivo("config", *args, "--config", str(path))
        assert r.returncode == 1
        assert "level=fatal" in r.stderr and "Failed to load configuration: " in r.stderr, r.stderr
        assert message in r.stderr
        assert "Error:" not in r.stderr
    assert path.read_text() == content


def test_save_keeps_rules_normalised_and_they_reload_the_same(kivo, tmp_path):
    path = tmp_path / "kivo.yml"
    path.write_text(
        "rules:\n"
        "  - name: r\n"
        "    expressions: [\"req.Method == 'GET' && IpInRange(req.RemoteAddr, '10.0.0.0/8')\"]\n"
        "    actions:\n"
        "      - {type: deny, config: {statusCode: 0x1f4}}\n"
        "      - {type: rate_limit, config: {capacity: 2, rate: 1m, bucketKey: [client_ip]}}\n"
        "      - {type: basic_auth, config: {userList: {u: \"5\"}}}\n")
    r = kivo("config", "save-token", "t1", "--config", str(path))
    assert r.returncode == 0, r.stderr
    first = path.read_text()
    assert "expressions:\n      - req.Method == 'GET' && IpInRange(req.RemoteAddr, '10.0.0.0/8')\n" in first, first
    assert "statusCode: 500\n" in first, first
    assert "u: \"5\"\n" in first, first
    r = kivo("config", "check", "--config", str(path))
    assert r.returncode == 0, r.stderr
    r = kivo("config", "save-token", "t1", "--config", str(path))
    assert r.returncode == 0, r.stderr
    assert path.read_text() == first


def test_no_creatable_config_directory_is_fatal(kivo, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    env = {"XDG_CONFIG_HOME": str(blocker / "config"), "XDG_CONFIG_DIRS": str(blocker / "xdg")}
    r = kivo("config", "check", env=env)
    assert r.returncode == 1
    assert "Failed to get config path: could not create any of the following paths: " in r.stderr


def test_default_location_comes_from_the_per_user_file_only(kivo, home, tmp_path):
    help_text = kivo("http", "--help").stdout
    if "--location" not in help_text:
        pytest.skip("no command with a --location flag built yet")
    other = tmp_path / "other.yml"
    other.write_text("location: nl\n")
    assert '(default "ru")' in kivo("http", "--help", env={"KIVO_CONFIG": str(other)}).stdout
    assert kivo("config", "save-location", "nl").returncode == 0
    assert '(default "nl")' in kivo("http", "--help").stdout

"""`kivo version`: build information, install method and the update state."""
import json
import os

from conftest import kivo_path

SCRIPT = 'sh -c "$(curl -sSLf https://get.kivo.sh/kivo/get.sh)"'


def shell_quote(s):
    if not any(c in s for c in " '\"$`\\!*?&;|<>()[]{}#~"):
        return s
    return "'" + s.replace("'", "'\\''") + "'"


def manual_upgrade():
    d = os.path.dirname(os.path.realpath(kivo_path()))
    return "INSTALL_DIR=" + shell_quote(d) + " " + SCRIPT


def settings_requests(svc):
    return svc.requests_to("/v1/internal/cli/settings")


def test_update_available(kivo, svc):
    svc.fixtures["client_settings"]["version"] = "v0.39.0"
    proc = kivo("version", env={"KIVO_ADDR": svc.url})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("kivo version 0.38.0 (")
    assert ", built " in lines[0]
    assert lines[1] == "install method: manual"
    assert lines[2:] == ["> New version available: 0.38.0 -> 0.39.0", "> Update with: " + manual_upgrade()]
    # No credentials go with the settings request.
    req = settings_requests(svc)[0]
    assert req.header("X-Kivo-User-Token") is None and req.header("Authorization") is None


def test_up_to_date(kivo, svc):
    svc.fixtures["client_settings"]["version"] = "v0.38.0"
    proc = kivo("version", env={"KIVO_ADDR": svc.url})
    assert proc.returncode == 0
    assert proc.stdout.splitlines()[-1] == "latest version 0.38.0 (up to date)"
    proc = kivo("version", "-o", "json", env={"KIVO_ADDR": svc.url})
    info = json.loads(proc.stdout)
    assert info["update_available"] is False
    assert info["latest_version"] == "0.38.0" and info["server_version"] == "0.38.0"


def test_unparsable_latest_version(kivo, svc):
    svc.fixtures["client_settings"]["version"] = "banana"
    proc = kivo("version", env={"KIVO_ADDR": svc.url})
    assert proc.returncode == 0
    assert proc.stdout.splitlines()[-1] == "latest version banana"


def test_service_unreachable(kivo):
    proc = kivo("version", env={"KIVO_ADDR": "http://127.0.0.1:1"})
    assert proc.returncode == 0, proc.stderr
    last = proc.stdout.splitlines()[-1]
    assert last.startswith("latest version: unavailable (") and last.endswith(")"), last
    assert len(last) > len("latest version: unavailable ()")
    proc = kivo("version", "-o", "json", env={"KIVO_ADDR": "http://127.0.0.1:1"})
    info = json.loads(proc.stdout)
    assert info["server_version"] == "" and "latest_version" not in info


def test_client_only_makes_no_request(kivo, svc):
    proc = kivo("version", "--client", "extra", "args", env={"KIVO_ADDR": svc.url})
    assert proc.returncode == 0
    assert len(proc.stdout.splitlines()) == 2
    assert settings_requests(svc) == []


def test_docker_json(kivo, svc):
    svc.fixtures["client_settings"]["version"] = "0.39.0-rc.1"
    proc = kivo("version", "-o", "JSON", env={"KIVO_ADDR": svc.url, "KIVO_AS_DOCKER": "1"})
    assert proc.returncode == 0
    assert proc.stdout.endswith("}\n")
    assert proc.stdout.startswith('{\n  "client_version": "0.38.0",\n')
    info = json.loads(proc.stdout)
    assert list(info) == ["client_version", "client_commit_id", "client_build_time", "client_build_user",
                          "server_version", "latest_version", "update_available", "install_method",
                          "upgrade_command", "docs_url"]
    assert info["install_method"] == "docker"
    assert info["upgrade_command"] == "docker pull larkspire/kivo:latest"
    assert info["docs_url"].endswith("/docs/guides/update?os=docker")
    assert info["update_available"] is True
    assert info["latest_version"] == "0.39.0-rc.1"


def test_yaml_keys(kivo, svc):
    svc.fixtures["client_settings"]["version"] = "v0.39.0"
    proc = kivo("version", "--output", "yaml", env={"KIVO_ADDR": svc.url})
    assert proc.returncode == 0
    assert proc.stdout.endswith("\n\n")
    keys = [line.split(":")[0] for line in proc.stdout.strip().splitlines()]
    assert keys == ["clientVersion", "client_commit_id", "client_build_time", "client_build_user", "serverVersion",
                    "latestVersion", "updateAvailable", "installMethod", "upgradeCommand", "docsUrl"]
    assert "updateAvailable: true" in proc.stdout


def test_other_format_is_text(kivo, svc):
    proc = kivo("version", "-o", "xml", env={"KIVO_ADDR": svc.url})
    assert proc.stdout.startswith("kivo version 0.38.0 (")


def test_update_instructions_without_upgrade_command(kivo, svc, tmp_path):
    # A binary under a versioned brew cask has no upgrade command: the notice points at the guide.
    cask = tmp_path / "Caskroom" / "kivo@0.37" / "0.37.1"
    cask.mkdir(parents=True)
    link = cask / "kivo"
    os.symlink(os.path.realpath(kivo_path()), link)
    # Detection follows symbolic links, so a copy is needed to land in the cask.
    import shutil
    link.unlink()
    shutil.copy(os.path.realpath(kivo_path()), link)
    import subprocess
    svc.fixtures["client_settings"]["version"] = "0.39.0"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "KIVO_ADDR": svc.url,
           "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    proc = subprocess.run([str(link), "version"], env=env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[1] == "install method: brew"
    assert lines[-1] == "> Update instructions: https://kivo.sh/docs/guides/update?os=linux"

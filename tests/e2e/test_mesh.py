"""mesh up/down/logout/status against the stand-in daemon on a unix socket."""
import json
import re
import shutil
import socket
import subprocess
import time
from datetime import datetime, timedelta, timezone

import pytest

from support import Terminal


def test_missing_and_stale_socket(kivo, tmp_path):
    stale = tmp_path / "stale.sock"
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(stale))
    s.close()  # the file stays, nobody listens
    for path in (str(tmp_path / "none.sock"), str(stale)):
        for args, prefix in ((["up"], "Error: failed to query kivod: executing request to daemon: "),
                             (["down"], "Error: failed to disconnect: executing request to daemon: "),
                             (["status"], "Error: failed to get status: executing request to daemon: "),
                             (["logout"], "Error: logout failed: executing request to daemon: ")):
            r = kivo("mesh", *args, env={"KIVO_SOCKET": path})
            assert r.returncode == 1, (path, args)
            assert r.stderr.splitlines()[-1].startswith(prefix), r.stderr


@pytest.mark.parametrize("status,body,want", [
    (500, {"json": {"error": "boom"}}, "Error: failed to get status: boom"),
    (201, {"json": {"state": "running", "enrolled": True}}, "Error: failed to get status: daemon returned status 201"),
    (404, {"raw": "not here\n"}, "Error: failed to get status: daemon returned status 404"),
    (500, {"json": {"error": ""}}, "Error: failed to get status: daemon returned status 500"),
    (200, {"raw": ""}, "Error: failed to get status: decoding response: "),
    (200, {"json": {"state": 3}}, "Error: failed to get status: decoding response: "),
])
def test_answer_handling(mesh, daemon, status, body, want):
    daemon.script("GET", "/api/v1/status", status=status, **body)
    r = mesh("status")
    assert r.returncode == 1
    line = r.stderr.splitlines()[-1]
    assert line.startswith(want) if want.endswith(": ") else line == want, r.stderr


def test_requests_carry_host_and_content_type_only_with_body(mesh, daemon):
    assert mesh("down").returncode == 0
    assert mesh("logout").returncode == 0
    reqs = daemon.recorded()
    assert [(r["method"], r["path"]) for r in reqs] == [("POST", "/api/v1/down"), ("POST", "/api/v1/mesh/logout")]
    for r in reqs:
        h = {k.lower(): v for k, v in r["headers"]}
        assert h["host"] == "kivod"
        assert "content-type" not in h
        assert r["body"] == ""


def test_down_and_logout_print(mesh, daemon):
    r = mesh("down")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Mesh network: stopped\n"
    assert r.stderr == "Disconnecting from mesh network...\n"
    r = mesh("stop")
    assert r.stdout == "Mesh network: stopped\n"
    r = mesh("logout")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Logged out from mesh.\n", "")


NOT_ENROLLED = "device is not enrolled in mesh — run 'kivo mesh enroll' first"
INVALID_TARGET = ("must be mesh IPv4 (100.x.y.z), mesh IPv6 (fd6b:6976:6f00:...), or peer hostname "
                  "(alphanumeric and hyphens, optional .kivo suffix)")


@pytest.mark.parametrize("args,message", [
    (["--data-plane", "WG"], 'invalid data-plane "WG" (expected auto, wg or ssh)'),
    (["--advertise-routes", "10.1.2.3/0"],
     '--advertise-routes "10.1.2.3/0": use --advertise-exit-node for 0.0.0.0/0 instead of --advertise-routes'),
    (["--advertise-routes", "2001:db8::/0"],
     '--advertise-routes "2001:db8::/0": use --advertise-exit-node for ::/0 instead of --advertise-routes'),
    (["--advertise-routes", "192.168.1.1"], '--advertise-routes "192.168.1.1": invalid CIDR: '),
    (["--exit-node", "  "], '--exit-node "  ": must not be empty'),
    (["--exit-node", "a" * 64], '--exit-node "' + "a" * 64 + '": ' + INVALID_TARGET),
    (["--exit-node", "-peer"], '--exit-node "-peer": ' + INVALID_TARGET),
    (["--exit-node", "peer", "--advertise-exit-node"],
     "--advertise-exit-node and --exit-node are mutually exclusive: a device can either offer itself as an exit "
     "node or route its own traffic through another, not both"),
    (["--fallback-to-direct"], "--fallback-to-direct requires --exit-node (без exit-node нечего fallback'ать)"),
    (["--fallback-to-direct-grace", "5s"], '--fallback-to-direct-grace "5s": must be >= 10s (got 5s)'),
    (["--fallback-to-direct-grace", "1h", "--exit-node", "p"], '--fallback-to-direct-grace "1h": must be <= 10m (got 1h0m0s)'),
    (["--fallback-to-direct-grace", "soon"], '--fallback-to-direct-grace "soon": invalid duration: '),
    (["--exit-node", "p", "--exit-node-country-exclude", "ru,de", "--exit-node-country-include", "us"],
     "--exit-node-country-exclude and --exit-node-country-include are mutually exclusive"),
    (["--exit-node", "p", "--exit-node-country-exclude", "ru,de"],
     "only one country is supported (see 'kivo mesh countries' for available codes)"),
    (["--exit-node", "p", "--exit-node-routes-exclude", "1.2.3.4", "--exit-node-routes-include", "0.0.0.0/0"],
     "--exit-node-routes-exclude and --exit-node-routes-include are mutually exclusive"),
    (["--exit-node-routes-include", "0.0.0.0/0"], "--exit-node-country-*/--exit-node-routes-* require --exit-node"),
    (["--exit-node", "p", "--exit-node-country-include", "r1"], 'invalid country code "r1": only letters allowed'),
    (["--exit-node", "p", "--exit-node-country-include", "rus"],
     'invalid country code "rus": must be ISO-3166-1 alpha-2 (2 letters)'),
    (["--exit-node", "p", "--exit-node-routes-exclude", "nope"], 'invalid CIDR "nope": invalid CIDR: '),
])
def test_up_checks(mesh, daemon, args, message):
    daemon.script("GET", "/api/v1/status", json={"state": "stopped", "enrolled": True})
    r = mesh("up", *args)
    assert r.returncode == 1
    line = r.stderr.splitlines()[-1]
    want = "Error: " + message
    assert line.startswith(want) if message.endswith(": ") else line == want, r.stderr
    assert [x["path"] for x in daemon.recorded()] == ["/api/v1/status"]
    # not enrolled beats every invalid option
    daemon.script("GET", "/api/v1/status", json={"state": "stopped", "enrolled": False})
    r = mesh("up", *args)
    assert r.stderr.splitlines()[-1] == "Error: " + NOT_ENROLLED
    assert [x["path"] for x in daemon.recorded()] == ["/api/v1/status"] * 2


def test_up_request_body_and_summary(mesh, daemon):
    daemon.script("POST", "/api/v1/up", json={
        "state": "running", "enrolled": True, "team_name": "Acme", "user_email": "a@b.c", "hostname": "box",
        "tun_device": "kivo0", "data_plane": "ssh", "data_plane_mode": "auto",
        "exit_node_country_include": ["de"], "country_routes_total": 5, "country_routes_applied": 5})
    r = mesh("up", "--node", "n1", "--data-plane", "ssh", "--advertise-routes", " 10.0.0.0/8 ,192.168.0.0/16",
             "--exit-node", "Peer-1.KIVO", "--exit-node-country-include", " DE ", "--exit-node-routes-exclude",
             "1.2.3.4", "--exit-node-routes-exclude", "0.0.0.0/0", "--fallback-to-direct",
             "--fallback-to-direct-grace", " 10m", env={"KIVO_ADDR": "https://api.test"})
    assert r.returncode == 0, r.stderr
    up = daemon.recorded("/api/v1/up")[0]
    assert up["body"] == (
        '{"kivo_address":"https://api.test","mesh_node_hostname":"n1","data_plane":"ssh",'
        '"advertise_routes":[" 10.0.0.0/8 ","192.168.0.0/16"],"exit_node":"Peer-1.KIVO",'
        '"exit_node_country_include":["de"],"exit_node_extra_exclude_routes":["1.2.3.4","0.0.0.0/0"],'
        '"fallback_to_direct":true,"fallback_to_direct_grace":" 10m"}')
    h = {k.lower(): v for k, v in up["headers"]}
    assert h["content-type"] == "application/json" and h["host"] == "kivod"
    assert r.stdout == ("Mesh network: running\nAccount:      Acme (a@b.c)\nHostname:     box.kivo\n"
                        "Interface:    kivo0\nData plane:   SSH frame-relay (mode: auto, WG unavailable)\n")
    assert r.stderr == "Connecting to mesh network...\n"
    # without --node and with defaults only the address and the mode are sent
    r = mesh("up", "--exit-node", "8.8.8.8", env={"KIVO_ADDR": "https://api.test"})
    assert r.returncode == 0, r.stderr
    assert daemon.recorded("/api/v1/up")[1]["body"] == (
        '{"kivo_address":"https://api.test","data_plane":"auto","exit_node":"8.8.8.8"}')


def test_up_country_filter_without_installation_returns_30s_after_answer(mesh, daemon):
    daemon.script("POST", "/api/v1/up", json={"state": "running", "enrolled": True})
    r = mesh("up", "--exit-node", "p", "--exit-node-country-exclude", "ru", timeout=90)
    took = time.monotonic() - daemon.recorded("/api/v1/up")[0]["time"]  # from the request, not the start-up
    assert r.returncode == 0, r.stderr
    assert 29 <= took <= 40, took
    assert r.stdout.startswith("Mesh network: stopped\n")  # the latest status polled


def test_up_country_filter_error_message_returns_at_once(mesh, daemon):
    daemon.script("POST", "/api/v1/up", json={"state": "error", "enrolled": True, "error_message": "no exit"})
    r = mesh("up", "--exit-node", "p", "--exit-node-country-exclude", "ru")
    # Not the 30 s wait for the routes: counted from the request, half of it is plenty.
    assert time.monotonic() - daemon.recorded("/api/v1/up")[0]["time"] < 15
    assert r.returncode == 0 and r.stdout == "Mesh network: error\n"


def test_up_installation_forever_hits_60s_deadline(mesh, daemon):
    daemon.script("POST", "/api/v1/up", json={"state": "running", "enrolled": True})
    daemon.script("GET", "/api/v1/status", json={"state": "running", "enrolled": True})
    daemon.script("GET", "/api/v1/status", then=True, json={"state": "running", "enrolled": True,
                                                 "country_routes_total": 10, "country_routes_applied": 3})
    r = mesh("up", "--exit-node", "p", "--exit-node-country-include", "de", timeout=120)
    ended = time.monotonic()
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "Error: context deadline exceeded"
    # Counted from the up request, not from the run's start-up.
    took = ended - daemon.recorded("/api/v1/up")[0]["time"]
    assert 59 <= took <= 70, took


def test_up_held_longer_than_client_limit(mesh, daemon):
    daemon.script("POST", "/api/v1/up", hold=True)
    r = mesh("up", timeout=90)
    took = time.monotonic() - daemon.recorded("/api/v1/up")[0]["time"]  # from the request, not the start-up
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1].startswith("Error: executing request to daemon: "), r.stderr
    assert 29 <= took <= 40, took


def test_status_text_and_json(mesh, daemon):
    at = (datetime.now(timezone.utc) - timedelta(seconds=90)).isoformat().replace("+00:00", "Z")
    rich = {"state": "running", "client_ip": "100.64.0.5", "client_ipv6": "fd6b::5", "hostname": "box",
            "subnet": "100.64.0.0/10", "ipv6_subnet": "fd6b::/48", "tun_device": "kivo0", "data_plane": "wg",
            "data_plane_mode": "wg", "ssh_address": "1.2.3.4:22", "enrolled": True, "team_name": "Acme",
            "exit_node": "peer-1", "fallback_to_direct": True, "fallback_to_direct_grace_seconds": 60,
            "fallback_triggered": True, "fallback_triggered_at": at, "active_exit_peer": {"client_ip": "100.64.0.9"},
            "advertise_exit_node": True, "advertise_routes": ["10.0.0.0/8", "192.168.1.0/24"],
            "forwarding_blocked": "sysctl", "forwarding_hint": "enable ip_forward",
            "consumed_subnets": ["172.16.0.0/12"], "uptime_seconds": 3725,
            "error_message": "exit-node: access not granted by the advertise node owner", "extra": 1}
    daemon.script("GET", "/api/v1/status", json=rich)
    r = mesh("status", env={"KIVO_PORTAL_ADDR": "https://portal.test//"})
    ran = (datetime.now(timezone.utc) - datetime.fromisoformat(at.replace("Z", "+00:00"))).total_seconds()
    assert r.returncode == 0, r.stderr
    # The age is measured when kivo runs: between the fixture's 90 s and the time the run ended.
    down = re.search(r", down 1m(\d+)s\)", r.stdout)
    assert down and 30 <= int(down.group(1)) <= ran - 60 + 1, r.stdout  # printed rounded to the second
    out = r.stdout.replace(down.group(0), ", down 1m30s)")
    assert out == (
        "State:     up\nAccount:   Acme\nHostname:  box.kivo\nIP:        100.64.0.5\nIPv6:      fd6b::5\n"
        "Subnet:    100.64.0.0/10\nSubnet v6: fd6b::/48\nInterface: kivo0\nData plane: WireGuard (mode: wg)\n"
        "Node:      1.2.3.4:22\n"
        "Exit node: peer-1 (DEGRADED — routes removed, fallback to direct active, down 1m30s)\n"
        "Fallback to direct: enabled (grace 1m0s)\n"
        "Advertises: exit node, subnet 10.0.0.0/8, subnet 192.168.1.0/24  ⚠ forwarding blocked by sysctl — enable ip_forward\n"
        "Subnet routes (via mesh): 172.16.0.0/12\nUptime:    1h2m\n"
        "Error: exit-node access not granted by owner — https://portal.test/mesh_permissions\n")
    peer = {"state": "reconnecting", "enrolled": False, "exit_node": "x", "node_hostname": "n1",
            "ssh_address": "1.2.3.4:22", "uptime_seconds": 30,
            "active_exit_peer": {"device_id": "d", "client_ip": "100.64.0.9"},
            "exit_node_country_exclude": ["ru"], "exit_node_routes_include": ["1.1.1.1", "8.8.8.8"],
            "error_message": "a & b <c>"}
    daemon.script("GET", "/api/v1/status", json=peer)
    r = mesh("status")
    assert r.stdout == ("State:     connecting\nNode:      n1\nExit node: 100.64.0.9\n  LAN access: local LAN direct\n"
                        "  Countries bypassing exit: ru\n  Only routes via exit: 1.1.1.1, 8.8.8.8\n"
                        "Error: a & b <c>\n")
    r = mesh("status", "--json")
    assert r.returncode == 0
    assert r.stdout == (
        '{\n  "state": "reconnecting",\n  "uptime_seconds": 30,\n  "ssh_address": "1.2.3.4:22",\n'
        '  "node_hostname": "n1",\n  "error_message": "a \\u0026 b \\u003cc\\u003e",\n  "enrolled": false,\n'
        '  "exit_node": "x",\n  "active_exit_peer": {\n    "device_id": "d",\n    "client_ip": "100.64.0.9"\n  },\n'
        '  "exit_node_country_exclude": [\n    "ru"\n  ],\n  "exit_node_routes_include": [\n    "1.1.1.1",\n'
        '    "8.8.8.8"\n  ]\n}\n')
    daemon.script("GET", "/api/v1/status", json={"state": "stopped", "enrolled": True, "exit_node": "p",
                                                 "uptime_seconds": 99, "consumed_subnets": ["10.9.0.0/16"]})
    r = mesh("status")
    assert r.stdout == ("State:     down\nExit node: p (subnet router)\nSubnet routes (via mesh): 10.9.0.0/16\n")


def test_up_progress_line_drawn_then_cleared_in_terminal(daemon, home, tmp_path):
    if shutil.which("tmux") is None:
        pytest.skip("tmux not installed")
    from conftest import kivo_path
    daemon.script("POST", "/api/v1/up", json={"state": "running", "enrolled": True})
    daemon.script("GET", "/api/v1/status", json={"state": "stopped", "enrolled": True})
    daemon.script("GET", "/api/v1/status", then=True, json={"state": "running", "enrolled": True,
                                                            "country_routes_total": 10, "country_routes_applied": 3})
    term = Terminal(tmp_path)
    try:
        term.start(f"{kivo_path()} mesh up --exit-node p --exit-node-country-include de", env={
            "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"), "KIVO_SOCKET": daemon.path,
            "KIVO_ADDR": "https://api.test"})
        term.wait_for("Installing country routes 3/10...", timeout=20)
        daemon.script("GET", "/api/v1/status", json={"state": "running", "enrolled": True,
                                                     "country_routes_total": 10, "country_routes_applied": 10})
        assert term.status(timeout=20) == 0
        screen = term.screen()
    finally:
        term.close()
    assert "Installing country routes" not in screen
    assert "Mesh network: running" in screen

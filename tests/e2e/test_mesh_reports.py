"""mesh nodes/countries/peers/ip/trace/debug trace against the stand-in daemon, compared whole."""
import pytest


NODES = {"nodes": [
    {"id": "1", "hostname": "fra-1", "region": "eu", "ssh_endpoint_v4": "1.2.3.4:22", "ssh_endpoint_v6": "[::1]:22",
     "version": "1.2", "active": True, "status": "ok", "rtt_ms": 12, "current": True},
    {"id": "2", "hostname": "", "region": "us-east", "ssh_endpoint_v4": "5.6.7.8:22", "active": False, "failed": True},
    {"id": "3", "hostname": "sgp-1", "region": "", "active": True},
], "all_saturated": True}


def test_nodes(mesh, daemon):
    daemon.script("GET", "/api/v1/mesh/nodes?probe=1", json=NODES)
    r = mesh("nodes")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("HOSTNAME  REGION   RTT   STATUS             CURRENT\n"
                        "fra-1     eu       12ms  ok                 *\n"
                        "-         us-east  -     inactive (failed)  \n"
                        "sgp-1     -        -     unknown            \n"
                        "# all nodes at capacity\n")
    r = mesh("nodes", "-V")
    assert r.stdout == (
        "HOSTNAME  REGION   RTT   CONNECT ENDPOINT  VERSION  STATUS             CURRENT\n"
        "fra-1     eu       12ms  [::1]:22          1.2      ok                 *\n"
        "-         us-east  -     5.6.7.8:22        -        inactive (failed)  \n"
        "sgp-1     -        -     -                 -        unknown            \n"
        "# all nodes at capacity\n")
    assert [x["path"] for x in daemon.recorded()] == ["/api/v1/mesh/nodes?probe=1"] * 2
    daemon.script("GET", "/api/v1/mesh/nodes?probe=1", json={"nodes": [], "all_saturated": True})
    r = mesh("nodes")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "All mesh nodes are at capacity, retry later.\n")
    daemon.script("GET", "/api/v1/mesh/nodes?probe=1", json={"nodes": None})
    r = mesh("nodes")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "No active mesh nodes available.\n")
    r = mesh("nodes", "--json")
    assert r.stdout == '{\n  "nodes": null\n}\n'
    daemon.script("GET", "/api/v1/mesh/nodes?probe=1", status=503, json={"error": "control plane down"})
    r = mesh("nodes")
    assert r.returncode == 1 and r.stderr.splitlines()[-1] == "Error: failed to list mesh nodes: control plane down"


def test_countries(mesh, daemon):
    daemon.script("GET", "/api/v1/mesh/countries", json={
        "countries": [{"code": "de", "name": "Germany", "routes_v4": 1200, "routes_v6": 30},
                      {"code": "ru", "routes_v4": 5, "routes_v6": 0}], "updated_at": "2024-05-01"})
    r = mesh("countries")
    assert r.returncode == 0
    assert r.stdout == ("CODE  NAME     ROUTES V4  ROUTES V6\nde    Germany  1200       30\n"
                        "ru    -        5          0\n\nSource updated at: 2024-05-01\n")
    assert r.stderr == "Loading country presets...\n"
    r = mesh("countries", "--json")
    assert r.stdout.startswith('{\n  "countries": [\n    {\n      "code": "de",\n      "name": "Germany",')
    daemon.script("GET", "/api/v1/mesh/countries", json={"countries": []})
    r = mesh("countries")
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == "Loading country presets...\nNo country presets available (mmdb missing on control plane?).\n"


DEVICES = {"devices": [
    {"device_id": "a", "hostname": "zed", "client_ip": "100.64.0.9", "is_online": False},
    {"device_id": "b", "hostname": "bob", "client_ip": "100.64.0.3", "client_ipv6": "fd6b::3", "is_online": True,
     "is_exit_node": True, "advertised_subnets": ["10.0.0.0/8"]},
    {"device_id": "c", "hostname": "me", "client_ip": "100.64.0.5", "is_online": True, "is_self": True,
     "is_exit_node": True},
    {"device_id": "d", "is_online": True},
]}


def test_peers(mesh, daemon):
    daemon.script("GET", "/api/v1/status", json={"state": "reconnecting", "enrolled": True,
                                                 "advertise_routes": ["192.168.0.0/24"]})
    daemon.script("GET", "/api/v1/mesh/team-devices", json=DEVICES)
    r = mesh("peers")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("HOSTNAME  IPv4        IPv6     ADVERTISES     STATE\n"
                        "me.kivo   100.64.0.5  -        subnets        self (connecting)\n"
                        "-         -           -        -              online\n"
                        "bob.kivo  100.64.0.3  fd6b::3  full, subnets  online\n"
                        "zed.kivo  100.64.0.9  -        -              offline\n")
    r = mesh("peers", "--json")
    assert [d["device_id"] for d in __import__("json").loads(r.stdout)] == ["a", "b", "c", "d"]
    daemon.script("GET", "/api/v1/status", json={"state": "running", "enrolled": False})
    r = mesh("peers")
    assert r.stderr.splitlines()[-1] == "Error: device is not enrolled in mesh — run 'kivo mesh enroll' first"


@pytest.mark.parametrize("status,args,code,out,err", [
    ({"enrolled": True, "client_ip": "100.64.0.5", "client_ipv6": "fd6b::5"}, [], 0, "100.64.0.5\nfd6b::5\n", ""),
    ({"enrolled": True, "client_ipv6": "fd6b::5"}, [], 0, "fd6b::5\n", ""),
    ({"enrolled": True, "client_ip": "100.64.0.5", "client_ipv6": "fd6b::5"}, ["-6"], 0, "fd6b::5\n", ""),
    ({"enrolled": True, "client_ipv6": "fd6b::5"}, ["-4"], 1, "", "Error: mesh IPv4 is not assigned yet"),
    ({"enrolled": True, "client_ip": "1.1.1.1"}, ["--ipv6"], 1, "", "Error: mesh IPv6 is not assigned yet"),
    ({"enrolled": True}, [], 1, "", "Error: mesh IP is not assigned yet"),
    ({"enrolled": False}, [], 1, "", "Error: device is not enrolled in mesh — run 'kivo mesh enroll' first"),
])
def test_ip(mesh, daemon, status, args, code, out, err):
    daemon.script("GET", "/api/v1/status", json=status)
    r = mesh("ip", *args)
    assert (r.returncode, r.stdout) == (code, out)
    if err:
        assert r.stderr.splitlines()[-1] == err


def test_ip_both_flags_sends_nothing(mesh, daemon):
    r = mesh("ip", "-4", "-6")
    assert r.returncode == 1 and r.stderr.splitlines()[-1] == "Error: -4 and -6 are mutually exclusive"
    assert daemon.recorded() == []


def test_trace(mesh, daemon):
    daemon.script("POST", "/api/v1/mesh/trace", json={
        "target_ip": "100.64.0.9", "hops": [{"kind": "self", "label": "you"},
                                            {"kind": "node", "label": "fra-1", "ip": "10.0.0.1", "rtt_ms": 12},
                                            {"kind": "peer", "ip": "100.64.0.9"}],
        "rtt_avg_ms": 14, "rtt_attempts": 5, "rtt_success": 3, "warnings": ["icmp filtered", "slow"]})
    r = mesh("trace", "peer-9")
    assert r.returncode == 0
    assert r.stdout == "you > fra-1 (10.0.0.1) [12ms] > 100.64.0.9\nRTT: 14ms (ICMP, 3/5 probes, 2 lost)\n"
    assert r.stderr == "warning: icmp filtered\nwarning: slow\n"
    assert mesh("trace", "-n", "0", "peer-9").returncode == 0
    assert mesh("trace", "-n", "-2", "peer-9").returncode == 0
    bodies = [x["body"] for x in daemon.recorded("/api/v1/mesh/trace")]
    assert bodies == ['{"target":"peer-9","probes":5}', '{"target":"peer-9"}', '{"target":"peer-9","probes":-2}']
    r = mesh("trace")
    assert r.returncode == 1 and "accepts 1 arg(s), received 0" in r.stderr


def test_debug_trace(mesh, daemon):
    daemon.script("POST", "/api/v1/mesh/debug/acl-trace", json={
        "result": "allow", "matched_rule_id": "r1", "matched_priority": 10, "explanation": "rule 3",
        "src_label": "me", "resolved_src_ip": "100.64.0.5", "resolved_dst_ip": "10.0.0.7"})
    r = mesh("debug", "trace", "self", "10.0.0.7")
    assert r.returncode == 0
    assert r.stdout == ("Source:      me (100.64.0.5)\nDestination: 10.0.0.7 (10.0.0.7)\nProtocol:    tcp\n"
                        "Port:        any\n\nVerdict:     ALLOW\nPriority:    10\nMatch:       rule 3\n")
    r = mesh("debug", "trace", "self", "db", "--dport", "443", "-p", "")
    assert "Port:        443\n" in r.stdout
    bodies = [x["body"] for x in daemon.recorded("/api/v1/mesh/debug/acl-trace")]
    assert bodies == ['{"src":"self","dst":"10.0.0.7","proto":"tcp"}', '{"src":"self","dst":"db","port":443}']
    r = mesh("debug", "trace", "self")
    assert r.returncode == 1 and "accepts 2 arg(s), received 1" in r.stderr

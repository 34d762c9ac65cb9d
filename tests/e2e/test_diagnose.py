"""`kivo diagnose`, each case in a fresh network and mount namespace (see diagnose_ns.py): a DNS
fixture, HTTPS stand-ins for the reference sites, the service stand-in and TCP listeners, all on
loopback; nothing can leave the machine."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import kivo_path  # noqa: E402
from pki_common import issue, make_ca  # noqa: E402

HARNESS = ROOT / "tests" / "e2e" / "diagnose_ns.py"
UNSHARE = ["unshare", "--user", "--map-root-user", "--net", "--mount"]


def namespaces_allowed():
    if shutil.which("unshare") is None:
        return False
    try:
        probe = "ip link set lo up && mount --bind /etc/hosts /etc/hosts"
        return subprocess.run([*UNSHARE, "sh", "-c", probe], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def dnslib_present():
    return subprocess.run(["/usr/bin/python3", "-c", "import dnslib"], capture_output=True).returncode == 0


pytestmark = [
    pytest.mark.skipif(not namespaces_allowed(), reason="unshare of user, network and mount namespaces (or a bind mount in them) refused"),
    pytest.mark.skipif(not dnslib_present(), reason="python3-dnslib not installed"),
]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "kivo diagnose CA")
    issue(d, "site", "site", "DNS:www.google.com,DNS:www.cloudflare.com")
    for f in d.iterdir():
        f.chmod(0o644)
    return d


DNS = {
    "api.kivo.test": {"CNAME": "edge-a.kivo.test."},
    "edge-a.kivo.test": {"CNAME": "edge-b.kivo.test."},
    "edge-b.kivo.test": {"A": ["127.0.0.1"]},
    "ru.kivo.test": {"A": ["127.0.0.1"]},
    "nl.kivo.test": {"A": ["127.0.0.1"], "AAAA": ["::1"]},
    "node1.kivo.test": {"A": ["127.0.0.1"]},
    "www.google.com": {"A": ["127.0.0.1"]},
    "www.cloudflare.com": {"AAAA": ["::1"]},
}

SYSTEM_IPS = {
    "ingress_cells": [
        {"slug": "ru-1", "status": "active", "zone": "ru.kivo.test", "ips": ["127.0.0.1", "::1"]},
        {"slug": "ru-2", "status": "active", "zone": "ru.kivo.test", "ips": []},
        {"slug": "nl-1", "status": "active", "zone": "missing.kivo.test", "ips": ["127.0.0.2"]},
        {"slug": "nl-2", "status": "active", "zone": "", "ips": []},
    ],
    "nodes": [
        {"address": "node1.kivo.test:7001"},
        {"region": "ru", "address": "node1.kivo.test:7002", "ip": "127.0.0.1"},
        {"region": "ru", "address": "node1.kivo.test:7002"},
    ],
}


def run_case(tmp_path, pki, home, **case):
    full = {
        "kivo": kivo_path(), "home": str(home), "dns": DNS, "ca": str(pki / "ca.pem"),
        "cert": str(pki / "site.pem"), "key": str(pki / "site.key"),
        "sites": {"www.google.com": 200, "www.cloudflare.com": 200}, "api": "http://api.kivo.test:PORT",
        "system_ips": SYSTEM_IPS, "listen": [7001, 7002],
    }
    full.update(case)
    f = tmp_path / "case.json"
    f.write_text(json.dumps(full))
    p = subprocess.run([*UNSHARE, "/usr/bin/python3", str(HARNESS), str(f)], capture_output=True, text=True,
                       timeout=180)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout.splitlines()[-1])
    assert out["rc"] == 0, out["stderr"]
    return out


def normalized(stdout):
    """Report lines with each successful check's latency replaced by <t>."""
    return [re.sub(r": ok \[[0-9.]+(ns|µs|ms|s)\]$", ": ok [<t>]", line) for line in stdout.split("\n")]


def test_full_report(tmp_path, pki, home):
    out = run_case(tmp_path, pki, home)
    assert normalized(out["stdout"]) == [
        "Please wait, testing connectivity...",
        "",
        "TLS connectivity:",
        "  Cloudflare: ok [<t>]",
        "  Google: ok [<t>]",
        "  kivo API: ok [<t>]",
        "DNS:",
        "  api.kivo.test: edge-a.kivo.test. \u2192 edge-b.kivo.test. [127.0.0.1]",
        "  ru.kivo.test: [127.0.0.1]",
        "  ru.kivo.test: [127.0.0.1]",
        "  missing.kivo.test: FAIL (lookup missing.kivo.test: no such host)",
        "TCP connectivity:",
        "  kivo edge nl-1 127.0.0.2:443: FAIL (dial tcp 127.0.0.2:443: connect: connection refused) [0s]",
        "  kivo edge ru-1 127.0.0.1:443: ok [<t>]",
        "  kivo edge ru-1 [::1]:443: ok [<t>]",
        "  kivo node node1.kivo.test:7001: ok [<t>]",
        "  kivo node ru node1.kivo.test:7002: ok [<t>]",
        "",
    ], out["stdout"]


def test_api_failure_and_site_statuses(tmp_path, pki, home):
    out = run_case(tmp_path, pki, home, api_status=503, sites={"www.google.com": 401, "www.cloudflare.com": 500})
    assert normalized(out["stdout"]) == [
        "Please wait, testing connectivity...",
        "",
        "TLS connectivity:",
        "  Cloudflare: FAIL (unknown response status: 500 Internal Server Error) [0s]",
        "  Google: ok [<t>]",
        "  kivo API: FAIL (Unexpected response code: 503 Service Unavailable) [0s]",
        "DNS:",
        "  api.kivo.test: edge-a.kivo.test. \u2192 edge-b.kivo.test. [127.0.0.1]",
        "TCP connectivity:",
        "",
        "",
    ], out["stdout"]


def test_api_by_address_has_no_dns_line(tmp_path, pki, home):
    ips = {"ingress_cells": [{"slug": "nl-1", "status": "active", "zone": "nl.kivo.test", "ips": ["::1"]}],
           "nodes": []}
    out = run_case(tmp_path, pki, home, api="http://127.0.0.1:PORT", system_ips=ips, listen=[])
    lines = normalized(out["stdout"])
    dns = lines[lines.index("DNS:") + 1:lines.index("TCP connectivity:")]
    assert dns == ["  nl.kivo.test: [127.0.0.1, ::1]"] or dns == ["  nl.kivo.test: [::1, 127.0.0.1]"]
    assert lines[lines.index("TCP connectivity:") + 1:] == ["  kivo edge nl-1 [::1]:443: ok [<t>]", ""]

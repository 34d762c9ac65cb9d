#!/usr/bin/python3
"""Runs `kivo diagnose` inside a private network and mount namespace (started by test_diagnose.py
through `unshare -rmn`), so nothing can leave the machine: only loopback exists here.

Usage: diagnose_ns.py CASE.json  — prints one JSON object: stdout, stderr, rc of the run.

In the namespace: loopback up; /etc/resolv.conf, /etc/hosts and /etc/nsswitch.conf bind-mounted
so names go to a dnslib fixture on 127.0.0.1:53; an HTTPS stand-in for the reference sites on
127.0.0.1:443 and [::1]:443 (certificate from the case's test CA, trusted through SSL_CERT_FILE);
the service stand-in; TCP listeners on the case's ports.
"""
import http.server
import json
import os
import pathlib
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading

from dnslib import AAAA, CNAME, QTYPE, RCODE, RR, A
from dnslib.server import BaseResolver, DNSServer

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "fakes"))
from service import FakeService, Reply, error_reply  # noqa: E402


class ZoneResolver(BaseResolver):
    """records: name -> {"CNAME": target} or {"A": [...], "AAAA": [...]}; unknown names: NXDOMAIN."""

    def __init__(self, records):
        self.records = {k.rstrip(".").lower(): v for k, v in records.items()}

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        for _ in range(10):
            rec = self.records.get(name)
            if rec is None:
                if not reply.rr:
                    reply.header.rcode = RCODE.NXDOMAIN
                return reply
            if "CNAME" in rec:
                target = rec["CNAME"]
                reply.add_answer(RR(name + ".", QTYPE.CNAME, rdata=CNAME(target), ttl=60))
                if qtype == "CNAME":
                    return reply
                name = target.rstrip(".").lower()
                continue
            for ip in rec.get(qtype, []) if qtype in ("A", "AAAA") else []:
                rdata = A(ip) if qtype == "A" else AAAA(ip)
                reply.add_answer(RR(name + ".", getattr(QTYPE, qtype), rdata=rdata, ttl=60))
            return reply
        return reply


class V6Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True


class V4Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def https_standin(statuses, cert, key):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            host = (self.headers.get("Host") or "").split(":")[0]
            status = statuses.get(host, 404)
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    servers = []
    for cls, addr in ((V4Server, ("127.0.0.1", 443)), (V6Server, ("::1", 443))):
        s = cls(addr, Handler)
        s.socket = ctx.wrap_socket(s.socket, server_side=True)
        threading.Thread(target=s.serve_forever, daemon=True).start()
        servers.append(s)
    return servers


def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s


def main():
    case = json.loads(pathlib.Path(sys.argv[1]).read_text())
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    etc = pathlib.Path(tempfile.mkdtemp())
    files = {
        "/etc/resolv.conf": "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n",
        "/etc/hosts": "127.0.0.1 localhost\n::1 localhost\n",
        "/etc/nsswitch.conf": "hosts: files dns\n",
    }
    for target, text in files.items():
        src = etc / pathlib.Path(target).name
        src.write_text(text)
        subprocess.run(["mount", "--bind", str(src), target], check=True)

    dns = DNSServer(ZoneResolver(case["dns"]), address="127.0.0.1", port=53)
    dns.start_thread()
    https_standin(case["sites"], case["cert"], case["key"])
    listeners = [listen(p) for p in case.get("listen", [])]

    with FakeService() as svc:
        if case.get("system_ips") is not None:
            svc.fixtures["system_ips"] = case["system_ips"]
        if case.get("api_status"):
            svc.script("GET", "/v1/system/ips", [error_reply(case["api_status"])])
        api = case["api"].replace("PORT", str(svc.port))
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": case["home"],
            "XDG_CONFIG_HOME": case["home"] + "/.config",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "KIVO_ADDR": api,
            "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
            "SSL_CERT_FILE": case["ca"],
        }
        p = subprocess.run([case["kivo"], "diagnose"], env=env, capture_output=True, text=True, timeout=120)
    for s in listeners:
        s.close()
    print(json.dumps({"stdout": p.stdout, "stderr": p.stderr, "rc": p.returncode}))


if __name__ == "__main__":
    main()

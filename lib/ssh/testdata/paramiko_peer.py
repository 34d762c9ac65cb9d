#!/usr/bin/python3
"""A scripted SSH server peer built on paramiko for interoperability tests.

Prints the listening port, serves one client (user kivo, password secret), then:
  - answers the client's global request echo@kivo with a payload "pong:" + the request's payload;
  - sends question@kivo (payload string "hello") and expects the reply payload string "answer";
  - opens a channel of an unknown type and expects refusal code 3;
  - opens an "audit" channel and sends the channel request on-query with a raw JSON payload;
  - sends result@kivo (no reply wanted) whose payload string is "ok" or the failures.
Exits 0 when every check passed.
"""
import socket
import sys
import threading

import paramiko
from paramiko.common import cMSG_CHANNEL_REQUEST
from paramiko.message import Message

AUDIT_JSON = b'{"session_id":"s1","database_name":"db","database_user":"u","query":"select 1"}'


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.echo = threading.Event()

    def check_auth_password(self, username, password):
        if username == "kivo" and password == "secret":
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "password"

    def check_global_request(self, kind, m):
        if kind == "echo@kivo":
            data = m.get_remainder()
            self.echo.set()
            return (b"pong:" + data,)
        return False


def main():
    failures = []
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    sock.settimeout(30)
    print(sock.getsockname()[1], flush=True)
    conn, _ = sock.accept()
    t = paramiko.Transport(conn)
    t.add_server_key(paramiko.ECDSAKey.generate())
    server = Server()
    t.start_server(server=server)
    chan_timeout = 20
    if not server.echo.wait(chan_timeout):
        failures.append("no echo@kivo request")
    resp = t.global_request("question@kivo", (b"hello",), wait=True)
    if resp is None:
        failures.append("question@kivo refused")
    else:
        got = resp.get_binary()
        if got != b"answer":
            failures.append("question@kivo reply payload %r" % got)
    try:
        t.open_channel("bogus-type@kivo", timeout=chan_timeout)
        failures.append("unknown channel type was accepted")
    except paramiko.ChannelException as e:
        if e.code != 3:
            failures.append("unknown channel type refused with code %d" % e.code)
    audit = t.open_channel("audit", timeout=chan_timeout)
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(audit.remote_chanid)
    m.add_string("on-query")
    m.add_boolean(False)
    m.add_bytes(AUDIT_JSON)
    t._send_user_message(m)
    report = "ok" if not failures else "; ".join(failures)
    t.global_request("result@kivo", (report.encode(),), wait=False)
    # Stay up until the client hangs up.
    for _ in range(200):
        if not t.is_active():
            break
        threading.Event().wait(0.05)
    t.close()
    print(report, flush=True)
    sys.exit(0 if not failures else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""paramiko against our server role: pty shell with a resize, agent channel, direct-tcpip to an
echo service and to a closed port, a remote forward on port 0 and its cancel.
Usage: server_client.py PORT (password "secret")."""
import logging
import queue
import socket
import sys
import threading

import paramiko

import echo_server


def read_all(ch):
    out = b""
    while True:
        d = ch.recv(65536)
        if not d:
            return out
        out += d


def read_line(ch):
    out = b""
    while not out.endswith(b"\n"):
        d = ch.recv(1)
        if not d:
            break
        out += d
    return out


# paramiko logs refused channels on stderr; the test reads the refusal from the exception.
logging.getLogger("paramiko").setLevel(logging.CRITICAL)
t = paramiko.Transport(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20))
t.connect(username="dev", password="secret")

ch = t.open_session()
ch.get_pty(term="xterm-256color", width=100, height=40)
ch.invoke_shell()
print(read_line(ch).decode(), end="")
ch.resize_pty(width=120, height=50)
print(read_all(ch).decode(), end="", flush=True)


def agent(chan):
    def serve():
        data = chan.recv(4)
        chan.sendall(b"pong" if data == b"ping" else b"bad:" + data)
        chan.close()

    threading.Thread(target=serve, daemon=True).start()


ch = t.open_session()
ch.request_forward_agent(agent)
ch.exec_command("agent")
print(read_all(ch).decode(), end="", flush=True)

eport = echo_server.start()
c = t.open_channel("direct-tcpip", ("127.0.0.1", eport), ("127.0.0.1", 1234))
c.sendall(b"hello")
c.shutdown_write()
print("direct echo", read_all(c).decode(), flush=True)
try:
    t.open_channel("direct-tcpip", ("127.0.0.1", echo_server.closed_port()), ("127.0.0.1", 1234))
    print("direct opened a closed port")
except paramiko.ChannelException:
    print("direct refused", flush=True)

got = queue.Queue()
bound = t.request_port_forward("0.0.0.0", 0, lambda chan, origin, server: got.put(chan))
try:
    socket.create_connection(("127.0.0.2", bound), timeout=5).close()
    print("forward bound on every address")
except OSError:
    print("forward bound loopback", flush=True)
with socket.create_connection(("127.0.0.1", bound), timeout=10) as s:
    s.sendall(b"ping")
    fch = got.get(timeout=10)
    print("forward data", fch.recv(4).decode(), flush=True)
    fch.close()
t.cancel_port_forward("0.0.0.0", bound)
try:
    socket.create_connection(("127.0.0.1", bound), timeout=5).close()
    print("cancelled still listening")
except OSError:
    print("cancelled refused", flush=True)
t.close()

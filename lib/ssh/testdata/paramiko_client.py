#!/usr/bin/python3
"""paramiko as the client of our server role: logs in with a password, sends the global request
hello@kivo (payload "ping") and prints the reply payload. Usage: paramiko_client.py PORT"""
import socket
import sys

import paramiko

sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
t = paramiko.Transport(sock)
t.connect(username="kivo", password="secret")
resp = t.global_request("hello@kivo", (b"ping",), wait=True)
print("reply", resp.get_binary().decode() if resp is not None else "refused", flush=True)
t.close()

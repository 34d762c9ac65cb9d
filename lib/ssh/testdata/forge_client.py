#!/usr/bin/python3
"""Presents the public key DIR/held but signs with DIR/other; prints "refused" or "accepted".
Usage: forge_client.py PORT DIR"""
import socket
import sys

import paramiko

held = paramiko.Ed25519Key.from_private_key_file(sys.argv[2] + "/held")
other = paramiko.Ed25519Key.from_private_key_file(sys.argv[2] + "/other")


class Forged(paramiko.PKey):
    public_blob = None

    def asbytes(self):
        return held.asbytes()

    def get_name(self):
        return "ssh-ed25519"

    def get_bits(self):
        return 256

    def can_sign(self):
        return True

    def sign_ssh_data(self, data, algorithm=None):
        return other.sign_ssh_data(data)


t = paramiko.Transport(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20))
t.start_client(timeout=20)
try:
    t.auth_publickey("dev", Forged())
    print("accepted")
except paramiko.AuthenticationException:
    print("refused")
t.close()

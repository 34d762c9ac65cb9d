#!/usr/bin/python3
"""OpenSSH's ssh with -L and -R 0 against our server role, both to a loopback echo service.
Usage: openssh_forwards.py PORT (password from askpass.sh)."""
import os
import re
import subprocess
import sys
import time

import echo_server

here = os.path.dirname(os.path.abspath(__file__))
eport = echo_server.start()
lport = echo_server.closed_port()
env = dict(os.environ, SSH_ASKPASS=here + "/askpass.sh", SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
ssh = subprocess.Popen(
    ["ssh", "-F", "/dev/null", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
     "-o", "PreferredAuthentications=password", "-o", "ExitOnForwardFailure=yes", "-p", sys.argv[1],
     "-L", "%d:127.0.0.1:%d" % (lport, eport), "-R", "0:127.0.0.1:%d" % eport, "dev@127.0.0.1"],
    stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
try:
    allocated = None
    deadline = time.time() + 20
    while allocated is None and time.time() < deadline:
        line = ssh.stderr.readline()
        if not line:
            break
        m = re.search(r"Allocated port (\d+)", line)
        if m:
            allocated = int(m.group(1))
    if allocated is None:
        print("no allocated port")
        sys.exit(1)
    for _ in range(100):
        try:
            got = echo_server.roundtrip(lport, b"local")
            break
        except OSError:
            time.sleep(0.1)
    print("local ok" if got == b"local" else "local got %r" % got)
    got = echo_server.roundtrip(allocated, b"remote")
    print("remote ok" if got == b"remote" else "remote got %r" % got)
finally:
    ssh.terminate()
    ssh.wait()

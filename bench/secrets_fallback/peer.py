"""The same work in python3-cryptography: compact sorted JSON, PBKDF2-HMAC-SHA256 500000 rounds,
AES-256-GCM, temp file + fsync + rename, then read, decrypt and parse. Prints wall and CPU seconds."""
import base64
import json
import os
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

ROUNDS = 500000


def key(passphrase, salt, rounds):
    return PBKDF2HMAC(hashes.SHA256(), 32, salt, rounds).derive(passphrase)


def write(path, passphrase, secrets):
    plain = json.dumps(secrets, sort_keys=True, separators=(",", ":")).encode()
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(key(passphrase, salt, ROUNDS)).encrypt(nonce, plain, None)
    text = "v1:base64:%d:%s-%s-%s" % (ROUNDS, *(base64.b64encode(x).decode() for x in (salt, nonce, sealed)))
    fd, tmp = tempfile.mkstemp(prefix=".fallback-", dir=os.path.dirname(path))
    os.fchmod(fd, 0o600)
    os.write(fd, text.encode())
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, path)


def read(path, passphrase):
    _, _, rounds, rest = open(path).read().split(":", 3)
    salt, nonce, sealed = (base64.b64decode(x) for x in rest.split("-"))
    return json.loads(AESGCM(key(passphrase, salt, int(rounds))).decrypt(nonce, sealed, None))


def main():
    d, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    secrets = {"SECRET_%d" % i: "value-%d" % i + "x" * 40 for i in range(n)}
    path = os.path.join(d, ".secrets-bench-py.json")
    t0, c0 = time.monotonic(), time.process_time()
    for _ in range(rounds):
        write(path, b"key:project:config", secrets)
        assert len(read(path, b"key:project:config")) == n
    print("%.4f %.4f" % (time.monotonic() - t0, time.process_time() - c0))


main()

"""The stand-in service's SSH endpoints: the host key handed to `kivo ssh` and the answer to each
offered public key (svc.key_answers maps an authorized-keys line, without its line feed, to the
answer; unknown keys are refused without a reason), and recorded-session uploads: the session
record, a presigned PUT on the stand-in itself that keeps the bytes (svc.ssh_uploads by service id)
and the completion (svc.ssh_completed). Every key question is kept in svc.key_questions."""
import datetime
import os
import subprocess
import tempfile
import threading


def make_host_key(kind="ecdsa", bits=256):
    """(private key text, authorized-keys line, fingerprint) of a new key; PEM where the type has it.
    A test may set svc.host_private_key and the others from this before `kivo ssh` asks."""
    d = tempfile.mkdtemp(prefix="kivo-fake-hostkey-")
    path = os.path.join(d, "key")
    args = ["-t", kind] + (["-b", str(bits)] if bits else []) + ([] if kind == "ed25519" else ["-m", "PEM"])
    subprocess.run(["ssh-keygen", "-q", *args, "-N", "", "-f", path], check=True, stdin=subprocess.DEVNULL)
    with open(path) as f:
        private = f.read()
    with open(path + ".pub") as f:
        public = " ".join(f.read().split()[:2])
    fp = subprocess.run(["ssh-keygen", "-l", "-f", path + ".pub"], capture_output=True, text=True).stdout.split()[1]
    for p in (path, path + ".pub"):
        os.remove(p)
    os.rmdir(d)
    return private, public, fp


def install(svc, reply_class, error_reply):
    """Adds the state and returns the route function the stand-in asks before its fixtures."""
    svc.host_private_key, svc.host_public_key, svc.host_fingerprint = None, None, None
    svc.key_answers = {}
    svc.key_questions = []
    svc.ssh_sessions = []       # the bodies of POST v1/ssh_sessions
    svc.ssh_uploads = {}        # service id -> bytes
    svc.ssh_completed = []      # the bodies of POST v1/ssh_sessions/upload_complete
    svc.ssh_put_status = 200    # what the presigned PUT answers
    lock = threading.Lock()

    def route(method, path, rec):
        if method == "GET" and path == "/v1/internal/cli/private_key":
            with lock:
                if svc.host_private_key is None:
                    svc.host_private_key, svc.host_public_key, svc.host_fingerprint = make_host_key()
            return reply_class(200, {
                "id": 5, "private_key": svc.host_private_key, "public_key": svc.host_public_key,
                "fingerprint": svc.host_fingerprint,
                "created_at": datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc).isoformat(),
                "last_used_at": None,
            })
        if method == "POST" and path == "/v1/internal/cli/public_key/permissions":
            line = rec.json().get("public_key", "")
            with lock:
                svc.key_questions.append(line)
            answer = svc.key_answers.get(line.rstrip("\n"))
            if answer is None:
                answer = {"allow_connect": False, "error": ""}
            return reply_class(200, answer)
        if method == "POST" and path == "/v1/ssh_sessions":
            with lock:
                svc.ssh_sessions.append(rec.json())
                sid = f"svc-{len(svc.ssh_sessions)}"
            return reply_class(200, {"id": sid, "upload_url": f"{svc.url}/ssh-upload/{sid}"})
        if method == "PUT" and path.startswith("/ssh-upload/"):
            with lock:
                svc.ssh_uploads[path.rsplit("/", 1)[1]] = rec.body
            return reply_class(svc.ssh_put_status, "")
        if method == "POST" and path == "/v1/ssh_sessions/upload_complete":
            body = rec.json()
            with lock:
                svc.ssh_completed.append(body)
            return reply_class(200, {"id": body.get("session_id", ""),
                                     "url": "https://portal.example.test/ssh/" + body.get("session_id", "")})
        return None

    return route

"""`kivo secrets run` given the wrong passphrase for an existing fallback file: the run is refused,
the child never starts, and nothing of the file's contents reaches the output or the file."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from secrets_common import API_KEY, fallback_path  # noqa: E402
from service import error_reply  # noqa: E402
from test_secrets_run import SECRETS_PATH, encrypt, run_dump  # noqa: E402

RIGHT = "right-pass-7f3"
WRONG = "wrong-pass-c41"
FILE_VALUE = "only-in-the-file-9d2"
REFUSED = ("Error: Failed to get secrets from shop/dev: Failed to read fallback file: decryption failed: wrong "
           "passphrase or corrupted file")


def write_file(home, svc):
    """A fallback file sealed with RIGHT holding FILE_VALUE (few rounds: quick under the sanitizers)."""
    path = fallback_path(home, svc.url, API_KEY, "shop", "dev")
    path.parent.mkdir(parents=True, mode=0o700)
    path.write_text(encrypt('{"FROM_FILE":"%s"}' % FILE_VALUE, RIGHT))
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("how", [
    # no service asked at all
    (["--offline"], None, False, REFUSED),
    # the service fails and the file cannot stand in: the service's error is the one told
    ([], None, True, "Error: Failed to get secrets from shop/dev: boom"),
    # the passphrase from the environment
    (["--offline"], {"KIVO_SECRETS_FALLBACK_PASSPHRASE": WRONG}, False, REFUSED),
], ids=["offline flag", "service down", "offline environment"])
def test_wrong_passphrase_is_refused_and_leaks_nothing(kivo, svc, tmp_path, home, how):
    flags, env, service, refused = how
    path = write_file(home, svc)
    before = path.read_bytes()
    if service:  # the service fails
        svc.script("GET", SECRETS_PATH, [error_reply(500, "Internal", "boom")])
    if env is None:
        flags = [*flags, "--fallback-passphrase", WRONG]
    proc, child = run_dump(kivo, svc, tmp_path, *flags, env=env)
    assert proc.returncode == 1, proc.stderr
    assert child is None  # the command never ran
    assert refused in proc.stderr
    for text in (proc.stdout, proc.stderr):
        for secret in (FILE_VALUE, RIGHT, WRONG, API_KEY):
            assert secret not in text, secret
    assert path.read_bytes() == before

    # The same file opens with its own passphrase: the refusal above was the passphrase's.
    proc, child = run_dump(kivo, svc, tmp_path, "--offline", "--fallback-passphrase", RIGHT)
    assert proc.returncode == 0, proc.stderr
    assert child["FROM_FILE"] == FILE_VALUE

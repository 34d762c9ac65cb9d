"""`kivo ssh-session` list, clear and upload on recordings the tests write into a temporary HOME."""
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes"))

TZ = {"TZ": "UTC"}
# 2024-03-05 06:07:08 UTC
STAMP = 1709618828


def records(home):
    d = home / ".kivo" / "records"
    d.mkdir(parents=True, exist_ok=True)
    return d


def write_cast(d, sid, user="alice", width=80, height=24, events=(), stamp=STAMP, mtime=None):
    header = {"version": 2, "width": width, "height": height, "timestamp": stamp, "kivo_session_id": sid}
    if user is not None:
        header["kivo_user"] = user
    lines = [json.dumps(header)] + [json.dumps(e) for e in events]
    p = d / f"{sid}.cast"
    p.write_text("\n".join(lines) + "\n")
    if mtime is not None:
        os.utime(p, (mtime, mtime))
    return p


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def info_lines(res):
    return [l for l in (res.stdout + res.stderr).splitlines() if l.strip()]


def messages(res):
    """The msg values of the logger's lines."""
    out = []
    for line in info_lines(res):
        m = re.search(r'msg="((?:[^"\\]|\\.)*)"', line) or re.search(r"msg=(\S+)", line)
        if m:
            out.append(json.loads('"' + m.group(1) + '"') if line[m.start(1) - 1] == '"' else m.group(1))
    return out


def test_list_without_directory(kivo):
    res = kivo("ssh-session", "list", env=TZ)
    assert res.returncode == 0, res.stderr
    assert "No SSH sessions found" in res.stdout + res.stderr


def test_list_empty_directory_prints_nothing(kivo, home):
    records(home)
    res = kivo("ssh-session", "ls", env=TZ)
    assert res.returncode == 0, res.stderr
    assert info_lines(res) == []


def test_list_formats(kivo, home):
    d = records(home)
    write_cast(d, "a1", user="alice", width=120, height=40)
    write_cast(d, "b2", user=None)
    write_cast(d, "c3", user="carol", width=0, height=24)
    write_cast(d, "d4", user="dave")
    (d / "d4.cast.active").write_text(str(os.getpid()))
    write_cast(d, "e5", user="eve")
    (d / "e5.cast.active").write_text(str(dead_pid()))
    # A legacy .meta beside its .cast is listed once; a lone one is listed from its JSON.
    (d / "a1.meta").write_text(json.dumps({"id": "a1", "started_at": "2020-01-01T00:00:00Z", "user": "x",
                                           "active": False}))
    (d / "old").write_text("raw")
    (d / "old.meta").write_text(json.dumps({"id": "old", "started_at": "2023-11-12T13:14:15+02:00",
                                            "finished_at": "2023-11-12T13:20:00+02:00", "user": "olga",
                                            "active": True, "duration": 345}))
    (d / "broken.cast").write_text("not json\n")
    (d / "sub.cast").mkdir()
    (d / "notes.txt").write_text("x")
    res = kivo("ssh-session", "list", env=TZ)
    assert res.returncode == 0, res.stderr
    out = res.stdout + res.stderr
    lines = messages(res)
    want = [
        "2024-03-05 06:07:08. a1 (alice, finished, 120x40)",
        "2024-03-05 06:07:08. b2 (unknown, finished, 80x24)",
        "2024-03-05 06:07:08. c3 (carol, finished)",
        "2024-03-05 06:07:08. d4 (dave, active, 80x24)",
        "2024-03-05 06:07:08. e5 (eve, finished, 80x24)",
        "2023-11-12 13:14:15. old (olga, active)",
    ]
    assert len(lines) == len(want), out
    assert lines == want, out
    assert not (d / "e5.cast.active").exists()
    assert (d / "d4.cast.active").exists()


def test_list_local_time(kivo, home):
    write_cast(records(home), "z9")
    res = kivo("ssh-session", "list", env={"TZ": "JST-9"})
    assert messages(res) == ["2024-03-05 15:07:08. z9 (alice, finished, 80x24)"]


def test_clear_needs_yes_in_a_pipe(kivo, home):
    d = records(home)
    write_cast(d, "a1")
    res = kivo("ssh-session", "clear", input="")
    assert res.returncode != 0
    assert "--yes is required when not running interactively" in res.stderr
    assert (d / "a1.cast").exists()


def test_clear_removes_everything(kivo, home):
    d = records(home)
    write_cast(d, "a1")
    (d / "a1.cast.active").write_text("1")
    (d / "old").write_text("raw")
    (d / "old.meta").write_text("{}")
    res = kivo("ssh-session", "clear", "--yes")
    assert res.returncode == 0, res.stderr
    assert "Done" in res.stdout + res.stderr
    assert not d.exists()
    # A missing directory is no error.
    assert kivo("ssh-session", "clear", "-y").returncode == 0


def upload(kivo, svc, *args):
    return kivo("ssh-session", "upload", *args, env={"KIVO_ADDR": svc.url, "KIVO_TOKEN": "tok"})


def test_upload_needs_token_and_ids(kivo, svc):
    res = kivo("ssh-session", "upload", "x", env={"KIVO_ADDR": svc.url})
    assert res.returncode != 0 and "Token must be specified" in res.stderr
    res = upload(kivo, svc)
    assert res.returncode != 0 and "Specify session IDs, --all, or --last" in res.stderr
    assert svc.ssh_sessions == []


def test_upload_id_as_path_sends_the_bodies(kivo, home, svc):
    d = records(home)
    p = write_cast(d, "s1", user="bob", width=100, height=30,
                   events=[[0.5, "o", "hi"], [7.25, "o", "x"], [3.0, "i", "y"]])
    res = upload(kivo, svc, "/some/where/s1", "--tunnel", "tun-9")
    assert res.returncode == 0, res.stderr
    assert svc.ssh_sessions == [{"tunnel_uid": "tun-9", "duration": 7.25, "width": 100, "height": 30,
                                 "username": "bob", "session_id": "s1"}]
    assert svc.ssh_uploads["svc-1"] == p.read_bytes()
    assert svc.ssh_completed == [{"session_id": "svc-1"}]
    assert "Uploaded /some/where/s1 → https://portal.example.test/ssh/svc-1" in res.stdout + res.stderr


def test_upload_without_events_has_zero_duration(kivo, home, svc):
    write_cast(records(home), "e0")
    assert upload(kivo, svc, "e0").returncode == 0
    assert svc.ssh_sessions[0]["duration"] == 0
    assert svc.ssh_sessions[0]["tunnel_uid"] == ""


def test_upload_last_and_all(kivo, home, svc):
    d = records(home)
    now = time.time()
    write_cast(d, "old1", mtime=now - 300)
    write_cast(d, "new1", mtime=now - 10)
    write_cast(d, "mid1", mtime=now - 100)
    write_cast(d, "live", mtime=now)
    (d / "live.cast.active").write_text(str(os.getpid()))
    assert upload(kivo, svc, "--last", "old1").returncode == 0
    assert [s["session_id"] for s in svc.ssh_sessions] == ["new1"]
    assert upload(kivo, svc, "--all", "--last").returncode == 0
    assert [s["session_id"] for s in svc.ssh_sessions[1:]] == ["new1", "mid1", "old1"]


def test_upload_nothing_finished(kivo, home, svc):
    res = upload(kivo, svc, "--all")
    assert res.returncode == 0
    assert "No finished sessions to upload" in res.stdout + res.stderr


def test_upload_active_session_fails_and_goes_on(kivo, home, svc):
    d = records(home)
    write_cast(d, "live")
    (d / "live.cast.active").write_text(str(os.getpid()))
    write_cast(d, "done")
    res = upload(kivo, svc, "live", "done")
    assert res.returncode == 0, res.stderr
    assert "Failed to upload session live: session is still active" in res.stdout + res.stderr
    assert [s["session_id"] for s in svc.ssh_sessions] == ["done"]


@pytest.mark.parametrize("status", [201, 204])
def test_upload_presigned_non_200_is_a_failure(kivo, home, svc, status):
    write_cast(records(home), "s1")
    svc.ssh_put_status = status
    res = upload(kivo, svc, "s1")
    assert res.returncode == 0
    out = res.stdout + res.stderr
    assert f"Failed to upload session s1: failed to upload: upload failed with status {status}" in out
    assert svc.ssh_completed == []


RESET = "\x1b[0m\x1b[?25h\x1b[?1049l\n"


class Player:
    """kivo ssh-session watch with its output chunks stamped on arrival."""

    def __init__(self, home, *args):
        from conftest import kivo_path
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "KIVO_NO_PROMPT": "1",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""), "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9"}
        self.p = subprocess.Popen([kivo_path(), "ssh-session", "watch", *args], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.chunks = []
        self.t0 = time.monotonic()

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            assert time.monotonic() < deadline, self.output()
            import select
            r, _, _ = select.select([self.p.stdout], [], [], 0.05)
            if r:
                b = os.read(self.p.stdout.fileno(), 65536)
                if not b:
                    break
                self.chunks.append((time.monotonic(), b))
        return self.arrival(text)

    def output(self):
        return b"".join(c for _, c in self.chunks).decode("utf-8", "replace")

    def arrival(self, text):
        acc = ""
        for t, c in self.chunks:
            acc += c.decode("utf-8", "replace")
            if text in acc:
                return t
        return None

    def finish(self, timeout=60):
        out, err = self.p.communicate(timeout=timeout)
        self.chunks.append((time.monotonic(), out))
        return self.p.returncode, self.output(), err.decode()


def test_watch_pauses_capped_and_scaled(home):
    d = records(home)
    write_cast(d, "w1", events=[[50.0, "o", "A1"], [60.0, "o", "B2"], [60.5, "i", "zz"], [61.0, "o", "C3"]])
    p = Player(home, "w1")
    a = p.read_until("A1")
    # The first event at once, not 50 s into the recording (the run's start-up is the rest).
    assert a - p.t0 < 25
    b = p.read_until("B2")
    c = p.read_until("C3")
    rc, out, err = p.finish()
    assert rc == 0, err
    assert out == "A1B2C3" + RESET
    assert 1.8 < b - a < 3.2, b - a
    assert 0.8 < c - b < 1.8, c - b

    write_cast(d, "w2", events=[[0, "o", "A1"], [10, "o", "B2"], [10.5, "o", "C3"], [10.0, "o", "D4"]])
    p = Player(home, "/x/y/w2", "--speed", "2")
    a = p.read_until("A1")
    b = p.read_until("B2")
    c = p.read_until("C3")
    d4 = p.read_until("D4")
    rc, out, _ = p.finish()
    assert rc == 0 and out == "A1B2C3D4" + RESET
    assert 0.85 < b - a < 1.9, b - a
    assert 0.18 < c - b < 0.9, c - b
    assert d4 - c < 0.2  # out of order: no pause


def test_watch_header_only_and_bad_speed(kivo, home):
    d = records(home)
    write_cast(d, "h1")
    res = kivo("ssh-session", "watch", "h1")
    assert res.returncode == 0 and res.stdout == RESET
    for speed, shown in (("0", "0.00"), ("-1", "-1.00")):
        res = kivo("ssh-session", "play", "h1", "--speed", speed)
        assert res.returncode != 0 and res.stdout == ""
        assert f"скорость воспроизведения должна быть положительной, получено: {shown}" in res.stderr
    res = kivo("ssh-session", "watch", "nope")
    assert res.returncode != 0 and "session nope does not exist" in res.stderr
    res = kivo("ssh-session", "watch")
    assert res.returncode != 0 and "Session must be specified" in res.stderr


def test_watch_stale_marker_is_replayed(kivo, home):
    d = records(home)
    write_cast(d, "s1", events=[[0, "o", "a"], [0.1, "o", "b"]])
    (d / "s1.cast.active").write_text(str(dead_pid()))
    res = kivo("ssh-session", "watch", "s1")
    assert res.returncode == 0 and res.stdout == "ab" + RESET
    assert not (d / "s1.cast.active").exists()


def test_watch_sigint_in_a_pause(home):
    import signal
    write_cast(records(home), "i1", events=[[0, "o", "first"], [100, "o", "never"]])
    p = Player(home, "i1")
    p.read_until("first")
    p.p.send_signal(signal.SIGINT)
    rc, out, _ = p.finish()
    assert rc == 0
    assert out == "first" + RESET


def test_watch_follows_a_live_recording(home):
    d = records(home)
    cast = write_cast(d, "live", events=[[0.1, "o", "old"]])
    (d / "live.cast.active").write_text(str(os.getpid()))
    p = Player(home, "live")
    p.read_until("old")
    with open(cast, "a") as f:
        f.write(json.dumps([5.0, "o", "new"]) + "\n")
        f.flush()
        t = time.monotonic()
        # Half a line: held back until its line feed arrives.
        f.write(json.dumps([6.0, "o", "split"])[:8])
        f.flush()
    arrived = p.read_until("new")
    assert arrived - t < 0.6, arrived - t
    with open(cast, "a") as f:
        f.write(json.dumps([6.0, "o", "split"])[8:] + "\n")
        f.write(json.dumps([7.0, "o", "tail"]))
    (d / "live.cast.active").unlink()
    rc, out, err = p.finish()
    assert rc == 0, err
    assert out == "oldnewsplittail" + RESET


def test_watch_legacy_print_and_follow(home, kivo):
    d = records(home)
    (d / "lg").write_bytes(b"raw \x1b[1mbytes\n")
    (d / "lg.meta").write_text(json.dumps({"id": "lg", "started_at": "2023-01-01T00:00:00Z", "active": False}))
    res = kivo("ssh-session", "watch", "lg", "--speed", "0")
    assert res.returncode == 0 and res.stdout == "raw \x1b[1mbytes\n"

    (d / "lf").write_bytes(b"one ")
    (d / "lf.meta").write_text(json.dumps({"id": "lf", "active": True}))
    p = Player(home, "lf")
    p.read_until("one ")
    with open(d / "lf", "ab") as f:
        f.write(b"two ")
    p.read_until("two ")
    with open(d / "lf", "ab") as f:
        f.write(b"three")
    (d / "lf.meta").write_text(json.dumps({"id": "lf", "active": False}))
    rc, out, err = p.finish()
    assert rc == 0, err
    assert out == "one two three"

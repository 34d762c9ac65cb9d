"""`kivo ssh-session export`: GIFs of recordings the tests write, read back with Pillow and giflib's tools."""
import fcntl
import json
import os
import pathlib
import pty
import re
import subprocess
import struct
import sys
import termios
import tty

import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_ssh_session import messages, records, write_cast  # noqa: E402
from conftest import kivo_path  # noqa: E402
from test_ssh import client, public_port, start  # noqa: E402,F401  (fixtures of a real `kivo ssh`)

BG = (0x28, 0x2C, 0x34)
FG = (0xAB, 0xB2, 0xBF)


def out_events(*times):
    return [[t, "o", f"e{i}"] for i, t in enumerate(times)]


def pil_frames(path):
    """(size, loop, [delay in hundredths], [RGB frames]) as Pillow decodes them."""
    with Image.open(path) as im:
        delays, frames = [], []
        for i in range(im.n_frames):
            im.seek(i)
            delays.append(im.info["duration"] // 10)
            frames.append(im.convert("RGB"))
        return im.size, im.info.get("loop"), delays, frames


def giflib_view(path):
    """Screen size, delays and loop count as giflib's own tools print them."""
    text = subprocess.run(["giftext", str(path)], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Screen Size - Width = (\d+), Height = (\d+)", text)
    delays = [int(d) for d in re.findall(r"DelayTime: (\d+)", text)]
    dump = subprocess.run(["gifbuild", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    loop = re.search(r"netscape loop (\d+)", dump)
    return (int(m.group(1)), int(m.group(2))), delays, int(loop.group(1)) if loop else None


def export(kivo, *args, env=None, timeout=60):
    return kivo("ssh-session", "export", *args, env=env, timeout=timeout)


def saved(res):
    """(KB, frames, seconds) of the "GIF saved" line."""
    for msg in messages(res):
        m = re.fullmatch(r"GIF saved to (.+) \((\d+) KB, (\d+) frames, (\d+)s\)", msg)
        if m:
            return m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
    raise AssertionError(res.stdout + res.stderr)


def cell_size(kivo, home, tmp_path):
    write_cast(records(home), "cell", width=10, height=5, events=[[0, "o", "x"]])
    out = tmp_path / "cell.gif"
    res = export(kivo, "cell", "-o", str(out))
    assert res.returncode == 0, res.stderr
    (w, h), _, _, _ = pil_frames(out)
    assert w % 10 == 0 and h % 5 == 0
    return w // 10, h // 5


@pytest.mark.parametrize(
    "times,args,want_delays,seconds",
    [
        ((0.0, 1.0, 1.02), [], [100, 2, 300], 4),  # the last event is merged in time yet on the last line
        ((0, 10, 11), [], [200, 100, 300], 6),
        ((0, 10, 11), ["--speed", "2"], [100, 50, 300], 4),
        ((0, 10, 11), ["--max-idle", "0"], [2, 2, 300], 3),
        ((0, 0.01, 0.5, 0.51, 3), [], [50, 200, 300], 6),  # merged mid-recording: no frame of their own
    ],
)
def test_delays(kivo, home, tmp_path, times, args, want_delays, seconds):
    write_cast(records(home), "s1", width=20, height=4, events=out_events(*times))
    out = tmp_path / "out.gif"
    res = export(kivo, "s1", "-o", str(out), *args)
    assert res.returncode == 0, res.stderr
    path, _, frames, secs = saved(res)
    assert (path, frames, secs) == (str(out), len(want_delays), seconds)
    size, loop, delays, _ = pil_frames(out)
    assert delays == want_delays
    assert loop == 0
    gsize, gdelays, gloop = giflib_view(out)
    assert gsize == size and gdelays == want_delays and gloop == 0


def test_glyph_cells_colours_and_palette(kivo, home, tmp_path):
    cw, ch = cell_size(kivo, home, tmp_path)
    # Cell 0: red full block; cell 1: reverse video space; cell 2: bold red full block (bright red).
    write_cast(records(home), "g", width=6, height=2,
               events=[[0, "o", "\x1b[31m\u2588\x1b[0m\x1b[7m \x1b[0m\x1b[1;31m\u2588\x1b[0m"]])
    out = tmp_path / "g.gif"
    res = export(kivo, "g", "-o", str(out))
    assert res.returncode == 0, res.stderr
    size, _, delays, frames = pil_frames(out)
    assert size == (6 * cw, 2 * ch)
    assert delays == [300]
    f = frames[0]
    centre = lambda col, row: f.getpixel((col * cw + cw // 2, row * ch + ch // 2))  # noqa: E731
    assert centre(0, 0) == (0xCC, 0x00, 0x00)
    assert centre(1, 0) == FG
    assert centre(2, 0) == (0xEF, 0x29, 0x29)
    assert centre(4, 1) == BG
    with Image.open(out) as im:
        assert im.getpalette()[:6] == [*BG, *FG]


def test_resize_to_smaller_is_padded_with_background(kivo, home, tmp_path):
    cw, ch = cell_size(kivo, home, tmp_path)
    write_cast(records(home), "r", width=10, height=4,
               events=[[0, "r", "4x2"], [0.2, "o", "\x1b[41m" + " " * 8 + "\x1b[0m"], [1, "i", "q"]])
    out = tmp_path / "r.gif"
    assert export(kivo, "r", "-o", str(out)).returncode == 0
    size, _, _, frames = pil_frames(out)
    assert size == (10 * cw, 4 * ch)
    f = frames[0]
    # The 4-column terminal wrapped the red run onto both of its rows; nothing outside it.
    assert f.getpixel((cw // 2, ch // 2)) == (0xCC, 0x00, 0x00)
    assert f.getpixel((3 * cw + cw // 2, ch + ch // 2)) == (0xCC, 0x00, 0x00)
    assert f.getpixel((4 * cw + 1, ch // 2)) == BG
    assert f.getpixel((cw // 2, 2 * ch + 1)) == BG
    assert f.getpixel((10 * cw - 1, 4 * ch - 1)) == BG


def test_terminal_growing_after_the_first_frame_still_encodes(kivo, home, tmp_path):
    cw, ch = cell_size(kivo, home, tmp_path)
    write_cast(records(home), "grow", width=5, height=2,
               events=[[0, "o", "a"], [1, "r", "12x6"], [2, "o", "\x1b[6;12H\x1b[41m \x1b[0m"]])
    out = tmp_path / "grow.gif"
    res = export(kivo, "grow", "-o", str(out))
    assert res.returncode == 0, res.stderr
    size, _, delays, frames = pil_frames(out)
    assert size == (12 * cw, 6 * ch)
    assert delays == [200, 300]
    assert frames[1].getpixel((11 * cw + cw // 2, 5 * ch + ch // 2)) == (0xCC, 0x00, 0x00)
    assert frames[0].getpixel((11 * cw + cw // 2, 5 * ch + ch // 2)) == BG


def test_frame_limit_and_warnings(kivo, home, tmp_path):
    write_cast(records(home), "many", width=2, height=1, events=[[i, "o", "x"] for i in range(6000)])
    out = tmp_path / "many.gif"
    res = export(kivo, "many", "-o", str(out), timeout=240)  # 5000 frames under the sanitizers on a busy machine
    assert res.returncode == 0, res.stderr
    msgs = messages(res)
    assert "Уже 2000 кадров — GIF может занять много памяти" in msgs
    assert "Достигнут лимит кадров (5000), GIF обрезан" in msgs
    assert msgs.index("Уже 2000 кадров — GIF может занять много памяти") < msgs.index(
        "Достигнут лимит кадров (5000), GIF обрезан")
    assert "level=warning" in res.stderr + res.stdout
    _, _, frames, secs = saved(res)
    assert frames == 5000
    assert secs == (4999 * 100 + 300) // 100
    _, delays, _ = giflib_view(out)
    assert len(delays) == 5000 and delays[-1] == 300 and set(delays[:-1]) == {100}


def test_no_output_is_an_error_and_writes_nothing(kivo, home, tmp_path):
    write_cast(records(home), "quiet", events=[[0, "i", "ls\r"], [1, "r", "100x30"]])
    target = tmp_path / "new" / "quiet.gif"
    res = export(kivo, "quiet", "-o", str(target))
    assert res.returncode == 1
    assert "Error: в сессии нет событий вывода" in res.stderr
    assert not (tmp_path / "new").exists()


def test_output_in_a_new_directory(kivo, home, tmp_path):
    write_cast(records(home), "s2", events=out_events(0))
    target = tmp_path / "a" / "b" / "out.gif"
    res = export(kivo, "s2", "--output", str(target))
    assert res.returncode == 0, res.stderr
    assert target.exists() and oct(target.parent.stat().st_mode & 0o777) == "0o755"
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask
    assert [p.name for p in target.parent.iterdir()] == ["out.gif"]  # no temporary file left
    assert saved(res)[0] == str(target)


@pytest.mark.parametrize("how", ["env", "user-dirs", "none"])
def test_default_path_under_the_videos_directory(kivo, home, tmp_path, how):
    write_cast(records(home), "abc", events=out_events(0, 1))
    env = {}
    if how == "env":
        env["XDG_VIDEOS_DIR"] = str(tmp_path / "vids")
        want = tmp_path / "vids" / "kivo" / "ssh_session_abc.gif"
    elif how == "user-dirs":
        (home / ".config").mkdir()
        (home / ".config" / "user-dirs.dirs").write_text('XDG_VIDEOS_DIR="$HOME/Filme"\n')
        want = home / "Filme" / "kivo" / "ssh_session_abc.gif"
    else:
        want = home / "Videos" / "kivo" / "ssh_session_abc.gif"
    # The session given as a path: only its last element names it.
    res = export(kivo, "some/where/abc", env=env)
    assert res.returncode == 0, res.stderr
    assert want.exists()
    assert saved(res)[0] == str(want)
    assert pil_frames(want)[2] == [100, 300]


@pytest.mark.parametrize(
    "args,err",
    [
        ([], "Session must be specified\nSee 'kivo ssh-session export -h' for help and examples"),
        (["x", "--speed", "0"], "скорость воспроизведения должна быть положительной, получено: 0.00"),
        (["x", "--speed", "-1.5"], "скорость воспроизведения должна быть положительной, получено: -1.50"),
        (["x", "--max-idle", "-1"], "максимальное время простоя не может быть отрицательным, получено: -1.00"),
        (["nope"], "session nope does not exist"),
        (["legacy"], "session legacy does not exist"),
        (["x", "--font-size", "0"], "не удалось создать рендерер: "),
        (["bad"], "не удалось распарсить заголовок: "),
        (["zero"], "некорректные размеры терминала: 0x24"),
    ],
)
def test_errors(kivo, home, args, err):
    d = records(home)
    write_cast(d, "x", events=out_events(0))
    write_cast(d, "zero", width=0, events=out_events(0))
    (d / "bad.cast").write_text('{"version":1}\n[0,"o","a"]\n')
    (d / "legacy").write_text("raw")
    (d / "legacy.meta").write_text(json.dumps({"id": "legacy", "user": "u", "active": False}))
    res = export(kivo, *args)
    assert res.returncode == 1
    assert ("Error: " + err) in res.stderr, res.stderr
    assert not (home / "Videos").exists()


def run_in_pty(argv, env):
    """Output of argv run on a new raw pseudo-terminal (asciinema cat needs one as /dev/tty)."""
    pid, fd = pty.fork()
    if pid == 0:
        tty.setraw(1)  # bytes as written: no CR added before line feeds
        fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 6, 30, 0, 0))
        os.execvpe(argv[0], argv, env)
    chunks = []
    while True:
        try:
            b = os.read(fd, 65536)
        except OSError:
            break
        if not b:
            break
        chunks.append(b)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), b"".join(chunks)


def test_asciinema_recording_watches_like_asciinema_cat_and_exports(kivo, home, tmp_path):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "TERM": "xterm",
           "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    d = records(home)
    cast = d / "rec.cast"
    script = "printf 'one\\n'; sleep 0.2; printf '\\033[1;31mtwo\\342\\226\\210\\033[0m<&>\\n'"
    rc, _ = run_in_pty(["asciinema", "rec", "-q", "-c", script, str(cast)], env)
    assert rc == 0 and cast.exists()
    rc, want = run_in_pty(["asciinema", "cat", str(cast)], env)
    assert rc == 0
    assert b"two" in want
    rc, got = run_in_pty([kivo_path(), "ssh-session", "watch", "rec", "--speed", "1000"], env)
    assert rc == 0
    # The same bytes, then the terminal reset.
    assert got == want + b"\x1b[0m\x1b[?25h\x1b[?1049l\n"

    out = tmp_path / "rec.gif"
    res = export(kivo, "rec", "-o", str(out))
    assert res.returncode == 0, res.stderr
    header = json.loads(cast.read_text().split("\n")[0])
    assert (header["width"], header["height"]) == (30, 6)
    size, _, delays, frames = pil_frames(out)
    w, h = size
    assert w % header["width"] == 0 and h % header["height"] == 0
    assert delays[-1] == 300 and len(delays) >= 2
    cw, ch = w // header["width"], h // header["height"]
    last = frames[-1]
    # "two" in bold red on the second row: bright red pixels there; the block after it fully bright red.
    row = [last.getpixel((x, ch + y)) for x in range(3 * cw) for y in range(ch)]
    assert (0xEF, 0x29, 0x29) in row
    assert last.getpixel((3 * cw + cw // 2, ch + ch // 2)) == (0xEF, 0x29, 0x29)
    assert giflib_view(out)[1] == delays


def test_kivo_ssh_recording_lists_watches_and_exports(start, kivo, home, tmp_path):
    s = start("--auth", "dev:pw", "--user-shell-env=false")
    port = public_port(s)
    assert client(tmp_path, s, port, "dev@127.0.0.1", "true", password="pw").returncode == 0  # known_hosts, askpass
    env = dict(os.environ, SSH_ASKPASS=str(tmp_path / "askpass.sh"), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
               TEST_PASSWORD="pw")
    # On a 30x6 terminal, so the recording has a size.
    rc, out = run_in_pty(["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=yes",
                          "-o", f"UserKnownHostsFile={tmp_path / 'known_hosts'}", "-o", "LogLevel=ERROR",
                          "-o", "PreferredAuthentications=password", "-p", str(port), "-tt", "dev@127.0.0.1",
                          "printf '\\033[31m\\342\\226\\210\\033[0m recorded\\n'; sleep 0.3; echo done"], env)
    assert rc == 0, out
    sid = s.wait_log(r"Watch session: kivo ssh-session watch (\w+)").group(1)
    assert s.home == home
    listed = messages(kivo("ssh-session", "list", env={"TZ": "UTC"}))
    assert [m for m in listed if m.endswith(f". {sid} (dev, finished, 30x6)")], listed
    res = kivo("ssh-session", "watch", sid, "--speed", "100")
    assert res.returncode == 0
    assert "recorded" in res.stdout and "done" in res.stdout
    gif = tmp_path / "kivo-ssh.gif"
    res = export(kivo, sid, "-o", str(gif))
    assert res.returncode == 0, res.stderr
    (w, h), _, delays, frames = pil_frames(gif)
    assert w % 30 == 0 and h % 6 == 0
    assert delays[-1] == 300
    assert (0xCC, 0x00, 0x00) in set(frames[-1].getdata())
    assert giflib_view(gif)[1] == delays

"""Dialogs in a real terminal (tmux): confirm, select, the abort key, --yes and KIVO_NO_PROMPT.

Drives tests/helpers/prompt_probe, which wraps the command layer's dialog helpers in two commands.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux not installed")


def probe_path() -> str:
    kivo_bin = os.environ.get("KIVO_BIN") or str(ROOT / "build" / "test" / "cmd" / "kivo" / "kivo")
    path = pathlib.Path(kivo_bin).resolve().parents[2] / "tests" / "prompt_probe"
    if not path.exists():
        pytest.skip(f"prompt_probe not built at {path}")
    return str(path)


def assert_cooked(term):
    flags = term.stty()
    assert "icanon" in flags and "echo" in flags and "isig" in flags, flags


@pytest.mark.parametrize(
    "keys,status,output",
    [
        (["Enter"], 1, "Error: Cancelled"),  # the initial answer is No
        (["Left", "Enter"], 0, "confirmed"),
        (["Left", "Right", "Enter"], 1, "Error: Cancelled"),
        (["y"], 0, "confirmed"),
        (["C-c"], 1, "Error: Cancelled"),  # abort key
        (["Left", "C-c"], 1, "Error: Cancelled"),
    ],
)
def test_confirm(term, keys, status, output):
    term.start(f"{probe_path()} confirm 'Delete endpoint ep_1?'")
    screen = term.wait_for("Delete endpoint ep_1?")
    assert "[ No ]" in screen and "[ Yes ]" not in screen
    term.keys(*keys)
    assert term.status() == status
    assert output in term.screen()
    assert_cooked(term)


@pytest.mark.parametrize(
    "keys,status,output",
    [
        (["Enter"], 0, "selected: alpha"),
        (["Down", "Down", "Enter"], 0, "selected: gamma"),
        (["Down", "Down", "Down", "Up", "Enter"], 0, "selected: beta"),
        (["C-c"], 1, "Error: Cancelled"),
    ],
)
def test_select(term, keys, status, output):
    term.start(f"{probe_path()} select 'Choose a domain' alpha beta gamma")
    screen = term.wait_for("Choose a domain")
    assert "> alpha" in screen and "  beta" in screen
    term.keys(*keys)
    assert term.status() == status
    assert output in term.screen()
    assert_cooked(term)


def test_select_single_option_still_asks(term):
    term.start(f"{probe_path()} select 'Pick one' only")
    term.wait_for("> only")
    term.keys("Enter")
    assert term.status() == 0
    assert "selected: only" in term.screen()


def test_fatal_record_from_another_thread_restores_the_terminal(term):
    term.start(f"{probe_path()} confirm 'Waiting?'", env={"PROMPT_PROBE_FATAL_MS": "1500"})
    term.wait_for("Waiting?")
    assert term.status() == 1
    assert "background failure" in term.screen()
    assert_cooked(term)


def test_dialog_draws_on_stderr_when_stdout_is_a_file(term):
    out = term.dir / "out.txt"
    term.start(f"{probe_path()} confirm 'Proceed?' > {out}")
    term.wait_for("Proceed?")
    term.keys("Left", "Enter")
    assert term.status() == 0
    assert out.read_text() == "confirmed\n"


def test_no_prompt_maybe_still_asks(term):
    term.start(f"{probe_path()} confirm 'Proceed?'", env={"KIVO_NO_PROMPT": "maybe"})
    term.wait_for("Proceed?")
    term.keys("C-c")
    assert term.status() == 1


def test_no_prompt_requires_yes(term):
    term.start(f"{probe_path()} confirm 'Proceed?'", env={"KIVO_NO_PROMPT": "1"})
    assert term.status() == 1
    screen = term.screen()
    assert "Error: --yes is required when not running interactively\n" \
           "See 'prompt_probe confirm -h' for help and examples" in screen
    assert "Proceed?" not in screen


def test_no_prompt_with_yes_shows_nothing(term):
    term.start(f"{probe_path()} confirm --yes 'Proceed?'", env={"KIVO_NO_PROMPT": "1"})
    assert term.status() == 0
    screen = term.screen()
    assert "confirmed" in screen and "Proceed?" not in screen


@pytest.mark.parametrize("args,status", [(["confirm", "Go?"], 1), (["confirm", "-y", "Go?"], 0)])
def test_without_terminal(args, status):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
    r = subprocess.run([probe_path(), *args], env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=30)
    assert r.returncode == status
    if status:
        assert r.stderr == ("Error: --yes is required when not running interactively\n"
                            "See 'prompt_probe confirm -h' for help and examples\n")
    else:
        assert r.stdout == "confirmed\n"

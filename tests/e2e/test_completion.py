"""`kivo completion`: usage errors, script syntax, and scripts that really complete."""
import os
import shutil
import subprocess

import pytest

from conftest import kivo_path

SEE = "See 'kivo completion -h' for help and examples\n"


@pytest.mark.parametrize(
    "args,message",
    [
        ((), "Shell not specified"),
        (("bash", "zsh"), "Too many arguments. Expected only the shell type"),
        (("tcsh",), 'Unsupported shell type "tcsh"'),
        (("ba\tsh",), 'Unsupported shell type "ba\\tsh"'),
    ],
)
def test_usage_errors(kivo, args, message):
    r = kivo("completion", *args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Error: {message}\n{SEE}"


def shell_env(home):
    """A clean environment whose PATH finds the kivo under test by its plain name."""
    return {
        "PATH": os.path.dirname(kivo_path()) + ":/usr/bin:/bin",
        "HOME": str(home),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "KIVO_ANALYTICS_ADDR": "http://127.0.0.1:9",
        "KIVO_ADDR": "http://127.0.0.1:9",
    }


@pytest.mark.parametrize(
    "shell,check",
    [
        ("bash", ["bash", "-n"]),
        ("zsh", ["zsh", "-n"]),
        ("fish", ["fish", "--no-execute"]),
    ],
)
def test_script_syntax(kivo, tmp_path, shell, check):
    if shutil.which(check[0]) is None:
        pytest.skip(f"{check[0]} not installed")
    r = kivo("completion", shell)
    assert r.returncode == 0, r.stderr
    script = tmp_path / f"kivo.{shell}"
    script.write_text(r.stdout)
    c = subprocess.run([*check, str(script)], capture_output=True, text=True)
    assert c.returncode == 0, c.stderr
    assert " __complete " in r.stdout


def test_powershell_script(kivo):
    r = kivo("completion", "powershell")
    assert r.returncode == 0
    assert "Register-ArgumentCompleter -CommandName 'kivo'" in r.stdout
    assert "__complete" in r.stdout


BASH_DRIVER = r"""
source <(kivo completion bash)
fn=$(complete -p kivo | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[[ -n $fn ]] || { echo "no completion function registered" >&2; exit 3; }
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$fn" kivo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def bash_complete(home, *words):
    r = subprocess.run(
        ["bash", "-c", BASH_DRIVER, "driver", *words],
        capture_output=True, text=True, env=shell_env(home), timeout=30,
    )
    assert r.returncode == 0, r.stderr
    return [line for line in r.stdout.splitlines() if line]


def test_bash_completes_subcommand_names(home):
    assert bash_complete(home, "kivo", "comp") == ["completion"]


def test_bash_lists_candidates_with_descriptions(home):
    got = bash_complete(home, "kivo", "")
    names = [g.split()[0] for g in got]
    assert "completion" in names and "help" in names
    assert "__complete" not in names
    assert any("(Output shell completion code" in g for g in got), got


def test_bash_completes_shell_names_and_flags(home):
    assert bash_complete(home, "kivo", "completion", "z") == ["zsh"]
    assert bash_complete(home, "kivo", "--log-le") == ["--log-level"]


def test_fish_completes_subcommand_names(home):
    if shutil.which("fish") is None:
        pytest.skip("fish not installed")
    r = subprocess.run(
        ["fish", "--no-config", "-c", 'kivo completion fish | source; complete -C"kivo comp"'],
        capture_output=True, text=True, env=shell_env(home), timeout=30,
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines and lines[0].startswith("completion\tOutput shell completion code"), lines


def test_complete_protocol(kivo):
    r = kivo("__complete", "comp")
    assert r.returncode == 0
    assert r.stdout.startswith("completion\tOutput shell completion code for the specified shell")
    assert r.stdout.endswith("\n:4\n")
    r = kivo("__completeNoDesc", "completion", "")
    assert r.stdout == "bash\nzsh\nfish\npowershell\n:4\n"


ZSH_DRIVER = r"""
# Outside a completion widget: stand-ins for the completion system's builtins record what the
# script hands them.
compdef() { :; }
_describe() { local name=$2; [[ $1 == -V ]] && name=$3; print -rl -- "${(@P)name}"; }
_files() { print -- "FILES"; }
source <(kivo completion zsh)
words=("$@"); CURRENT=$#
_kivo
"""


def zsh_complete(home, *words):
    r = subprocess.run(
        ["zsh", "-f", "-c", ZSH_DRIVER, "driver", *words],
        capture_output=True, text=True, env=shell_env(home), timeout=30,
    )
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_zsh_completes_subcommand_names(home):
    if shutil.which("zsh") is None:
        pytest.skip("zsh not installed")
    assert zsh_complete(home, "kivo", "comp") == [
        "completion:Output shell completion code for the specified shell (bash, zsh, fish, or powershell)"
    ]
    # A flag value without candidates falls back to file names.
    assert zsh_complete(home, "kivo", "--config", "") == ["FILES"]

"""The root command: help, unknown commands, global flags, exit statuses."""
import re

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def test_root_alone_prints_help(kivo):
    r = kivo()
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith("◆ kivo – tunnel local ports to public URLs\n\nFind more information at: https://kivo.sh/docs/\n")
    assert "  kivo http 8080\n  kivo tcp 5432\n" in out
    assert "Additional Commands:\n" in out
    assert re.search(r"^  completion +Output shell completion code", out, re.M)
    assert re.search(r"^  help +Help about any command", out, re.M)
    assert "__complete" not in out
    # Not a terminal: no styling escapes reach the pipe.
    assert not ANSI.search(out)
    assert r.stderr == ""


def test_root_help_flag_and_global_flags(kivo):
    r = kivo("--help")
    assert r.returncode == 0
    out = r.stdout
    assert re.search(r"^  -h, --help +Help for kivo$", out, re.M), out
    for line in [
        r"--log-level string +Logging level: debug, info, warn, error, fatal \(default \"info\"\)",
        r"--log-format string +Log record format: text, json \(default \"text\"\)",
        r"--log string +Path to log file: /file/to/file.log, stdout, stderr$",
        r"--no-colors +Disable colors in output$",
        r"--config string +Path to configuration file$",
    ]:
        assert re.search(line, out, re.M), line


def test_global_flag_defaults_come_from_environment(kivo):
    out = kivo("--help", env={"KIVO_LOG_LEVEL": "debug", "KIVO_LOG_FORMAT": ""}).stdout
    assert re.search(r"--log-level string +Logging level: debug, info, warn, error, fatal \(default \"debug\"\)", out)
    # Set but empty counts as set: the default is the empty text, so none is shown.
    assert re.search(r"--log-format string +Log record format: text, json$", out, re.M)


def test_subcommand_help_shows_inherited_flags_as_global(kivo):
    r = kivo("completion", "-h")
    assert r.returncode == 0
    out = r.stdout
    assert "Usage:\n  kivo completion SHELL [flags]\n" in out
    assert re.search(r"^  -h, --help +Help for completion$", out, re.M)
    flags, _, global_flags = out.partition("Global Flags:")
    assert "--log-level" not in flags
    assert "--log-level" in global_flags and "--config" in global_flags
    assert "  # Find more information at: https://kivo.sh/docs/guides/completion/" in out


def test_help_command(kivo):
    r = kivo("help", "completion")
    assert r.returncode == 0
    assert "Output shell completion code for the specified shell" in r.stdout


def test_unknown_command(kivo):
    r = kivo("frob")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "Error: unknown command \"frob\" for \"kivo\"\nRun 'kivo --help' for usage.\n"


def test_unknown_command_with_suggestion(kivo):
    r = kivo("completio")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: unknown command \"completio\" for \"kivo\"\n")
    assert "\tcompletion\n" in r.stderr
    assert r.stderr.endswith("Run 'kivo --help' for usage.\n")


def test_unknown_flag_is_an_error_without_usage_hint(kivo):
    r = kivo("--frob")
    assert r.returncode == 1
    assert r.stderr == "Error: unknown flag: --frob\n"


def test_global_flag_before_command(kivo):
    r = kivo("--log-level", "debug", "completion", "bash")
    assert r.returncode == 0, r.stderr
    assert "__start_kivo" in r.stdout

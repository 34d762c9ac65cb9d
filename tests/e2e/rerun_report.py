"""A pytest plugin (scripts/test loads it with -p): at the end of the run, the failure of every test
that passed only on its rerun, so a run that retried something says what failed the first time."""


def pytest_terminal_summary(terminalreporter):
    reruns = terminalreporter.stats.get("rerun", [])
    if not reruns:
        return
    seen = set()
    terminalreporter.write_sep("=", "first failures of rerun tests")
    for rep in reruns:
        if rep.nodeid in seen:
            continue
        seen.add(rep.nodeid)
        terminalreporter.write_sep("_", rep.nodeid)
        terminalreporter.write_line(rep.longreprtext)
        for title, content in rep.sections:
            terminalreporter.write_sep("-", title)
            terminalreporter.write_line(content)

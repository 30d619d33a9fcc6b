"""What the suites that drive engines, servers and Kubernetes share with pytest.

The programs come from the environment, as CTest passes them:
  CONN_WATCHDOG_PROGRAM      the watchdog executable (a static release build)
  CONN_WATCHDOG_SERVICE      the static test service of the container images
  CONN_WATCHDOG_WORKER       the static test main process
  CONN_WATCHDOG_FAKE_INIT    the fake process 1 of the host-side runs
  CONN_WATCHDOG_PAUSE        the static sandbox process of the Pods
  CONN_WATCHDOG_OCI_ARCHIVE  the release image archive
  CONN_WATCHDOG_DEBIAN_ROOTFS  a Debian root file system with PostgreSQL
  CONN_WATCHDOG_RECORD       where the commands of the README and docs/ that
                             the tests run are written down (docs.py)

Engines, compose tools and clusters are marks: `pytest -m podman` runs the
tests of podman alone. Under CI=true a skipped test is a failure: these
suites must not stop running unnoticed. A test marked
`shows(place, start)` runs the commands of that place (docs.PLACES) that
begin with start, and there must be one; at
the end of the session, each such command that a passing test says it runs
and nothing of the session ran for that section is a failure.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

import compose
import docs
import engines
import measured
from suite import CI, REPORTS, SELECTED, TOP

PASSED = pytest.StashKey()  # node ids of the tests that passed

MARKS = {**{name: kind.what for name, kind in engines.ENGINES.items()}, **compose.MARKS,
         "cluster": "the tests of the Kubernetes clusters of cluster.py",
         "shows": "shows(place, start): the test runs the commands of that place of docs.PLACES that begin "
                  "with start"}


def pytest_addoption(parser):
    parser.addoption("--case", action="append", default=None, help="run only this case of each table")


def pytest_configure(config):
    for name, what in MARKS.items():
        config.addinivalue_line("markers", f"{name}: {what}")
    config.stash[SELECTED] = set(config.getoption("--case")) if config.getoption("--case") else None
    # A session of its own keeps its record where it can find it again.
    if not os.environ.get(docs.RECORD):
        os.environ[docs.RECORD] = tempfile.mkdtemp(prefix="cw-record.")
        config.add_cleanup(lambda: shutil.rmtree(os.environ.pop(docs.RECORD), ignore_errors=True))


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if report.skipped and CI:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
        report.outcome = "failed"
        report.longrepr = f"CI=true, so this must run, but it was skipped: {reason}"
    if report.when == "call" and report.passed:
        item.config.stash.setdefault(PASSED, set()).add(item.nodeid)
    return report


def pytest_terminal_summary(terminalreporter, config):
    for title, table in config.stash.get(REPORTS, []):
        terminalreporter.write_line("")
        terminalreporter.write_line(title)
        terminalreporter.write_line("")
        terminalreporter.write_line(table if isinstance(table, str) else measured.table_text(table.record()))


def shown_by(item):
    """The commands of the places (docs.PLACES) that a test says it runs,
    each where it is shown: a mark that names no command of its place is an
    error."""
    found = []
    for mark in item.iter_markers("shows"):
        place, start = mark.args
        chosen = place.commands(start)
        if not chosen:
            raise pytest.UsageError(f"{item.nodeid}: shows({place}, {start!r}): no command there begins so")
        found += [(c.page, c.heading, str(c)) for c in chosen]
    return found


def pytest_collection_modifyitems(session, config, items):
    for item in items:
        shown_by(item)


def pytest_sessionfinish(session, exitstatus):
    """A passing test that says it runs a command of the README must have run
    it; every measured table is written down, and held to the promise of
    its reference, but where tools/measure runs the suites to make one."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    tables = [t for _, t in session.config.stash.get(REPORTS, []) if not isinstance(t, str)]
    if session.config.stash[SELECTED] is None:
        for table in tables:
            problem = measured.hold(table)
            if not problem:
                continue
            if os.environ.get(measured.MEASURING) == "1":
                reporter.write_line(f"(measuring, so not held) {problem}", yellow=True)
            elif exitstatus == 0:
                reporter.write_line(problem, red=True)
                session.exitstatus = pytest.ExitCode.TESTS_FAILED
    mine = {(e.page, e.heading, e.command) for e in docs.entries(os.environ[docs.RECORD], os.getpid())
            if e.status == 0}
    passed = session.config.stash.get(PASSED, set())
    missing = sorted({(item.nodeid, place) for item in session.items if item.nodeid in passed
                      for place in shown_by(item) if place not in mine})
    if missing:
        for nodeid, (page, heading, command) in missing:
            reporter.write_line(f"{nodeid} shows `{command}` ({page}, {heading!r}), which no test ran for that "
                                "section", red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session")
def programs():
    def path(variable, default=None):
        value = os.environ.get(variable) or default
        return str(Path(value).resolve()) if value else None
    return {"watchdog": path("CONN_WATCHDOG_PROGRAM", TOP / "build/release-amd64/conn-watchdog"),
            "service": path("CONN_WATCHDOG_SERVICE"), "worker": path("CONN_WATCHDOG_WORKER"),
            "fake_init": path("CONN_WATCHDOG_FAKE_INIT", TOP / "build/dev/tests/fake-init"),
            "pause": path("CONN_WATCHDOG_PAUSE"),
            "archive": path("CONN_WATCHDOG_OCI_ARCHIVE", TOP / "dist" / docs.ARCHIVE),
            # Made once per machine by tools/setup all.
            "debian_rootfs": path("CONN_WATCHDOG_DEBIAN_ROOTFS", Path(
                os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache",
                "conn-watchdog/debian-bookworm-postgresql-15.tar"))}

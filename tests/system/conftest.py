"""What the suites that drive engines, servers and a node share.

The programs come from the environment, as CTest passes them:
  CONN_WATCHDOG_PROGRAM      the watchdog executable (a static release build)
  CONN_WATCHDOG_SERVICE      the static test service of the container images
  CONN_WATCHDOG_WORKER       the static test main process
  CONN_WATCHDOG_FAKE_INIT    the fake process 1 of the host-side runs
  CONN_WATCHDOG_PAUSE        the static sandbox process of the kubelet's Pods
  CONN_WATCHDOG_OCI_ARCHIVE  the release image archive
  CONN_WATCHDOG_DEBIAN_ROOTFS  a Debian root file system with PostgreSQL

Under CI=true a skipped test is a failure: these suites must not stop
running unnoticed.
"""

import os
from pathlib import Path

import pytest

import engines
import node as kubelet_node
from suite import CI, REPORTS, TOP, Timings, require


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if report.skipped and CI:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
        report.outcome = "failed"
        report.longrepr = f"CI=true, so this must run, but it was skipped: {reason}"
    return report


# The container suite runs once per engine, both at the same time; the tests
# that need no engine run with podman's.
ENGINES = os.environ.get("CONN_WATCHDOG_ENGINES", "podman docker").split()


def pytest_collection_modifyitems(config, items):
    chosen, dropped = [], []
    for item in items:
        names = set(item.fixturenames)
        used = {name for name in ("podman", "docker") if name in names}
        if "engine" in names:
            used.add(item.callspec.params["engine"])
        if item.module.__name__ == "test_containers" and not used:
            used = {"podman"}
        (chosen if used <= set(ENGINES) else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = chosen


@pytest.fixture(scope="session")
def programs():
    def path(variable, default=None):
        value = os.environ.get(variable) or default
        return str(Path(value).resolve()) if value else None
    return {"watchdog": path("CONN_WATCHDOG_PROGRAM", TOP / "build/release-amd64/conn-watchdog"),
            "service": path("CONN_WATCHDOG_SERVICE"), "worker": path("CONN_WATCHDOG_WORKER"),
            "fake_init": path("CONN_WATCHDOG_FAKE_INIT", TOP / "build/dev/tests/fake-init"),
            "pause": path("CONN_WATCHDOG_PAUSE"),
            "archive": path("CONN_WATCHDOG_OCI_ARCHIVE", TOP / "dist/conn-watchdog-1.0.0.oci.tar"),
            # Made once per machine by tools/setup all.
            "debian_rootfs": path("CONN_WATCHDOG_DEBIAN_ROOTFS", Path(
                os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache",
                "conn-watchdog/debian-bookworm-postgresql-15.tar"))}


TABLES = []  # (title, columns, Timings) that the summary prints


@pytest.fixture(scope="session")
def timings():
    recorded = Timings()
    TABLES.append(("Seconds from the service's end to the end of the watching container,\n"
                   "median: process 1 gone / engine's wait returned (runs)", ("podman", "docker"), recorded))
    return recorded


@pytest.fixture(scope="session")
def kubelet_timings():
    recorded = Timings()
    TABLES.append(("Seconds on the kubelet, median: the worker's process 1 gone after the end of what it\n"
                   "watched / the container's next start after that (runs)", ("kubelet",), recorded))
    return recorded


@pytest.fixture(scope="session")
def backoff_timeline():
    recorded = Timings()
    TABLES.append(("The kubelet's restarts of a worker whose cache is not listening yet: seconds from\n"
                   "an exit to the next start / from the first start", ("kubelet",), recorded))
    return recorded


def pytest_terminal_summary(terminalreporter):
    texts = [recorded.table(title, columns) for title, columns, recorded in TABLES]
    for text in texts + [report() for report in REPORTS]:
        if text:
            terminalreporter.write_line("")
            terminalreporter.write_line(text)


def engine_session(name, programs):
    engine = engines.start(name, programs)
    for line in (engine.box.swept if engine.box else []):
        print(line)
    yield engine
    left = engine.close()
    assert not left, f"{name} left behind:\n  " + "\n  ".join(left)


@pytest.fixture(scope="session")
def podman(programs):
    yield from engine_session("podman", programs)


@pytest.fixture(scope="session")
def docker(programs):
    yield from engine_session("docker", programs)


@pytest.fixture(scope="session")
def node(programs, kubelet_timings):
    """containerd and a standalone kubelet of the tests' own (node.py)."""
    started = kubelet_node.start(programs)
    for line in (started.box.swept if started.box else []):
        print(line)
    yield started
    left = started.close()
    if started.started_in and started.stopped_in:
        kubelet_timings.record("kubelet", "0 node: start until healthy / its tear-down",
                               started.started_in, started.stopped_in)
    assert not left, "the node left behind:\n  " + "\n  ".join(left)


@pytest.fixture(params=[name for name in ("podman", "docker") if name in ENGINES])
def engine(request):
    """Each test that takes it runs on both engines."""
    engine = request.getfixturevalue(request.param)
    require(engine.why_not)
    return engine

"""What the watchdog can watch: real servers, and a client that never sends.

To most servers a client that never sends a byte never logged in, and they
close it after a time-out of their own; that ends the watch as surely as
the server's end. Every server here runs with its defaults (see servers.py)
in a sandbox of its own; the release watchdog watches each from the host,
under fake-init, in the server's network namespace. All of them share one
observation window, long enough to see PostgreSQL's minute pass. Where a
time-out is longer than the window, a second instance shows its mechanism
with that one setting shortened, and the table gives the default's time as
documented, never "holds". Servers that do hold, or hold for longer than
the window, then face a clean stop and a kill -9 of their main process.
"""

import concurrent.futures
import os
import signal
import time
from dataclasses import dataclass, field

import pytest

import sandbox
import servers
from readme import README
from suite import REPORTS, require
from watcher import WatchdogRun

WINDOW = 105  # seconds every silent connection is watched; Mosquitto's close comes after 90 to 97
END_BOUND = 10  # a server's stop or kill must end the watch this soon
PATIENCE = 20  # for the watchdog to connect
WATCHDOG_IN_NAMESPACE = 2  # fake-init's only child, in fake-init's PID namespace


@dataclass
class Closes:
    """The server closes the silent client after this long."""
    seconds: float
    late: float = 2.0  # how much later than that still counts

    def allows(self, life):
        return self.seconds - 0.5 <= life <= self.seconds + self.late


@dataclass
class Holds:
    """No time-out exists: the connection stays as long as the server."""


@dataclass
class Outlasts:
    """A time-out longer than the window, with its documented length."""
    seconds: float


@dataclass
class Case:
    server: type  # the Server class
    expect: object  # Closes, Holds or Outlasts
    setting: str  # what decides it, as the server's documentation names it
    source: str  # where that is documented
    value: str = None  # what the server itself reports for the setting, where it can
    ends: bool = True  # whether its clean stop and its kill -9 end the watch
    why: str = ""  # why they do not
    tweaks: dict = field(default_factory=dict)  # the one setting shortened, if any


CASES = {
    "postgresql": Case(servers.PostgreSQL, Closes(60), "`authentication_timeout = 1min`",
                       "PostgreSQL manual, Connections and Authentication", value="60"),
    "mariadb": Case(servers.MariaDB, Closes(10), "`connect_timeout = 10`",
                    "MariaDB server system variables", value="10"),
    "rabbitmq": Case(servers.RabbitMQ, Closes(10), "`handshake_timeout = 10000` (ms)",
                     "RabbitMQ configuration, rabbitmq.conf", value="10000 ms"),
    "redis": Case(servers.Redis, Holds(), "`timeout 0`: idle clients are never closed", "redis.conf", value="0"),
    "nats": Case(servers.NATS, Outlasts(360), "`ping_interval: 2m`, `ping_max: 2`: stale after 3 intervals",
                 "NATS server configuration"),
    "nats-ping-5s": Case(servers.NATS, Closes(15, late=4), "`ping_interval: 5s` (shortened from 2m), `ping_max: 2`",
                         "NATS server configuration", tweaks={"ping_interval": "5s"}),
    "memcached": Case(servers.Memcached, Holds(), "`-o idle_timeout=0`: no time-out", "memcached -h", value="0"),
    "nginx": Case(servers.Nginx, Closes(60), "`client_header_timeout 60s`", "nginx, ngx_http_core_module"),
    "openssh": Case(servers.OpenSSH, Outlasts(120), "`LoginGraceTime 120`", "sshd_config(5)", value="120 s",
                    ends=False, why="each client has an sshd process of its own, which outlives the listener "
                                    "and closes at LoginGraceTime"),
    "openssh-grace-15s": Case(servers.OpenSSH, Closes(15), "`LoginGraceTime 15` (shortened from 120)",
                              "sshd_config(5)", value="15 s", tweaks={"LoginGraceTime": 15}),
    # Not a setting: a client that has not sent CONNECT keeps the built-in
    # keep-alive of 60 s, MQTT drops a client after one and a half keep-alives,
    # and the broker looks about every 5 s.
    "mosquitto": Case(servers.Mosquitto, Closes(90, late=8),
                      "none: 60 s keep-alive until CONNECT, closed past 1.5 times that (checked about every 5 s)",
                      "Mosquitto source, src/context.c and src/keepalive.c"),
    "etcd": Case(servers.Etcd, Holds(), "none: the client port waits for a first byte without a deadline",
                 "etcd source, embed/serve.go (cmux with no read time-out)"),
    "beanstalkd": Case(servers.Beanstalkd, Holds(), "none: beanstalkd has no idle time-out",
                       "beanstalkd(1), protocol.txt"),
}

# The servers whose silent client is still there after the window, and how
# their end is brought about.
ENDS = {"stop": "clean stop", "kill": "kill -9"}
LASTING = [cid for cid, case in CASES.items() if not isinstance(case.expect, Closes)]

for cid, case in CASES.items():
    assert not isinstance(case.expect, Outlasts) or case.expect.seconds > WINDOW + 5, cid
    assert not isinstance(case.expect, Closes) or case.expect.seconds + case.expect.late < WINDOW, cid


@dataclass
class Seen:
    """What one watch came to."""
    watcher: WatchdogRun = None
    connected: float = None  # time.monotonic() when the connection was first seen
    life: float = None  # seconds from then to the SIGTERM at fake process 1
    problem: str = ""


@dataclass
class Results:
    started: dict = field(default_factory=dict)  # case id -> Server, or the error that kept it from starting
    settings: dict = field(default_factory=dict)  # case id -> what the server reports, or the error
    window: dict = field(default_factory=dict)  # case id -> Seen
    ends: dict = field(default_factory=dict)  # (case id, "stop" or "kill") -> Seen


RESULTS = Results()


def why_not_here():
    if os.geteuid() != 0:
        return f"the servers need root, and this runs as user {os.geteuid()}"
    lacking = sandbox.missing(["unshare", "nsenter", "setpriv", "ip"])
    return f"{lacking} is missing (Debian: util-linux, iproute2)" if lacking else None


def parallel(function, items):
    """function(item) for every item at once; item -> result or the exception."""
    items = list(items)
    if not items:
        return {}
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        futures = {item: pool.submit(function, item) for item in items}
    return {item: (f.exception() or f.result()) for item, f in futures.items()}


def start_server(case_id):
    case = CASES[case_id]
    server = case.server(case_id, **case.tweaks)
    server.start()
    for line in server.box.swept:
        print(line)
    print(f"{case_id}: {server.title} {server.version} listening on 127.0.0.1:{server.port} "
          f"{server.started_in:.1f} s after its start", flush=True)
    return server


@pytest.fixture(scope="session")
def fleet(programs):
    """Every server of the table, started at once; closed at the end, and
    nothing of any of them may be left."""
    require(why_not_here())
    wanted = [cid for cid, case in CASES.items() if not case.server.missing()]
    REPORTS.append(report)
    RESULTS.started.update(parallel(start_server, wanted))
    running = [cid for cid, s in RESULTS.started.items() if isinstance(s, servers.Server)]
    RESULTS.settings.update(parallel(lambda cid: RESULTS.started[cid].read_setting(),
                                     [cid for cid in running if CASES[cid].value]))
    yield RESULTS.started
    left = parallel(lambda cid: RESULTS.started[cid].close(), running)
    problems = [f"{cid}: {item}" for cid, found in left.items()
                for item in (found if isinstance(found, list) else [f"closing failed: {found}"])]
    assert not problems, "left behind:\n  " + "\n  ".join(problems)


def watch(programs, server):
    """The release watchdog under fake-init, in the server's network
    namespace, once it is connected."""
    seen = Seen(WatchdogRun(programs["fake_init"], programs["watchdog"], "127.0.0.1", server.port, server.box.netns()))
    seen.watcher.start()
    seen.connected = seen.watcher.wait_connected(PATIENCE)
    if seen.connected is None:
        seen.problem = f"the watchdog did not connect: {seen.watcher}"
    return seen


def conclude(seen, since):
    """Fills in the life of a watch that ended, counted from since, and what
    is wrong with how it ended."""
    watcher = seen.watcher
    sigterms = watcher.sigterms
    if seen.connected is None or not watcher.ended():
        return seen
    if len(sigterms) != 1:
        seen.problem = f"{len(sigterms)} SIGTERMs at fake process 1: {watcher}"
    elif sigterms[0][0] != WATCHDOG_IN_NAMESPACE:
        seen.problem = f"the SIGTERM came from process {sigterms[0][0]}, not the watchdog: {watcher}"
    elif watcher.status != 0:
        seen.problem = f"the watchdog did not exit with status 0: {watcher}"
    else:
        seen.life = sigterms[0][1] - since
    return seen


@pytest.fixture(scope="session")
def window(fleet, programs):
    """One window for all: every watch starts at the same moment and is
    watched for WINDOW seconds, or until it ends."""
    for cid, server in fleet.items():
        if isinstance(server, servers.Server):
            RESULTS.window[cid] = watch(programs, server)
    watching = [s for s in RESULTS.window.values() if s.connected]
    deadline = max((s.connected for s in watching), default=time.monotonic()) + WINDOW
    try:
        for seen in watching:
            seen.watcher.ended(max(0.0, deadline - time.monotonic()))
        for cid, seen in RESULTS.window.items():
            conclude(seen, seen.connected)
            said = seen.problem or (f"closed after {seen.life:.2f} s" if seen.life is not None else "still open")
            print(f"{cid}: {said}", flush=True)
        yield RESULTS.window
    finally:
        for seen in RESULTS.window.values():
            seen.watcher.close()


def bring_end(programs, server, how):
    """Watches a server that has just started, ends it cleanly or with
    kill -9 of its main process, and times the SIGTERM from that moment."""
    if not server.main_pid():
        server.launch()
    seen = watch(programs, server)
    if not seen.connected:
        return seen
    main = server.main_pid()
    began = time.monotonic()
    if how == "stop":
        server.stop()
    else:
        os.kill(main, signal.SIGKILL)
    seen.watcher.ended(END_BOUND)
    conclude(seen, began)
    if not seen.watcher.ended():
        seen.watcher.close()
    if not sandbox.ended_within(main, 30):
        seen.problem = f"its main process {main} did not end"
    if server.process:
        server.process.wait(timeout=10)
    return seen


@pytest.fixture(scope="session")
def ends(window, fleet, programs):
    """The stop and then the kill -9 of each server that outlasts the window,
    all servers at once."""
    def both(cid):
        server = fleet[cid]
        for how in ENDS:
            RESULTS.ends[(cid, how)] = bring_end(programs, server, how)
    lasting = [cid for cid in LASTING if isinstance(fleet.get(cid), servers.Server)
               and cid in window and window[cid].connected and not window[cid].watcher.ended()]
    for cid, seen in RESULTS.window.items():
        if cid in lasting:
            seen.watcher.close()
    try:
        for cid, error in parallel(both, lasting).items():
            for how in ENDS if error else ():
                RESULTS.ends.setdefault((cid, how), Seen(problem=f"failed: {error!r}"))
        yield RESULTS.ends
    finally:
        for seen in RESULTS.ends.values():
            if seen.watcher:
                seen.watcher.close()


def started(fleet, case_id):
    require(CASES[case_id].server.missing())
    server = fleet.get(case_id)
    if not isinstance(server, servers.Server):
        pytest.fail(f"{case_id} did not start: {server}")
    return server


# --- The tests ---------------------------------------------------------------------------


@pytest.mark.parametrize("case_id", [cid for cid, case in CASES.items() if case.value])
def test_setting_is_as_documented(fleet, case_id):
    """The server itself reports the value that the table says decides."""
    started(fleet, case_id)
    expected = CASES[case_id].value
    reported = RESULTS.settings.get(case_id)
    assert reported == expected, f"{case_id} reports {reported!r}, the table says {expected!r}"


@pytest.mark.parametrize("case_id", CASES)
def test_silent_client(fleet, window, case_id):
    """How long a client that never sends keeps its connection."""
    started(fleet, case_id)
    seen = window[case_id]
    assert not seen.problem, seen.problem
    expect = CASES[case_id].expect
    if isinstance(expect, Closes):
        assert seen.life is not None, f"still open after the {WINDOW} s window, expected a close after " \
                                      f"{expect.seconds} s"
        assert expect.allows(seen.life), f"closed after {seen.life:.2f} s, expected {expect.seconds} s " \
                                         f"(up to {expect.late} s late)"
    else:
        assert seen.life is None, f"closed after {seen.life:.2f} s, expected it to stay the whole window"


@pytest.mark.parametrize("how", ENDS)
@pytest.mark.parametrize("case_id", LASTING)
def test_server_end_ends_the_watch(fleet, window, ends, case_id, how):
    """A clean stop or a kill -9 of the main process ends the watch of a
    server that would have kept the silent client."""
    started(fleet, case_id)
    seen = ends.get((case_id, how))
    assert seen, f"{case_id}: its silent client did not last the window, so it was not tried"
    assert not seen.problem, seen.problem
    if CASES[case_id].ends:
        assert seen.life is not None, f"the watch went on for {END_BOUND} s after the {ENDS[how]}"
        assert seen.life <= END_BOUND
    else:
        assert seen.life is None, f"the watch ended {seen.life:.2f} s after the {ENDS[how]}"


# --- The table ---------------------------------------------------------------------------


def readme_table():
    """The README's table of servers: service -> (outcome, time) cells."""
    text = README.read_text()
    start = text.index("| Service | Version | Silent client |")
    rows = {}
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows[cells[0]] = (cells[2], cells[3], cells[4])
    return rows


@pytest.mark.parametrize("case_id", CASES)
def test_readme_says_what_was_measured(fleet, window, case_id):
    """The README's table is this suite's: each server's outcome and setting
    as measured here, and its time within the same tolerance."""
    server = started(fleet, case_id)
    name = server.title + "".join(f" ({key} {value})" for key, value in server.tweaks.items())
    row = readme_table().get(name)
    assert row, f"the README's table has no row for {name}"
    said, when = outcome(case_id)
    assert (row[0], row[2]) == (said, CASES[case_id].setting), row
    expect = CASES[case_id].expect
    if said == "closed":
        assert expect.allows(float(row[1].split()[0])), row
    else:
        assert row[1] == when, row


def outcome(case_id):
    """(outcome, time) as the table shows them."""
    seen = RESULTS.window.get(case_id)
    expect = CASES[case_id].expect
    if seen is None or seen.problem or not seen.connected:
        return "not measured", "-"
    if seen.life is not None:
        return "closed", f"{seen.life:.1f} s"
    if isinstance(expect, Outlasts):
        return f"open through the {WINDOW} s window", f"{expect.seconds:.0f} s by default (documented)"
    return "holds", f"whole {WINDOW} s window"


def report():
    """The Markdown tables of the run, for the summary and the README."""
    if not RESULTS.window:
        return ""
    lines = [f"A client that never sends a byte, watched for {WINDOW} s (release watchdog, Debian 12 packages):",
             "", "| Service | Version | Silent client | Time | Setting | Documented in |", "|---|---|---|---|---|---|"]
    for cid, case in CASES.items():
        server = RESULTS.started.get(cid)
        if not isinstance(server, servers.Server):
            continue
        name = server.title + "".join(f" ({key} {value})" for key, value in server.tweaks.items())
        said, when = outcome(cid)
        lines.append(f"| {name} | {server.version} | {said} | {when} | {case.setting} | {case.source} |")
    ended = [cid for cid in LASTING if (cid, "stop") in RESULTS.ends]
    if ended:
        lines += ["", f"The end of a server that keeps the silent client, to SIGTERM at process 1 "
                      f"(watched for {END_BOUND} s):",
                  "", "| Service | Clean stop | SIGTERM after | kill -9 of the main process: SIGTERM after | Note |",
                  "|---|---|---|---|---|"]
        for cid in ended:
            server = RESULTS.started[cid]
            cells = []
            for how in ENDS:
                seen = RESULTS.ends.get((cid, how))
                cells.append("-" if seen is None or seen.problem else
                             f"{seen.life:.3f} s" if seen.life is not None else "never: the watch goes on")
            lines.append(f"| {server.title} | {server.stop_name()} | {cells[0]} | {cells[1]} | {CASES[cid].why} |")
    return "\n".join(lines)

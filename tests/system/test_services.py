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
import traceback
from dataclasses import dataclass, field
from types import MappingProxyType

import pytest

import processes
import servers
import measured
from suite import Broken, report, row, skip_if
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


@dataclass(frozen=True)
class Watched:
    """What one watch came to."""
    connected: bool = False  # the watchdog's connection was seen
    life: float = None  # seconds from the connection (or the end brought about) to the SIGTERM at fake process 1
    problem: str = ""  # what went wrong with it, if anything
    said: str = ""  # fake-init's report


@dataclass(frozen=True)
class Row:
    """One server of the table."""
    title: str  # as the table names it, with its shortened setting
    version: str
    started_in: float  # seconds from launch to listening
    reported: str  # what the server reports for the setting that decides, or its error
    window: Watched  # the silent client over the window
    ends: dict  # "stop"/"kill" -> Watched, for a server that kept the silent client
    stop_name: str  # how its Debian service stops it


def why_not_here():
    if os.geteuid() != 0:
        return f"the servers need root, and this runs as user {os.geteuid()}"
    lacking = processes.missing(["unshare", "nsenter", "setpriv", "ip"])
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


def watch(programs, server):
    """The release watchdog under fake-init, in the server's network
    namespace, once it is connected."""
    run = WatchdogRun(programs["fake_init"], programs["watchdog"], "127.0.0.1", server.port, server.box.netns())
    run.start()
    return run, run.wait_connected(PATIENCE)


def conclude(run, connected, since):
    """What a watch came to, its life counted from since."""
    if connected is None:
        return Watched(problem=f"the watchdog did not connect: {run}", said=str(run))
    if not run.ended():
        return Watched(True, said=str(run))
    kills = run.kills
    if kills != [(WATCHDOG_IN_NAMESPACE, 1, signal.SIGTERM)]:
        problem = f"the watchdog's kill calls were {kills}, not one SIGTERM to process 1: {run}"
    elif len(run.sigterms) != 1 or run.sigterms[0][0] != WATCHDOG_IN_NAMESPACE:
        problem = f"fake process 1 saw SIGTERMs from {[p for p, _ in run.sigterms]}, not the watchdog: {run}"
    elif run.status != 0:
        problem = f"the watchdog did not exit with status 0: {run}"
    else:
        return Watched(True, run.sigterms[0][1] - since, said=str(run))
    return Watched(True, problem=problem, said=str(run))


def over_the_window(programs, servers_by_case):
    """One window for all: every watch starts at the same moment and is
    watched for WINDOW seconds, or until it ends. The runs of those that
    last are handed back, still going."""
    runs = {cid: watch(programs, server) for cid, server in servers_by_case.items()}
    deadline = max((c for _, c in runs.values() if c), default=time.monotonic()) + WINDOW
    for run, connected in runs.values():
        if connected:
            run.ended(max(0.0, deadline - time.monotonic()))
    seen = {}
    for cid, (run, connected) in runs.items():
        seen[cid] = conclude(run, connected, connected)
        said = seen[cid].problem or (f"closed after {seen[cid].life:.2f} s" if seen[cid].life is not None
                                     else "still open")
        print(f"{cid}: {said}", flush=True)
        run.close()
    return seen


def bring_end(programs, server, how):
    """Watches a server that has just started, ends it cleanly or with
    kill -9 of its main process, and times the SIGTERM from that moment."""
    if not server.main_pid():
        server.launch()
    run, connected = watch(programs, server)
    try:
        if not connected:
            return conclude(run, connected, 0)
        main = server.main_pid()
        began = time.monotonic()
        if how == "stop":
            server.stop()
        else:
            os.kill(main, signal.SIGKILL)
        run.ended(END_BOUND)
        seen = conclude(run, connected, began)
        if not processes.ended_within(main, 30):
            return Watched(True, seen.life, f"its main process {main} did not end", seen.said)
        if server.process:
            server.process.wait(timeout=10)
        return seen
    finally:
        run.close()


@pytest.fixture(scope="session")
def results(programs, request):
    """Every server of the table, started at once, watched over one window;
    those that keep the silent client then stopped and killed, all at once.
    Closed at the end, and nothing of any of them may be left."""
    skip_if(why_not_here())
    wanted = [cid for cid, case in CASES.items() if not case.server.missing()]
    started = parallel(start_server, wanted)
    running = {cid: s for cid, s in started.items() if isinstance(s, servers.Server)}
    try:
        reported = parallel(lambda cid: running[cid].read_setting(), [cid for cid in running if CASES[cid].value])
        window = over_the_window(programs, running)
        lasting = [cid for cid in LASTING if cid in running and window[cid].connected and window[cid].life is None
                   and not window[cid].problem]
        ends = parallel(lambda cid: {how: bring_end(programs, running[cid], how) for how in ENDS}, lasting)
    finally:
        left = parallel(lambda cid: running[cid].close(), running)
    problems = [f"{cid}: {item}" for cid, found in left.items()
                for item in (found if isinstance(found, list) else [f"closing failed: {found}"])]
    assert not problems, "left behind:\n  " + "\n  ".join(problems)
    rows = {}
    for cid in CASES:
        server = started.get(cid)
        if server is None:
            continue
        if not isinstance(server, servers.Server):
            rows[cid] = Broken(f"{cid} did not start: {server}")
            continue
        found = ends.get(cid, {})
        rows[cid] = Row(server.title + "".join(f" ({k} {v})" for k, v in server.tweaks.items()), server.version,
                        server.started_in, str(reported.get(cid, "")), window[cid],
                        found if isinstance(found, dict) else {how: Watched(problem=f"failed: {found!r}")
                                                               for how in ENDS}, server.stop_name())
        if not isinstance(found, dict):
            # Where it failed, for the run's log: the table has room for the error only.
            print(f"{cid}: its ends failed:\n{''.join(traceback.format_exception(found))}")
    rows = MappingProxyType(rows)
    report(request.config, f"A client that never sends a byte, watched for {WINDOW} s (release watchdog, "
                           "Debian 12 packages):", window_table(rows))
    report(request.config, f"The end of a server that keeps the silent client, to SIGTERM at process 1 "
                           f"(watched for {END_BOUND} s):", ends_table(rows))
    return rows


def server_row(results, case_id):
    skip_if(CASES[case_id].server.missing())
    return row(results, case_id)


# --- The tests ---------------------------------------------------------------------------


@pytest.mark.parametrize("case_id", [cid for cid, case in CASES.items() if case.value])
def test_setting_is_as_documented(results, case_id):
    """The server itself reports the value that the table says decides."""
    seen = server_row(results, case_id)
    assert seen.reported == CASES[case_id].value, f"{case_id} reports {seen.reported!r}, " \
                                                  f"the table says {CASES[case_id].value!r}"


@pytest.mark.parametrize("case_id", CASES)
def test_silent_client(results, case_id):
    """How long a client that never sends keeps its connection."""
    seen = server_row(results, case_id).window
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
def test_server_end_ends_the_watch(results, case_id, how):
    """A clean stop or a kill -9 of the main process ends the watch of a
    server that would have kept the silent client."""
    seen = server_row(results, case_id).ends.get(how)
    assert seen, f"{case_id}: its silent client did not last the window, so it was not tried"
    assert not seen.problem, seen.problem
    if CASES[case_id].ends:
        assert seen.life is not None, f"the watch went on for {END_BOUND} s after the {ENDS[how]}"
        assert seen.life <= END_BOUND
    else:
        assert seen.life is None, f"the watch ended {seen.life:.2f} s after the {ENDS[how]}"


# --- The tables --------------------------------------------------------------------------


def outcome(case_id, seen):
    """(outcome, time) as the README's table shows them: the seconds until
    the server closed the silent client, or what it did instead."""
    expect = CASES[case_id].expect
    if seen.problem or not seen.connected:
        return "not measured", "-"
    if seen.life is not None:
        return "closed", seen.life
    if isinstance(expect, Outlasts):
        return f"open through the {WINDOW} s window", f"{expect.seconds:.0f} s by default (documented)"
    return "holds", f"whole {WINDOW} s window"


def window_table(rows):
    """The README's table of servers and their silent clients."""
    table = measured.Table("servers-window", "Service", [
        measured.Column("Version"), measured.Column("Silent client"), measured.Column("Time (s)", measured.TIME_OUT),
        measured.Column("Setting"), measured.Column("Documented in")])
    for cid, seen in rows.items():
        if isinstance(seen, Row):
            table.add(seen.title, seen.version, *outcome(cid, seen.window), CASES[cid].setting, CASES[cid].source)
    return table


def ends_table(rows):
    table = measured.Table("servers-ends", "Service", [
        measured.Column("Clean stop"), measured.Column("SIGTERM after", measured.COMMAND),
        measured.Column("kill -9 of the main process: SIGTERM after", measured.SIGNAL), measured.Column("Note")])
    for cid in LASTING:
        seen = rows.get(cid)
        if not isinstance(seen, Row) or not seen.ends:
            continue
        cells = [w.problem[:60] if w.problem else w.life if w.life is not None else "never: the watch goes on"
                 for w in (seen.ends.get(how, Watched(problem="not tried")) for how in ENDS)]
        table.add(seen.title, seen.stop_name, *cells, CASES[cid].why)
    return table

"""The container suite's cases: the scenes they set with an engine, what
each scenario does and measures, and the table of them (CASES); the
README's patterns, run as written. test_containers.py runs the table.
"""

import json
import os
import re
import signal
import tarfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

import docs
import engines
import images
import measured
import processes
from engines import IMAGE
from suite import REFUSED, STAND_INS, release_image
from watcher import ESTABLISHED, established, tcp_sockets

END_BOUND = 10  # a watched container must end this soon after its service
KEEPS_RUNNING = 3  # a container that must not end is watched this long
RUNS = 3  # timed cases run this often; the table shows the median and range
PATIENCE = 90  # restarts, image builds and slow starts get this long (a database took 35 s beside another run)
PORT = "5432"
WORKERS = 4  # cases of one engine at a time



def entry_point(main, host="localhost", port=PORT):
    """The entry point that the README recommends, around a main command."""
    return ("sh", "-c", f"(conn-watchdog {host} {port} || kill -TERM 1) & exec {main}")


# --- One case's containers -----------------------------------------------------------

_count = iter(range(1, 1 << 30))
_count_lock = threading.Lock()


class Scene:
    """The containers and pods of one run of a case, removed when it ends."""

    def __init__(self, engine, tag):
        with _count_lock:
            number = next(_count)
        self.engine = engine
        self.prefix = re.sub(r"[^a-z0-9-]", "-", f"t{os.getpid()}-{tag}-{number}".lower())
        self.containers, self.pods = [], []
        self.joined = None
        self.service = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def name(self, role):
        return f"{self.prefix}-{role}"

    def close(self):
        for container in reversed(self.containers):
            self.remove(container)
        for pod in self.pods:
            self.engine("pod", "rm", "--force", "--time", "0", pod)

    def adopt(self, container):
        """A container with a fixed name, removed first and when the case ends."""
        self.remove(container)
        self.containers.append(container)

    def adopt_pod(self, pod):
        self.engine("pod", "rm", "--force", "--time", "0", pod)
        self.pods.append(pod)

    def remove(self, container):
        # podman would give a main process that ignores SIGTERM ten seconds.
        extra = ["--time", "0"] if self.engine.podman else []
        self.engine("rm", "--force", *extra, container)

    def share_network(self, *options):
        """One network namespace with loopback only for the case's containers."""
        if self.engine.podman:
            result = self.engine("pod", "create", "--name", self.name("net"), "--network", "none", *options)
            self.pods.append(self.name("net"))
            self.joined = ["--pod", self.name("net")]
        else:
            self.containers.append(self.name("net"))
            result = self.engine("run", "--detach", "--pull", "never", "--name", self.name("net"),
                                 "--network", "none", *options, IMAGE, "sleep", "1000000")
            self.joined = ["--network", f"container:{self.name('net')}"]
        assert result.ok, f"shared network: {result}"

    def start(self, role, options, command, image=IMAGE):
        """A detached container; it joins the shared network unless the
        options name another, and never the engine's default bridge."""
        args = ["run", "--detach", "--name", self.name(role)]
        if not self.engine.podman:
            args += ["--pull", "never"]
        if "--network" not in options:
            args += self.joined or ["--network", "none"]
        self.containers.append(self.name(role))
        result = self.engine(*args, *options, image, *command)
        assert result.ok, f"starting {role}: {result}"

    def start_service(self, *options, port=PORT):
        """The service, under the engine's init, listening before anyone connects."""
        self.start("svc", ["--init", *options], ["container-service", port])
        self.log_shows(self.name("svc"), "service: listening")
        # Known before any timing starts, so that no engine command is timed.
        init = self.engine.pid1(self.name("svc"))
        children = processes.children_of(init) if init else []
        self.service = children[0] if len(children) == 1 else None

    def start_watching(self, options, command):
        """The usual stage: a shared network, the service listening, and the
        application container watching it."""
        self.share_network()
        self.start_service()
        self.start("app", options, command)
        self.log_shows(self.name("svc"), "accepted connection 1")

    def logs(self, container):
        result = self.engine("logs", container)
        return result.out + result.err

    def log_shows(self, container, text, patience=PATIENCE, times=1):
        seen = processes.wait_until(lambda: (lambda log: log if log.count(text) >= times else None)(
            self.logs(container)), patience, 0.1)
        assert seen, (f"{container} did not log {text!r} {times} times within {patience} s; "
                      f"its log:\n{self.logs(container)}")
        return seen

    def running(self, container):
        return self.engine.inspect(container, "{{.State.Running}}") == "true"

    def exit_code(self, container):
        found = self.engine.inspect(container, "{{.State.ExitCode}}")
        return int(found) if found.lstrip("-").isdigit() else None

    def restarts(self, container):
        return int(self.engine.inspect(container, "{{.RestartCount}}") or 0)

    def signal_service(self, sig):
        assert self.service and self.service > 1, "no service process"
        os.kill(self.service, sig)


@dataclass(frozen=True)
class Ending:
    """How one watching container ended after its service did."""
    ended: bool  # its process 1 ended within the bound
    seconds: float  # from the trigger to the end of process 1 (or the bound)
    engine_wait: float = None  # from the trigger until the engine's wait returned
    exit_code: str = ""  # as the engine's wait printed it; "" when not waited for
    log: str = ""  # the watching container's log afterwards


def time_ending(scene, app, trigger, bound=END_BOUND):
    """Triggers the end of the service and times the end of the watching
    container: exactly, by a pidfd on its process 1, and as the engine sees it,
    by its own wait (podman's polls, every 50 ms here; Docker's is told)."""
    engine = scene.engine
    pid = engine.pid1(app)
    assert pid, f"no process 1 for {app}"
    # An engine's wait may miss the end of a container that its restart
    # policy brings back at once: there it is not used.
    policy = engine.inspect(app, "{{.HostConfig.RestartPolicy.Name}}")
    waiter = None
    output = Path(engine.box.folder, "tmp", f"{app}.wait")
    if policy in ("", "no"):
        wait = ["wait", "--interval=50ms", app] if engine.podman else ["wait", app]
        waiter = engine.popen(*wait, log=output)
    time.sleep(0.5)  # long enough for the engine's wait to be in place
    with processes.ProcessEnd(pid) as process1:
        began = time.monotonic()
        trigger()
        ended = process1.ended(bound)
        seconds = time.monotonic() - began
    engine_wait, code = None, ""
    if waiter:
        try:
            waiter.wait(timeout=bound + 30 if ended else 1)
            engine_wait = time.monotonic() - began
            code = (processes.read_text(output).strip().splitlines() or [""])[0]
        except Exception:
            processes.kill_group(waiter.pid)
            waiter.wait()
    return Ending(ended, seconds, engine_wait, code, scene.logs(app) if ended else "")


# --- The table -------------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    """One case: run(engine, programs, case) -> one row, RUNS times if timed.
    label names it in the table of times; engines is where it runs (None:
    on every engine)."""
    run: Callable
    label: str = None
    runs: int = 1
    engines: tuple = None
    options: tuple = ()
    command: tuple = ()
    ends: bool = True
    trigger: Callable = None
    says: str = ""
    extra: dict = field(default_factory=dict)
    shows: tuple = ()  # (heading, start) of the README's commands it runs, as the shows mark says
    timed: object = None  # how its figures are timed, where not from a signal or a close (measured.py)

    def on(self, engine):
        return self.engines is None or engine in self.engines


TINI = ("--entrypoint", "/usr/bin/tini-static")
# What depends on the kernel alone, not on the engine, runs on Debian 12's
# engines only: the restrictions, another user, the one SIGTERM.
KERNEL_ONLY = ("podman", "docker")
RECOMMENDED = "(conn-watchdog localhost 5432 || kill -TERM 1) & "
RESTRICTIONS = ("--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges", "--user", "65534:65534")


def stop_service(scene):
    assert scene.engine("stop", "--time", "10", scene.name("svc")).ok, "stop"


def kill_service(scene):
    assert scene.engine("kill", scene.name("svc")).ok, "kill"


# 1. The service ends, however it ends.

def service_ends(engine, programs, case):
    with Scene(engine, "end") as scene:
        scene.start_watching(case.options, case.command)
        return time_ending(scene, scene.name("app"), lambda: case.trigger(scene))


# 2. What runs as process 1; 4. restrictions.

@dataclass(frozen=True)
class Process1:
    ending: Ending
    running: bool  # the container still runs at the end
    pid1_comm: str  # its process 1's name then
    watchdog_left: bool  # a conn-watchdog among its processes


def process1_case(engine, programs, case):
    with Scene(engine, "p1") as scene:
        scene.start_watching(case.options, case.command)
        app = scene.name("app")
        ending = time_ending(scene, app, lambda: scene.signal_service(signal.SIGUSR1),
                             END_BOUND if case.ends else KEEPS_RUNNING)
        pid1 = None if ending.ended else engine.pid1(app)
        return Process1(ending, scene.running(app), processes.comm(pid1) if pid1 else "",
                        bool(pid1) and "conn-watchdog" in [processes.comm(p) for p in processes.descendants_of(pid1)])


# 3. Reaching the service by name.

def hosts_file(scene):
    """A hosts file bind-mounted read-only over /etc/hosts works on both."""
    hosts = Path(scene.engine.box.folder, "tmp", scene.name("hosts"))
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 db.internal\n")
    scene.share_network()
    scene.start_service()
    scene.start("app", ["--init", "--volume", f"{hosts}:/etc/hosts:ro"], entry_point("worker --serve", "db.internal"))


def add_host(scene):
    """--add-host: Docker writes it into the holder's hosts file, which the
    containers that join it share; podman 4.3 records it for a pod but writes
    it nowhere, and refuses it for a container that joins one, so there it
    takes the network of the engine's own namespace, loopback only."""
    if not scene.engine.podman:
        scene.share_network("--add-host", "db.internal:127.0.0.1")
        scene.start_service()
        scene.start("app", ["--init"], entry_point("worker --serve", "db.internal"))
        return
    scene.start_service("--network", "host", port="5433")
    scene.start("app", ["--init", "--network", "host", "--add-host", "db.internal:127.0.0.1"],
                entry_point("worker --serve", "db.internal", "5433"))


def by_name(engine, programs, case):
    with Scene(engine, "name") as scene:
        case.extra["setup"](scene)
        scene.log_shows(scene.name("svc"), "accepted connection 1")
        return time_ending(scene, scene.name("app"), lambda: scene.signal_service(signal.SIGUSR1))


# 4. Another user than process 1.

@dataclass(frozen=True)
class OtherUser:
    said: str  # what the watchdog, run as nobody, wrote, and its status
    process1_ended: bool
    running: bool


def other_user(engine, programs, case):
    """Process 1 runs as root, the watchdog as nobody: the kill is refused,
    the watchdog says so, and process 1 keeps running."""
    with Scene(engine, "user") as scene:
        scene.share_network()
        scene.start_service()
        app = scene.name("app")
        scene.start("app", ["--init"], ["sleep", "1000000"])
        out = Path(engine.box.folder, "tmp", f"{app}.exec")
        exec_ = engine.popen("exec", "--user", "65534:65534", app, "sh", "-c",
                             "conn-watchdog localhost 5432 2>&1; echo status $?", log=out)
        scene.log_shows(scene.name("svc"), "accepted connection 1")
        with processes.ProcessEnd(engine.pid1(app)) as process1:
            scene.signal_service(signal.SIGUSR1)
            exec_.wait(timeout=PATIENCE)
            ended = process1.ended(KEEPS_RUNNING)
        return OtherUser(out.read_text(), ended, scene.running(app))


# 5. The start-order race.

@dataclass(frozen=True)
class Race:
    ended: bool  # the container ended by itself
    seconds: float  # from the start command's return
    log: str
    exit_code: int
    running: bool


def race(engine, programs, case):
    """Started with no service listening: it must not run on unwatched."""
    with Scene(engine, "race") as scene:
        scene.share_network()
        app = scene.name("app")
        scene.start("app", case.options, case.command)
        # Timed from the start command's return: how soon the container is
        # out of the way for a restart.
        began = time.monotonic()
        pid = engine.pid1(app)
        if pid is None:
            # Gone before its process 1 could be found: the engine says when
            # it has seen the end, which may lag behind it a moment.
            ended = bool(processes.wait_until(lambda: engine.inspect(app, "{{.State.Status}}") == "exited",
                                            END_BOUND, 0.05))
        else:
            with processes.ProcessEnd(pid) as process1:
                ended = process1.ended(END_BOUND if case.ends else KEEPS_RUNNING)
        seconds = time.monotonic() - began
        log = processes.wait_until(lambda: (lambda t: t if case.says in t else None)(scene.logs(app)), 5) or \
            scene.logs(app)
        return Race(ended, seconds, log, scene.exit_code(app), scene.running(app))


# 6. One SIGTERM, a killed watchdog, restart policies.

# The kernel merges a SIGTERM into one still pending: on a busy machine the
# ';' form's second kill may come before the worker has taken the first
# (three tries in a row, in two runs at once on two busy CPUs each). The
# worker runs at a higher priority, so that it takes each signal as it
# comes, and the form has more tries.
MERGE_TRIES = 8
WORKER_NICE = -10


@dataclass(frozen=True)
class Signals:
    ended: bool
    sigterms: int  # what the worker counted, in the last try
    tries: int


def sigterm_count(engine, programs, case):
    """A main process that takes its time to stop gets one SIGTERM from the
    recommended form; with ';' it gets a second one, the "stop now" of many
    programs."""
    expected = case.extra["sigterms"]
    for attempt in range(1, MERGE_TRIES + 1 if expected > 1 else 2):
        with Scene(engine, "sigterm") as scene:
            scene.start_watching([], ["sh", "-c", f"{case.extra['entry']} & exec worker --grace-ms 1500"])
            os.setpriority(os.PRIO_PROCESS, engine.pid1(scene.name("app")), WORKER_NICE)
            ending = time_ending(scene, scene.name("app"), lambda: scene.signal_service(signal.SIGUSR1))
            count = scene.logs(scene.name("app")).count("worker: SIGTERM number")
        if not ending.ended or count == expected:
            break
    return Signals(ending.ended, count, attempt)


def kill_watchdog(engine, programs, case):
    """'||' also covers a watchdog that is itself killed."""
    with Scene(engine, "killed") as scene:
        scene.start_watching([], entry_point("worker --serve"))
        app = scene.name("app")

        def kill():
            found = [p for p in processes.descendants_of(engine.pid1(app)) if processes.comm(p) == "conn-watchdog"]
            assert found, "no watchdog in the container"
            os.kill(found[0], signal.SIGKILL)

        return time_ending(scene, app, kill)


@dataclass(frozen=True)
class Comeback:
    restarts: int  # restarts until it watched, or in all
    listening_after: float = None  # seconds from the start until the service listened
    watched_after: float = None  # from then until the watch began
    ending: Ending = None  # the end of that watch
    watches_again: bool = False
    accepted: int = 0  # connections the service saw
    running: bool = False


def restart_policy(engine, programs, case):
    """Started two seconds before its service listens, the container ends and
    is restarted by the engine until it watches; the end of that watch ends it
    again, and it comes back to watch once more."""
    restart, main, restarts = case.extra["restart"], case.extra["main"], case.extra["restarts"]
    with Scene(engine, "policy") as scene:
        scene.share_network()
        app, svc = scene.name("app"), scene.name("svc")
        if not restarts:
            # The main process leaves with status 0 after its SIGTERM, which
            # on-failure takes for a wanted stop. The SIGTERM comes from a
            # watch that ended, long after the main process set up its
            # handler: one sent sooner would kill it before it could exit 0.
            scene.start_service()
            scene.start("app", ["--init", "--restart", restart], entry_point(main))
            scene.log_shows(svc, "accepted connection 1")
            scene.log_shows(app, "worker: started as process")
            scene.signal_service(signal.SIGUSR1)
            scene.log_shows(app, "worker: stopping with status 0")
            time.sleep(KEEPS_RUNNING)
            return Comeback(scene.restarts(app), accepted=scene.logs(svc).count("accepted connection"),
                            running=scene.running(app))
        scene.start("app", ["--init", "--restart", restart], entry_point(main))
        began = time.monotonic()
        scene.start("svc", ["--init"], ["container-service", PORT, "2000"])
        scene.log_shows(svc, "service: listening")
        listening = time.monotonic()
        scene.log_shows(svc, "accepted connection 1")
        watching = time.monotonic()
        restarted = scene.restarts(app)
        scene.service = processes.children_of(engine.pid1(svc))[0]
        ending = time_ending(scene, app, lambda: scene.signal_service(signal.SIGUSR1))
        again = bool(processes.wait_until(lambda: "accepted connection 2" in scene.logs(svc), PATIENCE, 0.1))
        return Comeback(restarted, listening - began, watching - listening, ending, again)


CASES = {
    # case: what it runs. 1. However the service ends, the main process ends.
    "service-closes": Case(service_ends, "1 service closes", RUNS, options=("--init",),
                           command=entry_point("worker --serve"), trigger=lambda s: s.signal_service(signal.SIGUSR1)),
    "service-resets": Case(service_ends, "1 service resets", RUNS, options=("--init",),
                           command=entry_point("worker --serve"), trigger=lambda s: s.signal_service(signal.SIGUSR2)),
    "service-process-killed": Case(service_ends, "1 service process kill -9", RUNS, options=("--init",),
                                   command=entry_point("worker --serve"),
                                   trigger=lambda s: s.signal_service(signal.SIGKILL)),
    "service-container-stopped": Case(service_ends, "1 service container stop", RUNS, options=("--init",),
                                      command=entry_point("worker --serve"), trigger=stop_service,
                                      timed=measured.COMMAND),
    "service-container-killed": Case(service_ends, "1 service container kill", RUNS, options=("--init",),
                                     command=entry_point("worker --serve"), trigger=kill_service,
                                     timed=measured.COMMAND),
    # 2. What runs as process 1; a process 1 with no handler never sees it.
    "process1-engine-init": Case(process1_case, "2 engine's --init, sleep", RUNS, options=("--init",),
                                 command=entry_point("sleep 1000000")),
    "process1-tini-static": Case(process1_case, "2 tini-static entry point, sleep", RUNS, options=TINI,
                                 command=("--",) + entry_point("sleep 1000000")),
    "process1-main-handles-sigterm": Case(process1_case, "2 main process as process 1", RUNS,
                                          command=entry_point("worker --serve")),
    "process1-no-handler": Case(process1_case, command=entry_point("sleep 1000000"), ends=False),
    # 3. Reaching the service by name.
    "name-hosts-file": Case(by_name, "3 name from a mounted hosts file", RUNS, extra={"setup": hosts_file}),
    "name-add-host": Case(by_name, "3 name from --add-host", RUNS, extra={"setup": add_host}),
    # 4. Restrictions, and another user than process 1.
    "restricted-engine-init": Case(process1_case, "4 restricted, engine's --init", RUNS, options=RESTRICTIONS + ("--init",),
                                   command=entry_point("worker --serve"), engines=KERNEL_ONLY),
    "restricted-tini-static": Case(process1_case, "4 restricted, tini-static", RUNS, options=RESTRICTIONS + TINI,
                                   command=("--",) + entry_point("worker --serve"), engines=KERNEL_ONLY),
    "restricted-main-handles-sigterm": Case(process1_case, "4 restricted, main as process 1", RUNS,
                                            options=RESTRICTIONS, command=entry_point("worker --serve"),
                                            engines=KERNEL_ONLY),
    "other-user": Case(other_user, engines=KERNEL_ONLY),
    # 5. The start race: started with nothing listening.
    # The old form: the worker runs on, watched by nobody.
    "race-background-only": Case(race, options=("--init",), ends=False, says=REFUSED,
                                 command=("sh", "-c", "conn-watchdog localhost 5432 & exec worker --serve")),
    "race-not-listening": Case(race, "5 start race: refused", RUNS, options=("--init",), says=REFUSED,
                               command=("sh", "-c", RECOMMENDED + "exec worker --serve"), timed=measured.COMMAND),
    # An empty image has no resolver configuration: musl asks 127.0.0.1:53,
    # where nobody answers, and gives up after its 5 s time-out.
    "race-name-does-not-resolve": Case(race, "5 start race: name does not resolve", RUNS, options=("--init",),
                                       says="Invalid address: ", timed=measured.COMMAND, command=(
                                           "sh", "-c", "(conn-watchdog db.invalid 5432 || kill -TERM 1) & "
                                                       "exec worker --serve")),
    # A main process as process 1 that takes a moment to start: the kill
    # comes before it handles SIGTERM, and the kernel drops it. An init as
    # process 1 closes that window, whichever one it is.
    "race-slow-main-as-process1": Case(race, ends=False, says=REFUSED,
                                       command=("sh", "-c", RECOMMENDED + "exec worker --start-ms 5000")),
    "race-slow-main-under-engine-init": Case(race, "5 start race: slow main, --init", RUNS, options=("--init",),
                                             says=REFUSED, timed=measured.COMMAND,
                                             command=("sh", "-c", RECOMMENDED + "exec worker --start-ms 5000")),
    "race-slow-main-under-tini": Case(race, "5 start race: slow main, tini", RUNS, options=TINI, says=REFUSED,
                                      timed=measured.COMMAND,
                                      command=("--", "sh", "-c", RECOMMENDED + "exec worker --start-ms 5000")),
    # 6. One SIGTERM from '||', two from ';'; a killed watchdog; restarts.
    "sigterm-or-kill": Case(sigterm_count, engines=KERNEL_ONLY,
                            extra={"entry": "(conn-watchdog localhost 5432 || kill -TERM 1)", "sigterms": 1}),
    "sigterm-then-kill": Case(sigterm_count, engines=KERNEL_ONLY,
                              extra={"entry": "(conn-watchdog localhost 5432; kill -TERM 1)", "sigterms": 2}),
    "watchdog-killed": Case(kill_watchdog, "5 watchdog killed", RUNS),
    "restart-on-failure": Case(restart_policy, extra={"restart": "on-failure", "main": "worker --serve",
                                                      "restarts": True}),
    "restart-always": Case(restart_policy, extra={"restart": "always", "main": "worker --serve", "restarts": True}),
    "restart-on-failure-main-exits-zero": Case(restart_policy, extra={
        "restart": "on-failure", "main": "worker --serve --status 0", "restarts": False}),
}


def group(*runs):
    """The case ids of the table that these scenario functions run."""
    return [cid for cid, case in CASES.items() if case.run in runs]


# --- The README's patterns, as written --------------------------------------------------


def work_folder(engine, tag, *places, extra=None):
    """A folder of the case's own with the files of these places (later
    ones win), as the commands find them."""
    return docs.files_of(Path(engine.box.folder, "tmp", f"work-{tag}-{time.monotonic_ns()}"), *places, extra=extra)


def load_release_image(engine, programs):
    """The README's own load command for this engine, once."""
    return engine.once("release image", lambda: engines.load_release_image(
        engine, programs, work_folder(engine, "load")) or True)


def stand_ins(engine, programs):
    """my-app:1 (the test image without the watchdog, whose worker plays the
    application) and redis:7 (the tests' service on Redis's port, holding
    silent connections as Redis does; it listens only five seconds after it
    starts, so that the worker is restarted until then)."""
    def make():
        load_release_image(engine, programs)
        unwatched = Path(engine.box.folder, "tmp", "my-app.tar")
        with tarfile.open(Path(engine.box.folder, "image.tar")) as full, tarfile.open(unwatched, "w") as tar:
            for member in full:
                if member.name != "usr/local/bin/conn-watchdog":
                    tar.addfile(member, full.extractfile(member) if member.isfile() else None)
        result = engine("import", unwatched, "my-app:1", timeout=120)
        assert result.ok, f"importing my-app:1: {result}"
        engine.build("redis:7", f'FROM {IMAGE}\nCMD ["container-service", "6379", "5000"]\n')
        return True
    return engine.once("stand-ins", make)


def postgres_stand_in(engine, programs):
    """postgres:15: PostgreSQL 15 from Debian's packages, with the official
    image's entry point and command names and its stop signal."""
    def make():
        rootfs = programs["debian_rootfs"]
        assert os.path.exists(rootfs), f"{rootfs} is missing: tools/setup all makes it"
        engine.build("postgres:15", f"FROM {engine.debian(rootfs)}\n"
                     "COPY postgres-entrypoint.sh /usr/local/bin/docker-entrypoint.sh\n"
                     'STOPSIGNAL SIGINT\nENTRYPOINT ["docker-entrypoint.sh"]\nCMD ["postgres"]\n',
                     [STAND_INS / "postgres-entrypoint.sh"])
        return True
    return engine.once("postgres", make)


@dataclass(frozen=True)
class Watched:
    """A README pattern: restarted until its service listened, then the
    end of the watch."""
    restarts: int
    ending: Ending
    watches_again: bool
    refused: bool = True  # its watchdog found nothing listening at least once


def expect_watched(scene, service, worker):
    """The worker was started before its service listened: it is restarted
    until it watches, and each end of the watch ends it again."""
    scene.log_shows(service, "accepted connection 1")
    restarts = scene.restarts(worker)
    refused = REFUSED in scene.logs(worker)
    pid = scene.engine.pid1(service)
    ending = time_ending(scene, worker, lambda: os.kill(pid, signal.SIGUSR1))
    again = bool(processes.wait_until(lambda: "accepted connection 2" in scene.logs(service), PATIENCE, 0.1))
    return Watched(restarts, ending, again, refused)


def readme_server_that_holds(engine, programs, case):
    stand_ins(engine, programs)
    with engine.fixed_names, Scene(engine, "holds") as scene:
        for name in ("cache", "worker"):
            scene.adopt(name)
        folder = work_folder(engine, "holds", docs.CONTAINER)
        for line in docs.CONTAINER.commands("docker "):
            engine.typed(line, folder)
        return expect_watched(scene, "cache", "worker")


def readme_pod_on_podman_kube_play(engine, programs, case):
    """The Kubernetes Pod, played by podman: the same worker and cache."""
    stand_ins(engine, programs)
    with engine.fixed_names, Scene(engine, "kube") as scene:
        scene.adopt_pod("app")
        folder = work_folder(engine, "kube", docs.CONTAINER, docs.KUBERNETES)
        assert engine("build", "-t", "my-app-watched:1", folder, timeout=120).ok
        for line in docs.POD_PLAYED.commands("podman kube play "):
            engine.typed(line, folder)
        # podman names the containers of a played Pod after the Pod.
        return expect_watched(scene, "app-cache", "app-worker")


def readme_image_mount(engine, programs, case):
    """The README's podman run with the release image mounted: my-app:1 has
    no watchdog of its own, and runs the one from the mount."""
    stand_ins(engine, programs)
    own = engine("run", "--rm", "--entrypoint", "test", "my-app:1", "-e", "/usr/local/bin/conn-watchdog")
    assert own.status == 1, f"my-app:1 is not an image without the watchdog: {own}"
    with engine.fixed_names, Scene(engine, "mount") as scene:
        for name in ("cache", "worker"):
            scene.adopt(name)
        folder = work_folder(engine, "mount")
        for line in docs.IMAGE_MOUNT.commands("podman run "):
            engine.typed(line, folder)
        return expect_watched(scene, "cache", "worker")


@dataclass(frozen=True)
class Pushed:
    platforms: tuple  # (os, architecture, variant, layer's executable bytes) of each image in the index


@dataclass(frozen=True)
class Loaded:
    status: int  # what `docker load` exited with
    said: str  # what it wrote


def docker_load(engine, programs, case):
    """What a Docker user tries first with the release image: `docker load`,
    which reads Docker's own archives, not an OCI one (the README's Get it
    says why skopeo copies it instead)."""
    folder = work_folder(engine, "docker-load")
    (folder / docs.ARCHIVE).symlink_to(release_image(programs))
    result = engine("load", "-i", docs.ARCHIVE, cwd=str(folder), timeout=120)
    return Loaded(result.status, (result.out + result.err).strip())


def readme_push(engine, programs, case):
    """The push goes to a local OCI layout instead of the registry: what
    arrives there is what a registry would get."""
    archive = release_image(programs)
    folder = work_folder(engine, "push")
    (folder / docs.ARCHIVE).symlink_to(archive)
    for line in docs.GET_IT.commands("skopeo copy --all "):
        run = re.sub(r"docker://\S+", f"oci:{folder}/pushed:{docs.VERSION}", line)
        result = engine.shell(run, cwd=str(folder))
        docs.ran(line, result.status if result.status is not None else -1, run, f"on {engine.name}, in a sandbox")
        assert result.ok, str(result)
    layout = folder / "pushed"

    def blob(digest):
        return (layout / "blobs" / digest.replace(":", "/")).read_bytes()

    top = json.loads((layout / "index.json").read_text())
    assert len(top["manifests"]) == 1, top
    index = json.loads(blob(top["manifests"][0]["digest"]))
    found = []
    for entry in index["manifests"]:
        # A platform's SBOMs and provenance: test_release.py reads them.
        if entry.get("annotations", {}).get("vnd.docker.reference.type") == "attestation-manifest":
            continue
        manifest = json.loads(blob(entry["digest"]))
        layers = manifest["layers"]
        assert len(layers) == 1, manifest
        path = folder / "layer"
        path.write_bytes(blob(layers[0]["digest"]))
        with tarfile.open(path) as layer:
            member = layer.extractfile("usr/local/bin/conn-watchdog")
            executable = member.read() if member else b""
        platform = entry["platform"]
        found.append((platform.get("os"), platform.get("architecture"), platform.get("variant", ""), executable))
    return Pushed(tuple(found))


LIFELINE_HOLDS = 90
POSTGRES_CLOSES_AFTER = 60  # its authentication_timeout, by default


def lifeline_stage(engine, programs, scene):
    """The README's database with a lifeline and the worker watching it,
    run as written; returns once the worker watches. The database's image,
    the slow one, is built once per engine."""
    for name in ("db", "worker"):
        scene.adopt(name)
    folder = work_folder(engine, "lifeline", docs.CONTAINER, docs.LIFELINE, extra={"db.env": "POSTGRES_PASSWORD=only-for-tests\n"})
    stand_ins(engine, programs)
    postgres_stand_in(engine, programs)
    built = engine.once("my-db:1", lambda: [])
    for line in docs.LIFELINE.commands("docker "):
        if "Dockerfile.db" in line and built:
            continue
        engine.typed(line, folder)
        if "Dockerfile.db" in line:
            built.append(True)
    scene.log_shows("db", "database system is ready to accept connections")
    db = engine.pid1("db")
    assert processes.wait_until(lambda: established(db, 6432), PATIENCE), "the worker never watched the lifeline"
    return db


@dataclass(frozen=True)
class Lifeline:
    direct_ended_after: float  # the worker watching port 5432 itself: stopped after, or None
    lifeline_ran_for: float  # the worker on the lifeline: still running after


def lifeline_outlives(engine, programs, case):
    """Beside PostgreSQL, which closes a silent client after a minute: the
    worker that watches the lifeline is still running after 90 s, and one
    that watches port 5432 itself is stopped after about 60 s."""
    with engine.fixed_names, Scene(engine, "lifeline") as scene:
        db = lifeline_stage(engine, programs, scene)
        scene.adopt("direct")
        assert engine("run", "-d", "--name", "direct", "--init", "--network", "container:db", IMAGE,
                      *entry_point("worker --serve", "localhost", "5432")).ok
        assert processes.wait_until(lambda: established(db, 5432), PATIENCE), "the direct watch never began"
        began = time.monotonic()
        with processes.ProcessEnd(engine.pid1("worker")) as worker, processes.ProcessEnd(engine.pid1("direct")) as direct:
            closed = time.monotonic() - began if direct.ended(LIFELINE_HOLDS) else None
            worker_ended = worker.ended(LIFELINE_HOLDS - (time.monotonic() - began))
        return Lifeline(closed, None if worker_ended else time.monotonic() - began)


def lifeline_end(engine, programs, case):
    with engine.fixed_names, Scene(engine, "lifeline-end") as scene:
        lifeline_stage(engine, programs, scene)
        # Found before the clock starts: the engine's inspect is no part of
        # the ending it times.
        scene.service = engine.pid1("db")
        assert processes.comm(scene.service) == "postgres"
        return time_ending(scene, "worker", lambda: case.trigger(scene))


@dataclass(frozen=True)
class Sidecar:
    watched: bool
    seconds: float  # from the job's end to the sidecar's, or None
    sigterms: int
    job_exit: int
    sidecar_exit: int
    pod_state: str


def readme_sidecar(engine, programs, case):
    """The README's job Pod, played by podman: when the job ends, however it
    ends, the sidecar ends, with status 0, and so does the Pod."""
    status = case.extra["status"]
    load_release_image(engine, programs)
    rootfs = programs["debian_rootfs"]
    assert os.path.exists(rootfs), f"{rootfs} is missing: tools/setup all makes it"
    with engine.fixed_names, Scene(engine, "sidecar") as scene:
        scene.adopt_pod("report")
        folder = work_folder(engine, "sidecar", docs.LIFELINE, docs.SIDECAR)
        engine.build("my-job:1", f"FROM {engine.debian(rootfs)}\nCOPY lifeline.sh make-report /usr/local/bin/\n"
                     f"ENV REPORT_STATUS={status} REPORT_SECONDS=2 REPORT_AFTER=/tmp/report-go\n",
                     [folder / "lifeline.sh", STAND_INS / "make-report"])
        engine.once("my-proxy:1", lambda: engine.build("my-proxy:1", f"FROM {IMAGE}\n"
                                                       "RUN ln -s worker /usr/local/bin/proxy\n") or True)
        for line in docs.SIDECAR.commands("podman kube play "):
            engine.typed(line, folder)
        job, proxy = "report-job", "report-proxy"
        scene.log_shows(proxy, "worker: started as process")
        job_pid = engine.pid1(job)
        # The job works only once both are in hand and the proxy watches, or
        # on a busy machine it could be over before they are.
        with processes.ProcessEnd(job_pid) as job_end, processes.ProcessEnd(engine.pid1(proxy)) as proxy_end:
            watched = bool(processes.wait_until(lambda: established(job_pid, 7000), PATIENCE))
            assert engine("exec", job, "touch", "/tmp/report-go").ok, "the job could not be started"
            assert job_end.ended(PATIENCE), "the job did not end"
            ended = time.monotonic()
            seconds = time.monotonic() - ended if proxy_end.ended(END_BOUND) else None
        processes.wait_until(lambda: engine.inspect(proxy, "{{.State.Status}}") == "exited", 10)
        state = processes.wait_until(lambda: (lambda s: s if s == "Exited" else None)(
            engine("pod", "inspect", "report", "--format", "{{.State}}").out.strip()), 10)
        return Sidecar(watched, seconds, scene.logs(proxy).count("worker: SIGTERM number"), scene.exit_code(job),
                       scene.exit_code(proxy), state or engine("pod", "inspect", "report", "--format",
                                                               "{{.State}}").out.strip())


PODMAN_ONLY = ("podman",)
CASES.update({
    "readme-server-that-holds": Case(readme_server_that_holds, "6 README: the server that holds",
                                     shows=((docs.CONTAINER, "docker "),)),
    "readme-pod-kube-play": Case(readme_pod_on_podman_kube_play, "6 README: podman kube play", engines=PODMAN_ONLY,
                                 shows=((docs.POD_PLAYED, "podman kube play "),)),
    "readme-image-mount": Case(readme_image_mount, engines=("podman", "podman5"), shows=((docs.IMAGE_MOUNT, "podman run "),)),
    "readme-push": Case(readme_push, engines=PODMAN_ONLY, shows=((docs.GET_IT, "skopeo copy --all "),)),
    "docker-load": Case(docker_load, engines=("docker", "docker26")),
    "lifeline-outlives": Case(lifeline_outlives, shows=((docs.LIFELINE, "docker "),)),
    "lifeline-database-stopped": Case(lifeline_end, "7 lifeline: database container stop", RUNS,
                                      trigger=lambda s: s.engine("stop", "db").ok or pytest.fail("stop"),
                                      timed=measured.COMMAND),
    "lifeline-database-killed": Case(lifeline_end, "7 lifeline: database container kill", RUNS,
                                     trigger=lambda s: s.engine("kill", "db").ok or pytest.fail("kill"),
                                     timed=measured.COMMAND),
    "lifeline-server-kill-9": Case(lifeline_end, "7 lifeline: postgres server kill -9", RUNS,
                                   trigger=lambda s: s.signal_service(signal.SIGKILL)),
    "sidecar-job-succeeds": Case(readme_sidecar, "8 sidecar after its job, job exits 0", engines=PODMAN_ONLY,
                                 extra={"status": 0}, shows=((docs.SIDECAR, "podman kube play "),)),
    "sidecar-job-fails": Case(readme_sidecar, "8 sidecar after its job, job exits 1", engines=PODMAN_ONLY,
                              extra={"status": 1}, shows=((docs.SIDECAR, "podman kube play "),)),
})


# --- 9. The untouched application image: the watchdog as a container of its own -----------

CACHE_PORT = 6379
RELEASE_IMAGE = f"{docs.NAME}:{docs.VERSION}"  # as the README's Get it names it in both engines
STATIC_APP = "my-static-app:1"  # the README's name for an application image with no shell
BACK_BOUND = 5  # a worker restarted by its policy starts again this soon
COMEBACK_BOUND = 10  # a watch up again this soon after the end of the last one, or never
# Docker's back-off after the README's start race: the watchdog's container
# was restarted some six times, and its next try waits 6.4 s.
README_COMEBACK_BOUND = 20
RACE_GATE = "/tmp/listen"  # the cache of a start race listens once this file is there


def watchers(pid, port=CACHE_PORT):
    """The client ports of the connections up to the cache, seen from its
    network namespace."""
    return {s.remote_port for s in tcp_sockets(pid) if s.port == port and s.state == ESTABLISHED}


def watches(pid, old=()):
    """A connection to the cache is up, other than the old ones."""
    return bool(watchers(pid) - set(old))


def static_app(engine):
    """The untouched application image under the README's name."""
    return engine.once("static app", lambda: engine("tag", images.APP_IMAGE, STATIC_APP).ok
                       or pytest.fail(f"tagging {images.APP_IMAGE}"))


@dataclass(frozen=True)
class Untouched:
    """The worker from the untouched image, watched from a container of its own."""
    ending: Ending  # the worker's end after the trigger (None in a start race)
    status: str  # the status the worker said it stopped with, "" if it did not
    back: bool  # started again within BACK_BOUND, by its own policy or a start as a supervisor's
    watching_after: float  # from the trigger (a race: the worker's start) to a watch up again, or None
    worker_log: str
    watchdog_log: str
    watchdog_restarts: int
    worker_state: str = ""  # the engine's status of the worker's container at the end, and its error
    watchdog_state: str = ""


def untouched_stage(scene, case, cache_command=("container-service", str(CACHE_PORT))):
    """The cache, the worker in the cache's network, the watchdog in the
    worker's PID and network namespaces: returns the host's process ID of the
    cache's process 1 and the time the worker's start command returned."""
    engine = scene.engine
    svc, app = scene.name("svc"), scene.name("app")
    scene.start("svc", ["--init"], list(cache_command))
    scene.start("app", ["--init", "--restart", case.extra.get("worker restart", "on-failure"),
                        "--network", f"container:{svc}", *case.extra.get("worker", ())], [], image=images.APP_IMAGE)
    worker_started = time.monotonic()
    scene.start("wd", ["--restart", case.extra.get("restart", "always"), "--pid", f"container:{app}",
                       "--network", f"container:{app}", *case.extra.get("watchdog", ())],
                ["localhost", str(CACHE_PORT)], image=RELEASE_IMAGE)
    return engine.pid1(svc), worker_started


def untouched_seen(scene, ending, status, back, watching_after, worker_log=None):
    """What the engine says of both containers now; the worker's log as it
    was when it stopped (worker_log), where the engine has lost it since:
    Docker 26 twice answered "No such container" for a worker whose cache
    had been killed, seconds after its log had shown it stop (not
    explained; its state then reads "gone")."""
    app, wd = scene.name("app"), scene.name("wd")

    def state(container):
        return scene.engine.inspect(container, "{{.State.Status}} {{.State.Error}}").strip()

    log, now = scene.logs(app), state(app)
    if worker_log is not None and not now and "No such container" in log:
        log, now = worker_log, "gone"
    return Untouched(ending, status, back, watching_after, log, scene.logs(wd), scene.restarts(wd), now, state(wd))


def stopped_with(scene, app, patience=5):
    found = processes.wait_until(lambda: re.search(r"worker: stopping with status (\d+)", scene.logs(app)), patience)
    return found.group(1) if found else ""


def untouched_ending(engine, programs, case):
    """However the watch ends: the worker's end, its status and restart, and
    the watchdog's container back to watch the restarted worker."""
    load_release_image(engine, programs)
    with Scene(engine, "untouched") as scene:
        svc, app = scene.name("svc"), scene.name("app")
        cache, _ = untouched_stage(scene, case)
        scene.log_shows(svc, "accepted connection 1")
        children = processes.children_of(cache)
        scene.service = children[0] if len(children) == 1 else None
        worker = engine.pid1(app)
        assert worker, f"no process 1 for {app}"

        def watching_again():
            # A new connection, from a port that the old one did not have; a
            # cache that is gone is watched by nobody.
            def gone():
                return not os.path.exists(f"/proc/{cache}")
            processes.wait_until(lambda: gone() or watches(cache, old), COMEBACK_BOUND, 0.01)
            return time.monotonic() - began if not gone() and watches(cache, old) else None

        old = watchers(cache)
        assert old, "nothing watches the cache"
        with processes.ProcessEnd(worker) as process1:
            began = time.monotonic()
            case.trigger(scene)
            if case.ends:
                ended = process1.ended(END_BOUND)
                seconds = time.monotonic() - began
                if case.extra.get("start again"):
                    # As a supervisor of the user's would: the worker first, once it is down.
                    processes.wait_until(lambda: not scene.running(app), END_BOUND, 0.05)
                    result = engine("start", app, scene.name("wd"))
                    assert result.ok, f"starting both again: {result}"
                watching_after = watching_again()
            else:
                watching_after = watching_again()
                ended = process1.ended(max(0.0, KEEPS_RUNNING - (time.monotonic() - began)))
                seconds = time.monotonic() - began
        status = stopped_with(scene, app) if ended else ""
        stopped_log = scene.logs(app)
        back = ended and bool(processes.wait_until(
            lambda: scene.logs(app).count("worker: started as process") >= 2, BACK_BOUND, 0.1))
        return untouched_seen(scene, Ending(ended, seconds), status, back, watching_after, stopped_log)


def untouched_race(engine, programs, case):
    """The cache listens only once the watchdog's first try was refused (a
    fixed delay is no race on a busy machine, where the watchdog's container
    may start after it): how long from then until the watchdog watches, and
    whether its policy brings it back."""
    load_release_image(engine, programs)
    with Scene(engine, "untouched-race") as scene:
        gate = f"until [ -e {RACE_GATE} ]; do sleep 0.01; done; exec container-service {CACHE_PORT}"
        cache, _ = untouched_stage(scene, case, ("sh", "-c", gate))
        wd = scene.name("wd")
        refused = processes.wait_until(lambda: REFUSED in scene.logs(wd), PATIENCE, 0.02)
        assert refused, f"the watchdog was not refused: {scene.logs(wd)!r}"
        told = engine("exec", scene.name("svc"), "touch", RACE_GATE)
        assert told.ok, f"telling the cache to listen: {told}"
        listening = time.monotonic()
        # A watchdog that is not restarted gets the time a restarted one
        # needs with Docker's back-off, and then some.
        patience = PATIENCE if case.extra.get("restart", "always") != "no" else 5
        seen = processes.wait_until(lambda: watches(cache), patience, 0.01)
        watching_after = time.monotonic() - listening if seen else None
        return untouched_seen(scene, None, stopped_with(scene, scene.name("app"), 0), False, watching_after)


def kill_untouched_watchdog(scene):
    pid = scene.engine.pid1(scene.name("wd"))
    assert pid and processes.comm(pid) == "conn-watchdog", f"no watchdog: {pid}"
    os.kill(pid, signal.SIGKILL)


UNTOUCHED_RESTRICTED = ("--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges")
CASES.update({
    "untouched-closes": Case(untouched_ending, runs=RUNS, trigger=lambda s: s.signal_service(signal.SIGUSR1),
                             extra={"label": "1 cache closes"}),
    "untouched-resets": Case(untouched_ending, runs=RUNS, trigger=lambda s: s.signal_service(signal.SIGUSR2),
                             extra={"label": "1 cache resets"}),
    "untouched-kill-9": Case(untouched_ending, runs=RUNS, trigger=lambda s: s.signal_service(signal.SIGKILL),
                             extra={"cache gone": True, "label": "1 cache process kill -9"}),
    "untouched-cache-stopped": Case(untouched_ending, runs=RUNS, trigger=stop_service, timed=measured.COMMAND,
                                    extra={"cache gone": True, "label": "1 cache container stop"}),
    "untouched-cache-killed": Case(untouched_ending, runs=RUNS, trigger=kill_service, timed=measured.COMMAND,
                                   extra={"cache gone": True, "label": "1 cache container kill"}),
    "untouched-watchdog-killed": Case(untouched_ending, runs=RUNS, trigger=kill_untouched_watchdog, ends=False,
                                      extra={"label": "1 watchdog process kill -9"}),
    # 2. The start race, under each restart policy of the watchdog's container.
    **{f"untouched-race-{policy}": Case(untouched_race, runs=RUNS, timed=measured.COMMAND, extra={
        "label": f"2 start race, watchdog --restart {policy}", "restart": policy})
       for policy in ("no", "on-failure", "always", "unless-stopped")},
    # 3. The worker's restart ends the watchdog's container with it.
    **{f"untouched-comeback-{policy}": Case(untouched_ending, runs=RUNS, timed=measured.COMMAND,
                                            trigger=lambda s: s.signal_service(signal.SIGUSR1), extra={
        "label": f"3 worker restarted, watchdog --restart {policy}", "restart": policy,
})
       for policy in ("on-failure", "unless-stopped")},
    "untouched-started-again": Case(untouched_ending, runs=RUNS, timed=measured.COMMAND,
                                    trigger=lambda s: s.signal_service(signal.SIGUSR1), extra={
        "label": "3 worker --restart no, both started again", "worker restart": "no", "start again": True}),
    # 4. The watchdog's container restricted, as another user, as the worker's.
    "untouched-restricted": Case(untouched_ending, runs=RUNS, trigger=lambda s: s.signal_service(signal.SIGUSR1),
                                 extra={"label": "4 watchdog restricted", "watchdog": UNTOUCHED_RESTRICTED}),
    "untouched-other-user": Case(untouched_ending, runs=RUNS, ends=False,
                                 trigger=lambda s: s.signal_service(signal.SIGUSR1),
                                 says="Failed to signal process 1: Operation not permitted", extra={
        "label": "4 watchdog as 65534, worker as root", "watchdog": UNTOUCHED_RESTRICTED + ("--user", "65534")}),
    "untouched-same-user": Case(untouched_ending, runs=RUNS, trigger=lambda s: s.signal_service(signal.SIGUSR1),
                                extra={"label": "4 watchdog and worker as 65534", "worker": ("--user", "65534"),
                                       "watchdog": UNTOUCHED_RESTRICTED + ("--user", "65534")}),
})


@dataclass(frozen=True)
class UntouchedReadme:
    restarts: int  # the watchdog container's, until it watched
    refused: bool  # its watchdog found nothing listening at least once
    ending: Ending  # the worker's, after the end of the watch
    back: bool  # the worker, restarted by its policy
    watches_again: bool  # a watchdog watches the restarted worker
    watchdog_state: str  # the engine's status of the watchdog's container then, and its error


def readme_untouched(engine, programs, case):
    """The README's watchdog in a container of its own, as written, beside
    an application image with no shell: restarted until the cache listens,
    then the end of the watch ends the worker, which is restarted; the
    watchdog's container watches it again, or its engine gave it up."""
    stand_ins(engine, programs)
    static_app(engine)
    with engine.fixed_names, Scene(engine, "untouched-readme") as scene:
        for name in ("cache", "worker", "worker-watchdog"):
            scene.adopt(name)
        folder = work_folder(engine, "untouched-readme")
        for line in docs.CONTAINER_UNTOUCHED.commands("docker "):
            engine.typed(line, folder)
        scene.log_shows("cache", "accepted connection 1")
        restarts = scene.restarts("worker-watchdog")
        refused = REFUSED in scene.logs("worker-watchdog")
        pid = engine.pid1("cache")
        ending = time_ending(scene, "worker", lambda: os.kill(pid, signal.SIGUSR1))
        back = bool(processes.wait_until(lambda: scene.logs("worker").count("worker: started as process") >= 2,
                                         BACK_BOUND, 0.1))
        again = bool(processes.wait_until(lambda: "accepted connection 2" in scene.logs("cache"),
                                          README_COMEBACK_BOUND, 0.1))
        return UntouchedReadme(restarts, refused, ending, back, again,
                               engine.inspect("worker-watchdog", "{{.State.Status}} {{.State.Error}}").strip())


CASES["readme-untouched"] = Case(readme_untouched,
                                 shows=((docs.CONTAINER_UNTOUCHED, "docker "),))

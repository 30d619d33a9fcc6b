"""The watchdog in real containers, on podman (with runc) and on the Docker engine.

A real process 1, a real main process, and the watched service in a
container of its own; the two share one loopback-only network namespace as
in a Kubernetes Pod (a pod for podman, a holder container for Docker). Every
container has a PID namespace of its own, so the watchdog's SIGTERM can reach
nobody but the process 1 that the test made.
"""

import itertools
import os
import re
import signal
import time
from pathlib import Path

import pytest

import sandbox
from engines import IMAGE
from readme import FILE_NAME, MAN_PAGE, commands, flow_of, readme_sections, section
from suite import STAND_INS, TOP, require
from watcher import established

END_BOUND = 10  # a watched container must end this soon after its service
KEEPS_RUNNING = 3  # a container that must not end is watched this long
RUNS = 3  # timed scenarios run this often; the table shows the medians
PATIENCE = 30  # restarts, image builds and slow starts get this long
PORT = "5432"

_count = itertools.count(1)


def watched(main, host="localhost", port=PORT):
    """The entry point that the README recommends, around a main command."""
    return ["sh", "-c", f"(conn-watchdog {host} {port} || kill -TERM 1) & exec {main}"]


class Scene:
    """The containers and pods of one case, removed when it ends."""

    def __init__(self, engine, tag):
        self.engine = engine
        self.prefix = re.sub(r"[^a-z0-9-]", "-", f"t{os.getpid()}-{tag}-{next(_count)}".lower())
        self.containers, self.pods = [], []
        self.joined = None
        self.service = None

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
        children = sandbox.children_of(init) if init else []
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
        seen = sandbox.wait_until(lambda: (lambda log: log if log.count(text) >= times else None)(
            self.logs(container)), patience, 0.1)
        assert seen, (f"{container} did not log {text!r} {times} times within {patience} s; "
                      f"its log:\n{self.logs(container)}")
        return seen

    def running(self, container):
        return self.engine.inspect(container, "{{.State.Running}}") == "true"

    def exit_code(self, container):
        return int(self.engine.inspect(container, "{{.State.ExitCode}}") or -1)

    def restarts(self, container):
        return int(self.engine.inspect(container, "{{.RestartCount}}") or 0)

    def signal_service(self, sig):
        assert self.service and self.service > 1, "no service process"
        os.kill(self.service, sig)


@pytest.fixture
def scene(engine, request):
    made = Scene(engine, request.node.callspec.id if hasattr(request.node, "callspec") else request.node.name)
    yield made
    made.close()


class Ending:
    def __init__(self):
        self.ended, self.process1, self.engine_wait, self.wait_output = False, 0.0, -1.0, ""

    def __str__(self):
        return (f"{'ended' if self.ended else 'still running'} after {self.process1:.3f} s "
                f"(engine's wait: {self.engine_wait:.3f} s, exit code {self.wait_output})")


def time_ending(scene, app, trigger, timings=None, label=None, bound=END_BOUND):
    """Triggers the end of the service and times the end of the watching
    container: exactly, by a pidfd on its process 1, and as the engine sees it,
    by its own wait (podman's polls, every 50 ms here; Docker's is told)."""
    ending = Ending()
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
        waiter = engine.box.popen([engine.name, *wait], log=output, env=engine.env)
    time.sleep(0.5)  # long enough for the engine's wait to be in place
    with sandbox.ProcessEnd(pid) as process1:
        t0 = time.monotonic()
        trigger()
        ending.ended = process1.ended(bound)
        ending.process1 = time.monotonic() - t0
    if waiter:
        try:
            waiter.wait(timeout=bound + 30 if ending.ended else 1)
            ending.engine_wait = time.monotonic() - t0
            ending.wait_output = sandbox.read_text(output).strip().splitlines()[0] if output.exists() else ""
        except Exception:
            sandbox.kill_group(waiter.pid)
            waiter.wait()
    elif ending.ended:
        ending.wait_output = "(not waited for)"
    if ending.ended and timings is not None and label:
        timings.record(engine.name, label, ending.process1, ending.engine_wait)
    return ending


# --- 1. The service ends, however it ends ------------------------------------------------

SERVICE_ENDS = {
    "closes": ("1 service closes", lambda s: s.signal_service(signal.SIGUSR1)),
    "resets": ("1 service resets", lambda s: s.signal_service(signal.SIGUSR2)),
    "process-killed": ("1 service process kill -9", lambda s: s.signal_service(signal.SIGKILL)),
    "container-stopped": ("1 service container stop",
                          lambda s: s.engine("stop", "--time", "10", s.name("svc")).ok or pytest.fail("stop")),
    "container-killed": ("1 service container kill",
                         lambda s: s.engine("kill", s.name("svc")).ok or pytest.fail("kill")),
}


@pytest.mark.parametrize("case", SERVICE_ENDS)
def test_service_end_stops_main_process(engine, case, timings, request):
    label, trigger = SERVICE_ENDS[case]
    for run in range(RUNS):
        scene = Scene(engine, case)
        try:
            scene.start_watching(["--init"], watched("worker --serve"))
            ending = time_ending(scene, scene.name("app"), lambda: trigger(scene), timings, label)
            print(f"{engine.name}, {case}, run {run + 1}: {ending}")
            assert ending.ended, f"run {run + 1}: {ending}"
            log = scene.log_shows(scene.name("app"), "worker: SIGTERM number 1", 5)
            assert log.count("worker: SIGTERM") == 1, log
            assert ending.wait_output == "143"
        finally:
            scene.close()


# --- 2. What runs as process 1 -------------------------------------------------------------

TINI = ["--entrypoint", "/usr/bin/tini-static"]
PROCESS1 = {
    "engine-init": ("2 engine's --init, sleep", ["--init"], watched("sleep 1000000"), True),
    "tini-static": ("2 tini-static entry point, sleep", TINI,
                    ["--", "sh", "-c", "(conn-watchdog localhost 5432 || kill -TERM 1) & exec sleep 1000000"], True),
    "main-handles-sigterm": ("2 main process as process 1", [], watched("worker --serve"), True),
    # The known pitfall: a process 1 with no handler never sees the signal.
    "no-handler": (None, [], watched("sleep 1000000"), False),
}


@pytest.mark.parametrize("case", PROCESS1)
def test_only_a_process1_that_handles_sigterm_ends(engine, case, timings):
    label, options, command, ends = PROCESS1[case]
    for run in range(RUNS if ends else 1):
        scene = Scene(engine, case)
        try:
            scene.start_watching(options, command)
            app = scene.name("app")
            ending = time_ending(scene, app, lambda: scene.signal_service(signal.SIGUSR1), timings, label,
                                 END_BOUND if ends else KEEPS_RUNNING)
            print(f"{engine.name}, {case}, run {run + 1}: {ending}")
            if ends:
                assert ending.ended, str(ending)
                assert ending.wait_output == "143"
                continue
            # The watchdog did its part and is gone; sleep, as process 1 with
            # no handler for SIGTERM, never saw the signal.
            assert not ending.ended, str(ending)
            assert scene.running(app)
            pid1 = engine.pid1(app)
            assert sandbox.comm(pid1) == "sleep"
            assert "conn-watchdog" not in [sandbox.comm(p) for p in sandbox.descendants_of(pid1)]
        finally:
            scene.close()


# --- 3. Reaching the service by name ---------------------------------------------------------


def hosts_file(scene):
    """A hosts file bind-mounted read-only over /etc/hosts works on both."""
    hosts = Path(scene.engine.box.folder, "tmp", scene.name("hosts"))
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 db.internal\n")
    scene.share_network()
    scene.start_service()
    scene.start("app", ["--init", "--volume", f"{hosts}:/etc/hosts:ro"], watched("worker --serve", "db.internal"))


def add_host(scene):
    """--add-host: Docker writes it into the holder's hosts file, which the
    containers that join it share; podman 4.3 records it for a pod but writes
    it nowhere, and refuses it for a container that joins one, so there it
    takes the network of the engine's own namespace, loopback only."""
    if not scene.engine.podman:
        scene.share_network("--add-host", "db.internal:127.0.0.1")
        scene.start_service()
        scene.start("app", ["--init"], watched("worker --serve", "db.internal"))
        return
    scene.start_service("--network", "host", port="5433")
    scene.start("app", ["--init", "--network", "host", "--add-host", "db.internal:127.0.0.1"],
                watched("worker --serve", "db.internal", "5433"))


NAMINGS = {"hosts-file-mounted-read-only": ("3 name from a mounted hosts file", hosts_file),
           "add-host": ("3 name from --add-host", add_host)}


@pytest.mark.parametrize("case", NAMINGS)
def test_service_reached_by_name(engine, scene, case, timings):
    label, setup = NAMINGS[case]
    setup(scene)
    scene.log_shows(scene.name("svc"), "accepted connection 1")
    ending = time_ending(scene, scene.name("app"), lambda: scene.signal_service(signal.SIGUSR1), timings, label)
    assert ending.ended, str(ending)
    assert ending.wait_output == "143"


# --- 4. Restrictions, and another user than process 1 ------------------------------------------

RESTRICTIONS = ["--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                "--user", "65534:65534"]
RESTRICTED = {
    "engine-init": ("4 restricted, engine's --init", ["--init"], watched("worker --serve")),
    "tini-static": ("4 restricted, tini-static", TINI,
                    ["--", "sh", "-c", "(conn-watchdog localhost 5432 || kill -TERM 1) & exec worker --serve"]),
    "main-handles-sigterm": ("4 restricted, main as process 1", [], watched("worker --serve")),
}


@pytest.mark.parametrize("case", RESTRICTED)
def test_restrictions_change_nothing(engine, scene, case, timings):
    label, options, command = RESTRICTED[case]
    scene.start_watching(RESTRICTIONS + options, command)
    ending = time_ending(scene, scene.name("app"), lambda: scene.signal_service(signal.SIGUSR1), timings, label)
    assert ending.ended, str(ending)
    assert ending.wait_output == "143"


def test_other_user_may_not_signal_process1(engine, scene):
    """Process 1 runs as root, the watchdog as nobody: the kill is refused,
    the watchdog says so, and process 1 keeps running."""
    scene.share_network()
    scene.start_service()
    app = scene.name("app")
    scene.start("app", ["--init"], ["sleep", "1000000"])
    out = Path(engine.box.folder, "tmp", f"{app}.exec")
    exec_ = engine.box.popen([engine.name, "exec", "--user", "65534:65534", app, "sh", "-c",
                              "conn-watchdog localhost 5432 2>&1; echo status $?"], log=out, env=engine.env)
    scene.log_shows(scene.name("svc"), "accepted connection 1")
    with sandbox.ProcessEnd(engine.pid1(app)) as process1:
        scene.signal_service(signal.SIGUSR1)
        exec_.wait(timeout=PATIENCE)
        assert out.read_text() == "Failed to signal process 1: Operation not permitted\nstatus 1\n"
        assert not process1.ended(KEEPS_RUNNING), "process 1 ended"
    assert scene.running(app)


# --- 5. The start-order race ----------------------------------------------------------------

REFUSED = "Failed to connect to server: Connection refused"
RECOMMENDED = "(conn-watchdog localhost 5432 || kill -TERM 1) & "
RACES = {
    # The old form: the worker runs on, watched by nobody.
    "background-only": (None, ["--init"], [], "conn-watchdog localhost 5432 & exec worker --serve", False, REFUSED),
    "not-listening": ("5 start race: refused", ["--init"], [], RECOMMENDED + "exec worker --serve", True, REFUSED),
    # An empty image has no resolver configuration: musl asks 127.0.0.1:53,
    # where nobody answers, and gives up after its 5 s time-out.
    "name-does-not-resolve": ("5 start race: name does not resolve", ["--init"], [],
                              "(conn-watchdog db.invalid 5432 || kill -TERM 1) & exec worker --serve", True,
                              "Invalid address: "),
    # A main process as process 1 that takes a moment to start: the kill
    # comes before it handles SIGTERM, and the kernel drops it. An init as
    # process 1 closes that window, whichever one it is.
    "slow-main-as-process1": (None, [], [], RECOMMENDED + "exec worker --start-ms 5000", False, REFUSED),
    "slow-main-under-engine-init": ("5 start race: slow main, --init", ["--init"], [],
                                    RECOMMENDED + "exec worker --start-ms 5000", True, REFUSED),
    "slow-main-under-tini": ("5 start race: slow main, tini", TINI, ["--"],
                             RECOMMENDED + "exec worker --start-ms 5000", True, REFUSED),
}


@pytest.mark.parametrize("case", RACES)
def test_start_race_never_runs_on_unwatched(engine, case, timings):
    """Started with no service listening, the container must not run on unwatched."""
    label, options, before, entry, ends, says = RACES[case]
    for run in range(RUNS if ends else 1):
        scene = Scene(engine, case)
        try:
            scene.share_network()
            app = scene.name("app")
            scene.start("app", options, [*before, "sh", "-c", entry])
            # Timed from the start command's return: how soon the container
            # is out of the way for a restart.
            started = time.monotonic()
            pid = engine.pid1(app)
            if pid is None:
                # Gone before its process 1 could be found: the engine says
                # whether it ran and ended.
                ended = engine.inspect(app, "{{.State.Status}}") == "exited"
                assert ended, f"{app} has no process 1 and has not exited"
            else:
                with sandbox.ProcessEnd(pid) as process1:
                    ended = process1.ended(END_BOUND if ends else KEEPS_RUNNING)
            seconds = time.monotonic() - started
            print(f"{engine.name}, {case}, run {run + 1}: {'ended' if ended else 'still running'} "
                  f"{seconds:.2f} s after the start command returned")
            scene.log_shows(app, says, 5)
            if ends:
                assert ended
                assert scene.exit_code(app) == 143
                timings.record(engine.name, label, seconds, -1)
            else:
                assert not ended, "the container ended"
                assert scene.running(app)
        finally:
            scene.close()


# --- 6. One SIGTERM, a killed watchdog, restart policies ----------------------------------------

SECOND_SIGNAL = {"or-kill": ("(conn-watchdog localhost 5432 || kill -TERM 1)", 1),
                 "then-kill": ("(conn-watchdog localhost 5432; kill -TERM 1)", 2)}


# The kernel merges a SIGTERM into one still pending: on a busy machine the
# ';' form's second kill may come before the worker has taken the first.
MERGE_TRIES = 3


@pytest.mark.parametrize("case", SECOND_SIGNAL)
def test_recommended_form_sends_one_sigterm(engine, case):
    """A main process that takes its time to stop gets one SIGTERM from the
    recommended form; with ';' it gets a second one, the "stop now" of many
    programs."""
    entry, sigterms = SECOND_SIGNAL[case]
    for attempt in range(MERGE_TRIES if sigterms > 1 else 1):
        scene = Scene(engine, case)
        try:
            scene.start_watching([], ["sh", "-c", f"{entry} & exec worker --grace-ms 1500"])
            ending = time_ending(scene, scene.name("app"), lambda: scene.signal_service(signal.SIGUSR1))
            assert ending.ended, str(ending)
            log = scene.logs(scene.name("app"))
        finally:
            scene.close()
        if log.count("worker: SIGTERM number") == sigterms:
            break
        print(f"{engine.name}, {case}, try {attempt + 1}: {log.count('worker: SIGTERM number')} SIGTERMs arrived")
    assert log.count("worker: SIGTERM number") == sigterms, log


def test_killed_watchdog_ends_the_container_too(engine, scene, timings):
    """'||' also covers a watchdog that is itself killed."""
    scene.start_watching([], watched("worker --serve"))
    app = scene.name("app")

    def kill_watchdog():
        found = [p for p in sandbox.descendants_of(engine.pid1(app)) if sandbox.comm(p) == "conn-watchdog"]
        assert found, "no watchdog in the container"
        os.kill(found[0], signal.SIGKILL)

    ending = time_ending(scene, app, kill_watchdog, timings, "5 watchdog killed")
    assert ending.ended, str(ending)
    assert ending.wait_output == "143"


POLICIES = {"on-failure": ("on-failure", "worker --serve", True),
            "always": ("always", "worker --serve", True),
            "on-failure-main-exits-zero": ("on-failure", "worker --serve --status 0", False)}


@pytest.mark.parametrize("case", POLICIES)
def test_restart_policy_brings_it_back_to_watch(engine, scene, case):
    """Started two seconds before its service listens, the container ends and
    is restarted by the engine until it watches; the end of that watch ends it
    again, and it comes back to watch once more."""
    restart, main, restarts = POLICIES[case]
    scene.share_network()
    app, svc = scene.name("app"), scene.name("svc")
    if not restarts:
        # The main process leaves with status 0 after its SIGTERM, which
        # on-failure takes for a wanted stop. The SIGTERM comes from a watch
        # that ended, long after the main process set up its handler: one
        # sent sooner would kill it before it could exit with 0.
        scene.start_service()
        scene.start("app", ["--init", "--restart", restart], watched(main))
        scene.log_shows(svc, "accepted connection 1")
        scene.log_shows(app, "worker: started as process")
        scene.signal_service(signal.SIGUSR1)
        scene.log_shows(app, "worker: stopping with status 0")
        time.sleep(KEEPS_RUNNING)
        assert not scene.running(app)
        assert scene.restarts(app) == 0
        assert scene.logs(svc).count("accepted connection") == 1
        return
    scene.start("app", ["--init", "--restart", restart], watched(main))
    t0 = time.monotonic()
    scene.start("svc", ["--init"], ["container-service", PORT, "2000"])
    scene.log_shows(svc, "service: listening")
    listening = time.monotonic()
    scene.log_shows(svc, "accepted connection 1")
    watching = time.monotonic()
    assert scene.restarts(app) >= 1, "it was never restarted"
    print(f"{engine.name}, {case}: listening {listening - t0:.2f} s after the start, watched "
          f"{watching - listening:.2f} s later, after {scene.restarts(app)} restarts")
    init = engine.pid1(svc)
    scene.service = sandbox.children_of(init)[0]
    ending = time_ending(scene, app, lambda: scene.signal_service(signal.SIGUSR1))
    assert ending.ended, str(ending)
    scene.log_shows(svc, "accepted connection 2")


# --- 7. The README, run as written -----------------------------------------------------

def test_readme_every_command_is_run():
    """Every command the README shows is run by a test, on both engines
    where it names one; the tools are what tools/check runs."""
    sections = {h: s for h, s in readme_sections().items()
                if h.startswith(("Quick start", "Install", "A ", "Use in a"))}
    assert len(sections) >= 5, sorted(sections)
    for heading, found in sections.items():
        for line in found["commands"]:
            assert flow_of(line), f"no test runs, in {heading!r}: {line}"
    check = (TOP / "tools/check").read_text()
    for line in section("Quick start")["commands"]:
        assert line.split()[0] in check or line.split()[0] == "tools/check", line


def test_man_page_shows_the_readme_examples():
    """The manual page's examples are the README's, word for word."""
    page = MAN_PAGE.read_text()
    start = page.index(".SH EXAMPLES\n")
    examples = page[start:page.find("\n.SH ", start + 1)]
    blocks = [block.replace("\\-", "-") for block in re.findall(r"\.EX\n(.*?)\.EE\n", examples, re.S)]
    assert blocks
    files = [text for s in readme_sections().values() for text in s["files"].values()]
    commands = [line for s in readme_sections().values() for line in s["commands"]]
    for block in blocks:
        if FILE_NAME.match(block.splitlines()[1 if block.startswith("#!") else 0]):
            assert block in files, f"the README does not show this file:\n{block}"
            continue
        for line in block.splitlines():
            assert line in commands, f"the README does not show: {line}"


def work_folder(scene, *sections, extra=None):
    """A folder with the files of these README sections (later ones win),
    as the commands find them."""
    folder = Path(scene.engine.box.folder, "tmp", scene.name("work"))
    folder.mkdir()
    for name in sections:
        for file, text in section(name)["files"].items():
            (folder / file).write_text(text)
            if text.startswith("#!"):
                os.chmod(folder / file, 0o755)
    for file, text in (extra or {}).items():
        (folder / file).write_text(text)
    return folder


def run_as_written(engine, folder, line):
    """A command line of the README; podman takes Docker's with its own name."""
    if line.startswith("docker ") and engine.podman:
        line = "podman " + line[len("docker "):]
    result = engine.shell(line, cwd=str(folder))
    print(f"{engine.name}$ {line}")
    assert result.ok, f"{engine.name}: {line}\n{result}"


def archive_or_skip(programs):
    archive = programs["archive"]
    require(None if archive and os.path.exists(archive) else
            f"the release image {archive} is missing: run tools/release first (it writes dist/)")
    return archive


def load_release_image(engine, scene, programs):
    """The README's own load command for this engine."""
    folder = Path(engine.box.folder, "tmp", scene.name("load"))
    folder.mkdir()
    archive = archive_or_skip(programs)
    (folder / Path(archive).name).symlink_to(archive)
    for line in commands("Install", "podman-load" if engine.podman else "docker-load"):
        run_as_written(engine, folder, line)


def app_stand_in(engine):
    """my-app:1: the test image, whose worker plays the application."""
    assert engine("tag", IMAGE, "my-app:1").ok


def cache_stand_in(engine):
    """redis:7: the tests' service on Redis's port, holding silent
    connections as Redis does; it listens only five seconds after it
    starts, so that the worker is restarted until then."""
    engine.build("redis:7", f'FROM {IMAGE}\nCMD ["container-service", "6379", "5000"]\n')


def expect_watched(scene, service, worker, label, timings):
    """The worker was started before its service listened: it is restarted
    until it watches, and each end of the watch ends it again."""
    scene.log_shows(service, "accepted connection 1")
    assert scene.restarts(worker) >= 1, "the worker never had to be restarted"
    pid = scene.engine.pid1(service)
    ending = time_ending(scene, worker, lambda: os.kill(pid, signal.SIGUSR1), timings, label)
    print(f"{scene.engine.name}, {label}: {ending}")
    assert ending.ended, str(ending)
    scene.log_shows(service, "accepted connection 2")


HOLDS = "A server that holds silent connections"


def test_readme_server_that_holds(engine, scene, programs, timings):
    for name in ("cache", "worker"):
        scene.adopt(name)
    load_release_image(engine, scene, programs)
    app_stand_in(engine)
    cache_stand_in(engine)
    folder = work_folder(scene, HOLDS)
    for line in commands(HOLDS, "engine"):
        run_as_written(engine, folder, line)
    expect_watched(scene, "cache", "worker", f"6 README: {engine.name} run", timings)


def test_readme_pod_on_podman_kube_play(podman, programs, timings):
    """The Kubernetes Pod, played by podman: the same worker and cache."""
    require(podman.why_not)
    scene = Scene(podman, "kube")
    try:
        scene.adopt_pod("app")
        load_release_image(podman, scene, programs)
        app_stand_in(podman)
        cache_stand_in(podman)
        folder = work_folder(scene, HOLDS, "Use in a Kubernetes Pod")
        assert podman("build", "-t", "my-app-watched:1", folder, timeout=120).ok
        for line in commands("Use in a Kubernetes Pod", "kube"):
            run_as_written(podman, folder, line)
        # podman names the containers of a played Pod after the Pod.
        expect_watched(scene, "app-cache", "app-worker", "6 README: podman kube play", timings)
    finally:
        scene.close()


def test_readme_push_copies_every_platform(podman, programs):
    """The push goes to a local OCI layout instead of the registry: what
    arrives there is what a registry would get, every platform."""
    require(podman.why_not)
    scene = Scene(podman, "push")
    folder = Path(podman.box.folder, "tmp", scene.name("push"))
    folder.mkdir()
    archive = archive_or_skip(programs)
    (folder / Path(archive).name).symlink_to(archive)
    for line in commands("Install", "push"):
        run_as_written(podman, folder, re.sub(r"docker://\S+", f"oci:{folder}/pushed:1.0.0", line))
    index = (folder / "pushed/index.json").read_text()
    digest = re.search(r"sha256:([0-9a-f]{64})", index).group(1)
    platforms = (folder / f"pushed/blobs/sha256/{digest}").read_text()
    for arch in ("amd64", "arm64"):
        assert f'"architecture":"{arch}"' in platforms, platforms


# --- 8. The lifeline beside a server that closes silent connections ---------------------

LIFELINE = "A lifeline beside a server"
SIDECAR = "A sidecar that ends"
POSTGRES_CLOSES_AFTER = 60  # its authentication_timeout, by default
LIFELINE_HOLDS = 90


def postgres_stand_in(engine, programs):
    """postgres:15: PostgreSQL 15 from Debian's packages, with the official
    image's entry point and command names and its stop signal."""
    rootfs = programs["debian_rootfs"]
    require(None if os.path.exists(rootfs) else f"{rootfs} is missing: tools/setup all makes it")
    engine.build("postgres:15", f"FROM {engine.debian(rootfs)}\n"
                 "COPY postgres-entrypoint.sh /usr/local/bin/docker-entrypoint.sh\n"
                 'STOPSIGNAL SIGINT\nENTRYPOINT ["docker-entrypoint.sh"]\nCMD ["postgres"]\n',
                 [STAND_INS / "postgres-entrypoint.sh"])


def lifeline_stage(engine, scene, programs):
    """The README's database with a lifeline and the worker watching it,
    run as written; returns once the worker watches. The database's image,
    the slow one, is built once per engine."""
    for name in ("db", "worker"):
        scene.adopt(name)
    folder = work_folder(scene, HOLDS, LIFELINE, extra={"db.env": "POSTGRES_PASSWORD=only-for-tests\n"})
    built = getattr(engine, "lifeline_built", False)
    if not built:
        load_release_image(engine, scene, programs)
        app_stand_in(engine)
        postgres_stand_in(engine, programs)
    for line in commands(LIFELINE, "engine"):
        if not (built and "Dockerfile.db" in line):
            run_as_written(engine, folder, line)
    engine.lifeline_built = True
    scene.log_shows("db", "database system is ready to accept connections")
    db = engine.pid1("db")
    assert sandbox.wait_until(lambda: established(db, 6432), PATIENCE), "the worker never watched the lifeline"
    return db


def test_lifeline_outlives_the_servers_timeout(engine, scene, programs, timings):
    """Beside PostgreSQL, which closes a silent client after a minute: the
    worker that watches the lifeline is still running after 90 s, and one
    that watches port 5432 itself is stopped after about 60 s."""
    db = lifeline_stage(engine, scene, programs)
    scene.adopt("direct")
    assert engine("run", "-d", "--name", "direct", "--init", "--network", "container:db", "my-app:1",
                  *watched("worker --serve", "localhost", "5432")).ok
    assert sandbox.wait_until(lambda: established(db, 5432), PATIENCE), "the direct watch never began"
    started = time.monotonic()
    with sandbox.ProcessEnd(engine.pid1("worker")) as worker, sandbox.ProcessEnd(engine.pid1("direct")) as direct:
        assert direct.ended(LIFELINE_HOLDS), "the direct watch outlived the server's time-out"
        closed = time.monotonic() - started
        print(f"{engine.name}: watching port 5432 itself, the worker was stopped after {closed:.1f} s")
        timings.record(engine.name, "7 lifeline: worker on port 5432 stopped after", closed, -1)
        assert POSTGRES_CLOSES_AFTER - 5 < closed < POSTGRES_CLOSES_AFTER + 10
        assert not worker.ended(LIFELINE_HOLDS - (time.monotonic() - started)), \
            "the worker on the lifeline was stopped"
    print(f"{engine.name}: watching the lifeline, the worker ran on for {time.monotonic() - started:.1f} s")


LIFELINE_ENDS = {
    "database-stopped": ("7 lifeline: database container stop",
                         lambda s: s.engine("stop", "db").ok or pytest.fail("stop")),
    "database-killed": ("7 lifeline: database container kill",
                        lambda s: s.engine("kill", "db").ok or pytest.fail("kill")),
    "server-kill-9": ("7 lifeline: postgres server kill -9",
                      lambda s: os.kill(s.engine.pid1("db"), signal.SIGKILL)),
}


@pytest.mark.parametrize("case", LIFELINE_ENDS)
def test_lifeline_end_stops_the_worker(engine, case, programs, timings):
    label, trigger = LIFELINE_ENDS[case]
    for run in range(RUNS):
        scene = Scene(engine, case)
        try:
            lifeline_stage(engine, scene, programs)
            assert sandbox.comm(engine.pid1("db")) == "postgres"
            ending = time_ending(scene, "worker", lambda: trigger(scene), timings, label)
            print(f"{engine.name}, {case}, run {run + 1}: {ending}")
            assert ending.ended, str(ending)
        finally:
            scene.close()


@pytest.mark.parametrize("status", [0, 1], ids=["job-succeeds", "job-fails"])
def test_readme_sidecar_ends_with_its_job(podman, programs, status, timings):
    """The README's job Pod, played by podman: when the job ends, however it
    ends, the sidecar ends, with status 0, and so does the Pod."""
    require(podman.why_not)
    scene = Scene(podman, "sidecar")
    try:
        scene.adopt_pod("report")
        load_release_image(podman, scene, programs)
        folder = work_folder(scene, LIFELINE, SIDECAR)
        rootfs = programs["debian_rootfs"]
        require(None if os.path.exists(rootfs) else f"{rootfs} is missing: tools/setup all makes it")
        podman.build("my-job:1", f"FROM {podman.debian(rootfs)}\nCOPY lifeline.sh make-report /usr/local/bin/\n"
                     f"ENV REPORT_STATUS={status} REPORT_SECONDS=5\n",
                     [folder / "lifeline.sh", STAND_INS / "make-report"])
        podman.build("my-proxy:1", f"FROM {IMAGE}\nRUN ln -s worker /usr/local/bin/proxy\n")
        for line in commands(SIDECAR, "kube"):
            run_as_written(podman, folder, line)
        job, proxy = "report-job", "report-proxy"
        scene.log_shows(proxy, "worker: started as process")
        job_pid = podman.pid1(job)
        with sandbox.ProcessEnd(job_pid) as job_end, sandbox.ProcessEnd(podman.pid1(proxy)) as proxy_end:
            assert sandbox.wait_until(lambda: established(job_pid, 7000), PATIENCE), "the sidecar never watched"
            assert job_end.ended(PATIENCE), "the job did not end"
            ended = time.monotonic()
            assert proxy_end.ended(END_BOUND), "the sidecar outlived its job"
            seconds = time.monotonic() - ended
        print(f"podman, job exits {status}: the sidecar ended {seconds:.3f} s after the job")
        timings.record("podman", f"8 sidecar after its job, job exits {status}", seconds, -1)
        assert scene.logs(proxy).count("worker: SIGTERM number") == 1
        assert sandbox.wait_until(lambda: podman.inspect(proxy, "{{.State.Status}}") == "exited", 10)
        assert scene.exit_code(job) == status
        assert scene.exit_code(proxy) == 0
        assert sandbox.wait_until(lambda: podman("pod", "inspect", "report", "--format", "{{.State}}").out.strip()
                                  == "Exited", 10)
    finally:
        scene.close()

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
from suite import TOP, require
from engines import IMAGE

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
    with sandbox.Watch(pid) as process1:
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
    with sandbox.Watch(engine.pid1(app)) as process1:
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
            with sandbox.Watch(engine.pid1(app)) as process1:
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


@pytest.mark.parametrize("case", SECOND_SIGNAL)
def test_recommended_form_sends_one_sigterm(engine, scene, case):
    """A main process that takes its time to stop gets one SIGTERM from the
    recommended form; with ';' it gets a second one, the "stop now" of many
    programs."""
    entry, sigterms = SECOND_SIGNAL[case]
    scene.start_watching([], ["sh", "-c", f"{entry} & exec worker --grace-ms 1500"])
    ending = time_ending(scene, scene.name("app"), lambda: scene.signal_service(signal.SIGUSR1))
    assert ending.ended, str(ending)
    log = scene.logs(scene.name("app"))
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


# --- 7. The README's container section, run as written ---------------------------------------

README = TOP / "README.md"
MAN_PAGE = TOP / "man/conn-watchdog.1"


def readme_section():
    """The code blocks of "Use in a container": a Dockerfile, the entry point
    script, a Pod manifest, and commands, one a line."""
    text = README.read_text()
    start = text.index("## Use in a container\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else None]
    found = {"dockerfile": "", "entrypoint": "", "pod": "", "commands": []}
    for kind, body in re.findall(r"```([a-z]*)\n(.*?)```", section, re.S):
        if kind == "dockerfile":
            found["dockerfile"] = body
        elif kind == "yaml":
            found["pod"] = body
        elif kind == "sh" and body.startswith("#!/bin/sh\n"):
            found["entrypoint"] = body
        elif kind == "sh":
            found["commands"] += [line for line in body.splitlines() if line and not line.startswith("#")]
    return found


def flow_of(line):
    """Which test runs a command of the section."""
    if line.startswith("skopeo copy ") and " containers-storage:" in line:
        return "podman-load"
    if line.startswith("skopeo copy ") and " docker-daemon:" in line:
        return "docker-load"
    if line.startswith("skopeo copy ") and " docker://" in line:
        return "push"
    if line.startswith("docker "):
        return "run"
    if line.startswith("podman kube play "):
        return "kube"
    return None


def commands_of(flow):
    return [line for line in readme_section()["commands"] if flow_of(line) == flow]


def test_readme_every_command_is_run():
    section = readme_section()
    assert section["commands"], f"no commands in the section of {README}"
    assert section["dockerfile"] and section["entrypoint"] and section["pod"]
    for line in section["commands"]:
        assert flow_of(line), f"no test runs: {line}"
    for flow in ("podman-load", "docker-load", "push", "run", "kube"):
        assert commands_of(flow), flow


def test_man_page_shows_the_readme_examples():
    """The manual page's examples are the README's entry point and one of its
    commands, word for word."""
    page = MAN_PAGE.read_text()
    start = page.index(".SH EXAMPLES\n")
    section = page[start:page.find("\n.SH ", start + 1)]
    readme = readme_section()
    blocks = re.findall(r"\.EX\n(.*?)\.EE\n", section, re.S)
    assert blocks
    for block in blocks:
        text = block.replace("\\-", "-")
        if text.startswith("#!/bin/sh\n"):
            assert text == readme["entrypoint"]
            continue
        for line in text.splitlines():
            assert line in readme["commands"], f"the README does not show: {line}"


def work_folder(scene, archive):
    """A folder for the section's commands, holding the release image archive
    under the name they use and the files the section shows."""
    folder = Path(scene.engine.box.folder, "tmp", scene.name("work"))
    folder.mkdir()
    (folder / Path(archive).name).symlink_to(archive)
    section = readme_section()
    (folder / "Dockerfile").write_text(section["dockerfile"])
    (folder / "entrypoint.sh").write_text(section["entrypoint"])
    os.chmod(folder / "entrypoint.sh", 0o755)
    (folder / "pod.yaml").write_text(section["pod"])
    # The database: the test service, slow to start, as the process 1 of
    # its container.
    (folder / "db").mkdir()
    (folder / "db/Dockerfile").write_text(f'FROM {IMAGE}\nCMD ["container-service", "5432", "5000"]\n')
    return folder


def run_as_written(engine, folder, line):
    result = engine.shell(line, cwd=str(folder))
    print(f"$ {line}")
    assert result.ok, f"{engine.name}: {line}\n{result}"


def expect_watched(scene, db, worker, label, timings):
    """The worker was started before its database listened: it is restarted
    until it watches, and each end of the watch ends it again."""
    scene.log_shows(db, "accepted connection 1")
    assert scene.restarts(worker) >= 1, "the worker never had to be restarted"
    service = scene.engine.pid1(db)
    ending = time_ending(scene, worker, lambda: os.kill(service, signal.SIGUSR1), timings, label)
    print(f"{scene.engine.name}, {label}: {ending}")
    assert ending.ended, str(ending)
    scene.log_shows(db, "accepted connection 2")


def archive_or_skip(programs):
    archive = programs["archive"]
    require(None if archive and os.path.exists(archive) else
            f"the release image {archive} is missing: run tools/release first (it writes dist/)")
    return archive


def test_readme_commands_watch_the_worker(engine, scene, programs, timings):
    folder = work_folder(scene, archive_or_skip(programs))
    for name in ("db", "worker"):
        scene.adopt(name)
    if engine.podman:
        scene.adopt_pod("app")
    for line in commands_of("podman-load" if engine.podman else "docker-load"):
        run_as_written(engine, folder, line)
    assert engine("tag", IMAGE, "my-app:1").ok
    assert engine("build", "-t", "my-db:1", folder / "db", timeout=120).ok
    # The Docker commands; podman takes them with its own name first.
    for line in commands_of("run"):
        run_as_written(engine, folder, line.replace("docker", engine.name, 1))
    expect_watched(scene, "db", "worker", f"6 README: {engine.name} run", timings)
    if not engine.podman:
        return
    for line in commands_of("kube"):
        run_as_written(engine, folder, line)
    # podman names the containers of a played Pod after the Pod.
    expect_watched(scene, "app-db", "app-worker", "6 README: podman kube play", timings)


def test_readme_push_copies_both_platforms(podman, programs):
    """The push goes to a local OCI layout instead of the registry: what
    arrives there is what a registry would get, every platform."""
    require(podman.why_not)
    scene = Scene(podman, "push")
    folder = work_folder(scene, archive_or_skip(programs))
    for line in commands_of("push"):
        run_as_written(podman, folder, re.sub(r"docker://\S+", f"oci:{folder}/pushed:1.0.0", line))
    index = (folder / "pushed/index.json").read_text()
    digest = re.search(r"sha256:([0-9a-f]{64})", index).group(1)
    platforms = (folder / f"pushed/blobs/sha256/{digest}").read_text()
    for arch in ("amd64", "arm64"):
        assert f'"architecture":"{arch}"' in platforms, platforms

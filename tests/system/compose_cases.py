"""The compose suite's cases: the README's compose files and docs/compose.md's,
each ending of the cache, the outages, the start race and the sidecar, as
one compose project each on a tool's engine. test_compose.py runs them.
"""

import concurrent.futures
import contextlib
import os
import re
import select
import signal
import threading
import time
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path


import compose
import docs
import engines
import images
import processes
from suite import REFUSED, STAND_INS

END_BOUND = 15  # the worker must end this soon after its cache (a stop takes up to 10 s)
EARLY = 5  # seconds a sidecar's end came before its job's, at least, to count as early
KEEPS_RUNNING = 5  # a worker that must not end is watched this long
COMEBACK = 45  # once the cache is back, the worker gets this long to watch again
# After a long outage Docker's next restart of the worker may be a minute
# away: its back-off doubles up to that.
LATE_COMEBACK = 90
PATIENCE = 60  # up, images and first watches
POOL = 4  # cases of one tool that run at the same time

PAGE = docs.TOP / docs.COMPOSE_PAGE  # the other files and commands


@dataclass(frozen=True)
class Form:
    """A compose file: the README's own (file) or a variant of the suite's (text)."""
    file: str  # its name in the work folder
    service: str  # the watched service
    port: int
    text: str = ""  # the suite's own file; empty: the README's
    readme: bool = True
    watchdog: str = ""  # the service that runs the watchdog, where the worker's image has none


# The README's file, and two others for the worker beside its cache: the
# one closest to `docker run --network container:cache`, and one whose
# namespace belongs to a service that never ends.
SHARED = """services:
  cache:
    image: redis:7
    restart: always
  worker:
    image: my-app-watched:1
    pull_policy: never
    entrypoint: ["sh", "-c", "(conn-watchdog localhost 6379 || kill -TERM 1) & exec worker --serve"]
    init: true
    restart: on-failure
    network_mode: "service:cache"
"""
HOLDER = """services:
  net:
    image: my-app-watched:1
    pull_policy: never
    entrypoint: ["sleep", "infinity"]
    init: true
  cache:
    image: redis:7
    restart: always
    network_mode: "service:net"
  worker:
    image: my-app-watched:1
    pull_policy: never
    entrypoint: ["sh", "-c", "(conn-watchdog localhost 6379 || kill -TERM 1) & exec worker --serve"]
    init: true
    restart: on-failure
    network_mode: "service:net"
"""
# The README's file for an image without a shell, and the same with the
# watchdog in the worker's network namespace too.
UNTOUCHED = docs.COMPOSE_UNTOUCHED.files()["compose-untouched.yaml"]
IN_PID = '    pid: "service:worker"\n'
assert UNTOUCHED.count(IN_PID) == 1, "compose-untouched.yaml no longer joins the worker's PID namespace"
UNTOUCHED_NET = UNTOUCHED.replace(IN_PID, IN_PID + '    network_mode: "service:worker"\n')
# podman takes a container's name, as podman-compose names it in a project.
UNTOUCHED_PODMAN = UNTOUCHED.replace(IN_PID, '    pid: "container:{project}_worker_1"\n')
FORMS = {
    "network": Form("compose.yaml", "cache", 6379),
    "shared": Form("compose.yaml", "cache", 6379, SHARED, readme=False),
    "holder": Form("compose.yaml", "cache", 6379, HOLDER, readme=False),
    "lifeline": Form("compose-db.yaml", "db", 6432),
    "untouched": Form("compose-untouched.yaml", "cache", 6379, watchdog="watchdog"),
    "untouched-net": Form("compose-untouched.yaml", "cache", 6379, UNTOUCHED_NET, readme=False, watchdog="watchdog"),
    "untouched-podman": Form("compose-untouched.yaml", "cache", 6379, UNTOUCHED_PODMAN, readme=False,
                             watchdog="watchdog"),
}


@dataclass(frozen=True)
class Ending:
    label: str
    action: str  # what ends the watch
    restores: str = ""  # the compose command that brings the cache back; "" where it comes back by itself
    ends: bool = True


ENDINGS = {
    "closes": Ending("the cache closes the connection", "close"),
    "killed": Ending("`compose kill cache`, then `compose start cache`", "kill", "start"),
    "stopped": Ending("`compose stop cache`, then `compose start cache`", "stop", "start"),
    "crashes": Ending("the cache's server is killed (`kill -9`), the engine restarts it", "crash"),
    "restart": Ending("`compose restart cache`", "restart"),
    "up-again": Ending("`compose up -d` again, nothing changed", "up", ends=False),
}


@dataclass(frozen=True)
class Case:
    kind: str  # ending, untouched (an ending), outage, race, untouched-race, sidecar, abort
    form: str = "network"
    ending: str = ""
    healthy: bool = True  # race: with depends_on ... service_healthy
    down: int = 0  # outage: seconds from the cache's end until the suite starts it again
    engine: str = ""  # the one engine whose tools run it; "": every one


CASES = {f"{form}-{ending}": Case("ending", form, ending)
         for form in ("network", "shared", "holder") for ending in ENDINGS}
CASES.update({f"lifeline-{ending}": Case("ending", "lifeline", ending)
              for ending in ("killed", "stopped", "crashes", "restart")})
# The README's file through outages of a chosen length: how long the worker
# waits once the cache is back, and what it does meanwhile.
CASES.update({f"{ending}-{down}s": Case("outage", "network", ending, down=down)
              for ending, down in (("stopped", 12), ("stopped", 65), ("killed", 12))})
# The release image beside the untouched application image, in its PID
# namespace: every ending; in its network namespace too, three; podman,
# which refuses pid: service:worker, once, then the container by its name.
CASES.update({f"untouched-{ending}": Case("untouched", "untouched", ending,
                                          engine="" if ending == "closes" else "docker") for ending in ENDINGS})
CASES.update({f"untouched-net-{ending}": Case("untouched", "untouched-net", ending, engine="docker")
              for ending in ("closes", "killed", "restart")})
CASES.update({f"untouched-podman-{ending}": Case("untouched", "untouched-podman", ending, engine="podman")
              for ending in ("closes", "killed", "restart")})
CASES.update({
    "untouched-race": Case("untouched-race", "untouched", healthy=False, engine="docker"),
    "untouched-podman-race": Case("untouched-race", "untouched-podman", healthy=False, engine="podman"),
    "race-healthy": Case("race", healthy=True),
    "race-plain": Case("race", healthy=False),
    "sidecar": Case("sidecar"),
    "abort-on-container-exit": Case("abort"),
})


@dataclass(frozen=True)
class Row:
    tool: str
    case: str
    up: str = "ok"  # "ok", or what went wrong with the up command
    up_s: float = -1.0  # how long the up command took
    watched: bool = False  # the worker (or sidecar) watched after up
    watch_s: float = -1.0  # race: from up to the worker watching
    listen_s: float = -1.0  # race: from up to the cache listening
    ended: bool = False  # the watching container's process 1 ended after the ending
    end_s: float = -1.0  # from the ending (its command's start) to that end
    after_cache_s: float = -1.0  # from the end of the cache's process 1 to that end
    cache_s: float = -1.0  # from the ending to the cache listening again
    back: bool = False  # the worker watched again after the cache was back
    back_s: float = -1.0  # from the ending to the worker watching again
    early: bool = False  # sidecar, abort: the sidecar had ended before its job did
    restarts: int = -1  # the worker's restarts after the ending (race: until it watched), as the engine counts
    refused: bool = False  # race: a try of the worker found the cache not listening yet
    starts: int = 0  # race: the worker's starts until it watched, as its own log tells them
    status: str = ""  # exit statuses where they matter
    note: str = ""
    recovered: bool = False  # a worker that was not back watched again after `compose up -d`
    recover_s: float = -1.0  # from that up's start until it watched
    # outage:
    left_down: bool = False  # the engine did not bring the cache back by itself while it was down
    self_s: float = -1.0  # where it did: from the cache's end until it listened again
    down_s: float = -1.0  # from the cache's end until it listened again
    down_restarts: int = -1  # the worker's restarts from its end until the cache was started again
    waited_s: float = -1.0  # from the worker's end until the cache was started again
    late_s: float = -1.0  # from the cache listening again until the worker watched
    watch_after_s: float = -1.0  # from the worker's end until it watched again
    # (seconds from the worker's end, line): what the worker's tries wrote
    # after its end, but for the worker's own lines: one line each failed try.
    tries: tuple = ()
    # untouched:
    watchdog_exit: str = ""  # how the watchdog's first run after the ending exited, as its engine says
    watchdog_restarts: int = -1  # as the engine counts them, after the ending (race: until it watched)
    shares: bool = False  # the watchdog was seen in the worker's PID namespace
    unwatched_s: float = -1.0  # race: from the worker's start, as its log stamps it, until it was watched
    failed: tuple = ()  # race: what the watchdog's failed tries printed, each line once


# --- Images and folders --------------------------------------------------------------------

def prepare_images(engine, programs):
    """Every image the README's compose files name, made the README's way
    where the README shows how."""
    base = Path(engine.box.folder, "tmp", "images")
    engines.load_release_image(engine, programs, base / "load")
    compose.stand_ins(engine, base)
    for line in docs.CONTAINER.commands("docker build "):
        engine.typed(line, docs.files_of(base / "app", docs.CONTAINER))
    rootfs = programs["debian_rootfs"]
    assert os.path.exists(rootfs), f"{rootfs} is missing: tools/setup all makes it"
    compose.postgres_stand_in(engine, rootfs)
    # The lifeline's builds in its order (the record holds each section's
    # order); my-app-watched:1 then has the lifeline's entry point, which
    # the compose files replace with their own.
    db = docs.files_of(base / "db", docs.CONTAINER, docs.LIFELINE)
    for line in docs.LIFELINE.commands("docker build "):
        engine.typed(line, db)
    engine.build("my-job:1", f"FROM {engines.DEBIAN}\nCOPY lifeline.sh make-report /usr/local/bin/\n"
                 "ENV REPORT_STATUS=0 REPORT_SECONDS=30\n", [db / "lifeline.sh", STAND_INS / "make-report"])
    engine.build("my-proxy:1", f"FROM {engines.IMAGE}\nRUN ln -s worker /usr/local/bin/proxy\n")
    # The application as it ships, the worker alone, with no shell and no init.
    assert engine("tag", images.APP_IMAGE, "my-static-app:1").ok


def work_folder(engine, case_id):
    """The case's folder, with the compose files of the README and of
    docs/compose.md; its name is the compose project's."""
    folder = docs.files_of(Path(engine.box.folder, "tmp", f"{case_id}"), docs.COMPOSE, docs.COMPOSE_UNTOUCHED)
    for _, _, name, text in docs.files([PAGE]):
        (folder / name).write_text(text)
    (folder / "db.env").write_text("POSTGRES_PASSWORD=only-for-tests\n")
    return folder


def up_line(form, extra=""):
    """The README's up command for a form's file (and an override file)."""
    files = "" if form.file == "compose.yaml" and not extra else f"-f {form.file} "
    wanted = f"docker compose {files}{f'-f {extra} ' if extra else ''}up -d"
    return docs.lookup(wanted, [docs.README, PAGE])


# --- One case ---------------------------------------------------------------------------------

class Stage:
    """A compose project of one case, and what the suite sees of it."""

    def __init__(self, engine, case_id, form):
        self.engine, self.form = engine, form
        self.folder = work_folder(engine, case_id)  # a case that runs several times: one per run
        self.project = case_id
        self.file_args = [] if form.file == "compose.yaml" else ["-f", form.file]
        if form.text:
            (self.folder / form.file).write_text(form.text.replace("{project}", self.project))

    def compose(self, *args, timeout=120):
        return self.engine.compose(str(self.folder), *self.file_args, *args, timeout=timeout)

    def container(self, service):
        return self.engine.project_container(self.project, service)

    def pid1(self, service):
        found = self.container(service)
        return self.engine.pid1(found) if found else None

    def serving(self):
        """The host PID of the watched service's process 1 while it listens, or None."""
        pid = self.pid1(self.form.service)
        return pid if compose.listening(pid, self.form.port) else None

    def watching(self, old=None):
        """The worker's process 1 while it is watched (and is not old), or
        None: by itself, or by a watchdog in its PID namespace."""
        server, worker = self.serving(), self.pid1("worker")
        if not (server and worker and worker != old and compose.connections(server, self.form.port)):
            return None
        if self.form.watchdog and not self.shared(worker):
            return None
        return worker

    def shared(self, worker):
        """Whether the watchdog's container runs in the worker's PID namespace."""
        watchdog = self.pid1(self.form.watchdog)
        return bool(watchdog) and compose.same_pid_namespace(watchdog, worker)

    def exited(self, service):
        """True once the service's container has run and exited."""
        found = self.container(service)
        return bool(found) and self.engine.inspect(found, "{{.State.Status}}") == "exited"

    def state(self, service):
        """What the engine says of the service's container: its state, last
        exit status and error, and whose PID namespace it joins."""
        found = self.container(service)
        said = "{{.State.Status}} {{.State.ExitCode}} {{.State.Error}} pid {{.HostConfig.PidMode}}"
        return self.engine.inspect(found, said) if found else "(no container)"

    def restarts(self, service="worker"):
        found = self.container(service)
        count = self.engine.inspect(found, "{{.RestartCount}}") if found else ""
        return int(count) if count.isdigit() else -1

    def all_logs(self, service):
        """Everything the service's container wrote, over all its runs."""
        found = self.container(service)
        result = self.engine("logs", found) if found else None
        return result.out + result.err if result else "(no container)"

    def logs(self, service):
        return processes.tail(self.all_logs(service), 8)

    def stamped_lines(self, service="worker"):
        """(time, line) of every line the service's container wrote, over
        all its runs, in order: the engine stamps each as it comes."""
        found = self.container(service)
        result = self.engine("logs", "--timestamps", found) if found else None
        lines = []
        for line in (result.out + "\n" + result.err).splitlines() if result else ():
            stamp = STAMP.match(line)
            if stamp:
                day, fraction, zone, text = stamp.groups()
                zone = "+00:00" if zone in (None, "Z") else zone
                # podman stamps each write, and a line may take several: the
                # stamps of the later ones stand inside it.
                text = re.sub(STAMPED, "", text).rstrip()
                lines.append((datetime.fromisoformat(day + zone).timestamp() + float(fraction or 0), text))
        return sorted(lines)

    def up_again(self):
        """`compose up -d` as the README shows it, for this form's file."""
        where = "" if self.form.readme else f"with the suite's own {self.form.file}"
        return self.engine.typed_compose(up_line(self.form), self.folder, timeout=PATIENCE, where=where)

    def close(self):
        done = self.compose("down", "-t", "0", timeout=120)
        if not done.ok:  # what down left, removed by hand
            ids = self.engine("ps", "--all", "--quiet", "--filter",
                              f"label=com.docker.compose.project={self.project}").out.split()
            if ids:
                self.engine("rm", "--force", *ids, timeout=60)


class Ends:
    """When the cache's process 1, the worker's and the watchdog's
    container's (where it has one) ended, seen through pidfds by a thread
    of its own while the ending's command runs."""

    def __init__(self, cache, worker, bound, watchdog=None):
        self.cache = self.worker = self.watchdog = None
        self.bound = bound
        named = {"cache": cache, "worker": worker, **({"watchdog": watchdog} if watchdog else {})}
        self._ends = [processes.ProcessEnd(pid) for pid in named.values()]
        self._names = list(named)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        fds = {end.fd: name for end, name in zip(self._ends, self._names)}
        while fds and not self._done.is_set():
            for fd in select.select(list(fds), [], [], 0.1)[0]:
                setattr(self, fds.pop(fd), time.monotonic())

    def worker_ended(self, cache_too=False):
        """True once the worker's process 1 ended (and the cache's, if
        asked), within the bound after the ending."""
        processes.wait_until(lambda: self.worker is not None and (self.cache is not None or not cache_too),
                           self.bound, 0.01)
        self._done.set()
        self._thread.join()
        for end in self._ends:
            end.close()
        return self.worker is not None


def up_and_watch(engine, stage, form, case_id):
    """up -d (as the README types it, for its own files), then the worker's
    watch: (seconds up took, the worker's process 1, None), or a Row that
    says which failed in place of the last."""
    t0 = time.monotonic()
    up = engine.typed_compose(up_line(form), stage.folder, timeout=PATIENCE) if form.readme else \
        stage.compose("up", "-d", timeout=PATIENCE)
    up_s = time.monotonic() - t0
    if not up.ok:
        return up_s, None, Row(engine.tool_name, case_id, up=f"exit {up.status}: {processes.tail(up.out + up.err, 3)}",
                               up_s=up_s)
    worker = processes.wait_until(stage.watching, PATIENCE, 0.2)
    if not worker:
        note = f"never watched; worker: {stage.logs('worker')}"
        shares = False
        if form.watchdog:
            running = stage.pid1("worker")
            shares = bool(running) and stage.shared(running)
            note += f"; watchdog: {stage.logs(form.watchdog)}; {stage.state(form.watchdog)}; " \
                    f"{'in' if shares else 'not in'} the worker's PID namespace; up: {processes.tail(up.out + up.err, 4)}"
        return up_s, None, Row(engine.tool_name, case_id, up_s=up_s, shares=shares, note=note)
    return up_s, worker, None


def trigger(stage, ending):
    """Ends the watch the ending's way."""
    service = stage.form.service
    if ending.action == "close":
        for pid in compose.processes_named(stage.pid1(service), "cat"):
            os.kill(pid, signal.SIGTERM)  # the stand-in's handler of one connection
    elif ending.action == "crash":
        server = stage.pid1(service)
        crashed = compose.processes_named(server, "nc") or [server]  # nc for the cache, postgres for the db
        os.kill(crashed[0], signal.SIGKILL)
    elif ending.action == "up":
        stage.up_again()
    else:
        stage.compose(ending.action, service, timeout=60)


def run_ending(engine, case_id, case):
    form, ending = FORMS[case.form], ENDINGS[case.ending]
    stage = Stage(engine, case_id, form)
    try:
        up_s, worker, failed = up_and_watch(engine, stage, form, case_id)
        if failed:
            return failed
        before = stage.restarts()
        watchdog = stage.pid1(form.watchdog) if form.watchdog else None
        watchdog_before = stage.restarts(form.watchdog) if form.watchdog else -1
        ends = Ends(stage.pid1(form.service), worker, END_BOUND if ending.ends else KEEPS_RUNNING, watchdog)
        t0, since = time.monotonic(), time.time()
        trigger(stage, ending)
        # The cache's process 1 is seen to end after the rest of its
        # container is killed: a lifeline closes first, and ends the worker.
        ended = ends.worker_ended(cache_too=ending.ends and ending.action != "close")
        end_s = ends.worker - t0 if ended else -1.0
        if ending.restores:
            stage.compose(ending.restores, form.service, timeout=60)

        def watchdog_side():
            """Asked last, when the engine has long written down the end."""
            if not form.watchdog:
                return {}
            # 0 once it has signalled; 137 where the end of the worker's
            # namespace killed it first.
            # podman answers nothing for a span that ends now: a moment later.
            name = stage.container(form.watchdog)
            exits = stage.engine.exits(name, since, time.time() + 1)
            if not exits and stage.engine.inspect(name, "{{.State.Running}}").strip() != "true":
                # Docker once wrote no end down for a watchdog whose restart
                # then failed to join the restarting worker's namespace; its
                # state, left at that end, keeps the status.
                exits = [stage.engine.inspect(name, "{{.State.ExitCode}}").strip()]
            return {"watchdog_exit": exits[0] if exits else "", "shares": True,
                    "watchdog_restarts": stage.restarts(form.watchdog) - watchdog_before}

        if not ending.ends and not ended:
            back = bool(stage.watching())
            beside = watchdog_side()
            return Row(engine.tool_name, case_id, up_s=up_s, watched=True, back=back,
                       back_s=0.0 if back else -1.0, restarts=stage.restarts() - before, **beside)
        cache = processes.wait_until(stage.serving, PATIENCE, 0.1)
        cache_s = time.monotonic() - t0 if cache else -1.0
        again = processes.wait_until(lambda: stage.watching(worker), COMEBACK, 0.2) if cache else None
        back_s = time.monotonic() - t0 if again else -1.0
        restarts = stage.restarts() - before
        beside = watchdog_side()
        note = "" if again else f"worker: {stage.logs('worker')}"
        if not again and form.watchdog:
            note += f"; watchdog: {stage.logs(form.watchdog)}; {stage.state(form.watchdog)}"
        recovered, recover_s = False, -1.0
        if cache and not again:
            # What a user does then: up again, which starts what is not running.
            t1 = time.monotonic()
            if stage.up_again().ok:
                recovered = bool(processes.wait_until(lambda: stage.watching(worker), PATIENCE, 0.2))
                recover_s = time.monotonic() - t1 if recovered else -1.0
        return Row(engine.tool_name, case_id, up_s=up_s, watched=True, ended=ended, end_s=end_s,
                   after_cache_s=max(0.0, ends.worker - ends.cache) if ended and ends.cache else -1.0,
                   cache_s=cache_s,
                   back=bool(again), back_s=back_s, restarts=restarts, note=note, recovered=recovered,
                   recover_s=recover_s, **beside)
    finally:
        stage.close()


WORKER_SAYS = "worker: "  # the lines of the stand-in worker itself; the watchdog's are the others
STAMPED = r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:?\d\d)? "  # as the engines stamp their logs
STAMP = re.compile(f"^{STAMPED}(.*)$")


def run_outage(engine, case_id, case):
    """The cache stopped or killed; the suite starts it again case.down
    seconds after its end, unless the engine did first."""
    form, ending = FORMS[case.form], ENDINGS[case.ending]
    stage = Stage(engine, case_id, form)
    try:
        up_s, worker, failed = up_and_watch(engine, stage, form, case_id)
        if failed:
            return failed
        before = stage.restarts()
        ends = Ends(stage.pid1(form.service), worker, END_BOUND)
        t0 = time.monotonic()
        trigger(stage, ending)
        if not ends.worker_ended(cache_too=True):
            return Row(engine.tool_name, case_id, up_s=up_s, watched=True, note="the worker did not end")
        gone = ends.cache
        ended_at = time.time() - (time.monotonic() - ends.worker)  # as the engine stamps its logs
        # Polled slowly: over a minute, the engine's commands are a load of their own.
        by_itself = processes.wait_until(stage.serving, gone + case.down - time.monotonic(), 0.5)
        self_s = time.monotonic() - gone if by_itself else -1.0
        down_restarts, waited_s = stage.restarts() - before, time.monotonic() - ends.worker
        if not by_itself:
            stage.compose(ending.restores, form.service, timeout=60)
        cache = processes.wait_until(stage.serving, PATIENCE, 0.1)
        t_cache = time.monotonic()
        again = processes.wait_until(lambda: stage.watching(worker), LATE_COMEBACK, 0.2) if cache else None
        late_s = time.monotonic() - t_cache if again else -1.0
        watch_after_s = time.monotonic() - ends.worker if again else -1.0
        restarts = stage.restarts() - before
        tries = tuple((round(when - ended_at, 3), line) for when, line in stage.stamped_lines()
                      if when > ended_at - 0.05 and line.strip() and not line.startswith(WORKER_SAYS))
        return Row(engine.tool_name, case_id, up_s=up_s, watched=True, ended=True, end_s=ends.worker - t0,
                   after_cache_s=ends.worker - gone, cache_s=(t_cache - t0) if cache else -1.0,
                   back=bool(again), back_s=(time.monotonic() - t0) if again else -1.0,
                   restarts=restarts, left_down=not by_itself, self_s=self_s,
                   down_s=(t_cache - gone) if cache else -1.0, down_restarts=down_restarts, waited_s=waited_s,
                   late_s=late_s, watch_after_s=watch_after_s, tries=tries,
                   note="" if again else f"worker: {stage.logs('worker')}")
    finally:
        stage.close()


def slow_cache(text):
    """The README's file with a cache that listens 5 s after its start."""
    return text.replace("    image: redis:7\n", '    image: redis:7\n    environment:\n      LISTEN_AFTER: "5"\n', 1)


def run_race(engine, case_id, case):
    """The README's file as typed, alone or with the health check's
    override, and a cache that is slow to listen."""
    readme = docs.COMPOSE.files()["compose.yaml"]
    form = Form("compose.yaml", "cache", 6379, slow_cache(readme), readme=False)
    stage = Stage(engine, case_id, form)
    line = up_line(form, "compose-healthy.yaml" if case.healthy else "")
    try:
        t0 = time.monotonic()
        up = engine.background(compose.as_typed(line, engine.tool), str(stage.folder), stage.folder / "up.log")
        listen = processes.wait_until(stage.serving, PATIENCE, 0.1)
        listen_s = time.monotonic() - t0 if listen else -1.0
        worker = processes.wait_until(stage.watching, PATIENCE, 0.2)
        watch_s = time.monotonic() - t0 if worker else -1.0
        restarts = stage.restarts()
        # A busy engine may start the worker only after the cache listens.
        # A refused try ends its container, so the one that watches is
        # another start; the worker's own log counts them, where podman's
        # count missed a start on a busy machine (0 restarts, three times).
        said = stage.all_logs("worker")
        refused, starts = REFUSED in said, said.count("worker: started as process")
        try:
            status = up.wait(timeout=max(1, PATIENCE - (time.monotonic() - t0)))
            up_text = "ok" if status == 0 else \
                f"exit {status}: {processes.tail(processes.read_text(stage.folder / 'up.log'), 3)}"
        except Exception:
            processes.kill_group(up.pid)
            up.wait()
            status, up_text = -1, f"did not return within {PATIENCE} s"
        docs.ran(line, status, compose.as_typed(line, engine.tool),
                 f"on {engine.tool_name}, in a sandbox, with a cache that listens 5 s after its start")
        return Row(engine.tool_name, case_id, up=up_text, up_s=time.monotonic() - t0, watched=bool(worker),
                   watch_s=watch_s, listen_s=listen_s, restarts=restarts, refused=refused, starts=starts,
                   note="" if worker else f"worker: {stage.logs('worker')}")
    finally:
        stage.close()


def run_untouched_race(engine, case_id, case):
    """compose-untouched.yaml with a cache that is slow to listen: the
    watchdog's tries fail and signal nobody, the worker runs on unwatched,
    and the watchdog's restart policy tries again."""
    form = FORMS[case.form]
    form = Form(form.file, form.service, form.port, slow_cache(form.text or UNTOUCHED), readme=False,
                watchdog=form.watchdog)
    stage = Stage(engine, case_id, form)
    try:
        t0 = time.monotonic()
        up = stage.compose("up", "-d", timeout=PATIENCE)
        if not up.ok:
            return Row(engine.tool_name, case_id, up=f"exit {up.status}: {processes.tail(up.out + up.err, 3)}")
        listen = processes.wait_until(stage.serving, PATIENCE, 0.1)
        listen_s = time.monotonic() - t0 if listen else -1.0
        worker = processes.wait_until(stage.watching, PATIENCE, 0.2)
        watch_s, watched_at = (time.monotonic() - t0, time.time()) if worker else (-1.0, 0.0)
        started = [when for when, line in stage.stamped_lines() if line.startswith("worker: started as process")]
        said = stage.all_logs("watchdog")
        failed = tuple(sorted({line.strip() for line in said.splitlines() if line.strip()}))
        return Row(engine.tool_name, case_id, up_s=time.monotonic() - t0, watched=bool(worker), watch_s=watch_s,
                   listen_s=listen_s, restarts=stage.restarts(), starts=len(started),
                   watchdog_restarts=stage.restarts("watchdog"), refused=REFUSED in said, failed=failed,
                   unwatched_s=watched_at - started[0] if worker and started else -1.0,
                   shares=bool(worker), note="" if worker else f"watchdog: {stage.logs('watchdog')}")
    finally:
        stage.close()


NO_WATCHDOG = re.compile(r'command: \["tini", "-e", "143", "--", "sh", "-c", ".*"\]')


def run_sidecar(engine, case_id, case):
    """The job and its sidecar: up -d as the README shows, or the same
    project with a plain sidecar under `up --abort-on-container-exit`."""
    form = Form("compose-job.yaml", "job", 7000)
    stage = Stage(engine, case_id, form)
    try:
        t0 = time.monotonic()
        if case.kind == "sidecar":
            up = engine.typed_compose(up_line(form), stage.folder, timeout=PATIENCE)
            runner = None
            if not up.ok:
                return Row(engine.tool_name, case_id, up=f"exit {up.status}: {processes.tail(up.out + up.err, 3)}")
        else:
            path = stage.folder / form.file
            path.write_text(NO_WATCHDOG.sub('command: ["tini", "--", "proxy", "--serve"]', path.read_text()))
            runner = engine.background(f"{engine.tool.typed} -f {form.file} up --abort-on-container-exit "
                                       "--exit-code-from job", str(stage.folder), stage.folder / "up.log")
        def job_watched():
            # Watched at once, so that its end is seen while the proxy is
            # looked for; a process of a start that failed is gone by then,
            # and the engine tells of the next.
            pid = stage.pid1("job")
            try:
                return processes.ProcessEnd(pid) if pid else None
            except ProcessLookupError:
                return None

        job_end = processes.wait_until(job_watched, PATIENCE, 0.1)
        job = job_end.pid if job_end else None
        # The proxy may be stopped before the job ends, even before it is
        # seen: then its container has exited while the job runs.
        proxy = processes.wait_until(lambda: stage.pid1("proxy") or stage.exited("proxy"), PATIENCE, 0.1)
        if not (job and proxy):
            if job_end:
                job_end.close()
            return Row(engine.tool_name, case_id, note=f"job {job}, proxy {proxy}: {stage.logs('proxy')}")
        with contextlib.ExitStack() as stack, job_end:
            try:
                proxy_end = stack.enter_context(processes.ProcessEnd(proxy)) if proxy is not True else None
            except ProcessLookupError:
                proxy_end = None
            watched = runner is not None or bool(processes.wait_until(lambda: compose.connections(job, 7000), 15, 0.1))
            if proxy_end is None:
                early = True
            else:
                # A watching sidecar may end a moment before the job's
                # process 1 does; early is seconds before.
                first = select.select([job_end.fd, proxy_end.fd], [], [], PATIENCE)[0]
                early = first == [proxy_end.fd] and not job_end.ended(EARLY)
            job_ended = job_end.ended(PATIENCE)
            t_job = time.monotonic()
            ended = job_ended and (early or proxy_end.ended(END_BOUND))
            end_s = time.monotonic() - t_job if ended and not early else -1.0
        up_text = "ok"
        if runner:
            try:
                up_text = f"up exited {runner.wait(timeout=30)}"
            except Exception:
                processes.kill_group(runner.pid)
                runner.wait()
                up_text = "up did not return"
        codes = [engine.inspect(stage.container(s), "{{.State.ExitCode}}") for s in ("job", "proxy")]
        note = "" if ended else f"proxy: {stage.logs('proxy')}"
        if runner and up_text != "up exited 0":
            note += f"up: {processes.tail(processes.read_text(stage.folder / 'up.log'), 6)}"
        return Row(engine.tool_name, case_id, up=up_text if runner else "ok", up_s=time.monotonic() - t0,
                   watched=watched, ended=ended, end_s=end_s, early=early, status=f"job {codes[0]}, proxy {codes[1]}",
                   note=note)
    finally:
        stage.close()


def run_case(engine, case_id):
    """A case's row; a tuple of rows, one a run, for a case the tool repeats."""
    case = CASES[case_id]
    runner = {"ending": run_ending, "untouched": run_ending, "outage": run_outage, "race": run_race,
              "untouched-race": run_untouched_race, "sidecar": run_sidecar, "abort": run_sidecar}[case.kind]
    runs = dict(engine.tool.repeats).get(case_id, 1)
    if runs == 1:
        return runner(engine, case_id, case)
    # Side by side, each a project of its own: one after another, they would take minutes.
    with concurrent.futures.ThreadPoolExecutor(runs, thread_name_prefix=case_id) as pool:
        return tuple(pool.map(lambda n: runner(engine, f"{case_id}-{n}", case), range(1, runs + 1)))

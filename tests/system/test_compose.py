"""The README's compose files, run as written by each compose tool on its engine.

compose v2 on Docker 26 and podman-compose 1.3 on podman 5 (Debian 13),
docker-compose 1.29 on Docker 20.10 and podman-compose 1.0.3 on podman 4.3
(Debian 12). For every tool: the README's files with the README's commands;
how each way of ending the cache ends the worker, and whether and when the
worker is back watching once the cache is back, for the README's form
(the project's network) and two others, and whether `up -d` brings back a
worker that is not; outages of the cache of 12 and 65 s, and what the
worker does meanwhile; the start race with and without
`depends_on: ... service_healthy`; and the sidecar against
`--abort-on-container-exit`.
"""

import concurrent.futures
import contextlib
import math
import os
import re
import select
import signal
import threading
import time
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from types import MappingProxyType

import pytest

import compose
import docs
import engines
import sandbox
import measured
from suite import REFUSED, STAND_INS, report, row, run_table, skip_if

END_BOUND = 15  # the worker must end this soon after its cache (a stop takes up to 10 s)
EARLY = 5  # seconds a sidecar's end came before its job's, at least, to count as early
KEEPS_RUNNING = 5  # a worker that must not end is watched this long
COMEBACK = 45  # once the cache is back, the worker gets this long to watch again
# After a long outage Docker's next restart of the worker may be a minute
# away: its back-off doubles up to that.
LATE_COMEBACK = 90
PATIENCE = 60  # up, images and first watches
POOL = 4  # cases of one tool that run at the same time

COMPOSE = "Use with Compose"  # the README's section
PAGE = docs.TOP / "docs/compose.md"  # the other files and commands
HOLDS = "A server that holds silent connections"
LIFELINE = "A lifeline beside a server"
SIDECAR = "A sidecar that ends"


@dataclass(frozen=True)
class Form:
    """A compose file: the README's own (file) or a variant of the suite's (text)."""
    file: str  # its name in the work folder
    service: str  # the watched service
    port: int
    text: str = ""  # the suite's own file; empty: the README's
    readme: bool = True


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
FORMS = {
    "network": Form("compose.yaml", "cache", 6379),
    "shared": Form("compose.yaml", "cache", 6379, SHARED, readme=False),
    "holder": Form("compose.yaml", "cache", 6379, HOLDER, readme=False),
    "lifeline": Form("compose-db.yaml", "db", 6432),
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
    kind: str  # ending, outage, race, sidecar, abort
    form: str = "network"
    ending: str = ""
    healthy: bool = True  # race: with depends_on ... service_healthy
    down: int = 0  # outage: seconds from the cache's end until the suite starts it again


CASES = {f"{form}-{ending}": Case("ending", form, ending)
         for form in ("network", "shared", "holder") for ending in ENDINGS}
CASES.update({f"lifeline-{ending}": Case("ending", "lifeline", ending)
              for ending in ("killed", "stopped", "crashes", "restart")})
# The README's file through outages of a chosen length: how long the worker
# waits once the cache is back, and what it does meanwhile.
CASES.update({f"{ending}-{down}s": Case("outage", "network", ending, down=down)
              for ending, down in (("stopped", 12), ("stopped", 65), ("killed", 12))})
CASES.update({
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


# --- Images and folders --------------------------------------------------------------------

LOAD = {"podman": "skopeo copy oci-archive:conn-watchdog-1.0.0.oci.tar containers-storage:",
        "docker": "skopeo copy oci-archive:conn-watchdog-1.0.0.oci.tar docker-daemon:"}


def shown(heading, start):
    return [c for c in docs.section(heading).commands if c.startswith(start)]


def files_of(folder, *sections):
    folder.mkdir(parents=True, exist_ok=True)
    for name in sections:
        for file, text in docs.section(name).files.items():
            (folder / file).write_text(text)
            if text.startswith("#!"):
                os.chmod(folder / file, 0o755)
    return folder


def prepare_images(engine, programs):
    """Every image the README's compose files name, made the README's way
    where the README shows how."""
    base = Path(engine.box.folder, "tmp", "images")
    load = base / "load"
    load.mkdir(parents=True)
    archive = programs["archive"]
    assert archive and os.path.exists(archive), \
        f"the release image {archive} is missing: run tools/release first (it writes dist/)"
    (load / Path(archive).name).symlink_to(archive)
    for line in shown("Install", LOAD[engine.command]):
        engine.typed(line, load)
    compose.stand_ins(engine, base)
    for line in shown(HOLDS, "docker build "):
        engine.typed(line, files_of(base / "app", HOLDS))
    rootfs = programs["debian_rootfs"]
    assert os.path.exists(rootfs), f"{rootfs} is missing: tools/setup all makes it"
    compose.postgres_stand_in(engine, rootfs)
    # The lifeline's builds in its order (the record holds each section's
    # order); my-app-watched:1 then has the lifeline's entry point, which
    # the compose files replace with their own.
    db = files_of(base / "db", HOLDS, LIFELINE)
    for line in shown(LIFELINE, "docker build "):
        engine.typed(line, db)
    engine.build("my-job:1", f"FROM {engines.DEBIAN}\nCOPY lifeline.sh make-report /usr/local/bin/\n"
                 "ENV REPORT_STATUS=0 REPORT_SECONDS=30\n", [db / "lifeline.sh", STAND_INS / "make-report"])
    engine.build("my-proxy:1", f"FROM {engines.IMAGE}\nRUN ln -s worker /usr/local/bin/proxy\n")


def work_folder(engine, case_id):
    """The case's folder, with the compose files of the README and of
    docs/compose.md; its name is the compose project's."""
    folder = files_of(Path(engine.box.folder, "tmp", f"{case_id}"), COMPOSE)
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
            (self.folder / form.file).write_text(form.text)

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
        """The worker's process 1 while it watches (and is not old), or None."""
        server, worker = self.serving(), self.pid1("worker")
        if server and worker and worker != old and compose.connections(server, self.form.port):
            return worker
        return None

    def exited(self, service):
        """True once the service's container has run and exited."""
        found = self.container(service)
        return bool(found) and self.engine.inspect(found, "{{.State.Status}}") == "exited"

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
        return sandbox.tail(self.all_logs(service), 8)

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
        where = "" if self.form.readme else "with the suite's own compose.yaml"
        return self.engine.typed_compose(up_line(self.form), self.folder, timeout=PATIENCE, where=where)

    def close(self):
        done = self.compose("down", "-t", "0", timeout=120)
        if not done.ok:  # what down left, removed by hand
            ids = self.engine("ps", "--all", "--quiet", "--filter",
                              f"label=com.docker.compose.project={self.project}").out.split()
            if ids:
                self.engine("rm", "--force", *ids, timeout=60)


class Ends:
    """When the cache's process 1 and the worker's ended, seen through
    pidfds by a thread of its own while the ending's command runs."""

    def __init__(self, cache, worker, bound):
        self.cache = self.worker = None
        self.bound = bound
        self._ends = [sandbox.ProcessEnd(cache), sandbox.ProcessEnd(worker)]
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        fds = {self._ends[0].fd: "cache", self._ends[1].fd: "worker"}
        while fds and not self._done.is_set():
            for fd in select.select(list(fds), [], [], 0.1)[0]:
                setattr(self, fds.pop(fd), time.monotonic())

    def worker_ended(self, cache_too=False):
        """True once the worker's process 1 ended (and the cache's, if
        asked), within the bound after the ending."""
        sandbox.wait_until(lambda: self.worker is not None and (self.cache is not None or not cache_too),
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
        return up_s, None, Row(engine.tool_name, case_id, up=f"exit {up.status}: {sandbox.tail(up.out + up.err, 3)}",
                               up_s=up_s)
    worker = sandbox.wait_until(stage.watching, PATIENCE, 0.2)
    if not worker:
        return up_s, None, Row(engine.tool_name, case_id, up_s=up_s,
                               note=f"never watched; worker: {stage.logs('worker')}")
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
        ends = Ends(stage.pid1(form.service), worker, END_BOUND if ending.ends else KEEPS_RUNNING)
        t0 = time.monotonic()
        trigger(stage, ending)
        # The cache's process 1 is seen to end after the rest of its
        # container is killed: a lifeline closes first, and ends the worker.
        ended = ends.worker_ended(cache_too=ending.ends and ending.action != "close")
        end_s = ends.worker - t0 if ended else -1.0
        if ending.restores:
            stage.compose(ending.restores, form.service, timeout=60)
        if not ending.ends and not ended:
            back = bool(stage.watching())
            return Row(engine.tool_name, case_id, up_s=up_s, watched=True, back=back,
                       back_s=0.0 if back else -1.0, restarts=stage.restarts() - before)
        cache = sandbox.wait_until(stage.serving, PATIENCE, 0.1)
        cache_s = time.monotonic() - t0 if cache else -1.0
        again = sandbox.wait_until(lambda: stage.watching(worker), COMEBACK, 0.2) if cache else None
        back_s = time.monotonic() - t0 if again else -1.0
        restarts = stage.restarts() - before
        note = "" if again else f"worker: {stage.logs('worker')}"
        recovered, recover_s = False, -1.0
        if cache and not again:
            # What a user does then: up again, which starts what is not running.
            t1 = time.monotonic()
            if stage.up_again().ok:
                recovered = bool(sandbox.wait_until(lambda: stage.watching(worker), PATIENCE, 0.2))
                recover_s = time.monotonic() - t1 if recovered else -1.0
        return Row(engine.tool_name, case_id, up_s=up_s, watched=True, ended=ended, end_s=end_s,
                   after_cache_s=max(0.0, ends.worker - ends.cache) if ended and ends.cache else -1.0,
                   cache_s=cache_s,
                   back=bool(again), back_s=back_s, restarts=restarts, note=note, recovered=recovered,
                   recover_s=recover_s)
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
        by_itself = sandbox.wait_until(stage.serving, gone + case.down - time.monotonic(), 0.5)
        self_s = time.monotonic() - gone if by_itself else -1.0
        down_restarts, waited_s = stage.restarts() - before, time.monotonic() - ends.worker
        if not by_itself:
            stage.compose(ending.restores, form.service, timeout=60)
        cache = sandbox.wait_until(stage.serving, PATIENCE, 0.1)
        t_cache = time.monotonic()
        again = sandbox.wait_until(lambda: stage.watching(worker), LATE_COMEBACK, 0.2) if cache else None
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
    readme = docs.section(COMPOSE).files["compose.yaml"]
    form = Form("compose.yaml", "cache", 6379, slow_cache(readme), readme=False)
    stage = Stage(engine, case_id, form)
    line = up_line(form, "compose-healthy.yaml" if case.healthy else "")
    try:
        t0 = time.monotonic()
        up = engine.background(compose.as_typed(line, engine.tool), str(stage.folder), stage.folder / "up.log")
        listen = sandbox.wait_until(stage.serving, PATIENCE, 0.1)
        listen_s = time.monotonic() - t0 if listen else -1.0
        worker = sandbox.wait_until(stage.watching, PATIENCE, 0.2)
        watch_s = time.monotonic() - t0 if worker else -1.0
        restarts = stage.restarts()
        # A busy engine may start the worker only after the cache listens.
        refused = REFUSED in stage.all_logs("worker")
        try:
            status = up.wait(timeout=max(1, PATIENCE - (time.monotonic() - t0)))
            up_text = "ok" if status == 0 else \
                f"exit {status}: {sandbox.tail(sandbox.read_text(stage.folder / 'up.log'), 3)}"
        except Exception:
            sandbox.kill_group(up.pid)
            up.wait()
            status, up_text = -1, f"did not return within {PATIENCE} s"
        docs.ran(line, status, compose.as_typed(line, engine.tool),
                 f"on {engine.tool_name}, in a sandbox, with a cache that listens 5 s after its start")
        return Row(engine.tool_name, case_id, up=up_text, up_s=time.monotonic() - t0, watched=bool(worker),
                   watch_s=watch_s, listen_s=listen_s, restarts=restarts, refused=refused,
                   note="" if worker else f"worker: {stage.logs('worker')}")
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
                return Row(engine.tool_name, case_id, up=f"exit {up.status}: {sandbox.tail(up.out + up.err, 3)}")
        else:
            path = stage.folder / form.file
            path.write_text(NO_WATCHDOG.sub('command: ["tini", "--", "proxy", "--serve"]', path.read_text()))
            runner = engine.background(f"{engine.tool.typed} -f {form.file} up --abort-on-container-exit "
                                       "--exit-code-from job", str(stage.folder), stage.folder / "up.log")
        job = sandbox.wait_until(lambda: stage.pid1("job"), PATIENCE, 0.1)
        # The proxy may be stopped before the job ends, even before it is
        # seen: then its container has exited while the job runs.
        proxy = sandbox.wait_until(lambda: stage.pid1("proxy") or stage.exited("proxy"), PATIENCE, 0.1)
        if not (job and proxy):
            return Row(engine.tool_name, case_id, note=f"job {job}, proxy {proxy}: {stage.logs('proxy')}")
        with contextlib.ExitStack() as stack, sandbox.ProcessEnd(job) as job_end:
            try:
                proxy_end = stack.enter_context(sandbox.ProcessEnd(proxy)) if proxy is not True else None
            except ProcessLookupError:
                proxy_end = None
            watched = runner is not None or bool(sandbox.wait_until(lambda: compose.connections(job, 7000), 15, 0.1))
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
                sandbox.kill_group(runner.pid)
                runner.wait()
                up_text = "up did not return"
        codes = [engine.inspect(stage.container(s), "{{.State.ExitCode}}") for s in ("job", "proxy")]
        note = "" if ended else f"proxy: {stage.logs('proxy')}"
        if runner and up_text != "up exited 0":
            note += f"up: {sandbox.tail(sandbox.read_text(stage.folder / 'up.log'), 6)}"
        return Row(engine.tool_name, case_id, up=up_text if runner else "ok", up_s=time.monotonic() - t0,
                   watched=watched, ended=ended, end_s=end_s, early=early, status=f"job {codes[0]}, proxy {codes[1]}",
                   note=note)
    finally:
        stage.close()


def run_case(engine, case_id):
    """A case's row; a tuple of rows, one a run, for a case the tool repeats."""
    case = CASES[case_id]
    runner = {"ending": run_ending, "outage": run_outage, "race": run_race, "sidecar": run_sidecar,
              "abort": run_sidecar}[case.kind]
    runs = dict(engine.tool.repeats).get(case_id, 1)
    if runs == 1:
        return runner(engine, case_id, case)
    # Side by side, each a project of its own: one after another, they would take minutes.
    with concurrent.futures.ThreadPoolExecutor(runs, thread_name_prefix=case_id) as pool:
        return tuple(pool.map(lambda n: runner(engine, f"{case_id}-{n}", case), range(1, runs + 1)))


# --- Running the table ----------------------------------------------------------------------

# The README's commands, each by one case, run first and one at a time, in
# the README's order; the others after them, side by side.
README_CASES = ("network-closes", "race-healthy", "lifeline-stopped", "sidecar")


def cases_of(tool):
    return {cid: CASES[cid] for cid in compose.TOOLS[tool].cases or CASES}


@dataclass(frozen=True)
class Run:
    tool: str
    versions: tuple
    rows: object  # case id -> Row, read-only


@pytest.fixture(scope="session")
def results(programs, request):
    """results(tool) -> every case of the table on that tool's engine, the
    first time the tool is asked for; each engine ends once its cases have
    run, and must leave nothing."""
    runs, lock = {}, threading.Lock()

    def of(name):
        with lock:
            if name not in runs:
                runs[name] = run_tool(request.config, name, programs)
                if isinstance(runs[name], Run):
                    for title, table in tables_of(runs[name]):
                        report(request.config, f"compose: {name}: {title}", table)
        skip_if(runs[name] if isinstance(runs[name], str) else None)
        return runs[name]
    return of


def run_tool(config, name, programs):
    engine = compose.start(name, programs)
    for line in engine.box.swept if engine.box else []:
        print(line)
    try:
        if engine.why_not:
            return engine.why_not
        prepare_images(engine, programs)
        cases = cases_of(name)
        first = {cid: cases[cid] for cid in README_CASES if cid in cases}
        # The longest first, so that they overlap all the others.
        repeats = dict(compose.TOOLS[name].repeats)
        rest = {cid: case for cid, case in sorted(cases.items(), key=lambda item: (-item[1].down,
                                                                                    -repeats.get(item[0], 1)))
                if cid not in first}
        rows = {**run_table(config, first, lambda cid, case: run_case(engine, cid), 1),
                **run_table(config, rest, lambda cid, case: run_case(engine, cid), POOL)}
        # The tables in the order of the cases, whatever order they ran in.
        order = [*first, *(cid for cid in cases if cid not in first)]
        rows = {cid: rows[cid] for cid in order if cid in rows}
        return Run(name, tuple(sorted(engine.versions.items())), MappingProxyType(rows))
    finally:
        left = engine.close()
        assert not left, f"{name} left behind:\n  " + "\n  ".join(left)


# How the columns' figures are timed (measured.py): a pidfd sees a process
# end after a signal or a close; the rest waits on a compose command, or
# polls the engine's.
SIGNALLED = ("ends", "the sidecar ended after its job")


def figures(column, held=True):
    return measured.Column(column, measured.SIGNAL if column in SIGNALLED else measured.COMMAND, held)


def timed(case):
    """How a case's figures are timed where not as their columns': from a
    compose command that ends the cache (or, for a plain sidecar, its job)."""
    command = case.kind == "abort" or (case.kind == "ending" and ENDINGS[case.ending].action in (
        "kill", "stop", "restart", "up"))
    return measured.COMMAND if command else None


def back_differs(tool, cid):
    """Whether when the worker is back after an ending differs from run to
    run: with network_mode: service:cache, where the engine restarts the
    cache and the worker in either order after a crash or a restart, and
    on podman, which restarts the worker over and over, after a kill or a
    stop too; and on Docker after a kill or a stop, where the worker comes
    back at whichever step of its back-off follows the cache's return."""
    case, docker = CASES[cid], compose.TOOLS[tool].engine == "docker"
    if case.form == "shared":
        return case.ending in ("crashes", "restart") or (not docker and case.ending in ("killed", "stopped"))
    return docker and case.ending in ("killed", "stopped")


def worker_back(seen):
    """When a run's worker watched again by itself, or never."""
    if not seen.ended and not seen.back:
        return "-"
    return seen.back_s if seen.back else "never"


def recovered(seen):
    """Where the worker was not back: from `up -d` until it watched."""
    if seen.back or seen.cache_s < 0:
        return None
    return seen.recover_s if seen.recovered else "failed"


def tables_of(run):
    """(what it shows, table) of a tool's run: the endings, the starts, the
    sidecar and the outages."""
    versions = dict(run.versions)
    endings = measured.Table(f"compose-{run.tool}", "case", [
        measured.Column("up"), measured.Column("watched"), figures("ends"),
        measured.Column("after the cache", measured.SIGNAL, held=False), figures("cache back"), figures("worker back"),
        measured.Column("restarts", measured.COUNT, held=False), figures("`up -d`, then watching")], versions)
    starts = measured.Table(f"compose-races-{run.tool}", "case", [
        measured.Column("up"), figures("cache listening"), figures("worker watching"),
        measured.Column("restarts", measured.COUNT, held=False), measured.Column("a try was refused", held=False)],
        versions)
    jobs = measured.Table(f"compose-sidecars-{run.tool}", "case", [
        measured.Column("up"), measured.Column("watched"), figures("the sidecar ended after its job"),
        measured.Column("exit statuses")], versions)
    outages = measured.Table(f"compose-outages-{run.tool}", "case", [
        measured.Column("up"), measured.Column("cache"), figures("down"),
        measured.Column("worker restarts", measured.COUNT, held=False), figures("longest wait"),
        figures("worker back after the cache"),
        measured.Column("while the cache was down, the tries printed"),
        measured.Column("as it came back", held=False)], versions)
    docker = compose.TOOLS[run.tool].engine == "docker"
    for cid in (c for c in CASES if c in run.rows):
        seen, kind = run.rows[cid], CASES[cid].kind
        rows = seen if isinstance(seen, tuple) else (seen,)
        if not all(isinstance(r, Row) for r in rows):
            continue  # its test says why
        first = rows[0]
        if kind == "ending":
            unheld = ("worker back", "`up -d`, then watching") if back_differs(run.tool, cid) else ()
            if first.up != "ok" or not first.watched:
                endings.add(cid, first.up[:40], "no", None, None, None, "never", None, None, timed=timed(CASES[cid]))
                continue
            endings.add(cid, "ok", [r.watched for r in rows], [r.end_s if r.ended else "did not end" for r in rows],
                        [r.after_cache_s if r.after_cache_s > -0.5 else None for r in rows],
                        [r.cache_s if r.cache_s >= 0 else None for r in rows], [worker_back(r) for r in rows],
                        [r.restarts for r in rows], [recovered(r) for r in rows], unheld=unheld,
                        timed=timed(CASES[cid]))
        elif kind == "race":
            starts.add(cid, first.up[:40], first.listen_s if first.listen_s >= 0 else "never",
                       first.watch_s if first.watched else "never", first.restarts, first.refused)
        elif kind in ("sidecar", "abort"):
            # podman-compose's foreground up now and then stops the sidecar
            # before its job, as docs/compose.md says.
            unheld = ("up", "the sidecar ended after its job") if kind == "abort" and not docker else ()
            jobs.add(cid, first.up[:40], first.watched, "before the job" if first.early else
                     first.end_s if first.ended else "did not end", first.status, unheld=unheld,
                     timed=timed(CASES[cid]))
        elif kind == "outage":
            if first.up != "ok" or not first.ended:
                outages.add(cid, first.up[:40], None, None, None, None, "never", first.note[:60] or "-", None)
                continue
            down = sorted(set(tries_down(first)))
            later = sorted({line for when, line in first.tries if when >= first.waited_s})
            # Docker's worker comes back at the step of its back-off that
            # follows the cache's return, which differs from run to run.
            outages.add(cid, "ok", "left down" if first.left_down else "back by itself", first.down_s,
                        first.down_restarts, longest_wait(first) if first.back else None,
                        first.late_s if first.back else "never", " and ".join(f"`{line}`" for line in down) or "nothing",
                        " and ".join(f"`{line}`" for line in later) or "nothing",
                        unheld=("worker back after the cache",) if docker else ())
    return [(TABLE_SAYS, endings), ("the start race", starts), ("the sidecar", jobs), (OUTAGES_SAY, outages)]


TABLE_SAYS = ("seconds from the ending's start: the worker's process 1 ends; after the cache's process 1 (an "
              "init, which ends last in its container: 0 is the same moment); the cache listens again; the "
              "worker watches again (where it did not, from `up -d` until then)")


def tries_down(seen):
    """What the failed tries printed while the cache was down, in order."""
    return [line for when, line in seen.tries if when < seen.waited_s]


def longest_wait(seen):
    """The longest time between two of the worker's tries, from its end until it watched again."""
    times = [0.0, *(when for when, _ in seen.tries), seen.watch_after_s]
    return max(b - a for a, b in zip(times, times[1:]))


OUTAGES_SAY = ("the cache stopped (or killed) and started again by the suite the case's seconds after its end: "
               "whether the engine brought it back first; seconds from its end until it listened again; the "
               "worker's restarts until it was started; the longest time between two of the worker's tries; "
               "seconds from the cache listening until the worker watched; what the failed tries printed")


def mark(tool):
    return getattr(pytest.mark, compose.mark_of(tool))


def params(wanted, tools=None, shows=None):
    """(tool, case) for the tests: every tool that runs a wanted case,
    under its tool's mark (CTest runs `pytest -m TOOL`), and marked with
    the README's commands the case runs there."""
    found = []
    for tool in tools or compose.TOOLS:
        for cid in cases_of(tool):
            if wanted(cid):
                marks = [mark(tool)]
                for heading, start in (shows or {}).get(cid, ()):
                    marks.append(pytest.mark.shows(heading, start))
                found.append(pytest.param(tool, cid, marks=marks, id=f"{tool}-{cid}"))
    return found


def row_of(results, tool, case_id):
    seen = row(results(tool).rows, case_id)
    assert seen.up == "ok", f"{tool}, {case_id}: up: {seen.up} {seen.note}"
    return seen


def runs_of(results, tool, case_id):
    """The rows of every run of a case: one, or as many as the tool repeats it."""
    seen = row(results(tool).rows, case_id)
    rows = seen if isinstance(seen, tuple) else (seen,)
    for run in rows:
        assert run.up == "ok", f"{tool}, {run.case}: up: {run.up} {run.note}"
    return rows


# --- The tests --------------------------------------------------------------------------------

ABLE = [tool for tool in compose.TOOLS if not compose.TOOLS[tool].cases]  # every case, every README file
LOADS = (("Install", LOAD["docker"]),)
# The README's commands each case runs (those of docs/compose.md are held
# against the record by tools/check-docs).
SHOWS = {"network-closes": ((COMPOSE, "docker compose up -d"), (HOLDS, "docker build ")),
         "lifeline-stopped": ((LIFELINE, "docker build "),)}


def readme_params():
    found = []
    for tool in ABLE:
        load = (("Install", LOAD[compose.TOOLS[tool].engine]),)
        shows = {cid: SHOWS.get(cid, ()) + load for cid in SHOWS}
        found += params(lambda c: c in README_CASES, [tool], shows)
    return found


@pytest.mark.parametrize("tool, case_id", readme_params())
def test_readme_file_runs_as_written(results, tool, case_id):
    """The README's compose.yaml, and docs/compose.md's compose-healthy.yaml
    beside it, compose-db.yaml and compose-job.yaml, with the commands shown:
    up, and the worker (or the sidecar) watches."""
    seen = row(results(tool).rows, case_id)
    if case_id == "race-healthy" and not compose.TOOLS[tool].health_checks:
        # No health check ever runs, and up waits for one: what the README says.
        assert seen.up.startswith("did not return"), f"{tool}: up with the health check: {seen.up}"
        return
    assert seen.up == "ok", f"{tool}, {case_id}: up: {seen.up} {seen.note}"
    assert seen.watched, f"{tool}, {case_id}: the worker never watched: {seen.note}"


def is_ending(case_id, *forms):
    case = CASES[case_id]
    return case.kind == "ending" and ENDINGS[case.ending].ends and (not forms or case.form in forms)


def is_outage(case_id):
    return CASES[case_id].kind == "outage"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_ending(c) or is_outage(c), ABLE))
def test_worker_ends_with_its_cache(results, tool, case_id):
    for seen in runs_of(results, tool, case_id):
        assert seen.watched, f"{tool}, {seen.case}: the worker never watched: {seen.note}"
        assert seen.ended, f"{tool}, {seen.case}: the worker was still running {END_BOUND} s after the ending"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c.endswith("-up-again"), ABLE))
def test_up_again_leaves_the_worker_watching(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert not seen.ended, f"{tool}, {case_id}: `up -d` again ended the worker after {seen.end_s:.2f} s"
    assert seen.back, f"{tool}, {case_id}: the worker no longer watched"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_ending(c, "network", "holder", "lifeline"), ABLE))
def test_recommended_forms_come_back(results, tool, case_id):
    """The README's forms: once the cache is back, so is the worker."""
    seen = row_of(results, tool, case_id)
    assert seen.ended, f"{tool}, {case_id}: the worker did not end"
    assert seen.cache_s >= 0, f"{tool}, {case_id}: the cache never came back"
    assert seen.back, (f"{tool}, {case_id}: the worker did not watch again within {COMEBACK} s "
                       f"of the cache's return: {seen.note}")


@pytest.mark.parametrize("tool, case_id", params(lambda c: c in ("shared-killed", "shared-stopped"),
                                                [t for t in ABLE if compose.TOOLS[t].engine == "docker"]))
def test_shared_namespace_stays_down_after_its_cache(results, tool, case_id):
    """network_mode: service:cache, as the README warns: after a kill or
    a stop of the cache, Docker's one restart of the worker comes while the
    cache is down, and it gives up. (podman restarts it over and over, and
    whether one of them finds the cache back depends on how soon that is:
    both were seen.)"""
    for seen in runs_of(results, tool, case_id):
        assert seen.ended and seen.cache_s >= 0, f"{tool}, {seen.case}: {seen}"
        assert not seen.back, f"{tool}, {seen.case}: the worker came back after {seen.back_s:.2f} s"


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_ending(c, "shared"), ABLE))
def test_shared_namespace_comes_back_with_up(results, tool, case_id):
    """The recovery the README gives for network_mode: service:cache: where
    the worker was not back watching, `compose up -d` brings it back."""
    for seen in runs_of(results, tool, case_id):
        assert seen.ended and seen.cache_s >= 0, f"{tool}, {seen.case}: {seen}"
        assert seen.back or seen.recovered, \
            f"{tool}, {seen.case}: the worker was not back {COMEBACK} s after its cache, nor after `up -d`"


@pytest.mark.parametrize("tool, case_id", params(is_outage, ABLE))
def test_worker_watches_again_after_an_outage(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert seen.ended and seen.down_s >= 0, f"{tool}, {case_id}: {seen}"
    assert seen.back, (f"{tool}, {case_id}: the worker did not watch again within {LATE_COMEBACK} s of the "
                       f"cache's return: {seen.note}")


@pytest.mark.parametrize("tool, case_id", params(lambda c: is_outage(c) and CASES[c].ending == "killed", ABLE))
def test_kill_leaves_the_cache_down(results, tool, case_id):
    """restart: always does not apply to `compose kill`: to both engines it
    is a stop by hand, and the cache stays down until `compose start`."""
    seen = row_of(results, tool, case_id)
    assert seen.ended, f"{tool}, {case_id}: {seen}"
    assert seen.left_down, f"{tool}, {case_id}: the engine restarted the cache after {seen.self_s:.2f} s"


def restarts_said(tool, case_id, seen):
    return (f"{tool}, {case_id}: {seen.down_restarts} restarts in {seen.waited_s:.1f} s, the longest wait "
            f"{longest_wait(seen):.1f} s of {seen.watch_after_s:.1f} s")


DOCKER = [tool for tool in ABLE if compose.TOOLS[tool].engine == "docker"]
PODMAN = [tool for tool in ABLE if compose.TOOLS[tool].engine == "podman"]


def is_long_outage(case_id):
    """Over a minute, a back-off grows to tens of seconds; over 12 s, on a
    busy machine, one restart takes as long as its first waits."""
    return is_outage(case_id) and CASES[case_id].down > 60


@pytest.mark.parametrize("tool, case_id", params(is_outage, DOCKER))
def test_docker_restarts_no_faster_than_its_back_off(results, tool, case_id):
    """Docker waits 0.1 s before the first restart and twice as long before
    each next one: n restarts take 0.1 * (2 ** n - 1) s."""
    seen = row_of(results, tool, case_id)
    assert seen.back and seen.waited_s > 0, f"{tool}, {case_id}: {seen}"
    doubling = math.log2(seen.waited_s / 0.1 + 1) + 1  # Docker counts a restart once it is due: one more
    assert 1 <= seen.down_restarts <= doubling, \
        f"{restarts_said(tool, case_id, seen)}: more than a doubling back-off allows"


@pytest.mark.parametrize("tool, case_id", params(is_long_outage, DOCKER))
def test_docker_back_off_grows_over_a_long_outage(results, tool, case_id):
    """The last wait of a doubling back-off is as long as all before it; the
    tries themselves take the rest, less than half on a busy machine."""
    seen = row_of(results, tool, case_id)
    assert seen.back, f"{tool}, {case_id}: {seen}"
    assert longest_wait(seen) >= seen.watch_after_s / 4, f"{restarts_said(tool, case_id, seen)}: no back-off"


@pytest.mark.parametrize("tool, case_id", params(is_long_outage, PODMAN))
def test_podman_restarts_at_once_while_its_cache_is_down(results, tool, case_id):
    """podman restarts at once, every time: over a minute, a back-off would
    have grown to tens of seconds, while podman's waits are a restart's time."""
    seen = row_of(results, tool, case_id)
    assert seen.back and seen.waited_s > 0, f"{tool}, {case_id}: {seen}"
    assert longest_wait(seen) < seen.watch_after_s / 4, f"{restarts_said(tool, case_id, seen)}: a back-off"


RESOLVER_SAYS = "Invalid address: Name does not resolve"  # musl's words for a name it cannot find


@pytest.mark.parametrize("tool, case_id", params(is_outage, ABLE))
def test_each_failed_try_names_the_cause(results, tool, case_id):
    """While the cache is down its name does not resolve: each of the
    worker's tries prints the resolver's message, and nothing else."""
    seen = row_of(results, tool, case_id)
    down = tries_down(seen)
    assert set(down) == {RESOLVER_SAYS}, f"{tool}, {case_id}: the tries while the cache was down printed {down}"
    # The last restart before the start may not have printed yet.
    assert seen.down_restarts - 1 <= len(down) <= seen.down_restarts, \
        f"{tool}, {case_id}: {seen.down_restarts} restarts while the cache was down, {len(down)} lines"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "race-plain", ABLE))
def test_start_race(results, tool, case_id):
    """Without the health check the worker is restarted until the cache
    listens; with it, on the engines that run health checks, it starts
    once, after the cache answers. A busy engine may start the worker
    only after the cache listens: then it needs no restart."""
    plain = row_of(results, tool, case_id)
    assert plain.watched, f"{tool}: without the health check: {plain}"
    if plain.refused:
        assert plain.restarts >= 1, f"{tool}: refused, but never restarted: {plain}"
    else:
        assert plain.restarts == 0, f"{tool}: restarted, though no try was refused: {plain}"
    if compose.TOOLS[tool].health_checks:
        healthy = row_of(results, tool, "race-healthy")
        assert healthy.watched and healthy.restarts == 0 and not healthy.refused, \
            f"{tool}: with the health check: {healthy}"
        assert healthy.watch_s >= healthy.listen_s, f"{tool}: watched before the cache listened: {healthy}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "sidecar", ABLE))
def test_sidecar_ends_with_its_job(results, tool, case_id):
    seen = row_of(results, tool, case_id)
    assert seen.watched, f"{tool}: the sidecar never watched: {seen.note}"
    assert not seen.early, f"{tool}: the sidecar ended before its job: {seen}"
    assert seen.ended and seen.end_s < 2, f"{tool}: the sidecar outlived its job: {seen}"
    assert seen.status == "job 0, proxy 0", seen.status


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "abort-on-container-exit", ABLE))
def test_abort_on_container_exit_stops_a_plain_sidecar(results, tool, case_id):
    """The other way: a sidecar without the watchdog, stopped by `up
    --abort-on-container-exit`, which then exits with the job's status."""
    seen = row(results(tool).rows, case_id)
    assert seen.ended, f"{tool}: the sidecar outlived its job: {seen}"
    assert seen.status == "job 0, proxy 143", f"{tool}: {seen.status}"
    if compose.TOOLS[tool].engine == "docker":
        assert not seen.early and seen.up == "up exited 0", f"{tool}: {seen.up} {seen.note}"
    else:
        # podman-compose 1.3 starts the job twice at once, once as the
        # proxy's network: now and then the job's own start fails, and up
        # stops the project at once and exits with 125, while the job, the
        # other start's, runs on without its sidecar.
        assert seen.early == (seen.up == "up exited 125"), f"{tool}: {seen.up}, early {seen.early}: {seen.note}"


OLD = ["podman-compose-1.0.3"]


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "network-closes", OLD))
def test_podman_compose_1_0_3_service_names(results, tool, case_id):
    """Debian 12's podman-compose on its podman 4.3 (CNI, without the
    dnsname plugin): the service name does not resolve."""
    seen = row_of(results, tool, case_id)
    assert not seen.watched and RESOLVER_SAYS in seen.note, f"{tool}: {seen}"


@pytest.mark.parametrize("tool, case_id", params(lambda c: c == "shared-closes", OLD))
def test_podman_compose_1_0_3_cannot_share_a_namespace(results, tool, case_id):
    """network_mode: service:cache becomes `--network service:cache` beside
    the project's network, which podman refuses: no worker, and up says 0."""
    seen = row_of(results, tool, case_id)
    assert not seen.watched and "(no container)" in seen.note, f"{tool}: {seen}"

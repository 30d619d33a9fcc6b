"""The README's compose files, run as written by each compose tool on its engine.

compose v2 on Docker 26 and podman-compose 1.3 on podman 5 (Debian 13),
docker-compose 1.29 on Docker 20.10 and podman-compose 1.0.3 on podman 4.3
(Debian 12). For every tool: the README's files with the README's commands;
how each way of ending the cache ends the worker, and whether and when the
worker is back watching once the cache is back, for the README's form
(the project's network) and two others; the start race with and without
`depends_on: ... service_healthy`; and the sidecar against
`--abort-on-container-exit`.
"""

import concurrent.futures
import os
import re
import select
import signal
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import compose
import engines
import sandbox
from readme import commands, section
from suite import REPORTS, STAND_INS, require

END_BOUND = 15  # the worker must end this soon after its cache (a stop takes up to 10 s)
KEEPS_RUNNING = 5  # a worker that must not end is watched this long
COMEBACK = 45  # once the cache is back, the worker gets this long to watch again
PATIENCE = 60  # up, images and first watches
POOL = 4  # cases of one tool that run at the same time

COMPOSE = "Use with Compose"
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
    kind: str  # ending, race, sidecar, abort
    form: str = "network"
    ending: str = ""
    healthy: bool = True  # race: with depends_on ... service_healthy


CASES = {f"{form}-{ending}": Case("ending", form, ending)
         for form in ("network", "shared", "holder") for ending in ENDINGS}
CASES.update({f"lifeline-{ending}": Case("ending", "lifeline", ending)
              for ending in ("killed", "stopped", "crashes", "restart")})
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
    restarts: int = -1  # the worker's restarts after the ending (race: until it watched), as the engine counts
    status: str = ""  # exit statuses where they matter
    note: str = ""


# --- Images and folders --------------------------------------------------------------------

def readme_line(engine, line, cwd):
    """A README line for an engine: podman takes Docker's with its own name."""
    if line.startswith("docker ") and not line.startswith("docker compose") and engine.podman:
        line = "podman " + line[len("docker "):]
    result = engine.shell(line, cwd=str(cwd), timeout=300)
    assert result.ok, f"{engine.tool_name}: {line}\n{result}"


def files_of(folder, *sections):
    folder.mkdir(parents=True, exist_ok=True)
    for name in sections:
        for file, text in section(name)["files"].items():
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
    require(None if archive and os.path.exists(archive) else
            f"the release image {archive} is missing: run tools/release first (it writes dist/)")
    (load / Path(archive).name).symlink_to(archive)
    for line in commands("Install", "podman-load" if engine.podman else "docker-load"):
        readme_line(engine, line, load)
    compose.stand_ins(engine, base)
    readme_line(engine, "docker build -t my-app-watched:1 .", files_of(base / "app", HOLDS))
    rootfs = programs["debian_rootfs"]
    require(None if os.path.exists(rootfs) else f"{rootfs} is missing: tools/setup all makes it")
    compose.postgres_stand_in(engine, rootfs)
    db = files_of(base / "db", HOLDS, LIFELINE)
    for line in commands(LIFELINE, "engine"):
        if "my-db:1" in line and line.startswith("docker build"):
            readme_line(engine, line, db)
    engine.build("my-job:1", f"FROM {engines.DEBIAN}\nCOPY lifeline.sh make-report /usr/local/bin/\n"
                 "ENV REPORT_STATUS=0 REPORT_SECONDS=5\n", [db / "lifeline.sh", STAND_INS / "make-report"])
    engine.build("my-proxy:1", f"FROM {engines.IMAGE}\nRUN ln -s worker /usr/local/bin/proxy\n")


def work_folder(engine, case_id):
    """The case's folder; its name is the compose project's."""
    folder = files_of(Path(engine.box.folder, "tmp", f"{case_id}"), COMPOSE)
    (folder / "db.env").write_text("POSTGRES_PASSWORD=only-for-tests\n")
    return folder


def up_line(form, extra=""):
    """The README's up command for a form's file (and an override file)."""
    files = "" if form.file == "compose.yaml" and not extra else f"-f {form.file} "
    wanted = f"docker compose {files}{f'-f {extra} ' if extra else ''}up -d"
    assert wanted in section(COMPOSE)["commands"], f"the README shows no `{wanted}`"
    return wanted


# --- One case ---------------------------------------------------------------------------------

class Stage:
    """A compose project of one case, and what the suite sees of it."""

    def __init__(self, engine, case_id, form):
        self.engine, self.form = engine, form
        self.folder = work_folder(engine, case_id)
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

    def restarts(self, service="worker"):
        found = self.container(service)
        count = self.engine.inspect(found, "{{.RestartCount}}") if found else ""
        return int(count) if count.isdigit() else -1

    def logs(self, service):
        found = self.container(service)
        result = self.engine("logs", found) if found else None
        return sandbox.tail(result.out + result.err, 8) if result else "(no container)"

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

    def worker_ended(self):
        """True once the worker's process 1 ended, within the bound after the ending."""
        sandbox.wait_until(lambda: self.worker is not None, self.bound, 0.01)
        self._done.set()
        self._thread.join()
        for end in self._ends:
            end.close()
        return self.worker is not None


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
        stage.engine.typed(up_line(stage.form), str(stage.folder))
    else:
        stage.compose(ending.action, service, timeout=60)


def run_ending(engine, case_id, case):
    form, ending = FORMS[case.form], ENDINGS[case.ending]
    stage = Stage(engine, case_id, form)
    try:
        t0 = time.monotonic()
        up = engine.typed(up_line(form), str(stage.folder), timeout=PATIENCE) if form.readme else \
            stage.compose("up", "-d", timeout=PATIENCE)
        up_s = time.monotonic() - t0
        if not up.ok:
            return Row(engine.tool_name, case_id, up=f"exit {up.status}: {sandbox.tail(up.out + up.err, 3)}",
                       up_s=up_s)
        worker = sandbox.wait_until(stage.watching, PATIENCE, 0.2)
        if not worker:
            return Row(engine.tool_name, case_id, up_s=up_s,
                       note=f"never watched; worker: {stage.logs('worker')}")
        before = stage.restarts()
        ends = Ends(stage.pid1(form.service), worker, END_BOUND if ending.ends else KEEPS_RUNNING)
        t0 = time.monotonic()
        trigger(stage, ending)
        ended = ends.worker_ended()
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
        note = "" if again else f"worker: {stage.logs('worker')}"
        return Row(engine.tool_name, case_id, up_s=up_s, watched=True, ended=ended, end_s=end_s,
                   after_cache_s=ends.worker - ends.cache if ended and ends.cache else -1.0, cache_s=cache_s, back=bool(again), back_s=back_s, restarts=stage.restarts() - before,
                   note=note)
    finally:
        stage.close()


def slow_cache(text):
    """The README's file with a cache that listens 5 s after its start."""
    return text.replace("    image: redis:7\n", '    image: redis:7\n    environment:\n      LISTEN_AFTER: "5"\n', 1)


def run_race(engine, case_id, case):
    """The README's file as typed, alone or with the health check's
    override, and a cache that is slow to listen."""
    readme = section(COMPOSE)["files"]["compose.yaml"]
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
        try:
            status = up.wait(timeout=max(1, PATIENCE - (time.monotonic() - t0)))
            up_text = "ok" if status == 0 else \
                f"exit {status}: {sandbox.tail(sandbox.read_text(stage.folder / 'up.log'), 3)}"
        except Exception:
            sandbox.kill_group(up.pid)
            up.wait()
            up_text = f"did not return within {PATIENCE} s"
        return Row(engine.tool_name, case_id, up=up_text, up_s=time.monotonic() - t0, watched=bool(worker),
                   watch_s=watch_s, listen_s=listen_s, restarts=restarts,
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
            up = engine.typed(up_line(form), str(stage.folder), timeout=PATIENCE)
            runner = None
            if not up.ok:
                return Row(engine.tool_name, case_id, up=f"exit {up.status}: {sandbox.tail(up.out + up.err, 3)}")
        else:
            path = stage.folder / form.file
            path.write_text(NO_WATCHDOG.sub('command: ["tini", "--", "proxy", "--serve"]', path.read_text()))
            runner = engine.background(f"{engine.tool.typed} -f {form.file} up --abort-on-container-exit "
                                       "--exit-code-from job", str(stage.folder), stage.folder / "up.log")
        job = sandbox.wait_until(lambda: stage.pid1("job"), PATIENCE, 0.1)
        proxy = sandbox.wait_until(lambda: stage.pid1("proxy"), PATIENCE, 0.1)
        if not (job and proxy):
            return Row(engine.tool_name, case_id, note=f"job {job}, proxy {proxy}: {stage.logs('proxy')}")
        with sandbox.ProcessEnd(job) as job_end, sandbox.ProcessEnd(proxy) as proxy_end:
            watched = runner is not None or bool(sandbox.wait_until(lambda: compose.connections(job, 7000), 15, 0.1))
            job_ended = job_end.ended(PATIENCE)
            t_job = time.monotonic()
            ended = job_ended and proxy_end.ended(END_BOUND)
            end_s = time.monotonic() - t_job if ended else -1.0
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
                   watched=watched, ended=ended, end_s=end_s, status=f"job {codes[0]}, proxy {codes[1]}", note=note)
    finally:
        stage.close()


def run_case(engine, case_id):
    case = CASES[case_id]
    runner = {"ending": run_ending, "race": run_race, "sidecar": run_sidecar, "abort": run_sidecar}[case.kind]
    try:
        return runner(engine, case_id, case)
    except Exception as error:  # a case that broke says so in its row
        return Row(engine.tool_name, case_id, up="broke", note=f"{type(error).__name__}: {error}")


# --- The fixtures ---------------------------------------------------------------------------

def mark(tool):
    return getattr(pytest.mark, tool.replace("-", "_").replace(".", "_"))


def cases_of(tool):
    return compose.TOOLS[tool].cases or tuple(CASES)


def params(wanted, tools=None):
    """(tool, case) for the tests: every tool that runs a wanted case, each
    under its tool's mark, for CTest's `pytest -m TOOL`."""
    return [pytest.param(tool, case_id, marks=mark(tool), id=f"{tool}-{case_id}")
            for tool in (tools or compose.TOOLS) for case_id in cases_of(tool) if wanted(case_id)]


@dataclass(frozen=True)
class Run:
    tool: str
    versions: tuple
    rows: dict = field(default_factory=dict)
    why_not: str = ""


def run_tool(name, programs):
    """Every case of one tool, side by side, as frozen rows; the engine's
    box is closed before the rows are handed out."""
    engine = compose.start(name, programs)
    try:
        if engine.why_not:
            return Run(name, (), why_not=engine.why_not)
        prepare_images(engine, programs)
        with concurrent.futures.ThreadPoolExecutor(POOL) as pool:
            futures = {case_id: pool.submit(run_case, engine, case_id) for case_id in cases_of(name)}
            rows = {case_id: future.result() for case_id, future in futures.items()}
        return Run(name, tuple(sorted(engine.versions.items())), rows)
    finally:
        left = engine.close()
        assert not left, f"{name} left behind:\n  " + "\n  ".join(left)


@pytest.fixture(scope="session")
def runs(programs):
    """The runs of the tools the session's tests ask for, each made once."""
    made = {}

    def run_of(name):
        if name not in made:
            try:
                made[name] = run_tool(name, programs)
            except (Exception, pytest.skip.Exception) as error:  # said once, by every test of the tool
                made[name] = Run(name, (), why_not=f"{name}: {error}")
            REPORTS.append(lambda: report(made[name]))
        return made[name]
    return run_of


@pytest.fixture
def run(runs, tool):
    return runs(tool)


def seconds(value):
    return f"{value:.2f}" if value >= 0 else "-"


def report(result):
    lines = ["", f"compose: {result.tool} ({', '.join(f'{k} {v}' for k, v in result.versions)})",
             "seconds from the ending (its command's start): the worker's process 1 ends / the cache listens "
             "again / the worker watches again; the worker's end after the cache's process 1 (an init, whose "
             "end comes last in its container: 0 is at the same moment); its restarts",
             f"{'case':<22}{'ends':>7}{'cache':>8}{'back':>8}{'after':>8}  restarts"]
    for case_id, row in result.rows.items():
        if CASES[case_id].kind != "ending":
            continue
        if row.up != "ok" or not row.watched:
            lines.append(f"{case_id:<22}  up: {row.up[:50]!r}, watched: {row.watched}, {row.note[:80]!r}")
            continue
        after = seconds(max(0.0, row.after_cache_s)) if row.after_cache_s > -0.5 else "-"
        lines.append(f"{case_id:<22}{seconds(row.end_s):>7}{seconds(row.cache_s):>8}"
                     f"{seconds(row.back_s) if row.back else 'never':>8}{after:>8}  {row.restarts:>8}")
    for case_id in ("race-healthy", "race-plain"):
        row = result.rows.get(case_id)
        if row:
            lines.append(f"{case_id}: up {row.up} after {seconds(row.up_s)} s; from up's start, the cache "
                         f"listened after {seconds(row.listen_s)} s, the worker watched after "
                         f"{seconds(row.watch_s)} s, after {row.restarts} restarts")
    for case_id in ("sidecar", "abort-on-container-exit"):
        row = result.rows.get(case_id)
        if row:
            lines.append(f"{case_id}: {row.up}; the proxy ended {seconds(row.end_s)} s after the job; {row.status}")
    return "\n".join(lines)


def row_of(run, case_id):
    require(run.why_not)
    row = run.rows[case_id]
    assert row.up == "ok", f"{run.tool}, {case_id}: up: {row.up} {row.note}"
    return row


# --- The tests --------------------------------------------------------------------------------

ABLE = [tool for tool in compose.TOOLS if not compose.TOOLS[tool].cases]  # every case, every README file
README_FILES = ("network-closes", "lifeline-stopped", "sidecar", "race-healthy")


def is_ending(case_id, *forms):
    case = CASES[case_id]
    return case.kind == "ending" and ENDINGS[case.ending].ends and (not forms or case.form in forms)


@pytest.mark.parametrize("tool,case_id", params(lambda c: c in README_FILES, ABLE))
def test_readme_file_runs_as_written(run, case_id):
    """compose.yaml, compose-db.yaml, compose-job.yaml, and compose-healthy.yaml
    beside compose.yaml: up, and the worker (or sidecar) watches."""
    row = run.rows[case_id] if not run.why_not else require(run.why_not)
    if case_id == "race-healthy" and not compose.TOOLS[run.tool].health_checks:
        # No health check ever runs, and up waits for one: what the README says.
        assert row.up.startswith("did not return"), f"{run.tool}: up with the health check: {row.up}"
        return
    assert row.up == "ok", f"{run.tool}, {case_id}: up: {row.up} {row.note}"
    assert row.watched, f"{run.tool}, {case_id}: the worker never watched: {row.note}"


@pytest.mark.parametrize("tool,case_id", params(is_ending, ABLE))
def test_worker_ends_with_its_cache(run, case_id):
    row = row_of(run, case_id)
    assert row.watched, f"{run.tool}, {case_id}: the worker never watched: {row.note}"
    assert row.ended, f"{run.tool}, {case_id}: the worker was still running {END_BOUND} s after the ending"


@pytest.mark.parametrize("tool,case_id", params(lambda c: c.endswith("-up-again"), ABLE))
def test_up_again_leaves_the_worker_watching(run, case_id):
    row = row_of(run, case_id)
    assert not row.ended, f"{run.tool}, {case_id}: `up -d` again ended the worker after {row.end_s:.2f} s"
    assert row.back, f"{run.tool}, {case_id}: the worker no longer watched"


@pytest.mark.parametrize("tool,case_id", params(lambda c: is_ending(c, "network", "holder", "lifeline"), ABLE),)
def test_recommended_forms_come_back(run, case_id):
    """The README's forms: once the cache is back, so is the worker."""
    row = row_of(run, case_id)
    assert row.ended, f"{run.tool}, {case_id}: the worker did not end"
    assert row.cache_s >= 0, f"{run.tool}, {case_id}: the cache never came back"
    assert row.back, (f"{run.tool}, {case_id}: the worker did not watch again within {COMEBACK} s "
                      f"of the cache's return: {row.note}")


@pytest.mark.parametrize("tool,case_id", params(lambda c: c in ("shared-killed", "shared-stopped"), ABLE),)
def test_shared_namespace_stays_down_after_its_cache(run, case_id):
    """network_mode: service:cache, as the README warns: after a kill or
    a stop of the cache, the cache is back and the worker is not."""
    row = row_of(run, case_id)
    assert row.ended and row.cache_s >= 0, f"{run.tool}, {case_id}: {row}"
    assert not row.back, f"{run.tool}, {case_id}: the worker came back after {row.back_s:.2f} s"


@pytest.mark.parametrize("tool,case_id", params(lambda c: c == "race-plain", ABLE))
def test_start_race(run, case_id):
    """Without the health check the worker is restarted until the cache
    listens; with it, on the engines that run health checks, it starts
    once, after the cache answers."""
    plain = row_of(run, case_id)
    assert plain.watched and plain.restarts >= 1, f"{run.tool}: without the health check: {plain}"
    if compose.TOOLS[run.tool].health_checks:
        healthy = row_of(run, "race-healthy")
        assert healthy.watched and healthy.restarts == 0, f"{run.tool}: with the health check: {healthy}"
        assert healthy.watch_s >= healthy.listen_s, f"{run.tool}: watched before the cache listened: {healthy}"


@pytest.mark.parametrize("tool,case_id", params(lambda c: c == "sidecar", ABLE))
def test_sidecar_ends_with_its_job(run, case_id):
    row = row_of(run, case_id)
    assert row.watched, f"{run.tool}: the sidecar never watched: {row.note}"
    assert row.ended and row.end_s < 2, f"{run.tool}: the sidecar outlived its job: {row}"
    assert row.status == "job 0, proxy 0", row.status


@pytest.mark.parametrize("tool,case_id", params(lambda c: c == "abort-on-container-exit", ABLE))
def test_abort_on_container_exit_stops_a_plain_sidecar(run, case_id):
    """The other way: a sidecar without the watchdog, stopped by `up
    --abort-on-container-exit`, which then exits with the job's status."""
    require(run.why_not)
    row = run.rows[case_id]
    assert row.ended, f"{run.tool}: the sidecar outlived its job: {row}"
    assert row.status == "job 0, proxy 143", f"{run.tool}: {row.status}"
    if compose.TOOLS[run.tool].engine == "docker":
        # podman-compose 1.3 exited with 0, and once, on a busy machine, with 125.
        assert row.up == "up exited 0", f"{run.tool}: {row.up} {row.note}"


OLD = ["podman-compose-1.0.3"]


@pytest.mark.parametrize("tool,case_id", params(lambda c: c == "network-closes", OLD))
def test_podman_compose_1_0_3_service_names(run, case_id):
    """Debian 12's podman-compose on its podman 4.3 (CNI, without the
    dnsname plugin): the service name does not resolve."""
    row = row_of(run, case_id)
    assert not row.watched and "Invalid address: Try again" in row.note, f"{run.tool}: {row}"


@pytest.mark.parametrize("tool,case_id", params(lambda c: c == "shared-closes", OLD))
def test_podman_compose_1_0_3_cannot_share_a_namespace(run, case_id):
    """network_mode: service:cache becomes `--network service:cache` beside
    the project's network, which podman refuses: no worker, and up says 0."""
    row = row_of(run, case_id)
    assert not row.watched and "(no container)" in row.note, f"{run.tool}: {row}"

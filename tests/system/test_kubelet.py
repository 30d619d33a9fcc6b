"""The README's Pods on a real kubelet: standalone, on containerd and runc, as tools/build-kubernetes builds them.

The node of node.py runs them as static Pods: the README's manifests word
for word where the README shows them, and variants of them, each named after
its case, where a case needs another restart policy or command. The images
are stand-ins under the names the manifests use:
  redis:7           the tests' service on Redis's port, holding silent
                    connections as Redis does; SIGUSR1 closes them, SIGUSR2
                    resets them
  my-app-watched:1  busybox, tini and the watchdog, with the README's
                    entrypoint.sh and the tests' worker as `worker`
  my-proxy:1        the same, with `proxy` a link to the worker
  my-job:1          Debian, whose perl runs the README's lifeline.sh, with
                    the tests' make-report
Each container has a PID namespace of its own, so the watchdog's SIGTERM can
reach nobody but the process 1 that the Pod gave it; with
shareProcessNamespace that is the Pod's pause process, the tests' own too.

CASES is the table. The `results` fixture runs all of its cases side by
side, each in a thread of its own, so that the suite takes about as long as
its longest case, the restart back-off, and each test then asserts on what
its case saw.
"""

import datetime
import json
import os
import re
import select
import signal
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Callable

import pytest

import engines
import node as kube
import sandbox
from docs import blocks, section
import measured
from suite import REFUSED, STAND_INS, TOP, freeze, report, row, run_table, skip_if
from watcher import established

END_BOUND = 10  # a watching container must end this soon after what it watches
KEEPS_RUNNING = 5  # a container that must not end, or not restart, is watched this long
PATIENCE = 90  # a Pod's start, a restart, a watch, on a busy node
RUNS = 3  # timed cases run this often, one Pod after the other; the table shows the medians

PAGE = TOP / "docs/kubernetes.md"
NATIVE = "A cache as a native sidecar"  # of PAGE
INSTALL = "Install"
RELEASE_IMAGE = "registry.example.com/conn-watchdog:1.0.0"  # as the README's volume.yaml names it
HOLDS = "A server that holds silent connections"
LIFELINE = "A lifeline beside a server"
SIDECAR = "A sidecar that ends"
KUBERNETES = "Use in Kubernetes"
REPORT_SECONDS = 5  # how long the stand-in job works
REPORT_GO = "/tmp/report-go"  # where the sidecar cases tell it to start

# The kubelet's restart back-off: 10 s after the second exit, doubling, at
# most 5 min; a restart comes at the pod worker's next sync after that, which
# its 10 s period with up to 50 % jitter may put 15 s later, and the next
# relist and the container's creation add a moment, more on a busy machine.
FIRST_BACKOFF = 10
SYNC_SLACK = 18


# --- The README's files, and variants of its Pod -----------------------------------------


def readme_file(section_name, file, page=None):
    return (section(section_name, page) if page else section(section_name)).files[file]


def watch_line():
    """The README's watchdog line of entrypoint.sh, which the variants reuse."""
    lines = readme_file(HOLDS, "entrypoint.sh").splitlines()
    return next(line for line in lines if line.startswith("(conn-watchdog "))


def replace_once(text, old, new):
    assert text.count(old) == 1, f"expected {old!r} once in:\n{text}"
    return text.replace(old, new)


def pod_manifest(name=None, policy=None, cache=None, worker=None, shared=False):
    """The README's pod.yaml, or a variant: another name, restart policy,
    command of the cache or of the worker, or one PID namespace for the Pod."""
    text = readme_file(KUBERNETES, "pod.yaml")
    if name:
        text = replace_once(text, "  name: app\n", f"  name: {name}\n")
    if policy:
        text = replace_once(text, "restartPolicy: OnFailure", f"restartPolicy: {policy}")
    if cache:
        text = replace_once(text, "image: redis:7\n", f"image: redis:7\n      command: {json.dumps(cache)}\n")
    if worker:
        text = re.sub(r'(image: my-app-watched:1\n\s+command: )\[.*\]', lambda m: m.group(1) + json.dumps(worker),
                      text)
    if shared:
        text = re.sub(r"^(  restartPolicy: \w+\n)", r"\1  shareProcessNamespace: true\n", text, count=1, flags=re.M)
    return text


# --- Stand-in images ----------------------------------------------------------------

REDIS_CLI = b"""#!/bin/sh
# redis-cli of the stand-in cache: only `redis-cli ping`, which says PONG
# once the cache listens; busybox's nc connects and leaves.
[ "$1" = ping ] && nc -w 1 127.0.0.1 6379 </dev/null && echo PONG
"""


class StandIns:
    """The images the README's manifests name, made by the tests."""

    def __init__(self, node, programs):
        self.node, self.folder, self.rootfs = node, node.state / "images", programs["debian_rootfs"]
        base, why_not = engines.image_tar(self.folder, programs)
        skip_if(why_not)
        dockerfile = readme_file(HOLDS, "Dockerfile")
        entrypoint = json.loads(re.search(r"^ENTRYPOINT (\[.*\])$", dockerfile, re.M).group(1))
        app = kube.layer(self.folder / "app.tar",
                         {"usr/local/bin/entrypoint.sh": readme_file(HOLDS, "entrypoint.sh").encode()})
        proxy = kube.layer(self.folder / "proxy.tar", {"usr/local/bin/proxy": ("link", "worker")})
        # What a startup probe of Redis runs: `redis-cli ping` says PONG once the
        # cache listens.
        cli = kube.layer(self.folder / "redis-cli.tar", {"usr/local/bin/redis-cli": REDIS_CLI})
        # An application image without the watchdog: the base with it taken
        # out, as a layer's whiteout does.
        unwatched = kube.layer(self.folder / "unwatched.tar", {"usr/local/bin/.wh.conn-watchdog": b""})
        for tag, layers, config in (("redis:7", [base, cli], {"Cmd": ["container-service", "6379"]}),
                                    ("my-app-watched:1", [base, app], {"Entrypoint": entrypoint}),
                                    ("my-app:1", [base, unwatched], {"Cmd": ["worker", "--serve"]}),
                                    ("my-proxy:1", [base, proxy], {"Cmd": ["proxy", "--serve"]})):
            node.import_image(kube.docker_archive(self.folder / f"{tag.replace(':', '-')}.tar", tag, layers,
                                                  config))
        # The release image, as a registry would serve it: its amd64 image.
        archive = programs["archive"]
        skip_if(None if archive and os.path.exists(archive) else f"{archive} is missing: tools/release makes it")
        result = node.ctr("images", "import", "--base-name", RELEASE_IMAGE.rsplit(":", 1)[0], "--platform",
                          "linux/amd64", archive, timeout=300)
        assert result.ok and RELEASE_IMAGE in node.images(), f"importing {archive}: {result}"

    def job(self, status, after=None):
        """my-job:1, whose make-report ends with this status (and works only
        once the file after exists, if given)."""
        skip_if(None if self.rootfs and os.path.exists(self.rootfs) else
                f"{self.rootfs} is missing: tools/setup all makes it")
        top = kube.layer(self.folder / "job.tar",
                         {"usr/local/bin/lifeline.sh": readme_file(LIFELINE, "lifeline.sh").encode(),
                          "usr/local/bin/make-report": STAND_INS / "make-report"})
        env = [f"PATH={kube.PATH}", f"REPORT_STATUS={status}", f"REPORT_SECONDS={REPORT_SECONDS}"] + \
            ([f"REPORT_AFTER={after}"] if after else [])
        self.node.import_image(kube.docker_archive(self.folder / f"my-job-{status}.tar", "my-job:1",
                                                   [Path(self.rootfs), top], {"Env": env}))


# --- Waiting and timing ------------------------------------------------------------------------


def watching(pod):
    """Waits for the Pod's worker to watch its cache; their processes 1."""
    pids = pod.wait(lambda p: p.log_shows("cache", "accepted connection 1", 0) and
                    (lambda c, w: (c, w) if c and w else None)(p.pid("cache"), p.pid("worker")), PATIENCE)
    assert pids, (f"{pod.name}: the worker did not watch within {PATIENCE} s: {pod.containers()}\n"
                  f"cache: {pod.log('cache')}\nworker: {pod.log('worker')}")
    return pids


def end_times(pids, trigger, bound=END_BOUND):
    """Seconds from trigger() to the end of each process of pids, seen
    through pidfds; None for one that still ran after bound seconds."""
    watches = [sandbox.ProcessEnd(pid) for pid in pids]
    try:
        assert all(w.fd is not None for w in watches), f"one of {pids} is gone already"
        began = sandbox.now()
        trigger()
        ended = {}
        while len(ended) < len(pids):
            fds = {w.fd: i for i, w in enumerate(watches) if i not in ended}
            ready = select.select(list(fds), [], [], max(0.0, began + bound - sandbox.now()))[0]
            if not ready:
                break
            for fd in ready:
                ended[fds[fd]] = sandbox.now() - began
        return [ended.get(i) for i in range(len(pids))]
    finally:
        for watch in watches:
            watch.close()


def restart_delay(node, pod, container, old):
    """Seconds from the exit of instance old to the start of the next that
    started, as containerd tells them (one the runtime could not start, as
    in a sandbox that is gone, has no start); None before one has."""
    ids = pod.history.get(container, [])
    if old not in ids:
        return None
    ended = node.task_events(old).get("exit")
    starts = [node.task_events(later).get("start") for later in ids[ids.index(old) + 1:]]
    started = next((start for start in starts if start), None)
    return started - ended if ended and started else None


KLOG_TIME = re.compile(r"^[IWEF](\d{4} \d{2}:\d{2}:\d{2}\.\d+) ")


def backoffs_before(node, pod, moment):
    """The back-off steps the kubelet logged for the Pod's worker before
    moment (epoch seconds). klog's stamps are UTC here and carry no year."""
    year = datetime.datetime.fromtimestamp(moment, datetime.timezone.utc).year
    for line in sandbox.read_text(node.state / "kubelet.log").splitlines():
        found, stamp = BACKOFF.search(line), KLOG_TIME.match(line)
        if not found or not stamp or found.group(2) != pod.full_name:
            continue
        when = datetime.datetime.strptime(f"{year}{stamp.group(1)}", "%Y%m%d %H:%M:%S.%f").replace(
            tzinfo=datetime.timezone.utc).timestamp()
        if when < moment:
            yield found.group(1)


def pid_namespace_ids(pid):
    return [int(n) for n in sandbox.status_field(pid, "NSpid")]


# --- 1. The worker and its cache: however the cache ends, the worker ends ------------------

SIGNALS = {"close": signal.SIGUSR1, "reset": signal.SIGUSR2, "kill -9": signal.SIGKILL}
CACHE_ENDS = {
    # case: (how the cache ends, restartPolicy); "closes" is the README's
    # pod.yaml as it stands, the others variants named after their case.
    "closes": ("close", "OnFailure"),
    "resets": ("reset", "OnFailure"),
    "process-kill-9": ("kill -9", "OnFailure"),
    "container-killed": ("ctr tasks kill --signal SIGKILL", "OnFailure"),
    # The runtime's SIGTERM: the cache exits 0, which OnFailure leaves alone.
    "container-stopped": ("ctr tasks kill", "OnFailure"),
    "closes-always": ("close", "Always"),
    "closes-never": ("close", "Never"),
}


def cache_end(node, stand_ins, case):
    """RUNS Pods one after the other; the first of "closes" is the README's
    pod.yaml as it stands."""
    how, policy = CACHE_ENDS[case]
    return tuple(one_cache_end(node, how, policy, pod_manifest() if case == "closes" and run == 0 else
                               pod_manifest(f"app-{case}-{run + 1}", policy))
                 for run in range(RUNS))


def one_cache_end(node, how, policy, manifest):
    pod = node.apply(manifest)
    try:
        cache, worker = watching(pod)
        old, cache_id = pod.container_id("worker"), pod.container_id("cache")

        def trigger():
            if how in SIGNALS:
                os.kill(cache, SIGNALS[how])
            else:
                result = node.ctr(*how.split()[1:], cache_id, timeout=20)
                assert result.ok, str(result)

        # A kill counts from the end of the cache's process.
        if how in ("close", "reset"):
            seconds, = end_times([worker], trigger)
        else:
            seconds, cache_gone = end_times([worker, cache], trigger)
            seconds = max(0.0, seconds - cache_gone) if seconds is not None and cache_gone is not None else seconds
        saw = SimpleNamespace(pod=pod.name, ended=seconds, policy=policy, how=how)
        if seconds is None:
            return freeze(saw)
        # Read at once: the kubelet keeps the logs of two instances only.
        saw.first_log = sandbox.wait_until(lambda: (lambda t: t if "worker: stopping" in t else None)(
            pod.log("worker", 0)), 5) or pod.log("worker", 0)
        if policy == "Never":
            time.sleep(KEEPS_RUNNING)
        else:
            pod.wait(lambda p: restart_delay(node, p, "worker", old) is not None, PATIENCE)
        saw.restart = restart_delay(node, pod, "worker", old)
        # While it holds a restart back, the kubelet says so at each sync:
        # what it said before the first restart began.
        ids = pod.history.get("worker", [])
        began = node.task_events(ids[ids.index(old) + 1]).get("start") if saw.restart is not None else None
        saw.backoffs = tuple(backoffs_before(node, pod, began)) if began else ()
        saw.exit_status = node.task_events(old).get("status")
        saw.kubelet_exit = pod.wait(lambda p: p.exit_code("worker"), PATIENCE)
        if policy != "Never" and how != "ctr tasks kill":
            saw.watches_again = bool(pod.log_shows("cache", "accepted connection", PATIENCE, times=2))
        else:
            time.sleep(KEEPS_RUNNING)
        saw.worker, saw.cache = pod.container("worker"), pod.container("cache")
        return freeze(saw)
    finally:
        pod.remove()


@pytest.mark.parametrize("case", CACHE_ENDS)
def test_cache_end_ends_the_worker(results, case):
    """However the cache ends, the worker's container ends, with the exit
    status of a worker stopped by SIGTERM, and the kubelet restarts it as its
    restartPolicy says; a restarted worker watches again where the cache is
    back."""
    for saw in row(results, f"cache-{case}"):
        assert saw.ended is not None, f"{saw.pod}: the worker still ran {END_BOUND} s after the cache's end"
        assert saw.exit_status == 143 and saw.kubelet_exit == 143, saw
        assert saw.first_log.count("worker: SIGTERM number") == 1, saw.first_log
        if saw.policy == "Never":
            assert saw.restart is None and saw.worker["restartCount"] == 0, saw.worker
            assert "terminated" in saw.worker["state"], saw.worker
        else:
            assert saw.restart is not None and saw.worker["restartCount"] >= 1, saw.worker
            # The first restart comes without back-off: the kubelet logged
            # none, and it came within a sync or two, however busy the node.
            assert not saw.backoffs, f"{saw.pod}: the kubelet held its first restart back: {saw.backoffs}"
            assert saw.restart < FIRST_BACKOFF + SYNC_SLACK, f"{saw.pod}: restarted {saw.restart:.1f} s after its exit"
        if saw.how == "ctr tasks kill":
            # The cache stopped on its own SIGTERM with status 0, which
            # OnFailure takes for done: it stays down, and the worker cannot
            # watch again.
            assert saw.cache["restartCount"] == 0 and saw.cache["state"]["terminated"]["exitCode"] == 0, saw.cache
        elif saw.policy != "Never":
            assert saw.watches_again, f"{saw.pod}: the restarted worker never watched the cache again"


# --- 2. The start race: the kubelet's back-off -------------------------------------------

# The cache listens this long after its start: after the worker's fifth start
# (127 s at the latest, with all the slack) and before its sixth (151 s at the
# earliest), so that four back-off steps are seen before the watch begins.
RACE_LISTENS_AFTER = 135
BACKOFF_STEPS = 4
BACKOFF = re.compile(r'back-off (\S+) restarting failed container=worker pod=([\w.-]+)_')


def start_race(node, stand_ins):
    pod = node.apply(pod_manifest("race", cache=["container-service", "6379", str(RACE_LISTENS_AFTER * 1000)]))
    try:
        watched = pod.wait(lambda p: p.log_shows("cache", "accepted connection 1", 0),
                           RACE_LISTENS_AFTER + FIRST_BACKOFF * 2 ** BACKOFF_STEPS + SYNC_SLACK * 5)
        # /pods tells of the instance that watches a moment later.
        pod.wait(lambda p: p.state("worker") == "running", PATIENCE)
        instances = [node.task_events(found) for found in pod.history.get("worker", [])]
        return freeze(SimpleNamespace(watched=bool(watched), instances=instances, worker=pod.container("worker"),
                               log=pod.log("worker"),
                               backoffs=[m.group(1) for m in BACKOFF.finditer(sandbox.read_text(
                                   node.state / "kubelet.log")) if m.group(2) == pod.full_name]))
    finally:
        pod.remove()


def test_start_race_restarts_with_backoff(results):
    """A worker that starts before its cache listens ends at once, and the
    kubelet restarts it with its back-off until it watches: at once, then
    after about 10, 20, 40 and 80 s."""
    saw = row(results, "start-race")
    assert saw.watched, f"the worker never watched: {saw.worker}\n{saw.log}"
    starts = [i.get("start") for i in saw.instances]
    exits = [i.get("exit") for i in saw.instances[:-1]]
    assert len(saw.instances) >= BACKOFF_STEPS + 2 and all(starts) and all(exits), saw.instances
    assert "exit" not in saw.instances[-1], "the watching worker ended"
    assert [i["status"] for i in saw.instances[:-1]] == [143] * (len(saw.instances) - 1), saw.instances
    delays = [start - end for start, end in zip(starts[1:], exits)]
    print(f"start race: restarts after {', '.join(f'{d:.1f}' for d in delays)} s; "
          f"the kubelet logged back-off {', '.join(dict.fromkeys(saw.backoffs))}")
    # The first restart has no back-off: had it one, the second would wait
    # 20 s, not 10. How soon it comes is the kubelet's next sync, which a
    # loaded node made take 22 s.
    assert delays[0] < 3 * FIRST_BACKOFF, "the first restart was not at once"
    for step in range(1, BACKOFF_STEPS + 1):
        backoff = FIRST_BACKOFF * 2 ** (step - 1)
        assert backoff - 1 <= delays[step] <= backoff + SYNC_SLACK, f"restart {step + 1}: {delays}"
    # The kubelet says so on each sync while it waits.
    assert list(dict.fromkeys(saw.backoffs))[:BACKOFF_STEPS] == ["10s", "20s", "40s", "1m20s"], saw.backoffs


# --- 3. The sidecar that must not outlive its job ------------------------------------------

MY_JOB = threading.Lock()  # one my-job:1 at a time
PLAIN_TINI = '["tini", "--", "sh", "-c", '
SIDECARS = {
    # case: (the job's exit status, whether the sidecar runs under tini -e 143)
    "job-succeeds": (0, True),
    "job-fails": (1, True),
    # Without -e 143, the sidecar's end by SIGTERM fails the Pod.
    "job-succeeds-plain-tini": (0, False),
}


def job_manifest(case, run):
    """The README's job.yaml, or a variant named after its case: the kubelet
    makes a static Pod's UID from its text alone, and never runs a
    finished Pod again whose UID it has seen."""
    text = readme_file(SIDECAR, "job.yaml")
    if not SIDECARS[case][1]:
        text = replace_once(text, '["tini", "-e", "143", "--", "sh", "-c", ', PLAIN_TINI)
    if case == "job-succeeds" and run == 0:
        return text
    return replace_once(text, "  name: report\n", f"  name: report-{case.removeprefix('job-')}-{run + 1}\n")


def sidecar(node, stand_ins, case):
    status, _ = SIDECARS[case]
    with MY_JOB:
        stand_ins.job(status, after=REPORT_GO)
        return tuple(one_sidecar(node, job_manifest(case, run)) for run in range(RUNS))


def one_sidecar(node, manifest):
    pod = node.apply(manifest)
    try:
        pids = pod.wait(lambda p: (lambda j, s: (j, s) if j and s else None)(p.pid("job"), p.pid("proxy")),
                        PATIENCE)
        assert pids, f"{pod.name} did not start: {pod.containers()}"
        job, proxy = pids
        started = node.task_events(pod.container_id("proxy")).get("start")
        with sandbox.ProcessEnd(job) as job_end, sandbox.ProcessEnd(proxy) as proxy_end:
            watched = sandbox.wait_until(lambda: established(job, 7000), PATIENCE)
            watched_after = time.time() - started if watched and started else None
            # The job works once both are in hand: on a busy node the proxy
            # started after a job of a few seconds had ended.
            Path(f"/proc/{job}/root{REPORT_GO}").touch()
            assert job_end.ended(PATIENCE + REPORT_SECONDS), f"{pod.name}: the job did not end"
            ended = sandbox.now()
            saw = SimpleNamespace(pod=pod.name, watched=bool(watched), watched_after=watched_after,
                                  ended=sandbox.now() - ended if proxy_end.ended(END_BOUND) else None)
        saw.phase = pod.wait(lambda p: p.phase() if p.phase() in ("Succeeded", "Failed") else None, PATIENCE)
        saw.containers = pod.containers()
        saw.proxy_log = pod.log("proxy")
        return freeze(saw)
    finally:
        pod.remove()


@pytest.mark.parametrize("case", SIDECARS)
def test_sidecar_ends_with_its_job(results, case):
    """The README's job.yaml: when the job ends, the sidecar ends, with
    status 0 thanks to tini -e 143, so that the Pod's phase is the job's
    outcome; under plain tini the sidecar's 143 fails a Pod whose job
    succeeded."""
    status, mapped = SIDECARS[case]
    for saw in row(results, f"sidecar-{case}"):
        assert saw.watched, f"{saw.pod}: the sidecar never watched the lifeline"
        assert saw.ended is not None, f"{saw.pod}: the sidecar still ran {END_BOUND} s after its job"
        states = {name: c["state"] for name, c in saw.containers.items()}
        assert all("terminated" in s for s in states.values()), states
        assert states["job"]["terminated"]["exitCode"] == status, states
        assert states["proxy"]["terminated"]["exitCode"] == (0 if mapped else 143), states
        assert saw.proxy_log.count("worker: SIGTERM number") == 1, saw.proxy_log
        assert saw.phase == ("Succeeded" if status == 0 and mapped else "Failed"), f"{saw.pod}: {saw.phase}"


# --- 4. Without an init as process 1 --------------------------------------------------------

NEVER_LISTENS = ["container-service", "6379", "3600000"]
PROCESS1 = {
    # case: (the worker's command, whether the cache listens, whether the container ends)
    "worker-handles-sigterm": (["/usr/local/bin/entrypoint.sh"], True, True),
    # No handler: process 1 never even sees the SIGTERM.
    "sleep-no-handler": (["sh", "-c", f"{watch_line()} exec sleep 1000000"], True, False),
    # The watch fails at once, and its kill comes before the worker's handler.
    "slow-worker": (["sh", "-c", f"{watch_line()} exec worker --start-ms 5000"], False, False),
    "slow-worker-under-tini": (["tini", "--", "sh", "-c", f"{watch_line()} exec worker --start-ms 5000"],
                               False, True),
}


def process1(node, stand_ins, case):
    command, listens, ends = PROCESS1[case]
    pod = node.apply(pod_manifest(f"p1-{case}", cache=None if listens else NEVER_LISTENS, worker=command))
    try:
        saw = SimpleNamespace()
        if listens:
            cache, worker = watching(pod)
            old = pod.container_id("worker")
            saw.ended, = end_times([worker], lambda: os.kill(cache, signal.SIGUSR1),
                                   END_BOUND if ends else KEEPS_RUNNING)
        else:
            # A watch that fails at once may end the container within
            # milliseconds: containerd's events tell its run.
            old = pod.wait(lambda p: p.container_id("worker"), PATIENCE)
            assert old, f"the worker did not start: {pod.containers()}"
            started = pod.wait(lambda p: node.task_events(old).get("start"), PATIENCE)
            ended = sandbox.wait_until(lambda: node.task_events(old).get("exit"), 5 + KEEPS_RUNNING, 0.1)
            saw.ended = ended - started if ended else None
            worker = None if ended else pod.pid("worker")
        if saw.ended is None:
            saw.comm = sandbox.comm(worker)
            saw.descendants = [sandbox.comm(p) for p in sandbox.descendants_of(worker)]
        else:
            saw.exit_status = pod.wait(lambda p: node.task_events(old).get("status"), PATIENCE)
        saw.worker, saw.log = pod.container("worker"), pod.log("worker", 0)
        return freeze(saw)
    finally:
        pod.remove()


@pytest.mark.parametrize("case", PROCESS1)
def test_process1_without_an_init(results, case):
    """Without tini, the worker is process 1 of its container: one that
    handles SIGTERM is stopped, one without a handler never is, and one that
    is slow to start loses the SIGTERM of a watch that failed at once and
    runs on unwatched, where under tini it is stopped."""
    _, listens, ends = PROCESS1[case]
    saw = row(results, f"process1-{case}")
    if not listens:
        assert REFUSED in saw.log, saw.log
    if ends:
        assert saw.ended is not None, f"still running: {saw.worker}"
        assert saw.exit_status == 143, saw
        return
    assert saw.ended is None, f"it ended: {saw}"
    assert saw.worker["restartCount"] == 0 and "running" in saw.worker["state"], saw.worker
    assert "conn-watchdog" not in saw.descendants, "the watchdog still runs"
    assert saw.comm == ("sleep" if "sleep" in case else "worker"), saw.comm
    if "slow" in case:
        assert "worker: started as process 1" in saw.log and "SIGTERM" not in saw.log, saw.log


# --- 5. One PID namespace for the whole Pod -------------------------------------------------


def shared_namespace(node, stand_ins):
    pod = node.apply(pod_manifest("shared", shared=True))
    try:
        cache, worker = watching(pod)
        pause = [p for p in node.pod_processes(pod.uid()) if sandbox.comm(p) == "pause"]
        assert len(pause) == 1, f"pause processes: {pause}"
        saw = SimpleNamespace(namespaces={sandbox.namespace(p, "pid") for p in (pause[0], cache, worker)},
                              worker_ids=pid_namespace_ids(worker), pause_ids=pid_namespace_ids(pause[0]))
        old = {name: pod.container_id(name) for name in ("cache", "worker")}
        began = sandbox.now()
        saw.ended = end_times([worker, cache, pause[0]], lambda: os.kill(cache, signal.SIGUSR1))
        saw.statuses = {name: pod.wait(lambda p: node.task_events(found).get("status"), PATIENCE)
                        for name, found in old.items()}
        saw.new_pause = sandbox.wait_until(lambda: [p for p in node.pod_processes(pod.uid())
                                                    if sandbox.comm(p) == "pause" and p != pause[0]], PATIENCE)
        saw.back = pod.wait(lambda p: all(restart_delay(node, p, name, found) is not None
                                          for name, found in old.items()), PATIENCE)
        saw.restarted_after = sandbox.now() - began
        # Instances the runtime could not start (in the sandbox that had gone).
        saw.unstarted = {name: sum(1 for found in pod.history.get(name, []) if not node.task_events(found).get("start"))
                         for name in old}
        # The new cache's own log: the kubelet keeps only the last instance
        # before it, which may be one that could not start.
        def watched_again():
            cache = pod.container("cache")
            return "running" in cache.get("state", {}) and \
                "accepted connection" in pod.log("cache", cache.get("restartCount", 0))
        saw.watches_again = bool(sandbox.wait_until(watched_again, PATIENCE, 0.2))
        saw.containers = pod.containers()
        return freeze(saw)
    finally:
        pod.remove()


def test_shared_pid_namespace_ends_the_whole_pod(results):
    """With shareProcessNamespace, process 1 is the Pod's pause process: the
    watchdog's SIGTERM ends it, the kernel then ends every process of the
    Pod, and the kubelet makes a new sandbox and starts both containers."""
    saw = row(results, "shared-pid-namespace")
    assert len(saw.namespaces) == 1, saw.namespaces
    assert saw.pause_ids[-1] == 1 and saw.worker_ids[-1] != 1, (saw.pause_ids, saw.worker_ids)
    assert None not in saw.ended, f"seconds until the worker, the cache and pause ended: {saw.ended}"
    # The kernel's SIGKILL, to the cache as much as to the worker.
    assert saw.statuses == {"cache": 137, "worker": 137}, saw.statuses
    assert saw.new_pause, "no new sandbox"
    assert saw.back, f"not both restarted: {saw.containers}"
    assert saw.watches_again, "the restarted worker never watched the restarted cache"


# --- 6. The sidecar's start window ------------------------------------------------------------

# The job's command: as typed, its lifeline a while after its start, or no
# lifeline at all, so that the sidecar never finds it.
LATE_LIFELINE = 8  # seconds: what a v1.20.2 cluster saw on a busy machine
WINDOWS = {
    # case: (the job's command, or None as typed; whether the sidecar ever watches)
    "late-lifeline": (["sh", "-c", f"sleep {LATE_LIFELINE}; exec lifeline.sh 7000 make-report"], True),
    "no-lifeline": (["make-report"], False),
}
GIVES_UP_AFTER = 60  # the README's tries, a second apart


def window_manifest(case):
    text = readme_file(SIDECAR, "job.yaml")
    text = replace_once(text, '["lifeline.sh", "7000", "make-report"]', json.dumps(WINDOWS[case][0]))
    return replace_once(text, "  name: report\n", f"  name: report-{case}\n")


def start_window(node, stand_ins, case):
    with MY_JOB:
        stand_ins.job(0)
        pod = node.apply(window_manifest(case))
        try:
            pids = pod.wait(lambda p: (lambda j, s: (j, s) if j and s else None)(p.pid("job"), p.pid("proxy")),
                            PATIENCE)
            assert pids, f"{pod.name} did not start: {pod.containers()}"
            job, _ = pids
            started = node.task_events(pod.container_id("proxy")).get("start")
            watched = sandbox.wait_until(lambda: established(job, 7000), LATE_LIFELINE + PATIENCE)
            saw = SimpleNamespace(pod=pod.name, watched_after=(time.time() - started) if watched and started else None)
            saw.phase = pod.wait(lambda p: p.phase() if p.phase() in ("Succeeded", "Failed") else None,
                                 GIVES_UP_AFTER + PATIENCE)
            saw.containers, saw.proxy_log = pod.containers(), pod.log("proxy")
            ended = node.task_events(pod.container_id("proxy")).get("exit")
            saw.proxy_ran = ended - started if ended and started else None
            return freeze(saw)
        finally:
            pod.remove()


@pytest.mark.parametrize("case", WINDOWS)
def test_sidecar_start_window(results, case):
    """The README's sidecar watches a job whose lifeline listens seconds after
    its start; one that never finds its job kills its proxy after its minute
    of tries, and the Pod fails, where it once ended as one that had watched
    its job to the end."""
    saw = row(results, f"window-{case}")
    exits = {name: c["state"].get("terminated", {}).get("exitCode") for name, c in saw.containers.items()}
    if WINDOWS[case][1]:
        assert saw.watched_after is not None and saw.watched_after >= LATE_LIFELINE, saw
        assert (saw.phase, exits) == ("Succeeded", {"job": 0, "proxy": 0}), saw
        return
    assert saw.watched_after is None, saw
    assert (saw.phase, exits) == ("Failed", {"job": 0, "proxy": 137}), saw
    assert "proxy: no job listened on port 7000" in saw.proxy_log, saw.proxy_log
    assert GIVES_UP_AFTER <= saw.proxy_ran < GIVES_UP_AFTER + PATIENCE, saw


# --- 7. The cache as a native sidecar of the worker -------------------------------------------

NATIVE_ENDS = {
    # case: how the cache ends
    "kill-9": "kill -9",
    # The runtime's SIGTERM: the cache exits 0, and a sidecar is restarted anyway.
    "stopped": "ctr tasks kill",
}


def native_sidecar(node, stand_ins, case):
    """pod-sidecar.yaml as the page shows it, then RUNS times an ending of its cache."""
    text = readme_file(NATIVE, "pod-sidecar.yaml", PAGE)
    pod = node.apply(text if case == "kill-9" else replace_once(text, "  name: app-sidecar\n",
                                                               f"  name: app-sidecar-{case}\n"))
    def watches(p):
        # The startup probe connects too: a watch is a connection that stays.
        pids = (p.pid("cache"), p.pid("worker"))
        return pids if all(pids) and established(pids[1], 6379) else None

    try:
        assert pod.wait(watches, PATIENCE), f"{pod.name}: the worker did not watch: {pod.containers()}"
        saw = SimpleNamespace(pod=pod.name, order={name: node.task_events(pod.container_id(name)).get("start")
                                                   for name in ("cache", "worker")}, runs=[])
        for run in range(RUNS):
            found = pod.wait(lambda p: watches(p) if sandbox.wait_until(lambda: watches(p), 1.5, 0.5) else None,
                             PATIENCE)
            assert found, f"{pod.name}: the worker did not watch again: {pod.containers()}"
            cache, worker = found
            old = {name: pod.container_id(name) for name in ("cache", "worker")}

            def trigger():
                if NATIVE_ENDS[case] == "kill -9":
                    os.kill(cache, signal.SIGKILL)
                else:
                    result = node.ctr("tasks", "kill", old["cache"], timeout=20)
                    assert result.ok, str(result)

            seconds, cache_gone = end_times([worker, cache], trigger)
            ended = max(0.0, seconds - cache_gone) if seconds is not None and cache_gone is not None else seconds
            back = pod.wait(lambda p: all(restart_delay(node, p, n, old[n]) is not None for n in old) and
                            p.pid("worker") and established(p.pid("worker"), 6379), PATIENCE * 2)
            saw.runs.append(SimpleNamespace(ended=ended, back=bool(back),
                                            restart=restart_delay(node, pod, "worker", old["worker"]),
                                            worker_status=node.task_events(old["worker"]).get("status"),
                                            cache_status=node.task_events(old["cache"]).get("status")))
        saw.runs = tuple(freeze(r, "Run") for r in saw.runs)
        saw.containers = pod.containers()
        return freeze(saw)
    finally:
        pod.remove()


@pytest.mark.parametrize("case", NATIVE_ENDS)
def test_native_sidecar_cache(results, case):
    """The cache as a native sidecar starts, and listens, before the worker;
    however it ends, the kubelet starts it again, and the worker ends with it
    (143) and comes back to watch it."""
    saw = row(results, f"native-{case}")
    assert saw.order["cache"] < saw.order["worker"], saw.order
    for run in saw.runs:
        assert run.ended is not None, f"{saw.pod}: the worker outlived its cache: {run}"
        assert run.worker_status == 143, run
        assert run.cache_status == (137 if case == "kill-9" else 0), run
        assert run.back, f"{saw.pod}: the worker never watched the restarted cache: {run}"


# --- 8. The release image as a volume ------------------------------------------------------------


def image_volume(node, stand_ins):
    """The README's volume.yaml: the watchdog from the release image, in an
    image without it."""
    text = readme_file(INSTALL, "volume.yaml")
    pod = node.apply(text)
    try:
        cache, worker = watching(pod)
        old = pod.container_id("worker")
        # What the worker's own image holds, and the volume.
        listing = kube.listing(f"/proc/{worker}/root/usr/local/bin")
        mounted = os.access(f"/proc/{worker}/root/opt/conn-watchdog/usr/local/bin/conn-watchdog", os.X_OK)
        ended, = end_times([worker], lambda: os.kill(cache, signal.SIGUSR1))
        pod.wait(lambda p: restart_delay(node, p, "worker", old) is not None, PATIENCE)
        saw = SimpleNamespace(ended=ended, restart=restart_delay(node, pod, "worker", old), image_has=listing,
                              mounted=mounted,
                              status=node.task_events(old).get("status"),
                              watches_again=bool(pod.log_shows("cache", "accepted connection", PATIENCE, times=2)))
        return freeze(saw)
    finally:
        pod.remove()


def test_image_volume_watchdog(results):
    """The README's volume.yaml: an application image without the watchdog
    runs it from the release image mounted as a volume, and the worker ends
    with its cache and watches again."""
    saw = row(results, "image-volume")
    assert "conn-watchdog" not in saw.image_has and "worker" in saw.image_has, saw.image_has
    assert saw.mounted, "no executable conn-watchdog in the volume"
    assert saw.ended is not None and saw.status == 143, saw
    assert saw.restart is not None and saw.watches_again, saw


# --- 9. A restart rule on the watchdog's status ----------------------------------------------------

RULE = {"restartPolicy": "Never", "restartPolicyRules": [
    {"action": "Restart", "exitCodes": {"operator": "In", "values": [143]}}]}
RULES = {
    # case: (what ends the worker, whether the rule restarts it)
    "cache-closes": ("close", True),
    "worker-killed": ("kill -9 of the worker", False),
}


RULES_SECTION = "Restart rules"  # of PAGE


def rule_lines():
    """The rule as the page shows it: the one YAML block of its section."""
    found = [b.text for b in blocks(PAGE) if b.heading == RULES_SECTION and b.kind == "yaml"]
    assert len(found) == 1, f"{RULES_SECTION!r}: {len(found)} YAML blocks"
    return found[0]


def rule_manifest(case):
    """pod.yaml, Never for the Pod, and the page's rule for the worker:
    restarted only when it ended by the watchdog's SIGTERM."""
    text = pod_manifest(f"rule-{case}", "Never")
    return replace_once(text, '"/usr/local/bin/entrypoint.sh"]\n', '"/usr/local/bin/entrypoint.sh"]\n' + rule_lines())


def restart_rule(node, stand_ins, case):
    how, restarts = RULES[case]
    pod = node.apply(rule_manifest(case))
    try:
        cache, worker = watching(pod)
        old = pod.container_id("worker")
        ended, = end_times([worker], lambda: os.kill(cache if how == "close" else worker,
                                                      signal.SIGUSR1 if how == "close" else signal.SIGKILL))
        # A busy node's kubelet restarts at its next sync, up to 22 s on.
        pod.wait(lambda p: restart_delay(node, p, "worker", old) is not None,
                 PATIENCE if restarts else KEEPS_RUNNING * 3)
        saw = SimpleNamespace(ended=ended, status=pod.wait(lambda p: node.task_events(old).get("status"), PATIENCE),
                              restart=restart_delay(node, pod, "worker", old), worker=pod.container("worker"),
                              phase=pod.phase())
        saw.watches_again = bool(saw.restart is not None and
                                 pod.log_shows("cache", "accepted connection", PATIENCE, times=2))
        return freeze(saw)
    finally:
        pod.remove()


@pytest.mark.parametrize("case", RULES)
def test_restart_rule_on_the_watchdogs_status(results, case):
    """Under restartPolicy Never, a rule that restarts the worker on 143
    alone brings it back when its cache went, and leaves it ended when it
    failed by itself."""
    how, restarts = RULES[case]
    saw = row(results, f"rule-{case}")
    assert saw.ended is not None, saw
    assert saw.status == (143 if restarts else 137), saw
    if restarts:
        assert saw.restart is not None and saw.watches_again, saw
    else:
        assert saw.restart is None and saw.worker["restartCount"] == 0, saw


# --- Running the table --------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    run: Callable  # run(node, stand_ins, **params) -> its row, or a tuple of rows
    params: dict


CASES = {
    **{f"cache-{c}": Case(cache_end, {"case": c}) for c in CACHE_ENDS},
    "start-race": Case(start_race, {}),
    **{f"sidecar-{c}": Case(sidecar, {"case": c}) for c in SIDECARS},
    **{f"process1-{c}": Case(process1, {"case": c}) for c in PROCESS1},
    "shared-pid-namespace": Case(shared_namespace, {}),
    **{f"window-{c}": Case(start_window, {"case": c}) for c in WINDOWS},
    **{f"native-{c}": Case(native_sidecar, {"case": c}) for c in NATIVE_ENDS},
    "image-volume": Case(image_volume, {}),
    **{f"rule-{c}": Case(restart_rule, {"case": c}) for c in RULES},
}


@pytest.fixture(scope="session")
def node(programs):
    """containerd and a standalone kubelet of the tests' own (node.py)."""
    started = kube.start(programs)
    for line in started.box.swept if started.box else []:
        print(line)
    yield started
    left = started.close()
    assert not left, "the node left behind:\n  " + "\n  ".join(left)


@pytest.fixture(scope="session")
def results(node, programs, request):
    """Every case of the table on the node, all at once."""
    skip_if(node.why_not)
    stand_ins = StandIns(node, programs)
    rows = run_table(request.config, CASES, lambda cid, case: case.run(node, stand_ins, **case.params), len(CASES))
    versions = kube.versions()
    report(request.config, "Seconds on the kubelet: the worker's process 1 gone after the end of what it watched, "
                           "and the container's next start after that", times_table(rows, node, versions))
    report(request.config, "The README's sidecar and its start window: seconds from the proxy's start to its "
                           "watch of the job's lifeline", window_table(rows, versions))
    report(request.config, "The kubelet's restarts of a worker whose cache is not listening yet: seconds from "
                           "an exit to the next start, and from the first start", backoff_table(rows, versions))
    return rows


def figures(column):
    """A column of figures: a pidfd sees process 1 end; the rest is the
    kubelet's doing (measured.py)."""
    return measured.Column(column, measured.SIGNAL if column == "process 1 gone after" else measured.KUBELET)


def times_table(rows, node, versions):
    table = measured.Table("kubelet-times", "case", [figures("process 1 gone after"), figures("next start after")],
                           versions)
    table.add("0 node: start until healthy", node.started_in, None, timed=measured.KUBELET)
    for c in CACHE_ENDS:
        runs = rows.get(f"cache-{c}")
        if isinstance(runs, tuple):
            how, policy = CACHE_ENDS[c]
            table.add(f"1 cache: {how}, restartPolicy {policy}", [r.ended for r in runs],
                      [getattr(r, "restart", None) for r in runs])
    for c in SIDECARS:
        runs = rows.get(f"sidecar-{c}")
        if isinstance(runs, tuple):
            table.add(f"3 sidecar after its job: {c}", [r.ended for r in runs], None)
    for c, (_, listens, ends) in PROCESS1.items():
        seen = rows.get(f"process1-{c}")
        if ends and hasattr(seen, "ended"):
            what = "the watched cache's close to the worker's end" if listens else "the whole run"
            table.add(f"4 process 1: {c}, {what}", seen.ended, None)
    seen = rows.get("shared-pid-namespace")
    if hasattr(seen, "ended"):
        for name, ended in zip(("worker", "cache", "pause"), seen.ended):
            table.add(f"5 shared PID namespace: {name} gone", ended,
                      seen.restarted_after if name == "pause" else None)
    for c, how in NATIVE_ENDS.items():
        seen = rows.get(f"native-{c}")
        if hasattr(seen, "runs"):
            # Restarted at once, then after 10 s and 20 s: the kubelet's
            # back-off counts each of the worker's ends.
            table.add(f"6 cache as a native sidecar: {how}", [r.ended for r in seen.runs],
                      [r.restart for r in seen.runs], unheld=("next start after",))
    seen = rows.get("image-volume")
    if hasattr(seen, "ended"):
        table.add("7 watchdog from an image volume: close", seen.ended, seen.restart)
    for c, (how, _) in RULES.items():
        seen = rows.get(f"rule-{c}")
        if hasattr(seen, "ended"):
            table.add(f"8 restart rule on 143, restartPolicy Never: {how}", seen.ended, seen.restart)
    return table


def window_table(rows, versions):
    """The README's sidecar: how long after its start it watched its job,
    how it ended, and the Pod's phase."""
    table = measured.Table("kubelet-sidecar-window", "Pod", [
        figures("the proxy watched after its start"), measured.Column("the proxy's exit"),
        measured.Column("phase")], versions)

    def exit_of(saw):
        return saw.containers.get("proxy", {}).get("state", {}).get("terminated", {}).get("exitCode", "-")

    for c in SIDECARS:
        runs = rows.get(f"sidecar-{c}")
        if isinstance(runs, tuple):
            table.add(f"job.yaml {c}", [r.watched_after for r in runs], [exit_of(r) for r in runs],
                      [r.phase for r in runs])
    for c in WINDOWS:
        saw = rows.get(f"window-{c}")
        if hasattr(saw, "phase"):
            table.add(f"job.yaml, {c}", saw.watched_after if saw.watched_after else "never", exit_of(saw), saw.phase)
    return table


def backoff_table(rows, versions):
    table = measured.Table("kubelet-backoff", "restart", [figures("after the exit"), figures("after the first start")],
                           versions)
    seen = rows.get("start-race")
    if not hasattr(seen, "instances"):
        return table
    starts = [i.get("start") for i in seen.instances]
    exits = [i.get("exit") for i in seen.instances[:-1]]
    if not all(starts) or not all(exits) or not starts:
        return table
    for n, (start, end) in enumerate(zip(starts[1:], exits)):
        table.add(str(n + 1), start - end, start - starts[0])
    return table

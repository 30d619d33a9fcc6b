"""The README's Pods on a real kubelet: v1.20.2, standalone, on containerd and runc.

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
from docs import section
from suite import STAND_INS, freeze, markdown, report, row, run_table, skip_if, spread
from watcher import established

END_BOUND = 10  # a watching container must end this soon after what it watches
KEEPS_RUNNING = 5  # a container that must not end, or not restart, is watched this long
PATIENCE = 90  # a Pod's start, a restart, a watch, on a busy node
RUNS = 3  # timed cases run this often, one Pod after the other; the table shows the medians

HOLDS = "A server that holds silent connections"
LIFELINE = "A lifeline beside a server"
SIDECAR = "A sidecar that ends"
KUBERNETES = "Use in Kubernetes"
REPORT_SECONDS = 5  # how long the stand-in job works

# The kubelet's restart back-off: 10 s after the second exit, doubling, at
# most 5 min; a restart comes at the pod worker's next sync after that, which
# its 10 s period with up to 50 % jitter may put 15 s later, and the next
# relist and the container's creation add a moment, more on a busy machine.
FIRST_BACKOFF = 10
SYNC_SLACK = 18


# --- The README's files, and variants of its Pod -----------------------------------------


def readme_file(section_name, file):
    return section(section_name).files[file]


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
        for tag, layers, config in (("redis:7", [base], {"Cmd": ["container-service", "6379"]}),
                                    ("my-app-watched:1", [base, app], {"Entrypoint": entrypoint}),
                                    ("my-proxy:1", [base, proxy], {"Cmd": ["proxy", "--serve"]})):
            node.import_image(kube.docker_archive(self.folder / f"{tag.replace(':', '-')}.tar", tag, layers,
                                                  config))

    def job(self, status):
        """my-job:1, whose make-report ends with this status."""
        skip_if(None if self.rootfs and os.path.exists(self.rootfs) else
                f"{self.rootfs} is missing: tools/setup all makes it")
        top = kube.layer(self.folder / "job.tar",
                         {"usr/local/bin/lifeline.sh": readme_file(LIFELINE, "lifeline.sh").encode(),
                          "usr/local/bin/make-report": STAND_INS / "make-report"})
        env = [f"PATH={kube.PATH}", f"REPORT_STATUS={status}", f"REPORT_SECONDS={REPORT_SECONDS}"]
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
    """Seconds from the exit of instance old to the start of the next, as
    containerd tells them; None before the next has started."""
    ids = pod.history.get(container, [])
    if old not in ids or ids.index(old) + 1 >= len(ids):
        return None
    ended, started = node.task_events(old).get("exit"), node.task_events(ids[ids.index(old) + 1]).get("start")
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
    assert delays[0] < FIRST_BACKOFF, "the first restart was not at once"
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
    1.20 makes a static Pod's UID from its text alone, and never runs a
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
        stand_ins.job(status)
        return tuple(one_sidecar(node, job_manifest(case, run)) for run in range(RUNS))


def one_sidecar(node, manifest):
    pod = node.apply(manifest)
    try:
        pids = pod.wait(lambda p: (lambda j, s: (j, s) if j and s else None)(p.pid("job"), p.pid("proxy")),
                        PATIENCE)
        assert pids, f"{pod.name} did not start: {pod.containers()}"
        job, proxy = pids
        with sandbox.ProcessEnd(job) as job_end, sandbox.ProcessEnd(proxy) as proxy_end:
            watched = sandbox.wait_until(lambda: established(job, 7000), PATIENCE)
            assert job_end.ended(PATIENCE + REPORT_SECONDS), f"{pod.name}: the job did not end"
            ended = sandbox.now()
            saw = SimpleNamespace(pod=pod.name, watched=bool(watched),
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
        assert "Failed to connect to server: Connection refused" in saw.log, saw.log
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
        saw.watches_again = bool(pod.log_shows("cache", "accepted connection", PATIENCE, times=2))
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
    report(request.config, "Seconds on the kubelet: the worker's process 1 gone after the end of what it watched, "
                           "and the container's next start after that", times_table(rows, node), key="kubelet-times")
    report(request.config, "The kubelet's restarts of a worker whose cache is not listening yet: seconds from "
                           "an exit to the next start, and from the first start", backoff_table(rows),
           key="kubelet-backoff")
    return rows


def times_table(rows, node):
    lines = [("0 node: start until healthy", spread([node.started_in]), "-")]
    for c in CACHE_ENDS:
        runs = rows.get(f"cache-{c}")
        if isinstance(runs, tuple):
            how, policy = CACHE_ENDS[c]
            lines.append((f"1 cache: {how}, restartPolicy {policy}", spread([r.ended for r in runs]),
                          spread([getattr(r, "restart", None) for r in runs])))
    for c in SIDECARS:
        runs = rows.get(f"sidecar-{c}")
        if isinstance(runs, tuple):
            lines.append((f"3 sidecar after its job: {c}", spread([r.ended for r in runs]), "-"))
    for c, (_, listens, ends) in PROCESS1.items():
        seen = rows.get(f"process1-{c}")
        if ends and hasattr(seen, "ended"):
            what = "the watched cache's close to the worker's end" if listens else "the whole run"
            lines.append((f"4 process 1: {c}, {what}", spread([seen.ended]), "-"))
    seen = rows.get("shared-pid-namespace")
    if hasattr(seen, "ended"):
        lines.append(("5 shared PID namespace: worker, cache, pause gone",
                      " / ".join(spread([e]) for e in seen.ended), spread([seen.restarted_after])))
    return markdown(("case", "process 1 gone after", "next start after"), lines)


def backoff_table(rows):
    seen = rows.get("start-race")
    if not hasattr(seen, "instances"):
        return ""
    starts = [i.get("start") for i in seen.instances]
    exits = [i.get("exit") for i in seen.instances[:-1]]
    if not all(starts) or not all(exits) or not starts:
        return ""
    return markdown(("restart", "after the exit", "after the first start"),
                    [(n + 1, spread([start - end]), spread([start - starts[0]]))
                     for n, (start, end) in enumerate(zip(starts[1:], exits))])

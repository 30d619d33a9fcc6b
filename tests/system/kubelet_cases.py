"""The kubelet suite's cases: the README's Pods and docs/kubernetes.md's, word
for word and in variants, as static Pods on the node of node.py: the ends
of the cache, the start race, the sidecar, process 1, one PID namespace,
the start window, the native sidecar, the image volume, the restart rule
and an application image without a shell. test_kubelet.py runs them, all
at once.
"""

import datetime
import json
import os
import re
import select
import signal
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import yaml

import docs
import engines
import images
import node as kube
import processes
from docs import blocks
from suite import STAND_INS, freeze, release_image, skip_if
from watcher import established

END_BOUND = 10  # a watching container must end this soon after what it watches
KEEPS_RUNNING = 5  # a container that must not end, or not restart, is watched this long
PATIENCE = 90  # a Pod's start, a restart, a watch, on a busy node
RUNS = 3  # timed cases run this often, one Pod after the other; the table shows the medians

RELEASE_IMAGE = f"registry.example.com/conn-watchdog:{docs.VERSION}"  # as the page's volume.yaml names it
REPORT_SECONDS = 5  # how long the stand-in job works
REPORT_GO = "/tmp/report-go"  # where the sidecar cases tell it to start

# The kubelet's restart back-off: 10 s after the second exit, doubling, at
# most 5 min; a restart comes at the pod worker's next sync after that, which
# its 10 s period with up to 50 % jitter may put 15 s later, and the next
# relist and the container's creation add a moment, more on a busy machine.
FIRST_BACKOFF = 10
SYNC_SLACK = 18


# --- The README's files, and variants of its Pod -----------------------------------------


def readme_file(place, file):
    """A file a page shows, at its place (docs.PLACES)."""
    return place.files()[file]


def watch_line():
    """The README's watchdog line of entrypoint.sh, which the variants reuse."""
    lines = readme_file(docs.CONTAINER, "entrypoint.sh").splitlines()
    return next(line for line in lines if line.startswith("(conn-watchdog "))


def pod_manifest(name=None, policy=None, cache=None, worker=None, shared=False):
    """The README's pod.yaml as typed, or a variant: another name, restart
    policy, command of the cache or of the worker, or one PID namespace for
    the Pod."""
    text = readme_file(docs.KUBERNETES, "pod.yaml")

    def change(pod):
        pod["metadata"]["name"] = name or pod["metadata"]["name"]
        pod["spec"]["restartPolicy"] = policy or pod["spec"]["restartPolicy"]
        if cache:
            kube.container(pod, "cache")["command"] = cache
        if worker:
            kube.container(pod, "worker")["command"] = worker
        if shared:
            pod["spec"]["shareProcessNamespace"] = True
    return kube.edited(text, change) if any((name, policy, cache, worker, shared)) else text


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
        dockerfile = readme_file(docs.CONTAINER, "Dockerfile")
        entrypoint = json.loads(re.search(r"^ENTRYPOINT (\[.*\])$", dockerfile, re.M).group(1))
        app = images.layer(self.folder / "app.tar",
                         {"usr/local/bin/entrypoint.sh": readme_file(docs.CONTAINER, "entrypoint.sh").encode()})
        proxy = images.layer(self.folder / "proxy.tar", {"usr/local/bin/proxy": ("link", "worker")})
        # What a startup probe of Redis runs: `redis-cli ping` says PONG once the
        # cache listens.
        cli = images.layer(self.folder / "redis-cli.tar", {"usr/local/bin/redis-cli": REDIS_CLI})
        # An application image without the watchdog: the base with it taken
        # out, as a layer's whiteout does.
        unwatched = images.layer(self.folder / "unwatched.tar", {"usr/local/bin/.wh.conn-watchdog": b""})
        # The application's image as it is, no shell, no init: under the name
        # pod-untouched.yaml gives it.
        node.import_image(images.app_image(self.folder, programs["worker"]))
        result = node.ctr("images", "tag", images.APP_IMAGE, kube.reference(UNTOUCHED_IMAGE), timeout=60)
        assert result.ok, str(result)
        for tag, layers, config in (("redis:7", [base, cli], {"Cmd": ["container-service", "6379"]}),
                                    ("my-app-watched:1", [base, app], {"Entrypoint": entrypoint}),
                                    ("my-app:1", [base, unwatched], {"Cmd": ["worker", "--serve"]}),
                                    ("my-proxy:1", [base, proxy], {"Cmd": ["proxy", "--serve"]})):
            node.import_image(images.docker_archive(self.folder / f"{tag.replace(':', '-')}.tar", tag, layers,
                                                  config))
        # The release image, as a registry would serve it: its amd64 image.
        archive = release_image(programs)
        result = node.ctr("images", "import", "--base-name", RELEASE_IMAGE.rsplit(":", 1)[0], "--platform",
                          "linux/amd64", archive, timeout=300)
        assert result.ok and RELEASE_IMAGE in node.images(), f"importing {archive}: {result}"

    def job(self, status, after=None):
        """my-job:1, whose make-report ends with this status (and works only
        once the file after exists, if given)."""
        skip_if(None if self.rootfs and os.path.exists(self.rootfs) else
                f"{self.rootfs} is missing: tools/setup all makes it")
        top = images.layer(self.folder / "job.tar",
                         {"usr/local/bin/lifeline.sh": readme_file(docs.LIFELINE, "lifeline.sh").encode(),
                          "usr/local/bin/make-report": STAND_INS / "make-report"})
        env = [f"PATH={images.PATH}", f"REPORT_STATUS={status}", f"REPORT_SECONDS={REPORT_SECONDS}"] + \
            ([f"REPORT_AFTER={after}"] if after else [])
        self.node.import_image(images.docker_archive(self.folder / f"my-job-{status}.tar", "my-job:1",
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
    watches = [processes.ProcessEnd(pid) for pid in pids]
    try:
        assert all(w.fd is not None for w in watches), f"one of {pids} is gone already"
        began = processes.now()
        trigger()
        ended = {}
        while len(ended) < len(pids):
            fds = {w.fd: i for i, w in enumerate(watches) if i not in ended}
            ready = select.select(list(fds), [], [], max(0.0, began + bound - processes.now()))[0]
            if not ready:
                break
            for fd in ready:
                ended[fds[fd]] = processes.now() - began
        return [ended.get(i) for i in range(len(pids))]
    finally:
        for watch in watches:
            watch.close()


def restart_delay(node, pod, container, old):
    """Seconds from the exit of instance old to the start of the next that
    started, as containerd tells them (one the runtime could not start, as
    in a sandbox that is gone, has no start); None before one has."""
    ended = node.task_events(old).get("exit")
    starts = [node.task_events(later).get("start") for later in pod.after(container, old)]
    started = next((start for start in starts if start), None)
    return started - ended if ended and started else None


KLOG_TIME = re.compile(r"^[IWEF](\d{4} \d{2}:\d{2}:\d{2}\.\d+) ")


def watches_again(pod, patience):
    """Whether a worker watches its cache again within patience seconds:
    a restarted cache's own instance logs a connection, one that ran on a
    second. Not the count over every instance: the kubelet removes older
    instances' logs with their containers, and a loaded node had removed the
    first by the time the worker watched the new cache."""
    def seen():
        cache = pod.container("cache")
        instance = cache.get("restartCount", 0)
        if "running" not in cache.get("state", {}):
            return False
        if instance:
            return "accepted connection" in pod.log("cache", instance)
        return pod.log("cache", 0).count("accepted connection") >= 2
    return bool(processes.wait_until(seen, patience, 0.2))


def backoffs_before(node, pod, moment):
    """The back-off steps the kubelet logged for the Pod's worker before
    moment (epoch seconds). klog's stamps are UTC here and carry no year."""
    year = datetime.datetime.fromtimestamp(moment, datetime.timezone.utc).year
    for line in processes.read_text(node.state / "kubelet.log").splitlines():
        found, stamp = BACKOFF.search(line), KLOG_TIME.match(line)
        if not found or not stamp or found.group(2) != pod.full_name:
            continue
        when = datetime.datetime.strptime(f"{year}{stamp.group(1)}", "%Y%m%d %H:%M:%S.%f").replace(
            tzinfo=datetime.timezone.utc).timestamp()
        if when < moment:
            yield found.group(1)


def pid_namespace_ids(pid):
    return [int(n) for n in processes.status_field(pid, "NSpid")]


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
        saw.first_log = processes.wait_until(lambda: (lambda t: t if "worker: stopping" in t else None)(
            pod.log("worker", 0)), 5) or pod.log("worker", 0)
        if policy == "Never":
            time.sleep(KEEPS_RUNNING)
        else:
            pod.wait(lambda p: restart_delay(node, p, "worker", old) is not None, PATIENCE)
        saw.restart = restart_delay(node, pod, "worker", old)
        # While it holds a restart back, the kubelet says so at each sync:
        # what it said before the first restart began.
        began = node.task_events(pod.after("worker", old)[0]).get("start") if saw.restart is not None else None
        saw.backoffs = tuple(backoffs_before(node, pod, began)) if began else ()
        saw.exit_status = node.task_events(old).get("status")
        saw.kubelet_exit = pod.wait(lambda p: p.exit_code("worker"), PATIENCE)
        if policy != "Never" and how != "ctr tasks kill":
            saw.watches_again = watches_again(pod, PATIENCE)
        else:
            time.sleep(KEEPS_RUNNING)
        saw.worker, saw.cache = pod.container("worker"), pod.container("cache")
        return freeze(saw)
    finally:
        pod.remove()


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
                               backoffs=[m.group(1) for m in BACKOFF.finditer(processes.read_text(
                                   node.state / "kubelet.log")) if m.group(2) == pod.full_name]))
    finally:
        pod.remove()


# --- 3. The sidecar that must not outlive its job ------------------------------------------

MY_JOB = threading.Lock()  # one my-job:1 at a time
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
    text = readme_file(docs.SIDECAR, "job.yaml")
    if case == "job-succeeds" and run == 0:
        return text

    def change(pod):
        pod["metadata"]["name"] = f"report-{case.removeprefix('job-')}-{run + 1}"
        if not SIDECARS[case][1]:
            command = kube.container(pod, "proxy")["command"]
            assert command[:4] == ["tini", "-e", "143", "--"], command
            command[:4] = ["tini", "--"]
    return kube.edited(text, change)


def sidecar(node, stand_ins, case):
    status, _ = SIDECARS[case]
    with MY_JOB:
        stand_ins.job(status, after=REPORT_GO)
        return tuple(one_sidecar(node, job_manifest(case, run)) for run in range(RUNS))


def job_and_proxy(node, pod):
    """The host's IDs of a job Pod's job and proxy once both run, and when
    the proxy's container started (epoch seconds, from containerd)."""
    pids = pod.wait(lambda p: (lambda j, s: (j, s) if j and s else None)(p.pid("job"), p.pid("proxy")), PATIENCE)
    assert pids, f"{pod.name} did not start: {pod.containers()}"
    return (*pids, node.task_events(pod.container_id("proxy")).get("start"))


def one_sidecar(node, manifest):
    pod = node.apply(manifest)
    try:
        job, proxy, started = job_and_proxy(node, pod)
        with processes.ProcessEnd(job) as job_end, processes.ProcessEnd(proxy) as proxy_end:
            watched = processes.wait_until(lambda: established(job, 7000), PATIENCE)
            watched_after = time.time() - started if watched and started else None
            # The job works once both are in hand: on a busy node the proxy
            # started after a job of a few seconds had ended.
            Path(f"/proc/{job}/root{REPORT_GO}").touch()
            assert job_end.ended(PATIENCE + REPORT_SECONDS), f"{pod.name}: the job did not end"
            ended = processes.now()
            saw = SimpleNamespace(pod=pod.name, watched=bool(watched), watched_after=watched_after,
                                  ended=processes.now() - ended if proxy_end.ended(END_BOUND) else None)
        saw.phase = pod.wait(lambda p: p.phase() if p.phase() in ("Succeeded", "Failed") else None, PATIENCE)
        saw.containers = pod.containers()
        saw.proxy_log = pod.log("proxy")
        return freeze(saw)
    finally:
        pod.remove()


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
            ended = processes.wait_until(lambda: node.task_events(old).get("exit"), 5 + KEEPS_RUNNING, 0.1)
            saw.ended = ended - started if ended else None
            worker = None if ended else pod.pid("worker")
        if saw.ended is None:
            saw.comm = processes.comm(worker)
            saw.descendants = [processes.comm(p) for p in processes.descendants_of(worker)]
        else:
            saw.exit_status = pod.wait(lambda p: node.task_events(old).get("status"), PATIENCE)
        saw.worker, saw.log = pod.container("worker"), pod.log("worker", 0)
        return freeze(saw)
    finally:
        pod.remove()


# --- 5. One PID namespace for the whole Pod -------------------------------------------------


def shared_namespace(node, stand_ins):
    pod = node.apply(pod_manifest("shared", shared=True))
    try:
        cache, worker = watching(pod)
        pause = [p for p in node.pod_processes(pod.uid()) if processes.comm(p) == "pause"]
        assert len(pause) == 1, f"pause processes: {pause}"
        saw = SimpleNamespace(namespaces={processes.namespace(p, "pid") for p in (pause[0], cache, worker)},
                              worker_ids=pid_namespace_ids(worker), pause_ids=pid_namespace_ids(pause[0]))
        old = {name: pod.container_id(name) for name in ("cache", "worker")}
        began = processes.now()
        saw.ended = end_times([worker, cache, pause[0]], lambda: os.kill(cache, signal.SIGUSR1))
        saw.statuses = {name: pod.wait(lambda p: node.task_events(found).get("status"), PATIENCE)
                        for name, found in old.items()}
        saw.new_pause = processes.wait_until(lambda: [p for p in node.pod_processes(pod.uid())
                                                    if processes.comm(p) == "pause" and p != pause[0]], PATIENCE)
        saw.back = pod.wait(lambda p: all(restart_delay(node, p, name, found) is not None
                                          for name, found in old.items()), PATIENCE)
        saw.restarted_after = processes.now() - began
        # Instances the runtime could not start (in the sandbox that had gone).
        saw.unstarted = {name: sum(1 for found in pod.history.get(name, []) if not node.task_events(found).get("start"))
                         for name in old}
        saw.watches_again = watches_again(pod, PATIENCE)
        saw.containers = pod.containers()
        return freeze(saw)
    finally:
        pod.remove()


# --- 6. The sidecar's start window ------------------------------------------------------------

# The job's command: as typed, its lifeline a while after its start, or no
# lifeline at all, so that the sidecar never finds it.
LATE_LIFELINE = 8  # seconds: the latest a job was seen to listen, on a busy machine
WINDOWS = {
    # case: (the job's command, or None as typed; whether the sidecar ever watches)
    "late-lifeline": (["sh", "-c", f"sleep {LATE_LIFELINE}; exec lifeline.sh 7000 make-report"], True),
    "no-lifeline": (["make-report"], False),
}
GIVES_UP_AFTER = 60  # the README's tries, a second apart


def window_manifest(case):
    def change(pod):
        pod["metadata"]["name"] = f"report-{case}"
        kube.container(pod, "job")["command"] = WINDOWS[case][0]
    return kube.edited(readme_file(docs.SIDECAR, "job.yaml"), change)


def start_window(node, stand_ins, case):
    with MY_JOB:
        stand_ins.job(0)
        pod = node.apply(window_manifest(case))
        try:
            job, _, started = job_and_proxy(node, pod)
            watched = processes.wait_until(lambda: established(job, 7000), LATE_LIFELINE + PATIENCE)
            saw = SimpleNamespace(pod=pod.name, watched_after=(time.time() - started) if watched and started else None)
            saw.phase = pod.wait(lambda p: p.phase() if p.phase() in ("Succeeded", "Failed") else None,
                                 GIVES_UP_AFTER + PATIENCE)
            saw.containers, saw.proxy_log = pod.containers(), pod.log("proxy")
            ended = node.task_events(pod.container_id("proxy")).get("exit")
            saw.proxy_ran = ended - started if ended and started else None
            return freeze(saw)
        finally:
            pod.remove()


# --- 7. The cache as a native sidecar of the worker -------------------------------------------

NATIVE_ENDS = {
    # case: how the cache ends
    "kill-9": "kill -9",
    # The runtime's SIGTERM: the cache exits 0, and a sidecar is restarted anyway.
    "stopped": "ctr tasks kill",
}


def native_sidecar(node, stand_ins, case):
    """pod-sidecar.yaml as the page shows it, then RUNS times an ending of its cache."""
    text = readme_file(docs.NATIVE_SIDECAR, "pod-sidecar.yaml")
    pod = node.apply(text if case == "kill-9" else kube.edited(
        text, lambda p: p["metadata"].update(name=f"app-sidecar-{case}")))
    def watches(p):
        # The startup probe connects too: a watch is a connection that stays.
        pids = (p.pid("cache"), p.pid("worker"))
        return pids if all(pids) and established(pids[1], 6379) else None

    try:
        assert pod.wait(watches, PATIENCE), f"{pod.name}: the worker did not watch: {pod.containers()}"
        saw = SimpleNamespace(pod=pod.name, order={name: node.task_events(pod.container_id(name)).get("start")
                                                   for name in ("cache", "worker")}, runs=[])
        for run in range(RUNS):
            found = pod.wait(lambda p: watches(p) if processes.wait_until(lambda: watches(p), 1.5, 0.5) else None,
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


# --- 8. The release image as a volume ------------------------------------------------------------


def image_volume(node, stand_ins):
    """The README's volume.yaml: the watchdog from the release image, in an
    image without it."""
    text = readme_file(docs.IMAGE_VOLUME, "volume.yaml")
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
                              watches_again=watches_again(pod, PATIENCE))
        return freeze(saw)
    finally:
        pod.remove()


# --- 9. A restart rule on the watchdog's status ----------------------------------------------------

RULES = {
    # case: (what ends the worker, whether the rule restarts it)
    "cache-closes": ("close", True),
    "worker-killed": ("kill -9 of the worker", False),
}


def rule_lines():
    """The rule as the page shows it: the one YAML block of its section."""
    place = docs.RESTART_RULES
    found = [b.text for b in blocks(place.path) if b.heading == place.heading and b.kind == "yaml"]
    assert len(found) == 1, f"{place}: {len(found)} YAML blocks"
    return found[0]


def rule_manifest(case):
    """pod.yaml, Never for the Pod, and the page's rule for the worker:
    restarted only when it ended by the watchdog's SIGTERM."""
    rule = yaml.safe_load(rule_lines())
    return kube.edited(pod_manifest(f"rule-{case}", "Never"), lambda p: kube.container(p, "worker").update(rule))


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
        saw.watches_again = saw.restart is not None and watches_again(pod, PATIENCE)
        return freeze(saw)
    finally:
        pod.remove()


# --- 10. An application image without a shell: the watchdog beside it ----------------------

UNTOUCHED_IMAGE = "my-static-app:1"  # images.APP_IMAGE, as pod-untouched.yaml names it
UNTOUCHED = ("cache", "worker", "watchdog")
VOLUME_PATH = "/opt/conn-watchdog"  # where volume.yaml mounts the release image


def untouched_manifest(form="container", name=None, policy=None, cache=None):
    """pod-untouched.yaml as typed, or a variant: its watchdog a native
    sidecar (and the cache one before it, "native" with pod-sidecar.yaml's
    startup probe, "native-unprobed" without), or run from the release image mounted as a volume in a
    container of the worker's image; another name, restart policy or
    command of the cache."""
    text = readme_file(docs.UNTOUCHED_IMAGE, "pod-untouched.yaml")
    if (form, name, policy, cache) == ("container", None, None, None):
        return text

    def change(pod):
        body = pod["spec"]
        pod["metadata"]["name"] = name or pod["metadata"]["name"]
        body["restartPolicy"] = policy or body["restartPolicy"]
        if cache:
            kube.container(pod, "cache")["command"] = cache
        watchdog = kube.container(pod, "watchdog")
        if form.startswith("native"):
            # Sidecars start in their order, each once it runs and its
            # startup probe, if any, passed.
            moved = [watchdog] if form == "native-cache-container" else [kube.container(pod, "cache"), watchdog]
            body["containers"] = [c for c in body["containers"] if c not in moved]
            body["initContainers"] = [dict(c, restartPolicy="Always") for c in moved]
            if form == "native":
                sidecar = yaml.safe_load(readme_file(docs.NATIVE_SIDECAR, "pod-sidecar.yaml"))
                body["initContainers"][0]["startupProbe"] = kube.container(sidecar, "cache")["startupProbe"]
        elif form == "volume":
            volume, = yaml.safe_load(readme_file(docs.IMAGE_VOLUME, "volume.yaml"))["spec"]["volumes"]
            watchdog.update(image=UNTOUCHED_IMAGE, command=[f"{VOLUME_PATH}/usr/local/bin/conn-watchdog"],
                            volumeMounts=[{"name": volume["name"], "mountPath": VOLUME_PATH}])
            body["volumes"] = [volume]
    return kube.edited(text, change)


def pause_of(node, pod, other_than=None):
    found = [p for p in node.pod_processes(pod.uid()) if processes.comm(p) == "pause" and p != other_than]
    return found[0] if len(found) == 1 else None


def untouched_watching(node, pod, patience=PATIENCE, old_pause=None):
    """Once the Pod's watchdog watches its cache (a connection to the cache
    that stays a moment): the processes 1 of its containers, and its pause."""
    def seen():
        pids = {name: pod.pid(name) for name in UNTOUCHED}
        pause = pause_of(node, pod, old_pause)
        if not all(pids.values()) or not pause or not established(pids["watchdog"], 6379):
            return None
        return pids, pause
    return pod.wait(lambda p: seen() if processes.wait_until(seen, 0.5, 0.25) else None, patience)


UNTOUCHED_ENDS = {
    # case: (form, how the cache ends, restartPolicy); "closes" is
    # pod-untouched.yaml as typed
    "closes": ("container", "close", "Always"),
    "resets": ("container", "reset", "Always"),
    "process-kill-9": ("container", "kill -9", "Always"),
    "container-killed": ("container", "ctr tasks kill --signal SIGKILL", "Always"),
    "container-stopped": ("container", "ctr tasks kill", "Always"),
    "closes-onfailure": ("container", "close", "OnFailure"),
    "closes-never": ("container", "close", "Never"),
    "native-closes": ("native", "close", "Always"),
    "native-process-kill-9": ("native", "kill -9", "Always"),
    "volume-closes": ("volume", "close", "Always"),
}


def untouched_end(node, stand_ins, case):
    form, how, policy = UNTOUCHED_ENDS[case]
    return tuple(one_untouched_end(node, how, policy, untouched_manifest() if case == "closes" and run == 0 else
                                   untouched_manifest(form, f"untouched-{case}-{run + 1}", policy))
                 for run in range(RUNS))


def one_untouched_end(node, how, policy, manifest):
    pod = node.apply(manifest)
    try:
        return end_in(node, pod, how, policy)
    finally:
        pod.remove()


def untouched_again(node, stand_ins):
    """One Pod of pod-untouched.yaml whose cache closes RUNS times, each
    once the watchdog watches again."""
    pod = node.apply(untouched_manifest(name="untouched-again"))
    try:
        return tuple(end_in(node, pod, "close", "Always") for _ in range(RUNS))
    finally:
        pod.remove()


def end_in(node, pod, how, policy):
    """The cache's end in a Pod of pod-untouched.yaml, once it watches:
    the worker's end, its start again and the watch again."""
    found = untouched_watching(node, pod)
    assert found, f"{pod.name}: the watchdog did not watch within {PATIENCE} s: {pod.containers()}\n" \
                  f"watchdog: {pod.log('watchdog')}"
    pids, pause = found
    old = {name: pod.container_id(name) for name in UNTOUCHED}
    # Restarts before the end (a watchdog that started before its cache
    # listened, on a busy node) are not the end's.
    before = pod.containers()
    moment = []

    def trigger():
        moment.append(time.time())
        if how in SIGNALS:
            os.kill(pids["cache"], SIGNALS[how])
        else:
            result = node.ctr(*how.split()[1:], old["cache"], timeout=20)
            assert result.ok, str(result)

    worker, cache, pause_gone = end_times([pids["worker"], pids["cache"], pause], trigger)
    # A kill counts from the end of the cache's process.
    since = cache if how not in ("close", "reset") and cache is not None else 0.0
    saw = SimpleNamespace(pod=pod.name, policy=policy, how=how,
                          ended=None if worker is None else max(0.0, worker - since),
                          pause_ended=pause_gone is not None)
    if worker is None:
        return freeze(saw)
    cache_end = moment[0] + since
    back = pod.wait(lambda p: restart_delay(node, p, "worker", old["worker"]) is not None,
                    KEEPS_RUNNING if policy == "Never" else PATIENCE)
    started = next((s for s in (node.task_events(i).get("start") for i in pod.after("worker", old["worker"])) if s),
                   None)
    saw.back = started - cache_end if back and started else None
    # Under OnFailure a watchdog that ended with 0 stays down: a while
    # after the worker's start is enough to tell.
    again = untouched_watching(node, pod, PATIENCE if policy == "Always" else KEEPS_RUNNING * 2, pause) \
        if back else None
    saw.watching = (time.time() - cache_end) if again else None
    saw.statuses = tuple((pod.wait(lambda p: (lambda e: e if "exit" in e else None)(node.task_events(old[n])),
                                   10) or {}).get("status") for n in UNTOUCHED)
    saw.new_sandbox = bool(pause_of(node, pod, pause))
    if policy == "Never":
        # A busy kubelet writes the Pod's end down a while after it.
        pod.wait(lambda p: p.phase() == "Failed", KEEPS_RUNNING * 2)
    containers = pod.containers()
    saw.restarts = tuple(containers.get(n, {}).get("restartCount", 0) - before.get(n, {}).get("restartCount", 0)
                         for n in UNTOUCHED)
    # The instances containerd started after the end: the kubelet's counts
    # of a native sidecar once stayed put across a new sandbox, though it
    # had started again.
    saw.starts = tuple(sum(1 for i in pod.after(n, old[n]) if node.task_events(i).get("start")) for n in UNTOUCHED)
    saw.phase, saw.containers = pod.phase(), containers
    return freeze(saw)


# The cache listens this long after its start: the watchdog's tries before
# fail, the third after the back-off's first 10 s too.
UNTOUCHED_LATE = 15
UNTOUCHED_RACES = {
    # case: the form of pod-untouched.yaml
    "container": "container",
    # A sidecar without a startup probe counts as started once it ran.
    "native-sidecar": "native-cache-container",
    # The cache first, as pod-sidecar.yaml has it: its startup probe holds
    # the watchdog back until it listens.
    "native-sidecars": "native",
    "native-sidecars-unprobed": "native-unprobed",
}


def untouched_race(node, stand_ins, case):
    late = ["container-service", "6379", str(UNTOUCHED_LATE * 1000)]
    manifest = untouched_manifest(UNTOUCHED_RACES[case], f"untouched-race-{case}", cache=late)
    pod = node.apply(manifest)
    try:
        def watches_now(p):
            pid = p.pid("watchdog")
            return pid if pid and established(pid, 6379) else None
        # Tries at about 0, 10 and 30 s meet a cache 15 s late at the third;
        # a busy kubelet's tries drift, and the fourth comes 40 s later.
        found = pod.wait(watches_now, UNTOUCHED_LATE + FIRST_BACKOFF * 7 + SYNC_SLACK * 2)
        if found:
            pod.wait(lambda p: p.pid("worker"), PATIENCE)
        instances = {name: [node.task_events(i) for i in pod.history.get(name, [])] for name in UNTOUCHED}
        starts = {name: [i["start"] for i in found_ if "start" in i] for name, found_ in instances.items()}
        saw = SimpleNamespace(watched=bool(found), containers=pod.containers(), log=pod.log("watchdog"),
                              statuses=tuple(i.get("status") for i in instances["watchdog"][:-1]),
                              started={name: bool(s) for name, s in starts.items()})
        # The watch begins as the instance that watches starts: seconds the
        # worker ran before it (less than none: it started after).
        watch = starts["watchdog"][-1] if found and starts["watchdog"] else None
        saw.unwatched = watch - starts["worker"][0] if watch and starts["worker"] else None
        saw.watch_after_listen = watch - starts["cache"][0] - UNTOUCHED_LATE if watch and starts["cache"] else None
        saw.tries = len(starts["watchdog"])
        saw.worker_starts = len(starts["worker"])
        return freeze(saw)
    finally:
        pod.remove()

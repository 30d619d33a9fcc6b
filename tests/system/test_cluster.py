"""The README's Kubernetes patterns on clusters of the tests' own (cluster.py).

Three clusters run side by side, each a control plane and two worker nodes:

  jobs     the README's Pods and the page's Jobs (docs/kubernetes.md),
           applied with `kubectl apply -f` as typed, the watchdog's and the
           native sidecar's, and the Job's outcome under plain tini; then
           the names: lookups under the search list, and workers whose name
           does not resolve at their start. Its control plane has little
           else to do: the Job controller's back-off depends on how soon it
           sees its own updates.
  cost     the kubelet's and the node's CPU time for Pods that probe their
           cache each second against Pods that watch it. Its node-b is
           cordoned: it has only the cost Pods, which name it. Then one of
           the two endings that wait for a lost node's eviction, as below,
           beside the other.
  endings  the page's cache and worker Deployments and the cache's Service,
           the cache on node-b and the workers on node-a, and beside the
           page's worker, which watches the Service by name, its variants:
           the watchdog on the Service's variables, on a headless Service's
           name and on the cache Pod's address, the liveness probe that
           users would use instead at its fastest and at its default
           settings, and the watchdog with that probe. Each ending of ENDINGS in turn, and for each worker, when
           its container ended and when it ran, and watched, again.

The images are stand-ins under the names the manifests use, imported into
every node; nothing is pulled:
  redis:7           busybox's nc under tini, listening on the Pod's every
                    address and holding each connection open until its peer
                    closes it, or until the container ends; a SIGTERM ends
                    it and every connection at once, as it stops Redis
  my-app-watched:1  busybox, tini, the watchdog and the tests' worker, with
                    the README's entrypoint.sh
  my-proxy:1        the same, with `proxy` a link to the worker
  my-job:1          Debian, whose perl runs the README's lifeline.sh, with
                    the tests' make-report
"""

import calendar
import json
import os
import re
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from types import MappingProxyType
from typing import Callable

import pytest

import cluster
import docs
import engines
import node as kube
import sandbox
import measured
from suite import REFUSED, SELECTED, STAND_INS, Broken, report, row, run_table, skip_if

pytestmark = pytest.mark.cluster

PAGE = docs.TOP / "docs/kubernetes.md"
KUBERNETES = "Use in Kubernetes"
HOLDS = "A server that holds silent connections"
LIFELINE = "A lifeline beside a server"
SIDECAR = "A sidecar that ends"
ACROSS = "A worker and its cache on two nodes"  # of PAGE, as JOB is
JOB = "A Job whose sidecar ends with it"

PATIENCE = 60  # a Pod's start, a rollout, a node's return
CACHE_PORT = 6379
REPORT_SECONDS = 5  # how long the stand-in job works
# The Job controller's back-off: 10 s, doubling up to 6 minutes, and a step
# taken again whenever it syncs before it sees its own last update, which
# the trial run and these saw from 10.6 to over 20 minutes for 7 Pods.
JOB_BOUND = 30 * 60
COST_WINDOW = 30  # seconds of CPU time measured for each cost case
COST_SETTLE = 10  # seconds between the last Pod's start and the measurement


# --- The README's files -------------------------------------------------------------


# Where each file the tests use is shown: (section, page). Two sections
# of the README have an entrypoint.sh.
FILES = {"pod.yaml": (KUBERNETES, docs.README), "job.yaml": (SIDECAR, docs.README),
         "Dockerfile": (HOLDS, docs.README), "entrypoint.sh": (HOLDS, docs.README),
         "lifeline.sh": (LIFELINE, docs.README),
         "cache.yaml": (ACROSS, PAGE), "worker.yaml": (ACROSS, PAGE), "report-job.yaml": (JOB, PAGE),
         "report-native.yaml": (JOB, PAGE)}


def readme_file(name):
    heading, page = FILES[name]
    return docs.section(heading, page).files[name]


def readme_manifests():
    """The manifests that the README and its page apply, by name."""
    return {name: readme_file(name) for name in FILES if name.endswith(".yaml")}


def probe_lines():
    """The liveness probe that users would use instead: the lines of the one
    unnamed YAML block of the page's section on the worker and its cache."""
    found = [b.text for b in docs.blocks(PAGE) if b.heading == ACROSS and b.kind == "yaml" and not b.file]
    assert len(found) == 1, f"{docs.name_of(PAGE)}, {ACROSS!r}: {len(found)} unnamed YAML blocks"
    return found[0]


def replace_once(text, old, new):
    assert text.count(old) == 1, f"expected {old!r} once in:\n{text}"
    return text.replace(old, new)


# --- Images ----------------------------------------------------------------------------


def images(folder, programs, job=False):
    """The docker-archive tars of every image the README's manifests name."""
    base, why_not = engines.image_tar(folder, programs)
    skip_if(why_not)
    problem = engines.static_problem(programs["pause"])
    skip_if(problem)
    made = []

    def image(tag, layers, config):
        path = Path(folder, tag.replace("/", "-").replace(":", "-") + ".tar")
        made.append(kube.docker_archive(path, tag, layers, config))

    image(kube.PAUSE_IMAGE, [kube.layer(Path(folder, "pause-layer.tar"), {"pause": Path(programs["pause"])})],
          {"Entrypoint": ["/pause"]})
    # nc's children, a cat per connection, hold its listening socket too:
    # tini -g ends them with it, as a server closes its listener and its
    # connections when it stops.
    image("redis:7", [base], {"Cmd": ["tini", "-g", "--", "nc", "-ll", "-p", str(CACHE_PORT), "-e", "cat"]})
    entrypoint = json.loads(re.search(r"^ENTRYPOINT (\[.*\])$", readme_file("Dockerfile"), re.M).group(1))
    app = kube.layer(Path(folder, "app-layer.tar"), {"usr/local/bin/entrypoint.sh": readme_file("entrypoint.sh").encode()})
    image("my-app-watched:1", [base, app], {"Entrypoint": entrypoint})
    proxy = kube.layer(Path(folder, "proxy-layer.tar"), {"usr/local/bin/proxy": ("link", "worker")})
    image("my-proxy:1", [base, proxy], {"Cmd": ["proxy", "--serve"]})
    if job:
        rootfs = programs["debian_rootfs"]
        skip_if(None if rootfs and os.path.exists(rootfs) else f"{rootfs} is missing: tools/setup all makes it")
        top = kube.layer(Path(folder, "job-layer.tar"),
                         {"usr/local/bin/lifeline.sh": readme_file("lifeline.sh").encode(),
                          "usr/local/bin/make-report": STAND_INS / "make-report"})
        image("my-job:1", [Path(rootfs), top],
              {"Env": [f"PATH={kube.PATH}", "REPORT_STATUS=0", f"REPORT_SECONDS={REPORT_SECONDS}"]})
    return made


# --- Commands, as typed and not -------------------------------------------------------------


def typed(kube_cluster, line):
    """A command of the README, as a user types it, in the control plane's
    sandbox with the README's files in the working folder; written down as run."""
    result = kube_cluster.cp.shell(line, cwd=str(work_folder(kube_cluster)))
    docs.ran(line, result.status if result.status is not None else -1, line,
             f"in the control plane's sandbox of the {kube_cluster.name} cluster")
    print(f"{kube_cluster.name}$ {line}")
    assert result.ok, f"{kube_cluster.name}: {line}\n{result}"
    return result


_folders = threading.Lock()


def work_folder(kube_cluster):
    """The README's files, in a folder of the control plane's sandbox."""
    folder = Path(kube_cluster.cp.box.folder, "readme")
    with _folders:
        if not folder.exists():
            folder.mkdir()
            for name, text in readme_manifests().items():
                (folder / name).write_text(text)
    return folder


def commands(heading, start="", page=docs.README):
    return [c for c in docs.section(heading, page).commands if c.startswith(start)]


def apply(kube_cluster, text):
    """A manifest of the tests' own, through kubectl's standard input."""
    result = kube_cluster.kubectl("apply", "-f", "-", input=text)
    assert result.ok, f"kubectl apply:\n{text}\n{result}"


def kubectl_ok(kube_cluster, *args, timeout=120):
    result = kube_cluster.kubectl(*args, timeout=timeout)
    assert result.ok, str(result)
    return result.out


def pods(kube_cluster, selector):
    return (kube_cluster.get("pods", "-l", selector) or {}).get("items", [])


def endpoints(kube_cluster, service):
    """The addresses a Service's traffic goes to now."""
    found = kube_cluster.get("endpoints", service) or {}
    return [a["ip"] for subset in found.get("subsets") or [] for a in subset.get("addresses") or []]


def live(items):
    """The Pods that are not on their way out."""
    return [p for p in items if not p["metadata"].get("deletionTimestamp")]


def running(item, container=None):
    statuses = item.get("status", {}).get("containerStatuses") or []
    return bool(statuses) and all("running" in s.get("state", {}) for s in statuses
                                  if container is None or s["name"] == container)


def container_id(item, container):
    for status in kube.statuses(item):
        if status["name"] == container:
            found = re.match(r"^containerd://([0-9a-f]{64})$", status.get("containerID", ""))
            return found.group(1) if found else None
    return None


def wait_for(what, predicate, patience=PATIENCE, interval=0.5, shown=None):
    """predicate()'s first true value within patience seconds; else the
    failure says what shown() shows then."""
    found = sandbox.wait_until(predicate, patience, interval)
    assert found, f"{what}: not within {patience} s" + (f"; {shown()}" if shown else "")
    return found


# --- What a Pod's network namespace holds -----------------------------------------------------


def connections(pid, port=CACHE_PORT):
    """The established TCP connections to port in the network namespace of
    pid, each as its local port and its socket's inode: a new connection
    may well have the local port of one that ended."""
    found = set()
    for line in sandbox.read_text(f"/proc/{pid}/net/tcp").splitlines()[1:]:
        fields = line.split()
        local, remote, state = fields[1], fields[2], fields[3]
        if state == "01" and int(remote.split(":")[1], 16) == port:
            found.add((int(local.split(":")[1], 16), fields[9]))
    return found


def pod_process(node, uid):
    """A host process ID in a Pod's cgroup, for its network namespace."""
    top = Path(node.box.cgroup("pids"), "kubepods")
    for folder, subs, _ in os.walk(top):
        if f"pod{uid}" in subs:
            for inner, _, _ in os.walk(Path(folder, f"pod{uid}")):
                procs = sandbox.read_text(Path(inner, "cgroup.procs")).split()
                if procs:
                    return int(procs[0])
    return None


# --- 1. The README's manifests as typed ------------------------------------------------------


@dataclass(frozen=True)
class Typed:
    """What a README manifest did once applied as typed."""
    seconds: float  # from the apply to the state the case waits for
    state: str  # the Pod's phase, or what the case looked at
    exits: dict = field(default_factory=dict)  # container -> exit status, for Pods that end
    watching: bool = False  # the worker's watch was up


def pod_as_typed(jobs):
    began = sandbox.now()
    for line in commands(KUBERNETES, "kubectl apply -f pod.yaml"):
        typed(jobs, line)
    item = wait_for("pod.yaml's Pod running", lambda: (lambda p: p if p and running(p) else None)(
        jobs.get("pod", "app")), shown=lambda: json.dumps((jobs.get("pod", "app") or {}).get("status")))
    seconds = sandbox.now() - began
    node = jobs.nodes[item["spec"]["nodeName"]]
    watching = sandbox.wait_until(lambda: (lambda pid: pid and connections(pid))(
        pod_process(node, item["metadata"]["uid"])), 30, 0.2)
    return Typed(seconds, item["status"]["phase"], watching=bool(watching))


def job_pod_as_typed(jobs):
    began = sandbox.now()
    for line in commands(KUBERNETES, "kubectl apply -f job.yaml"):
        typed(jobs, line)
    item = wait_for("job.yaml's Pod done", lambda: (lambda p: p if p and p["status"].get("phase") in (
        "Succeeded", "Failed") else None)(jobs.get("pod", "report")), PATIENCE + REPORT_SECONDS)
    exits = {s["name"]: s["state"].get("terminated", {}).get("exitCode")
             for s in item["status"].get("containerStatuses") or []}
    return Typed(sandbox.now() - began, item["status"]["phase"], exits)


# --- 2. The Job -------------------------------------------------------------------------------


@dataclass(frozen=True)
class JobCase:
    label: str
    mapped: bool  # the sidecar under tini -e 143, as the README has it
    native: bool = False  # the proxy a native sidecar, with no watchdog


@dataclass(frozen=True)
class JobPod:
    created: float  # seconds after the first Pod's creation (the API's whole seconds)
    phase: str
    exits: dict  # container -> exit status
    worked: bool  # the job's container did the job's work
    proxy_after: float = None  # seconds from the end of the job's container to the end of the proxy's


@dataclass(frozen=True)
class JobSeen:
    condition: str  # Complete or Failed, or "" if neither came
    reason: str
    seconds: float  # from the apply to the condition
    pods: tuple  # JobPod, oldest first
    condition_after: float = None  # seconds from the end of the last Pod's job to the condition seen


JOBS = {
    "job-tini-e-143": JobCase("report-job.yaml as typed, sidecar under tini -e 143", True),
    "job-plain-tini": JobCase("the same under plain tini", False),
    "job-native": JobCase("report-native.yaml as typed, a native sidecar", True, native=True),
}


REPORT_JOB_APPLIED = threading.Event()


def job_manifest(case):
    if case.native:
        return readme_file("report-native.yaml")
    text = readme_file("report-job.yaml")
    if case.mapped:
        return text
    text = replace_once(text, '["tini", "-e", "143", "--", "sh", "-c", ', '["tini", "--", "sh", "-c", ')
    return replace_once(text, "  name: report\n", "  name: report-plain-tini\n")


def run_job(jobs, cid, case):
    name = re.search(r"^  name: (\S+)$", job_manifest(case), re.M).group(1)
    if case.native:
        # The page shows it after report-job.yaml's command: typed after it.
        REPORT_JOB_APPLIED.wait(PATIENCE * 2)
    began = sandbox.now()
    if case.mapped:
        for line in commands(JOB, f"kubectl apply -f {'report-native' if case.native else 'report-job'}.yaml", PAGE):
            typed(jobs, line)
        if not case.native:
            REPORT_JOB_APPLIED.set()
    else:
        apply(jobs, job_manifest(case))

    def finished():
        found = jobs.get("job", name) or {}
        for condition in found.get("status", {}).get("conditions") or []:
            if condition["type"] in ("Complete", "Failed") and condition["status"] == "True":
                return condition
        return None

    condition = sandbox.wait_until(finished, JOB_BOUND, 0.5) or {}
    seconds, seen_at = sandbox.now() - began, time.time()
    items = sorted(pods(jobs, f"job-name={name}"), key=lambda p: p["metadata"]["creationTimestamp"])
    stamps = [time.mktime(time.strptime(p["metadata"]["creationTimestamp"], "%Y-%m-%dT%H:%M:%SZ")) for p in items]
    seen, job_end = [], None
    for item, stamp in zip(items, stamps):
        exits = {s["name"]: s["state"].get("terminated", {}).get("exitCode") for s in kube.statuses(item)}
        log = jobs.kubectl("logs", item["metadata"]["name"], "-c", "job").out
        # The ends of the job's container and the proxy's, as containerd tells them.
        node = jobs.nodes.get(item["spec"].get("nodeName"))
        ends = {name: node.task_events(container_id(item, name) or "-").get("exit") if node else None
                for name in ("job", "proxy")}
        job_end = ends["job"]
        # containerd may note the job's exit a moment after the proxy's, which
        # the job's end caused: that is no time at all.
        seen.append(JobPod(stamp - stamps[0], item["status"].get("phase"), exits, "make-report: done" in log,
                           max(0.0, ends["proxy"] - ends["job"]) if None not in ends.values() else None))
    return JobSeen(condition.get("type", ""), condition.get("reason", ""), seconds, tuple(seen),
                   seen_at - job_end if job_end else None)


# --- 3. Probing against watching: the node's cost ------------------------------------------------


@dataclass(frozen=True)
class Cost:
    kind: str  # idle, watch, tcp-probe or exec-probe
    count: int


@dataclass(frozen=True)
class CostSeen:
    kubelet: float  # the kubelet's CPU seconds per minute
    node: float  # CPU seconds per minute of everything on the node
    pods: int  # Pods there when measured
    running: int  # of them, with their containers running at the end
    restarts: int  # container restarts among them while measured


# An exec probe each second is a process started in the container each
# second: at 10 Pods it already takes about half a CPU of the node, so 50,
# which would take the whole of a small machine, are not run.
COSTS = {"idle": Cost("idle", 0),
         **{f"{kind}-{count}": Cost(kind, count) for kind, counts in (("watch", (1, 10, 50)), ("tcp-probe", (1, 10, 50)),
                                                                       ("exec-probe", (1, 10))) for count in counts}}
COST_NODE = "node-b"  # cordoned: it has only the Pods that name it


def cost_pods(case, cache_ip):
    """case.count Pods on the cost node, each watching the cost cache, or
    probing it each second; the probes are the worker's liveness probes."""
    worker = {"name": "worker", "image": "my-app-watched:1"}
    if case.kind == "watch":
        worker["command"] = ["tini", "--", "sh", "-c",
                             f"(conn-watchdog {cache_ip} {CACHE_PORT} || kill -TERM 1) & exec worker --serve"]
    else:
        worker["command"] = ["tini", "--", "worker", "--serve"]
        how = ({"tcpSocket": {"host": cache_ip, "port": CACHE_PORT}} if case.kind == "tcp-probe" else
               {"exec": {"command": ["sh", "-c", f"nc -w 1 {cache_ip} {CACHE_PORT} </dev/null"]}})
        worker["livenessProbe"] = {**how, "periodSeconds": 1, "timeoutSeconds": 1, "failureThreshold": 1}
    return json.dumps({"apiVersion": "v1", "kind": "List", "items": [
        {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": f"cost-{case.kind}-{i}", "labels": {"cost": "yes"}},
         "spec": {"nodeName": COST_NODE, "terminationGracePeriodSeconds": 1, "containers": [worker]}}
        for i in range(case.count)]})


def cost_cache(costs):
    """The cache the cost Pods use, on the other node, so that its own work
    is not the cost node's."""
    apply(costs, json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "cost-cache"},
                            "spec": {"nodeName": "node-a", "containers": [{"name": "cache", "image": "redis:7"}]}}))
    item = wait_for("the cost cache", lambda: (lambda p: p if p and running(p) and p["status"].get("podIP") else None)(
        costs.get("pod", "cost-cache")))
    return item["status"]["podIP"]


def run_cost(costs, cache_ip, cid, case):
    node = costs.nodes[COST_NODE]
    if case.count:
        apply(costs, cost_pods(case, cache_ip))
        wait_for(f"{case.count} cost Pods running", lambda: len([p for p in pods(costs, "cost=yes") if running(p)])
                 == case.count, PATIENCE * 3, 1)
    time.sleep(COST_SETTLE)
    before = pods(costs, "cost=yes")
    kubelet, whole, began = node.cpu_seconds("kubelet"), node.cpu_seconds(), sandbox.now()
    time.sleep(COST_WINDOW)
    kubelet, whole = node.cpu_seconds("kubelet") - kubelet, node.cpu_seconds() - whole
    minutes = (sandbox.now() - began) / 60
    after = pods(costs, "cost=yes")

    def restarts(items):
        return sum(s.get("restartCount", 0) for p in items for s in p["status"].get("containerStatuses") or [])

    seen = CostSeen(kubelet / minutes, whole / minutes, len(after), len([p for p in after if running(p)]),
                    restarts(after) - restarts(before))
    if case.count:
        kubectl_ok(costs, "delete", "pods", "-l", "cost=yes", "--wait=true", timeout=300)
    return seen


# --- 4. The endings: a worker and its cache on two nodes ----------------------------------------


@dataclass(frozen=True)
class Variant:
    """One worker Deployment beside the cache."""
    label: str
    watchdog: bool
    probe: str = ""  # "", "fastest" or "default"
    # what the watchdog connects to: the Service by name, by the variables
    # Kubernetes gives, a headless Service by name, or the Pod's address
    address: str = "service"


VARIANTS = {
    "worker": Variant("watchdog, Service name (worker.yaml)", True),
    "worker-env": Variant("watchdog, Service variables", True, address="variables"),
    "worker-headless": Variant("watchdog, headless Service name", True, address="headless"),
    "worker-pod": Variant("watchdog, Pod address", True, address="pod"),
    "worker-fastest": Variant("probe, every 1 s, 1 failure", False, "fastest"),
    "worker-default": Variant("probe, default settings", False, "default"),
    "worker-both": Variant("watchdog and default probe", True, "default"),
}
FASTEST = "            periodSeconds: 1\n            failureThreshold: 1\n"
WATCH_COMMAND = re.compile(r'(\n\s+command: )\["tini", "--", "sh", "-c", ".*"\]\n')


HEADLESS = "cache-headless"  # a headless Service of the cache: its name resolves to the cache Pod's address


def headless_service():
    return json.dumps({"apiVersion": "v1", "kind": "Service", "metadata": {"name": HEADLESS},
                       "spec": {"clusterIP": "None", "selector": {"app": "cache"}, "ports": [{"port": CACHE_PORT}]}})


def variant_manifest(name, variant, cache_ip):
    """worker.yaml as typed, or a variant of it under another name."""
    text = readme_file("worker.yaml")
    if name == "worker":
        return text
    text = replace_once(text, "  name: worker\nspec:", f"  name: {name}\nspec:")
    text = text.replace("app: worker\n", f"app: {name}\n")
    if not variant.watchdog:
        text = WATCH_COMMAND.sub(lambda m: m.group(1) + '["tini", "--", "worker", "--serve"]\n', text)
    where = {"pod": f"{cache_ip} {CACHE_PORT}", "headless": f"{HEADLESS} {CACHE_PORT}",
             "variables": '\\"$CACHE_SERVICE_HOST\\" \\"$CACHE_SERVICE_PORT\\"'}.get(variant.address)
    if where:
        text = replace_once(text, f"conn-watchdog cache {CACHE_PORT} ", f"conn-watchdog {where} ")
    if variant.probe:
        text += probe_lines() + (FASTEST if variant.probe == "fastest" else "")
    return text


# How long the kernel tries to connect to an address that never answers
# (net.ipv4.tcp_syn_retries 6: 1 + 2 + ... + 64 s).
SYN_RETRIES = 127


@dataclass(frozen=True)
class Ending:
    label: str
    trigger: Callable  # (stage) -> None: what ends the cache
    heal: Callable = None  # (stage) -> None: what brings its node back, once the cache runs elsewhere
    node_lost: bool = False  # the cache's node is lost to the control plane
    bound: float = 75  # seconds of watching after the trigger, or after the heal


@dataclass(frozen=True)
class WorkerSeen:
    ended: float = None  # seconds from the trigger to the end of the worker's container
    status: int = None  # its exit status
    back: float = None  # seconds from the trigger to its next start
    watching: float = None  # seconds from the trigger to a new watch of the cache
    before_heal: bool = None  # it ended before the heal
    starts: int = 0  # how often its container started after the trigger


@dataclass(frozen=True)
class EndingSeen:
    workers: dict  # variant -> WorkerSeen
    cache_node: str  # where the cache ran
    not_ready: float = None  # seconds from the trigger until its node was NotReady
    tainted: float = None  # ... until the node had the NoExecute taint
    evicted: float = None  # ... until the cache's Pod was deleted by the taint's eviction
    replaced: float = None  # ... until a new cache ran
    healed: float = None  # ... until the heal


class Stage:
    """A cluster for endings: the cache on node-b, every worker on node-a."""

    def __init__(self, endings):
        self.cluster = endings
        self.ip = None  # the cache Pod's address

    def cache(self):
        found = live(pods(self.cluster, "app=cache"))
        return found[0] if len(found) == 1 else None

    def set_up(self):
        """The README's manifests as typed, the cache placed first."""
        kubectl_ok(self.cluster, "cordon", "node-a")
        lines = commands(ACROSS, "kubectl apply -f ", PAGE)
        assert lines == ["kubectl apply -f cache.yaml", "kubectl apply -f worker.yaml"], lines
        began = sandbox.now()
        typed(self.cluster, lines[0])
        apply(self.cluster, headless_service())
        self.wait_cache("node-b")
        kubectl_ok(self.cluster, "uncordon", "node-a")
        kubectl_ok(self.cluster, "cordon", "node-b")
        typed(self.cluster, lines[1])
        for name, variant in VARIANTS.items():
            if name != "worker":
                apply(self.cluster, variant_manifest(name, variant, self.ip))
        self.wait_workers(unrestarted=False)
        kubectl_ok(self.cluster, "uncordon", "node-b")
        return sandbox.now() - began

    def wait_cache(self, node, patience=PATIENCE):
        item = wait_for(f"the cache running on {node}", lambda: (lambda p: p if p and running(p) and p["spec"].get(
            "nodeName") == node and p["status"].get("podIP") else None)(self.cache()), patience)
        self.ip = item["status"]["podIP"]
        return item

    def worker(self, name):
        found = live(pods(self.cluster, f"app={name}"))
        return found[0] if len(found) == 1 else None

    def watches(self, name):
        """The worker Pod's connections to the cache."""
        item = self.worker(name)
        pid = item and pod_process(self.cluster.nodes[item["spec"]["nodeName"]], item["metadata"]["uid"])
        return connections(pid) if pid else set()

    def wait_workers(self, patience=PATIENCE * 2, unrestarted=True):
        """Every worker's one Pod running on node-a, never restarted (or, at
        the first start, which may have met a Service with no address yet,
        restarted but running now), the watchdogs watching."""
        def ready():
            for name, variant in VARIANTS.items():
                item = self.worker(name)
                if not item or item["spec"].get("nodeName") != "node-a" or not running(item) or (unrestarted and any(
                        s.get("restartCount") for s in item["status"]["containerStatuses"])):
                    return False
                if len(pods(self.cluster, f"app={name}")) != 1:
                    return False
                if variant.watchdog and not self.watches(name):
                    return False
            return True
        wait_for("every worker running on node-a, the watchdogs watching", ready, patience, 1)

    def arrange(self):
        """Back to the start: every node Ready and schedulable, the cache
        running on node-b, and new Pods of every worker on node-a, watching,
        so that no restart back-off of an earlier ending holds them back; the
        watchdog of the Pod address on the cache's current address."""
        wait_for("both nodes Ready", lambda: self.cluster.ready_nodes() >= set(cluster.NODES), PATIENCE * 2, 1)
        kubectl_ok(self.cluster, "uncordon", "node-a", "node-b")
        cache = self.cache()
        if not cache or cache["spec"].get("nodeName") != "node-b" or not running(cache):
            kubectl_ok(self.cluster, "cordon", "node-a")
            kubectl_ok(self.cluster, "rollout", "restart", "deployment/cache")
            kubectl_ok(self.cluster, "rollout", "status", "deployment/cache", "--timeout=120s", timeout=150)
            kubectl_ok(self.cluster, "uncordon", "node-a")
        self.wait_cache("node-b")
        # No other cache, not even one on its way out, that a new worker
        # could reach through the Service and then lose.
        # An old cache goes only once its node's kubelet has seen it stop,
        # which can take a while on a busy node.
        wait_for("the one cache alone behind its Service", lambda: len(pods(self.cluster, "app=cache")) == 1 and
                 endpoints(self.cluster, "cache") == [self.ip], PATIENCE * 3, shown=lambda: (
                     [(p["metadata"]["name"], p["spec"].get("nodeName"), p["status"].get("phase"),
                       bool(p["metadata"].get("deletionTimestamp"))) for p in pods(self.cluster, "app=cache")],
                     endpoints(self.cluster, "cache"), self.ip))
        kubectl_ok(self.cluster, "cordon", "node-b")
        apply(self.cluster, variant_manifest("worker-pod", VARIANTS["worker-pod"], self.ip))
        kubectl_ok(self.cluster, "rollout", "restart", *[f"deployment/{name}" for name in VARIANTS])
        for name in VARIANTS:
            kubectl_ok(self.cluster, "rollout", "status", f"deployment/{name}", "--timeout=120s", timeout=150)
        kubectl_ok(self.cluster, "uncordon", "node-b")
        self.wait_workers()

    def cache_container(self):
        cache = self.cache()
        return self.cluster.nodes[cache["spec"]["nodeName"]], container_id(cache, "cache")


def delete_pod(stage):
    kubectl_ok(stage.cluster, "delete", "pod", stage.cache()["metadata"]["name"], "--wait=false")


def kill_container(stage):
    node, found = stage.cache_container()
    result = node.ctr("tasks", "kill", "--signal", "SIGKILL", found)
    assert result.ok, str(result)


def rollout_restart(stage):
    kubectl_ok(stage.cluster, "rollout", "restart", "deployment/cache")


def drain(stage):
    kubectl_ok(stage.cluster, "drain", "node-b", "--ignore-daemonsets", "--timeout=120s", timeout=150)


def uncordon(stage):
    kubectl_ok(stage.cluster, "uncordon", "node-b")


ENDINGS = {
    # A headless name may still give the old cache Pod's address (the DNS
    # keeps an answer 30 s), and on a busy node kube-proxy's rules the
    # Service's: a worker restarted then waits for the SYN retries too.
    "delete-pod": Ending("`kubectl delete pod` of the cache", delete_pod, bound=SYN_RETRIES + 60),
    "container-killed": Ending("the cache's container killed (SIGKILL)", kill_container),
    # A worker restarted before kube-proxy has taken the old cache out of its
    # rules connects to the Pod that has gone, and waits for the kernel's
    # SYN retries, about two minutes, before it fails and starts again.
    "rollout-restart": Ending("`kubectl rollout restart` of the cache", rollout_restart, bound=SYN_RETRIES + 60),
    "drain": Ending("`kubectl drain` of the cache's node", drain, uncordon, bound=SYN_RETRIES + 60),
    "node-cut": Ending("the cache's node cut off the network", lambda s: s.cluster.cut("node-b"),
                       lambda s: s.cluster.heal("node-b"), node_lost=True, bound=90),
    "node-stopped": Ending("its node's kubelet and containerd stopped",
                           lambda s: s.cluster.nodes["node-b"].stop_kubelet_and_runtime(),
                           lambda s: s.cluster.nodes["node-b"].start_kubelet_and_runtime(), node_lost=True, bound=90),
}
# The cost cluster, once its costs are measured, takes one of the two
# endings that wait for a lost node's eviction, so that they run side by side.
ON_COST = ("node-stopped",)
ON_ENDINGS = tuple(cid for cid in ENDINGS if cid not in ON_COST)
# After a node is lost: NotReady after 40 s, and the cache evicted 300 s
# after the NoExecute taint, both Kubernetes's defaults; then its new Pod.
LOST_NODE_BOUND = 480


class Timeline:
    """The starts and ends of one worker's containers on its node, as
    containerd tells them, and its watches of the cache."""

    def __init__(self, stage, name):
        self.stage, self.name = stage, name
        item = stage.worker(name)
        self.node = stage.cluster.nodes[item["spec"]["nodeName"]]
        self.uid = item["metadata"]["uid"]
        self.before = stage.watches(name)
        self.candidates = {}  # connection -> when it was first seen
        self.watching = None
        self.told, self.asked = None, 0.0

    def instances(self):
        """(start, exit, status) of each instance of the worker's container in
        this Pod, oldest first, from its log of containerd's events."""
        found = []
        for cid in self.node.containers_of(self.uid, "worker"):
            events = self.node.task_events(cid)
            if "start" in events:
                found.append((events["start"], events.get("exit"), events.get("status")))
        return sorted(found)

    def status_says(self, since):
        """(end, exit status, next start) of the worker's container as the
        Pod's status tells them, to the second, once it ended after since:
        for when containerd's events could not be matched to the worker (a
        busy containerd that did not say in time whose a container was).
        Asked at most every 5 s."""
        if self.told is None and time.time() - self.asked >= 5:
            self.asked = time.time()
            item = self.stage.worker(self.name)
            status = next((c for c in kube.statuses(item) if c["name"] == "worker"), {}) \
                if item and item["metadata"]["uid"] == self.uid else {}
            last = status.get("lastState", {}).get("terminated", {})
            stamp = lambda text: calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
            # The status drops the fraction of a second.
            if last.get("finishedAt") and stamp(last["finishedAt"]) >= since - 1:
                started = status.get("state", {}).get("running", {}).get("startedAt")
                self.told = (max(since, stamp(last["finishedAt"])), last.get("exitCode"),
                             stamp(started) if started else None)
        return self.told

    def look(self, since):
        """Notes the first new watch that lasts a second, seconds after since
        (epoch), once the worker's container has ended."""
        if self.watching is not None or not VARIANTS[self.name].watchdog or not (
                self.ended(since) or self.status_says(since)):
            return
        now, found = time.time(), self.stage.watches(self.name) - self.before
        self.candidates = {port: first for port, first in self.candidates.items() if port in found}
        for port in found:
            first = self.candidates.setdefault(port, now)
            if now - first >= 1:
                self.watching = first - since

    def ended(self, since):
        return next(((end, status) for _, end, status in self.instances() if end and end > since), None)

    def seen(self, since, healed_at):
        end = self.ended(since)
        if not end:
            self.asked = 0.0
            told = self.status_says(since)
            if not told:
                return WorkerSeen()
            end, status, start = told
            back = max(start, end) - since if start is not None and start >= end - 1 else None
            return WorkerSeen(end - since, status, back, self.watching,
                              None if healed_at is None else end < healed_at, int(back is not None))
        starts = [start for start, _, _ in self.instances() if start > end[0]]
        return WorkerSeen(end[0] - since, end[1], starts[0] - since if starts else None, self.watching,
                          None if healed_at is None else end[0] < healed_at, len(starts))


def run_ending(stage, cid, case):
    stage.arrange()
    cache = stage.cache()
    lines = {name: Timeline(stage, name) for name in VARIANTS}
    facts = {}
    since = time.time()
    case.trigger(stage)
    healed_at = None
    deadline = time.time() + (LOST_NODE_BOUND if case.node_lost else case.bound)
    while time.time() < deadline:
        for line in lines.values():
            line.look(since)
        if case.node_lost:
            lost_node(stage, cache, since, facts)
            # Healed once the cache runs elsewhere, to see what the old
            # cache's end then does.
            if healed_at is None and "replaced" in facts and time.time() > since + facts["replaced"] + 10:
                case.heal(stage)
                healed_at = time.time()
                facts["healed"] = healed_at - since
                deadline = healed_at + case.bound
        elif case.heal and healed_at is None:
            case.heal(stage)
            healed_at = time.time()
        if all(line.watching is not None or (not VARIANTS[n].watchdog and line.seen(since, None).back)
               for n, line in lines.items()) and (not case.node_lost or healed_at):
            break
        time.sleep(0.2)
    if case.node_lost and healed_at is None:
        case.heal(stage)
        facts["healed"] = time.time() - since
    seen = EndingSeen({name: line.seen(since, healed_at if case.node_lost else None)
                       for name, line in lines.items()}, cache["spec"]["nodeName"], **facts)
    print(f"{cid}: {seen}\n{stage.cluster.kubectl('get', 'pods', '-o', 'wide').out}")
    return seen


def lost_node(stage, cache, since, facts):
    """Notes when the lost node was NotReady, tainted NoExecute, the cache
    evicted, and a new cache running."""
    now = time.time() - since
    name = cache["spec"]["nodeName"]
    if "not_ready" not in facts and name not in stage.cluster.ready_nodes():
        facts["not_ready"] = now
    if "tainted" not in facts and any(t.endswith(":NoExecute") for t in stage.cluster.taints(name)):
        facts["tainted"] = now
    old = stage.cluster.get("pod", cache["metadata"]["name"]) or {}
    if "evicted" not in facts and (not old or old["metadata"].get("deletionTimestamp")):
        facts["evicted"] = now
    new = [p for p in live(pods(stage.cluster, "app=cache"))
           if p["metadata"]["uid"] != cache["metadata"]["uid"] and running(p)]
    if "replaced" not in facts and new:
        facts["replaced"] = now


# --- 5. By name, through the cluster's DNS ---------------------------------------------------------

TIMING = "timing"  # a Service of the cache's Pod on a port where nothing listens: each try is refused at once
TRIES = 50
LOOKUP_FORMS = {
    # form: what the watchdog is given
    "the Service's address, no lookup": '"$TIMING_SERVICE_HOST"',
    "`timing`": TIMING,
    "`timing.default.svc.cluster.local`": f"{TIMING}.default.svc.cluster.local",
    "`timing.default.svc.cluster.local.`": f"{TIMING}.default.svc.cluster.local.",
}


@dataclass(frozen=True)
class LookupSeen:
    milliseconds: dict  # form -> milliseconds a try, over TRIES tries
    said: dict  # form -> the watchdog's message


def timing_service():
    return json.dumps({"apiVersion": "v1", "kind": "Service", "metadata": {"name": TIMING},
                       "spec": {"selector": {"app": "cache"}, "ports": [{"port": 7}]}})


def lookups(jobs):
    """TRIES runs of the watchdog for each form of the name, in a Pod under
    the cluster's search list (ndots:5): each resolves, is refused and ends;
    /proc/uptime's hundredths of a second, over all of them."""
    apply(jobs, timing_service())
    # The first round only warms the caches up (the program's pages, CoreDNS's answers).
    loop = " ".join([
        f"for form in {' '.join(LOOKUP_FORMS.values())} {' '.join(LOOKUP_FORMS.values())}; do",
        "read up rest </proc/uptime; a=${up%.*}${up#*.};",
        f"for try in $(seq {TRIES}); do conn-watchdog $form 7 2>/tmp/said; done;",
        "read up rest </proc/uptime; b=${up%.*}${up#*.};",
        'echo "lookup $(( b - a )) $(cat /tmp/said)"; done; exec sleep 3600'])
    apply(jobs, json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "lookups"},
                            "spec": {"containers": [{"name": "lookups", "image": "my-app-watched:1",
                                                     "command": ["sh", "-c", loop]}]}}))
    log = wait_for("the lookups", lambda: (lambda out: out if out.count("lookup ") == 2 * len(LOOKUP_FORMS) else None)(
        jobs.kubectl("logs", "lookups").out), PATIENCE * 3)
    found = [line.split(" ", 2) for line in log.splitlines() if line.startswith("lookup ")][len(LOOKUP_FORMS):]
    kubectl_ok(jobs, "delete", "pod", "lookups", "--wait=false")
    # Hundredths of a second over the tries, as milliseconds a try.
    return LookupSeen({form: int(f[1]) * 10 / TRIES for form, f in zip(LOOKUP_FORMS, found)},
                      {form: f[2] if len(f) > 2 else "" for form, f in zip(LOOKUP_FORMS, found)})


@dataclass(frozen=True)
class StartSeen:
    """A worker that started before what it names could be found."""
    first_end: float  # seconds from its first start to its first end
    status: int  # its first exit status
    said: str  # what its watchdog said
    restarts: int  # restarts before the fix
    watched_after: float  # seconds from the fix to a watch


def start_worker(jobs, name, target):
    """worker.yaml's Pod with its watchdog on target, alone."""
    text = readme_file("worker.yaml")
    command = re.search(r'command: (\[.*\])', text).group(1).replace(f"conn-watchdog cache {CACHE_PORT}",
                                                                      f"conn-watchdog {target} {CACHE_PORT}")
    apply(jobs, json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "labels": {"lone": name}},
                            "spec": {"containers": [{"name": "worker", "image": "my-app-watched:1",
                                                     "command": json.loads(command)}]}}))


def before_its_name(jobs, name, target, fix, unfix=None, settle=25):
    """A worker whose watchdog cannot look target up at its start: how it
    ends, and how long after fix() it watches."""
    if unfix:
        unfix()
    start_worker(jobs, name, target)
    item = wait_for(f"{name} ended once", lambda: (lambda p: p if p and any(
        s.get("lastState", {}).get("terminated") or s["state"].get("terminated")
        for s in kube.statuses(p)) else None)(jobs.get("pod", name)), PATIENCE * 2)
    status = kube.statuses(item)[0]
    ended = status.get("lastState", {}).get("terminated") or status["state"]["terminated"]
    stamp = lambda text: time.mktime(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
    first_end = stamp(ended["finishedAt"]) - stamp(ended["startedAt"])
    # What the watchdog said, from whichever instance the kubelet still keeps.
    said = sandbox.wait_until(lambda: "\n".join(l for flag in ("--previous", None) for l in jobs.kubectl(
        *["logs", name] + ([flag] if flag else [])).out.splitlines() if l.startswith(("Invalid", "Failed"))),
        PATIENCE, 1) or ""
    time.sleep(settle)  # a few restarts, with their back-off
    restarts = kube.statuses(jobs.get("pod", name))[0].get("restartCount", 0)
    fix()
    began = time.time()
    node = jobs.nodes[item["spec"]["nodeName"]]
    watched = sandbox.wait_until(lambda: (lambda pid: pid and connections(pid))(
        pod_process(node, item["metadata"]["uid"])), PATIENCE * 6, 0.5)
    seen = StartSeen(first_end, ended.get("exitCode"), said.splitlines()[0] if said else "",
                     restarts, time.time() - began if watched else None)
    kubectl_ok(jobs, "delete", "pod", name, "--wait=false")
    return seen


def dns_down(jobs):
    scale = lambda n: kubectl_ok(jobs, "scale", "-n", "kube-system", "deployment/coredns", f"--replicas={n}")

    def down():
        scale(0)
        wait_for("no DNS", lambda: not jobs.get("pods", "-n", "kube-system", "-l", "k8s-app=kube-dns")["items"],
                 PATIENCE * 2)

    def up():
        scale(1)
        assert jobs.dns_ready(PATIENCE * 2), "CoreDNS did not come back"
    return before_its_name(jobs, "dns-down", "cache", up, down)


def service_missing(jobs):
    later = "later"
    return before_its_name(jobs, "service-missing", later, lambda: apply(jobs, json.dumps({
        "apiVersion": "v1", "kind": "Service", "metadata": {"name": later},
        "spec": {"selector": {"app": "cache"}, "ports": [{"port": CACHE_PORT}]}})))


DNS_CASES = {"lookups": lookups, "dns-down": dns_down, "service-missing": service_missing}


def run_dns(config, jobs):
    """The page's cache, then each case of the names in turn."""
    chosen = config.stash.get(SELECTED, None)
    if chosen is not None and not chosen & set(DNS_CASES):
        return {}
    try:
        apply(jobs, readme_file("cache.yaml"))
        wait_for("the cache of the names", lambda: any(running(p) for p in pods(jobs, "app=cache")), PATIENCE * 2)
    except Exception as error:
        return {cid: Broken(f"no cache: {error}") for cid in DNS_CASES}
    return dict(run_table(config, DNS_CASES, lambda cid, case: case(jobs)))


def test_lookups_under_the_search_list(results):
    """Every form of the name resolves and is refused by the port where
    nothing listens, as the address is."""
    seen = row(results, "lookups")
    assert set(seen.said.values()) == {REFUSED}, seen.said


@pytest.mark.parametrize("case", ["dns-down", "service-missing"])
def test_worker_before_its_name_restarts_until_it_watches(results, case):
    """A worker whose name cannot be looked up at its start ends at once, with
    the watchdog's reason, and its restarts bring it to watch once the name
    resolves."""
    seen = row(results, case)
    assert seen.status == 143, seen
    assert seen.said.startswith("Invalid address: "), seen
    assert seen.first_end < 30, seen
    assert seen.watched_after is not None, f"it never watched: {seen}"


# --- The run: both clusters, every table ----------------------------------------------------------


@dataclass(frozen=True)
class ClusterSeen:
    started: cluster.Started
    guards: dict  # part -> sandbox.Guard, at the end
    left: tuple  # what closing found left behind


# The clusters and what runs on each: the Jobs' control plane must not be
# busy, for the Job controller's back-off depends on how soon it sees its
# own updates, and the cost node must have nothing else.
CLUSTERS = ("jobs", "cost", "endings")


@pytest.fixture(scope="session")
def results(request, programs):
    """Every table, run on the three clusters side by side: case id -> row.
    Each cluster ends once its cases are done, and must leave nothing."""
    skip_if(cluster.why_not())
    config = request.config
    folder = tempfile.mkdtemp(prefix="cw-cluster-images.")
    rows, clusters = {}, {}

    def close(name):
        made = clusters.get(name)
        if made and made.cp:
            guards = made.guards()
            rows[f"cluster-{name}"] = ClusterSeen(made.started, guards, tuple(made.close()))

    def run(name, cases, ids):
        try:
            made = clusters[name] = cluster.Cluster(name, images(Path(folder, name), programs, job=name == "jobs"))
            try:
                made.start()
            except Exception as error:
                return {cid: Broken(f"the {name} cluster did not start: {error}") for cid in ids}
            return cases(made)
        finally:
            close(name)

    try:
        for name in CLUSTERS:
            Path(folder, name).mkdir()
        with ThreadPoolExecutor(len(CLUSTERS), thread_name_prefix="cluster") as pool:
            futures = [pool.submit(run, "jobs", lambda made: run_jobs(config, made),
                                   ["pod.yaml", "job.yaml", *JOBS, *DNS_CASES]),
                       pool.submit(run, "cost", lambda made: run_costs(config, made), [*COSTS, *ON_COST]),
                       pool.submit(run, "endings", lambda made: run_endings(config, made, ON_ENDINGS),
                                   ["deployments", *ON_ENDINGS])]
            for future in futures:
                rows.update(future.result())
    finally:
        for name in CLUSTERS:
            close(name)
        sandbox.remove_tree(folder)
    results = MappingProxyType(rows)
    report_all(config, results)
    return results


def run_jobs(config, jobs):
    """The README's Pods as typed, one after the other as it shows them,
    beside its Job and the Job under plain tini."""
    with ThreadPoolExecutor(2, thread_name_prefix="jobs") as pool:
        typed_rows = pool.submit(run_table, config, {"pod.yaml": pod_as_typed, "job.yaml": job_pod_as_typed},
                                 lambda cid, case: case(jobs))
        job_rows = pool.submit(run_table, config, JOBS, lambda cid, case: run_job(jobs, cid, case), len(JOBS))
        typed = dict(typed_rows.result())
        # The names once the README's Pods are done: they scale the DNS away.
        return {**typed, **run_dns(config, jobs), **job_rows.result()}


def run_costs(config, costs):
    """The cost of each case, then the endings that wait for a lost node's
    eviction beside the endings cluster's: each takes six minutes."""
    try:
        kubectl_ok(costs, "cordon", COST_NODE)
        cache_ip = cost_cache(costs)
    except Exception as error:
        rows = {cid: Broken(f"the cost cache did not start: {error}") for cid in COSTS}
    else:
        rows = dict(run_table(config, COSTS, lambda cid, case: run_cost(costs, cache_ip, cid, case)))
    try:
        kubectl_ok(costs, "delete", "pod", "cost-cache", "--wait=true", timeout=120)
        kubectl_ok(costs, "uncordon", COST_NODE)
    except Exception as error:
        return {**rows, **{cid: Broken(f"the cost cluster could not be cleared: {error}") for cid in ON_COST}}
    return {**rows, **run_endings(config, costs, ON_COST)}


def run_endings(config, endings, ids):
    """The page's Deployments as typed, then the endings ids in turn."""
    chosen = config.stash.get(SELECTED, None)
    if chosen is not None and not chosen & {"deployments", *ids}:
        return {}
    stage = Stage(endings)
    key = "deployments" if endings.name == "endings" else f"deployments-{endings.name}"
    try:
        rows = {key: Typed(stage.set_up(), "running")}
    except Exception as error:
        return {key: Broken(str(error)), **{cid: Broken("the Deployments did not start") for cid in ids}}
    rows.update(run_table(config, {cid: ENDINGS[cid] for cid in ids}, lambda cid, case: run_ending(stage, cid, case)))
    return rows


# --- The report ---------------------------------------------------------------------------------


# How the columns' figures are timed (measured.py): the cluster's doing,
# but where the API's whole seconds are read; milliseconds a try and CPU
# time in their own units.
TIMINGS = {"seconds": measured.API_SECONDS, "created at (s)": measured.API_SECONDS,
           "first end (s)": measured.API_SECONDS,
           "milliseconds a try": measured.Timing(1, "a process's start, its lookups and its refused try, over the "
                                                    "tries", "ms"),
           **{c: measured.Timing(0.1, "CPU time over 30 s", "CPU s a minute") for c in ("kubelet", "node, all of it")}}


def figures(column, held=True):
    return measured.Column(column, TIMINGS.get(column, measured.CLUSTER), held)


# After the cache's Pod is gone, a worker restarted before kube-proxy's
# rules or the DNS have left the old Pod waits for its SYN retries, or
# does not: when it watches again differs from run to run. A probe at its
# fastest catches the end of a cache that comes back at once, or does not.
NEW_POD = ("delete-pod", "rollout-restart", "drain")


def unheld_ending(cid):
    return ("probe, every 1 s, 1 failure",) if cid in ("container-killed", "rollout-restart", "drain") else ()


def unheld_comeback(cid):
    """After an ending that restarts the cache, a watchdog's worker restarted
    before the cache listens again (its new Pod, or its container in place)
    is refused and waits for its back-off, or connects where the old one
    was and waits for its SYN retries; restarted a moment later, it watches
    at once."""
    names = [v.label for v in VARIANTS.values() if v.watchdog and (v.address != "pod" or cid == "container-killed")]
    return (*(names if not ENDINGS[cid].node_lost else ()), *unheld_ending(cid))


def report_all(config, results):
    versions = cluster.versions()
    variants = [v.label for v in VARIANTS.values()]
    ended = measured.Table("cluster-endings", "ending", [figures(v) for v in variants], versions)
    again = measured.Table("cluster-comebacks", "ending", [figures(v) for v in variants], versions)
    for cid, case in ENDINGS.items():
        found = results.get(cid)
        if not isinstance(found, EndingSeen):
            continue
        workers = [found.workers[name] for name in VARIANTS]
        ended.add(case.label, *[w.ended if w.ended is not None else "did not end" for w in workers],
                  unheld=unheld_ending(cid))
        cells = []
        for name, w in zip(VARIANTS, workers):
            if w.ended is None:
                cells.append("-")
            elif VARIANTS[name].watchdog:
                cells.append(w.watching if w.watching is not None else "did not watch again")
            else:
                cells.append(w.back if w.back is not None else "did not run again")
        again.add(case.label, *cells, unheld=unheld_comeback(cid))
    report(config, "Endings: seconds from the trigger to the end of each worker's container", ended)
    report(config, "Endings: seconds from the trigger until each worker watched (a probe's: ran) again", again)
    lost = measured.Table("cluster-lost-nodes", "ending", [figures(c) for c in (
        "NotReady", "NoExecute taint", "cache evicted", "new cache runs", "healed")], versions)
    for cid, case in ENDINGS.items():
        found = results.get(cid)
        if case.node_lost and isinstance(found, EndingSeen):
            lost.add(case.label, *[getattr(found, key) for key in ("not_ready", "tainted", "evicted", "replaced",
                                                                     "healed")])
    report(config, "Lost nodes: seconds from the trigger", lost)
    jobs = measured.Table("cluster-jobs", "Job", [
        measured.Column("outcome"), figures("seconds"), measured.Column("Pods"),
        figures("proxy ended after the job (s)"), figures("condition after the last job (s)")], versions)
    created = measured.Table("cluster-job-pods", "Pod", [figures("created at (s)")], versions)
    for cid, case in JOBS.items():
        found = results.get(cid)
        if isinstance(found, JobSeen):
            jobs.add(case.label, f"{found.condition} {found.reason}".strip(), found.seconds, len(found.pods),
                     [p.proxy_after for p in found.pods], found.condition_after)
            if cid == "job-plain-tini":
                for number, pod in enumerate(found.pods, 1):
                    created.add(str(number), pod.created)
    report(config, "Jobs", jobs)
    report(config, "The Pods of the Job under plain tini: seconds after the first was made", created)
    found = results.get("lookups")
    if isinstance(found, LookupSeen):
        lookups = measured.Table("cluster-lookups", "name given", [
            figures("milliseconds a try"), measured.Column("the watchdog said")], versions)
        for form in LOOKUP_FORMS:
            lookups.add(form, found.milliseconds[form], f"`{found.said[form]}`")
        report(config, f"Milliseconds a try of the watchdog, resolved and refused, {TRIES} tries", lookups)
    starts = measured.Table("cluster-names", "case", [
        figures("first end (s)"), measured.Column("exit"), measured.Column("the watchdog said"),
        figures("watched after the fix (s)")], versions)
    for cid, label in (("dns-down", "the cluster's DNS down at the worker's start"),
                       ("service-missing", "its Service made after the worker's start")):
        found = results.get(cid)
        if isinstance(found, StartSeen):
            # The first restart after the fix comes at the step of the
            # back-off the worker is at.
            starts.add(label, found.first_end, found.status, f"`{found.said}`",
                       found.watched_after if found.watched_after is not None else "never",
                       unheld=("watched after the fix (s)",))
    report(config, "A worker whose name does not resolve at its start", starts)
    costs = measured.Table("cluster-cost", "Pods", [
        figures("kubelet"), figures("node, all of it"), measured.Column("there"), measured.Column("restarts")],
        versions)
    for cid in COSTS:
        found = results.get(cid)
        if isinstance(found, CostSeen):
            # A probe that times out on a busy node restarts a healthy worker.
            costs.add(cid, found.kubelet, found.node, found.pods, found.restarts,
                      unheld=("restarts",) if "probe" in cid else ())
    report(config, f"CPU seconds per minute on {COST_NODE}", costs)
    parts = measured.Table("cluster-clusters", "cluster: part", [
        measured.Column("strays"), measured.Column("chatter", measured.COUNT, held=False), figures("apiserver"),
        figures("nodes Ready"), figures("DNS ready")], versions)
    for name in CLUSTERS:
        found = results.get(f"cluster-{name}")
        if isinstance(found, ClusterSeen):
            start = found.started
            for part, guard in found.guards.items():
                parts.add(f"{name}: {part}", guard.strays, guard.chatter, *(
                    [start.control_plane, start.nodes_ready, start.dns_ready] if start else [None] * 3))
    report(config, f"Clusters of Kubernetes {kube.kubelet_version()}: the packets the guards dropped, and seconds "
                   "to the apiserver's readiness, to both nodes Ready and to the DNS ready", parts)


# --- The tests: one row each ---------------------------------------------------------------------


@pytest.mark.parametrize("name", CLUSTERS)
def test_cluster_leaves_nothing_and_sends_nothing_out(results, name):
    """Each cluster started, every packet its namespaces sent was the tests'
    own or the kernel's own link-local chatter, and closing found nothing
    left on the host."""
    seen = row(results, f"cluster-{name}")
    assert seen.started, f"the {name} cluster did not start"
    strays = {part: str(guard) for part, guard in seen.guards.items() if guard.strays}
    assert not strays, f"packets that were not the tests' own: {strays}"
    assert set(seen.guards) == {"cp", *cluster.NODES}, f"guards read: {sorted(seen.guards)}"
    assert not seen.left, "left behind:\n  " + "\n  ".join(seen.left)


@pytest.mark.shows(KUBERNETES, "kubectl apply -f pod.yaml")
def test_readme_pod_runs_as_typed(results):
    seen = row(results, "pod.yaml")
    assert seen.state == "Running" and seen.watching, f"pod.yaml's Pod: {seen}"


@pytest.mark.shows(KUBERNETES, "kubectl apply -f job.yaml")
def test_readme_job_pod_has_the_jobs_outcome(results):
    """job.yaml's Pod: the job exits 0, the sidecar's SIGTERM becomes 0 too,
    and the Pod Succeeded."""
    seen = row(results, "job.yaml")
    assert seen.state == "Succeeded" and seen.exits == {"job": 0, "proxy": 0}, seen


def test_readme_job_completes_with_one_pod(results):
    seen = row(results, "job-tini-e-143")
    assert (seen.condition, len(seen.pods)) == ("Complete", 1), seen
    pod, = seen.pods
    assert pod.phase == "Succeeded" and pod.exits == {"job": 0, "proxy": 0} and pod.worked, pod


def test_native_sidecar_job_completes_with_one_pod(results):
    """report-native.yaml: the proxy as a native sidecar, with no watchdog;
    the kubelet stops it once the job is done, and the Job completes with one
    Pod, whatever the sidecar's exit status."""
    seen = row(results, "job-native")
    assert (seen.condition, len(seen.pods)) == ("Complete", 1), seen
    pod, = seen.pods
    assert pod.phase == "Succeeded" and pod.exits["job"] == 0 and pod.worked, pod
    assert pod.proxy_after is not None and pod.proxy_after < 30, f"the proxy outlived its job: {pod}"


def test_watchdog_sidecar_ends_with_its_job(results):
    """The watchdog's proxy ends within a second or two of its job's end."""
    seen = row(results, "job-tini-e-143")
    pod, = seen.pods
    assert pod.proxy_after is not None and pod.proxy_after < 5, pod


def test_job_under_plain_tini_runs_seven_times_and_fails(results):
    """Under plain tini the sidecar's end by SIGTERM, 143, fails every Pod of
    a job that succeeded: the Job controller runs the job's work again, with
    its back-off, until its backoffLimit (6) is past."""
    seen = row(results, "job-plain-tini")
    assert (seen.condition, seen.reason) == ("Failed", "BackoffLimitExceeded"), seen
    assert len(seen.pods) == 7, f"{len(seen.pods)} Pods: {seen.pods}"
    for pod in seen.pods:
        assert pod.phase == "Failed" and pod.exits == {"job": 0, "proxy": 143} and pod.worked, pod
    created = [p.created for p in seen.pods]
    gaps = [b - a for a, b in zip(created, created[1:])]
    # The first Pod's failure is seen at once; then its back-off: 10 s,
    # doubling (a step now and then taken twice), at most 6 minutes. The
    # API's times are whole seconds.
    assert gaps[0] >= REPORT_SECONDS, f"Pods created at {created}"
    for before, gap in zip(gaps, gaps[1:]):
        assert 8 <= gap <= 370 and gap >= before - 2, f"Pods created at {created}"


@pytest.mark.parametrize("stage", ["deployments", "deployments-cost"])
def test_readme_deployments_run_as_typed(results, stage):
    """cache.yaml and worker.yaml as typed: the cache on node-b, every worker
    on node-a watching it through its Service, on both clusters of endings."""
    seen = row(results, stage)
    assert seen.state == "running", seen


QUICK = [cid for cid, case in ENDINGS.items() if not case.node_lost]
LOST = [cid for cid, case in ENDINGS.items() if case.node_lost]
WATCHDOGS = [name for name, variant in VARIANTS.items() if variant.watchdog]
PROBES = [name for name, variant in VARIANTS.items() if variant.probe]
# Seconds, on two busy CPUs: a few in most runs, 26 and 43 at worst beside
# another run, 48 (a drained Pod's own address) beside two others and more;
# a lost node's workers run on for minutes.
CLOSE_BOUND = 60  # a watchdog's worker ends this soon after a close that the cache's end sends
BACK_BOUND = 70  # and watches again this soon, where the cache is back
# or, where a restarted worker connected to the Pod that had gone, once the
# kernel gave up its SYN and the worker restarted again
BACK_BOUND_AFTER_SYN = SYN_RETRIES + BACK_BOUND


@pytest.mark.parametrize("case", QUICK)
def test_watchdog_ends_the_worker_when_the_cache_goes(results, case):
    """Every ending that ends the cache's process closes its connections:
    each watchdog's worker ends at once with 143 and is restarted, and the
    one on the Service's address watches again wherever the new cache runs;
    the one on the Pod's address only where the cache kept its Pod."""
    seen = row(results, case)
    kept_its_pod = case == "container-killed"
    for name in WATCHDOGS:
        worker = seen.workers[name]
        assert worker.ended is not None and worker.ended < CLOSE_BOUND, f"{name}: {worker}"
        assert worker.status == 143, f"{name}: {worker}"
        if VARIANTS[name].address != "pod" or kept_its_pod:
            # A new cache Pod: a worker restarted before kube-proxy's rules
            # (or the DNS) have left the old one may wait for its SYN.
            bound = BACK_BOUND if kept_its_pod else BACK_BOUND_AFTER_SYN
            assert worker.watching is not None and worker.watching < bound, f"{name} did not watch again: {worker}"
        else:
            assert worker.watching is None, f"{name} watched a Pod address that had gone: {worker}"


@pytest.mark.parametrize("case", ["delete-pod", "container-killed", "rollout-restart"])
def test_default_probe_misses_a_cache_that_comes_back(results, case):
    """A probe at its defaults ends the worker after three failures ten
    seconds apart: a cache that is back sooner, or that a rollout replaces
    while the Service always has one, goes unnoticed."""
    worker = row(results, case).workers["worker-default"]
    assert worker.ended is None, f"the probe at its defaults ended its worker: {worker}"


@pytest.mark.parametrize("case", LOST)
def test_lost_node_is_tainted_and_its_cache_evicted(results, case):
    """The node is NotReady after the 40 s of the controller-manager's
    grace period, tainted NoExecute at once, and the cache evicted 300 s
    later, both defaults."""
    seen = row(results, case)
    assert seen.not_ready is not None and 25 < seen.not_ready < 70, seen
    assert seen.tainted is not None and seen.tainted - seen.not_ready < 30, f"no NoExecute taint in time: {seen}"
    assert seen.evicted is not None and 290 < seen.evicted - seen.tainted < 330, seen
    assert seen.replaced is not None and seen.replaced >= seen.evicted, seen


@pytest.mark.parametrize("case", LOST)
def test_watchdog_is_blind_to_a_lost_node_and_the_probe_is_not(results, case):
    """Nothing closes the connection to a cache on a lost node: no watchdog's
    worker ends until the node is back and ends the evicted cache, and then
    at once. Each probe, which asks anew, ends its worker before that."""
    seen = row(results, case)
    for name in WATCHDOGS:
        worker = seen.workers[name]
        if VARIANTS[name].probe:
            continue
        assert worker.ended is not None, f"{name} never ended, even after the heal: {worker}"
        assert worker.before_heal is False, f"{name} ended before the heal, at {worker.ended:.1f} s: {seen}"
        assert worker.ended - seen.healed < 60, f"{name}: {worker}, healed at {seen.healed:.1f} s"
    for name in PROBES:
        worker = seen.workers[name]
        assert worker.ended is not None and worker.before_heal, f"{name} missed the lost node: {worker}"
        assert worker.ended < seen.evicted, f"{name} ended only after the eviction: {worker}, {seen}"


@pytest.mark.parametrize("case", [cid for cid in COSTS if cid != "idle"])
def test_cost_pods_all_there_and_watchers_never_restarted(results, case):
    """Every Pod of the cost case was there while measured; a watching Pod
    is never restarted while its cache is fine, where a probe that times out
    on a busy node restarts a healthy one (the table counts those)."""
    seen = row(results, case)
    assert seen.pods == COSTS[case].count, seen
    if COSTS[case].kind == "watch":
        assert seen.running == seen.pods and seen.restarts == 0, seen


def test_exec_probes_cost_the_node_many_times_what_watching_does(results):
    """An exec probe starts a process in the container each second, which
    the whole node pays for: ten such Pods cost it over three times what ten
    watching Pods do (over ten times in these runs). A TCP probe each second
    costs the kubelet too little against its own work for 50 Pods to tell
    apart from its noise on a busy machine, so the table shows it and
    nothing asserts it."""
    probe, watch = row(results, "exec-probe-10"), row(results, "watch-10")
    assert probe.node > watch.node * 3, f"exec-probe-10 {probe}, watch-10 {watch}"


def test_page_commands_ran_in_order(results):
    """Every command that the page's sections on the cluster show ran here,
    with status 0, in the order they show them (the shows mark reads the
    README alone)."""
    row(results, "deployments"), row(results, "job-tini-e-143")  # they run the commands
    mine = [e.command for e in docs.entries(os.environ[docs.RECORD], os.getpid()) if e.status == 0]
    for heading in (ACROSS, JOB):
        shown = commands(heading, page=PAGE)
        assert shown, f"{docs.name_of(PAGE)}, {heading!r} shows no command"
        ran = [c for c in mine if c in shown]
        assert set(ran) == set(shown), f"{heading!r}: shown {shown}, ran {ran}"
        firsts = [ran.index(c) for c in shown]
        assert firsts == sorted(firsts), f"{heading!r}: shown {shown}, ran {ran}"

"""The cluster suite's cases: the README's manifests as typed, the Jobs, the
cost of probing against watching, the endings of a worker's cache across
nodes, and the names through the cluster's DNS, each on a cluster of
cluster.py. test_cluster.py runs them on three clusters side by side.
"""

import calendar
import json
import os
import re
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import yaml

import cluster
import docs
import engines
import images
import node as kube
import processes
from suite import SELECTED, STAND_INS, Broken, release_image, run_table, skip_if
from watcher import ESTABLISHED, tcp_sockets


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


# Where each file the tests use is shown (docs.PLACES): two pages have an
# entrypoint.sh.
FILES = {"pod.yaml": docs.KUBERNETES, "pod-untouched.yaml": docs.UNTOUCHED_IMAGE, "job.yaml": docs.SIDECAR,
         "Dockerfile": docs.CONTAINER, "entrypoint.sh": docs.CONTAINER, "lifeline.sh": docs.LIFELINE,
         "cache.yaml": docs.ACROSS_NODES, "worker.yaml": docs.ACROSS_NODES, "worker-untouched.yaml": docs.UNTOUCHED_ACROSS_NODES,
         "report-job.yaml": docs.JOB, "report-native.yaml": docs.JOB}


def readme_file(name):
    return FILES[name].files()[name]


def readme_manifests():
    """The manifests that the README and its page apply, by name."""
    return {name: readme_file(name) for name in FILES if name.endswith(".yaml")}


def probe_lines():
    """The liveness probe that users would use instead: the lines of the one
    unnamed YAML block of the page's section on the worker and its cache."""
    place = docs.ACROSS_NODES
    found = [b.text for b in docs.blocks(place.path) if b.heading == place.heading and b.kind == "yaml" and not b.file]
    assert len(found) == 1, f"{place}: {len(found)} unnamed YAML blocks"
    return found[0]


# --- Images ----------------------------------------------------------------------------

# As the page's worker-untouched.yaml names them: the application's image,
# untouched, and the release image, as a registry would serve it.
UNTOUCHED_IMAGE = "my-static-app:1"
RELEASE_IMAGE = f"registry.example.com/conn-watchdog:{docs.VERSION}"


def image_tars(folder, programs, job=False):
    """The docker-archive tars of every image the README's manifests name;
    the release image's OCI archive as (path, what `ctr images import` is
    told of it)."""
    base, why_not = engines.image_tar(folder, programs)
    skip_if(why_not)
    problem = engines.static_problem(programs["pause"])
    skip_if(problem)
    made = []

    def image(tag, layers, config):
        path = Path(folder, tag.replace("/", "-").replace(":", "-") + ".tar")
        made.append(images.docker_archive(path, tag, layers, config))

    image(kube.PAUSE_IMAGE, [images.layer(Path(folder, "pause-layer.tar"), {"pause": Path(programs["pause"])})],
          {"Entrypoint": ["/pause"]})
    # nc's children, a cat per connection, hold its listening socket too:
    # tini -g ends them with it, as a server closes its listener and its
    # connections when it stops.
    image("redis:7", [base], {"Cmd": ["tini", "-g", "--", "nc", "-ll", "-p", str(CACHE_PORT), "-e", "cat"]})
    entrypoint = json.loads(re.search(r"^ENTRYPOINT (\[.*\])$", readme_file("Dockerfile"), re.M).group(1))
    app = images.layer(Path(folder, "app-layer.tar"), {"usr/local/bin/entrypoint.sh": readme_file("entrypoint.sh").encode()})
    image("my-app-watched:1", [base, app], {"Entrypoint": entrypoint})
    proxy = images.layer(Path(folder, "proxy-layer.tar"), {"usr/local/bin/proxy": ("link", "worker")})
    image("my-proxy:1", [base, proxy], {"Cmd": ["proxy", "--serve"]})
    made.append(images.app_image(folder, programs["worker"], UNTOUCHED_IMAGE))
    made.append((release_image(programs), ("--base-name", RELEASE_IMAGE.rsplit(":", 1)[0],
                                           "--platform", "linux/amd64")))
    if job:
        rootfs = programs["debian_rootfs"]
        skip_if(None if rootfs and os.path.exists(rootfs) else f"{rootfs} is missing: tools/setup all makes it")
        top = images.layer(Path(folder, "job-layer.tar"),
                         {"usr/local/bin/lifeline.sh": readme_file("lifeline.sh").encode(),
                          "usr/local/bin/make-report": STAND_INS / "make-report"})
        image("my-job:1", [Path(rootfs), top],
              {"Env": [f"PATH={images.PATH}", "REPORT_STATUS=0", f"REPORT_SECONDS={REPORT_SECONDS}"]})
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


def commands(place, start=""):
    return place.commands(start)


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
    """The addresses a Service's traffic goes to now: the ready endpoints of
    its EndpointSlices (the v1 Endpoints API is deprecated since 1.33)."""
    found = kube_cluster.get("endpointslices.discovery.k8s.io", "-l", f"kubernetes.io/service-name={service}") or {}
    return sorted(address for piece in found.get("items", []) for endpoint in piece.get("endpoints") or []
                  if endpoint.get("conditions", {}).get("ready", True) for address in endpoint.get("addresses", []))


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
    found = processes.wait_until(predicate, patience, interval)
    assert found, f"{what}: not within {patience} s" + (f"; {shown()}" if shown else "")
    return found


# --- What a Pod's network namespace holds -----------------------------------------------------


def connections(pid, port=CACHE_PORT):
    """The established TCP connections to port in the network namespace of
    pid, each as its local port and its socket's inode: a new connection
    may well have the local port of one that ended."""
    return {(s.port, s.inode) for s in tcp_sockets(pid) if s.state == ESTABLISHED and s.remote_port == port}


def pod_process(node, uid):
    """A host process ID in a Pod's cgroup, for its network namespace."""
    top = Path(node.box.cgroup("pids"), "kubepods")
    for folder, subs, _ in os.walk(top):
        if f"pod{uid}" in subs:
            for inner, _, _ in os.walk(Path(folder, f"pod{uid}")):
                procs = processes.read_text(Path(inner, "cgroup.procs")).split()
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


def readme_pod_as_typed(jobs, place, file, name):
    """A README Pod of one file, applied as typed: until it runs, and whether
    its worker watches."""
    began = processes.now()
    for line in commands(place, f"kubectl apply -f {file}"):
        typed(jobs, line)
    item = wait_for(f"{file}'s Pod running", lambda: (lambda p: p if p and running(p) else None)(
        jobs.get("pod", name)), shown=lambda: json.dumps((jobs.get("pod", name) or {}).get("status")))
    seconds = processes.now() - began
    node = jobs.nodes[item["spec"]["nodeName"]]
    watching = processes.wait_until(lambda: (lambda pid: pid and connections(pid))(
        pod_process(node, item["metadata"]["uid"])), 30, 0.2)
    return Typed(seconds, item["status"]["phase"], watching=bool(watching))


def pod_as_typed(jobs):
    return readme_pod_as_typed(jobs, docs.KUBERNETES, "pod.yaml", "app")


def untouched_pod_as_typed(jobs):
    return readme_pod_as_typed(jobs, docs.UNTOUCHED_IMAGE, "pod-untouched.yaml", "app-untouched")


def job_pod_as_typed(jobs):
    began = processes.now()
    for line in commands(docs.SIDECAR, "kubectl apply -f job.yaml"):
        typed(jobs, line)
    item = wait_for("job.yaml's Pod done", lambda: (lambda p: p if p and p["status"].get("phase") in (
        "Succeeded", "Failed") else None)(jobs.get("pod", "report")), PATIENCE + REPORT_SECONDS)
    exits = {s["name"]: s["state"].get("terminated", {}).get("exitCode")
             for s in item["status"].get("containerStatuses") or []}
    return Typed(processes.now() - began, item["status"]["phase"], exits)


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

    def plain_tini(job):
        job["metadata"]["name"] = "report-plain-tini"
        command = kube.container(job["spec"]["template"], "proxy")["command"]
        assert command[:4] == ["tini", "-e", "143", "--"], command
        command[:4] = ["tini", "--"]
    return kube.edited(text, plain_tini)


def run_job(jobs, cid, case):
    name = yaml.safe_load(job_manifest(case))["metadata"]["name"]
    if case.native:
        # The page shows it after report-job.yaml's command: typed after it.
        REPORT_JOB_APPLIED.wait(PATIENCE * 2)
    began = processes.now()
    if case.mapped:
        for line in commands(docs.JOB, f"kubectl apply -f {'report-native' if case.native else 'report-job'}.yaml"):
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

    condition = processes.wait_until(finished, JOB_BOUND, 0.5) or {}
    seconds, seen_at = processes.now() - began, time.time()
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
    kubelet, whole, began = node.cpu_seconds("kubelet"), node.cpu_seconds(), processes.now()
    time.sleep(COST_WINDOW)
    kubelet, whole = node.cpu_seconds("kubelet") - kubelet, node.cpu_seconds() - whole
    minutes = (processes.now() - began) / 60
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
    cache: str = "cache"  # the cache.yaml it watches: as typed, or PLAIN
    syn_retries: int = None  # net.ipv4.tcp_syn_retries in its Pod, if set
    # its worker's exit status, when its watchdog ends it: SIGTERM's, or
    # SIGKILL's, which the kernel sends to every process of a PID namespace
    # whose first process, the Pod's pause, has ended
    ended_by: int = 143

    @property
    def meets_old(self):
        """Whether, restarted by a cache's end, it may still be sent to the
        Pod that has gone: its cache leaves the Service only as it ends, or
        the DNS's answer for a headless name still has the old address."""
        return self.cache != "cache" or self.address == "headless"


VARIANTS = {
    "worker": Variant("watchdog, Service name (worker.yaml)", True),
    "worker-env": Variant("watchdog, Service variables", True, address="variables"),
    "worker-headless": Variant("watchdog, headless Service name", True, address="headless"),
    "worker-pod": Variant("watchdog, Pod address", True, address="pod"),
    "worker-fastest": Variant("probe, every 1 s, 1 failure", False, "fastest"),
    "worker-default": Variant("probe, default settings", False, "default"),
    "worker-both": Variant("watchdog and default probe", True, "default"),
    "worker-syn": Variant("worker.yaml, SYN retries 1", True, syn_retries=1),
    "worker-plain": Variant("worker.yaml, cache without preStop", True, cache="plain"),
    "worker-plain-syn": Variant("worker.yaml, SYN retries 1, cache without preStop", True, cache="plain",
                                syn_retries=1),
    "worker-untouched": Variant("the image untouched, one PID namespace (worker-untouched.yaml)", True,
                                ended_by=137),
}
TYPED_VARIANTS = {"worker": "worker.yaml", "worker-untouched": "worker-untouched.yaml"}
# cache.yaml without its preStop sleep, under another name: the cache whose
# end a restarted worker may meet before kube-proxy has moved its Service.
PLAIN = "cache-plain"
CACHES = {"cache": "cache", "plain": PLAIN}


HEADLESS = "cache-headless"  # a headless Service of the cache: its name resolves to the cache Pod's address
# How long CoreDNS keeps an answer, and a second for its view of the
# endpoints to follow the API's.
DNS_KEEPS = cluster.DNS_CACHE + 1


def headless_service():
    return json.dumps({"apiVersion": "v1", "kind": "Service", "metadata": {"name": HEADLESS},
                       "spec": {"clusterIP": "None", "selector": {"app": "cache"}, "ports": [{"port": CACHE_PORT}]}})


def plain_cache():
    """cache.yaml as PLAIN: its Deployment and Service, the preStop left out."""
    documents = list(yaml.safe_load_all(readme_file("cache.yaml")))
    for document in documents:
        document["metadata"]["name"] = PLAIN
        if document["kind"] == "Deployment":
            document["spec"]["selector"]["matchLabels"]["app"] = PLAIN
            template = document["spec"]["template"]
            template["metadata"]["labels"]["app"] = PLAIN
            assert kube.container(template, "cache").pop("lifecycle")["preStop"], template
        else:
            document["spec"]["selector"]["app"] = PLAIN
    return yaml.safe_dump_all(documents, sort_keys=False)


def variant_manifest(name, variant, cache_ip):
    """worker.yaml as typed, or a variant of it under another name."""
    if name in TYPED_VARIANTS:
        return readme_file(TYPED_VARIANTS[name])
    text = readme_file("worker.yaml")

    def change(deployment):
        deployment["metadata"]["name"] = name
        deployment["spec"]["selector"]["matchLabels"]["app"] = name
        template = deployment["spec"]["template"]
        template["metadata"]["labels"]["app"] = name
        worker = kube.container(template, "worker")
        if not variant.watchdog:
            worker["command"] = ["tini", "--", "worker", "--serve"]
        where = {"pod": f"{cache_ip} {CACHE_PORT}", "headless": f"{HEADLESS} {CACHE_PORT}",
                 "variables": '"$CACHE_SERVICE_HOST" "$CACHE_SERVICE_PORT"'}.get(variant.address)
        if variant.cache != "cache":
            assert variant.address == "service", variant
            where = f"{CACHES[variant.cache]} {CACHE_PORT}"
        if variant.syn_retries is not None:
            template["spec"].setdefault("securityContext", {})["sysctls"] = [
                {"name": "net.ipv4.tcp_syn_retries", "value": str(variant.syn_retries)}]
        if where:
            line = worker["command"][-1]
            assert line.count(f"conn-watchdog cache {CACHE_PORT} ") == 1, line
            worker["command"][-1] = line.replace(f"conn-watchdog cache {CACHE_PORT} ", f"conn-watchdog {where} ")
        if variant.probe:
            probe = yaml.safe_load(probe_lines())["livenessProbe"]
            if variant.probe == "fastest":
                probe.update(periodSeconds=1, failureThreshold=1)
            worker["livenessProbe"] = probe
    return kube.edited(text, change)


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
    # ... for the workers that may meet the old cache's address (meets_old)
    old_bound: float = None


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

    def cache(self, app="cache"):
        found = live(pods(self.cluster, f"app={app}"))
        return found[0] if len(found) == 1 else None

    def set_up(self):
        """The README's manifests as typed, the cache placed first."""
        kubectl_ok(self.cluster, "cordon", "node-a")
        lines = commands(docs.ACROSS_NODES, "kubectl apply -f ")
        assert lines == ["kubectl apply -f cache.yaml", "kubectl apply -f worker.yaml"], lines
        began = processes.now()
        typed(self.cluster, lines[0])
        apply(self.cluster, headless_service())
        apply(self.cluster, plain_cache())
        self.wait_cache("node-b")
        kubectl_ok(self.cluster, "uncordon", "node-a")
        kubectl_ok(self.cluster, "cordon", "node-b")
        typed(self.cluster, lines[1])
        untouched = commands(docs.UNTOUCHED_ACROSS_NODES)
        assert untouched == ["kubectl apply -f worker-untouched.yaml"], untouched
        typed(self.cluster, untouched[0])
        for name, variant in VARIANTS.items():
            if name not in TYPED_VARIANTS:
                apply(self.cluster, variant_manifest(name, variant, self.ip))
        self.wait_workers(unrestarted=False)
        kubectl_ok(self.cluster, "uncordon", "node-b")
        return processes.now() - began

    def wait_cache(self, node, patience=PATIENCE):
        """Both caches running on node; the address of cache.yaml's."""
        found = [wait_for(f"{app} running on {node}", lambda: (lambda p: p if p and running(p) and p["spec"].get(
            "nodeName") == node and p["status"].get("podIP") else None)(self.cache(app)), patience)
            for app in CACHES.values()]
        self.ip = found[0]["status"]["podIP"]
        return found[0]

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
        def unready():
            """(worker, why) of the first worker not ready, or None."""
            for name, variant in VARIANTS.items():
                item = self.worker(name)
                if not item:
                    return name, [(p["metadata"]["name"], p["status"].get("phase"))
                                  for p in pods(self.cluster, f"app={name}")]
                restarts = {s["name"]: s.get("restartCount") for s in item["status"].get("containerStatuses") or []}
                if item["spec"].get("nodeName") != "node-a" or not running(item) or (
                        unrestarted and any(restarts.values())):
                    return name, (item["spec"].get("nodeName"), item["status"].get("phase"), restarts,
                                  [s.get("state") for s in item["status"].get("containerStatuses") or []])
                if len(pods(self.cluster, f"app={name}")) != 1:
                    return name, "more than one Pod"
                if variant.watchdog and not self.watches(name):
                    return name, "not watching"
            return None
        wait_for("every worker running on node-a, the watchdogs watching", lambda: not unready(), patience, 1,
                 shown=unready)

    def arrange(self):
        """Back to the start: every node Ready and schedulable, the cache
        running on node-b, and new Pods of every worker on node-a, watching,
        so that no restart back-off of an earlier ending holds them back; the
        watchdog of the Pod address on the cache's current address."""
        wait_for("both nodes Ready", lambda: self.cluster.ready_nodes() >= set(cluster.NODES), PATIENCE * 2, 1)
        kubectl_ok(self.cluster, "uncordon", "node-a", "node-b")
        moved = [app for app in CACHES.values() if not (lambda c: c and c["spec"].get("nodeName") == "node-b" and
                                                          running(c))(self.cache(app))]
        if moved:
            kubectl_ok(self.cluster, "cordon", "node-a")
            kubectl_ok(self.cluster, "rollout", "restart", *[f"deployment/{app}" for app in moved])
            for app in moved:
                kubectl_ok(self.cluster, "rollout", "status", f"deployment/{app}", "--timeout=120s", timeout=150)
            kubectl_ok(self.cluster, "uncordon", "node-a")
        self.wait_cache("node-b")
        # No other cache, not even one on its way out, that a new worker
        # could reach through the Service and then lose.
        # An old cache goes only once its node's kubelet has seen it stop,
        # which can take a while on a busy node.
        for app in CACHES.values():
            ip = self.cache(app)["status"]["podIP"]
            wait_for(f"the one {app} alone behind its Service", lambda: len(pods(self.cluster, f"app={app}")) == 1 and
                     endpoints(self.cluster, app) == [ip], PATIENCE * 3, shown=lambda: (
                         [(p["metadata"]["name"], p["spec"].get("nodeName"), p["status"].get("phase"),
                           bool(p["metadata"].get("deletionTimestamp"))) for p in pods(self.cluster, f"app={app}")],
                         endpoints(self.cluster, app), ip))
        settled = time.monotonic()
        kubectl_ok(self.cluster, "cordon", "node-b")
        apply(self.cluster, variant_manifest("worker-pod", VARIANTS["worker-pod"], self.ip))
        if moved:
            # CoreDNS may still give the headless name the moved cache's old
            # address, from an answer it took before the move: a new worker
            # would connect to a Pod that has gone.
            time.sleep(max(0.0, settled + DNS_KEEPS - time.monotonic()))
        kubectl_ok(self.cluster, "rollout", "restart", *[f"deployment/{name}" for name in VARIANTS])
        for name in VARIANTS:
            kubectl_ok(self.cluster, "rollout", "status", f"deployment/{name}", "--timeout=120s", timeout=150)
        kubectl_ok(self.cluster, "uncordon", "node-b")
        self.wait_workers()

    def cache_containers(self):
        found = [self.cache(app) for app in CACHES.values()]
        return [(self.cluster.nodes[c["spec"]["nodeName"]], container_id(c, "cache")) for c in found]


def delete_pod(stage):
    kubectl_ok(stage.cluster, "delete", "pod", *[stage.cache(app)["metadata"]["name"] for app in CACHES.values()],
               "--wait=false")


def kill_container(stage):
    for node, found in stage.cache_containers():
        result = node.ctr("tasks", "kill", "--signal", "SIGKILL", found)
        assert result.ok, str(result)


def rollout_restart(stage):
    kubectl_ok(stage.cluster, "rollout", "restart", *[f"deployment/{app}" for app in CACHES.values()])


def drain(stage):
    kubectl_ok(stage.cluster, "drain", "node-b", "--ignore-daemonsets", "--timeout=120s", timeout=150)


def uncordon(stage):
    kubectl_ok(stage.cluster, "uncordon", "node-b")


# Seconds from the command until every worker on the Service of a cache
# with cache.yaml's preStop sleep watches the new one: 5 times the slowest
# of the reference run, 8.4 s (worker-untouched.yaml after a drain).
NEW_CACHE_BOUND = 43
# A worker restarted before kube-proxy has taken an old cache without the
# sleep out of its rules, or while the DNS still gives a headless name the
# old Pod's address (it keeps an answer 30 s), connects to the Pod that has
# gone, and waits for the kernel's SYN retries, about two minutes, before it
# fails and starts again: those workers are watched for old_bound.
ENDINGS = {
    "delete-pod": Ending("`kubectl delete pod` of the cache", delete_pod, bound=NEW_CACHE_BOUND,
                         old_bound=SYN_RETRIES + 60),
    "container-killed": Ending("the cache's container killed (SIGKILL)", kill_container),
    "rollout-restart": Ending("`kubectl rollout restart` of the cache", rollout_restart, bound=NEW_CACHE_BOUND,
                              old_bound=SYN_RETRIES + 60),
    "drain": Ending("`kubectl drain` of the cache's node", drain, uncordon, bound=NEW_CACHE_BOUND,
                    old_bound=SYN_RETRIES + 60),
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
    deadline = time.time() + (LOST_NODE_BOUND if case.node_lost else max(case.bound, case.old_bound or 0))

    def waits(name):
        """Whether the loop still waits for this worker."""
        window = case.old_bound if case.old_bound and VARIANTS[name].meets_old else case.bound
        return case.node_lost or time.time() < since + window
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
        if all(line.watching is not None or (not VARIANTS[n].watchdog and line.seen(since, None).back) or not waits(n)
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
    command = kube.container(yaml.safe_load(readme_file("worker.yaml"))["spec"]["template"], "worker")["command"]
    command = [*command[:-1], command[-1].replace(f"conn-watchdog cache {CACHE_PORT}", f"conn-watchdog {target} {CACHE_PORT}")]
    apply(jobs, json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name, "labels": {"lone": name}},
                            "spec": {"containers": [{"name": "worker", "image": "my-app-watched:1",
                                                     "command": command}]}}))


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
    said = processes.wait_until(lambda: "\n".join(l for flag in ("--previous", None) for l in jobs.kubectl(
        *["logs", name] + ([flag] if flag else [])).out.splitlines() if l.startswith(("Invalid", "Failed"))),
        PATIENCE, 1) or ""
    time.sleep(settle)  # a few restarts, with their back-off
    restarts = kube.statuses(jobs.get("pod", name))[0].get("restartCount", 0)
    fix()
    began = time.time()
    node = jobs.nodes[item["spec"]["nodeName"]]
    watched = processes.wait_until(lambda: (lambda pid: pid and connections(pid))(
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

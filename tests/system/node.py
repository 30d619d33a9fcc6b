"""A Kubernetes node of the tests' own: containerd and a standalone kubelet.

Both run in a sandbox (PID, mount and network namespaces of their own, the
network loopback only), with their state in its folder: nothing they write
reaches the host, and the sandbox's closing check says so. The kubelet has no
API server: it runs static Pods, the manifests in its staticPodPath, and tells
their state through its read-only port, which only the node's network
namespace can reach. Images are docker-archive tars that the tests write,
imported with ctr; nothing is ever pulled.

The settings that keep the host unchanged:
  protectKernelDefaults   the kubelet only checks its kernel settings; the node
                          sees the values it wants in read-only files bound
                          over /proc/sys, the host keeps its own
  makeIPTablesUtilChains  off, and the rules would be the node's anyway
  volumePluginDir         in the state folder, not /usr/libexec/kubernetes
  cgroupRoot              the sandbox's own cgroup, the root of its cgroup
                          namespace, removed with everything below it on closing
  AWS_EC2_METADATA_DISABLED  in its environment: the kubelet, even built
                          without cloud providers, links their credential
                          providers, and one asks a cloud's metadata address
                          at its start
cluster.py's nodes share these (kernel_defaults, KUBELET_ENV) and the
reading of containerd's events (task_events).
"""

import ctypes
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import threading
import time
from pathlib import Path

import yaml

import engines
from images import PATH, docker_archive, layer
import processes
import sandbox
from suite import TOP

# tools/build-kubernetes links them there; each says its version itself.
PROGRAMS = TOP / ".tools/kubernetes"
KUBELET = PROGRAMS / "kubelet"
CONTAINERD, CTR, CRICTL = PROGRAMS / "containerd", PROGRAMS / "ctr", PROGRAMS / "crictl"
RUNTIME = ("containerd", "containerd-shim-runc-v2", "ctr", "crictl", "kubelet")
NAME = "cw-node"
PAUSE_IMAGE = "localhost/kube-pause:1"
NAMESPACE = "default"  # of static Pods without one

# What the kubelet's protectKernelDefaults wants to find.
KERNEL_DEFAULTS = {"vm.overcommit_memory": "1", "vm.panic_on_oom": "0", "kernel.panic": "10",
                   "kernel.panic_on_oops": "1", "kernel.keys.root_maxkeys": "1000000",
                   "kernel.keys.root_maxbytes": "25000000"}
TOOLS = ["runc", "nsenter", "unshare", "setpriv", "ip"]
CNI_LOOPBACK = "/usr/lib/cni/loopback"
# containerd finds its shim on its PATH, and the shim Debian's runc.
RUNTIME_ENV = {"PATH": f"{PROGRAMS}:{PATH}"}

# containerd 2's configuration (version 3). The pause image is pinned:
# containerd never pulls a pinned image it has, and the kubelet's image
# clean-up leaves it.
CONTAINERD_TOML = """\
version = 3
root = "/var/lib/containerd"
state = "/run/containerd"
disabled_plugins = ["io.containerd.tracing.processor.v1.otlp", "io.containerd.internal.v1.tracing",
  "io.containerd.nri.v1.nri"]
[grpc]
  address = "/run/containerd/containerd.sock"
[plugins."io.containerd.grpc.v1.cri"]
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"
  disable_tcp_service = true
[plugins."io.containerd.cri.v1.images"]
  snapshotter = "overlayfs"
  [plugins."io.containerd.cri.v1.images".pinned_images]
    sandbox = "{pause}"
[plugins."io.containerd.cri.v1.runtime"]
  enable_selinux = false
  disable_apparmor = true
  # The kubelet asks for negative OOM scores, which need CAP_SYS_RESOURCE.
  restrict_oom_score_adj = true
  disable_hugetlb_controller = true
  [plugins."io.containerd.cri.v1.runtime".containerd]
    default_runtime_name = "runc"
    [plugins."io.containerd.cri.v1.runtime".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
      [plugins."io.containerd.cri.v1.runtime".containerd.runtimes.runc.options]
        SystemdCgroup = false
  [plugins."io.containerd.cri.v1.runtime".cni]
    bin_dirs = ["{state}/cni/bin"]
    conf_dir = "{state}/cni/net.d"
    max_conf_num = 1
"""

def edited(manifest, change):
    """A manifest's text with change(document) made to it as data."""
    document = yaml.safe_load(manifest)
    change(document)
    return yaml.safe_dump(document, sort_keys=False)


def container(pod, name):
    """The container of that name in a Pod's document."""
    found = [c for c in pod["spec"].get("initContainers", []) + pod["spec"]["containers"] if c["name"] == name]
    assert len(found) == 1, f"{len(found)} containers named {name} in {pod}"
    return found[0]


def kubelet_configuration(state, cluster=None):
    """The kubelet's configuration, as YAML: the settings that keep the host
    unchanged (cgroups of its sandbox's own, no iptables chains, no image
    clean-up, kernel settings it finds as it wants them), and either a
    standalone node's (static Pods from state/manifests, its read-only port
    open to anyone on loopback) or, given cluster = (the node's address, the
    cluster's client CA file, the cluster's DNS address), a cluster node's
    (that address, the cluster's DNS, and calls from no one but holders of
    the cluster's own client certificates)."""
    config = {"apiVersion": "kubelet.config.k8s.io/v1beta1", "kind": "KubeletConfiguration",
              "containerRuntimeEndpoint": "unix:///run/containerd/containerd.sock",
              # From 1.35 the kubelet refuses a node that is not cgroup v2
              # alone; these machines mount the v1 controllers beside an
              # empty cgroup2.
              "failCgroupV1": False,
              "healthzBindAddress": "127.0.0.1", "healthzPort": 10248, "authorization": {"mode": "AlwaysAllow"},
              "cgroupDriver": "cgroupfs", "cgroupRoot": "/", "failSwapOn": False, "resolvConf": "",
              "protectKernelDefaults": True, "makeIPTablesUtilChains": False,
              "volumePluginDir": f"{state}/volume-plugins",
              "imageGCHighThresholdPercent": 100, "imageGCLowThresholdPercent": 99,
              "evictionHard": {"memory.available": "1Mi", "nodefs.available": "1%", "imagefs.available": "1%"},
              "oomScoreAdj": 0}
    if cluster is None:
        config.update({"staticPodPath": f"{state}/manifests", "fileCheckFrequency": "1s", "syncFrequency": "10s",
                       "address": "127.0.0.1", "readOnlyPort": 10255,
                       "authentication": {"anonymous": {"enabled": True}, "webhook": {"enabled": False}}})
    else:
        address, client_ca, dns = cluster
        config.update({"clusterDNS": [dns], "clusterDomain": "cluster.local", "address": address, "readOnlyPort": 0,
                       "authentication": {"anonymous": {"enabled": False}, "webhook": {"enabled": False},
                                          "x509": {"clientCAFile": str(client_ca)}}})
    return yaml.safe_dump(config, sort_keys=False)


# loopback, then an eth0 that leads nowhere: containerd wants an address there.
CNI_CONFLIST = {"cniVersion": "0.4.0", "name": "deadend",
                "plugins": [{"type": "loopback"}, {"type": "cni-deadend", "deadendAddress": "169.254.1.1/32"}]}

CONTAINER_ID = re.compile(r"^containerd://([0-9a-f]{64})$")
CONTAINER_FOLDER = re.compile(r"^[0-9a-f]{64}$")
# A line of `ctr events`: Go's time, the namespace, the topic, the event.
EVENT = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)?) \+0000 UTC (\S+) (\S+) (\{.*\})$")

# The kubelet, even built without cloud providers, links their credential
# providers, and at its start one of them asks 169.254.169.254 for
# credentials: this stops it, where the network namespace would anyway.
KUBELET_ENV = {"AWS_EC2_METADATA_DISABLED": "true"}


def kubelet_version():
    """What the kubelet says its version is, e.g. "v1.37.3", or None."""
    result = processes.run(["unshare", "--net", "--", KUBELET, "--version"], 30)
    found = re.match(r"Kubernetes (v\S+)$", result.out.strip())
    return found.group(1) if found else None


def version_of(argv, pattern):
    """The version a program says it is, by a pattern of its output, or "?";
    with no network to reach, whatever it tries."""
    result = processes.run(["unshare", "--net", "--", *argv], 30)
    found = re.search(pattern, result.out + result.err)
    return found.group(1) if found else "?"


def versions():
    """Kubernetes, containerd and runc, as each says its version is."""
    return {"Kubernetes": kubelet_version() or "?",
            "containerd": version_of([CONTAINERD, "--version"], r" v?(\d+\.\d+\.\d+)"),
            "runc": version_of(["runc", "--version"], r"runc version (\S+)")}


def kernel_defaults(folder):
    """Shell lines that show the kubelet, in this mount namespace only, the
    kernel settings its protectKernelDefaults wants to find: files in folder,
    bound read-only over /proc/sys. The host keeps its own."""
    Path(folder).mkdir(parents=True, exist_ok=True)
    lines = []
    for key, value in KERNEL_DEFAULTS.items():
        Path(folder, key).write_text(value + "\n")
        target = "/proc/sys/" + key.replace(".", "/")
        lines += [f"mount --bind {Path(folder, key)} {target}", f"mount -o remount,bind,ro {target}"]
    return lines


def task_events(log, container_id):
    """When a container's task started and exited, as containerd's events in
    log say: {"start": epoch seconds, "exit": epoch seconds, "status": exit status}."""
    found = {}
    for line in processes.read_text(log).splitlines():
        event = EVENT.match(line)
        if not event or container_id not in event.group(4):
            continue
        data = json.loads(event.group(4))
        if data.get("container_id") != container_id or data.get("id", container_id) != container_id:
            continue  # an exec's exit, or another container's
        stamp, fraction = (event.group(1) + ".").split(".")[:2]
        when = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc).timestamp() + float("0." + (fraction or "0"))
        if event.group(3) == "/tasks/start":
            found["start"] = when
        elif event.group(3) == "/tasks/exit":
            found["exit"], found["status"] = when, data.get("exit_status", 0)
    return found


# --- Images --------------------------------------------------------------------------


def reference(image):
    """The name containerd keeps an image under: Docker's normalisation."""
    name = image if ":" in image.rsplit("/", 1)[-1] or "@" in image else image + ":latest"
    first = name.split("/", 1)[0]
    if "/" not in name:
        return "docker.io/library/" + name
    if "." not in first and ":" not in first and first != "localhost":
        return "docker.io/" + name
    return name


def listing(folder):
    try:
        return os.listdir(folder)
    except OSError:
        return []


# --- The node's state as the kubelet tells it -------------------------------------------


class Status:
    """Reads the kubelet's read-only port from a thread of its own that has
    joined the node's network namespace: setns moves only the calling thread."""

    CLONE_NEWNET = 0x40000000

    def __init__(self, netns):
        self.netns = netns
        self.requests = []
        self.lock = threading.Condition()
        self.thread = threading.Thread(target=self._serve, name="node-status", daemon=True)
        self.error = None
        self.joined = threading.Event()
        self.thread.start()
        self.joined.wait(5)
        if self.error:
            raise RuntimeError(f"cannot join the node's network namespace: {self.error}")

    def _serve(self):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(self.netns, os.O_RDONLY)
            try:
                if libc.setns(fd, self.CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
            finally:
                os.close(fd)
        except OSError as error:
            self.error = error
            self.joined.set()
            return
        self.joined.set()
        while True:
            with self.lock:
                while not self.requests:
                    self.lock.wait()
                request = self.requests.pop(0)
            if request is None:
                return
            port, path, answer = request
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", path)
                response = connection.getresponse()
                answer["value"] = (response.status, response.read().decode(errors="replace"))
                connection.close()
            except OSError as error:
                answer["value"] = (None, str(error))
            answer["done"].set()

    def get(self, port, path, timeout=10):
        """(HTTP status or None, body) of a GET on the node's 127.0.0.1."""
        answer = {"done": threading.Event(), "value": (None, "no answer")}
        with self.lock:
            self.requests.append((port, path, answer))
            self.lock.notify()
        answer["done"].wait(timeout)
        return answer["value"]

    def close(self):
        with self.lock:
            self.requests.append(None)
            self.lock.notify()
        self.thread.join(5)


class Node:
    """containerd and the kubelet in a sandbox; why_not says why it could not start."""

    def __init__(self):
        self.box = None
        self.why_not = None
        self.state = None
        self.cgroup = None
        self.status = None
        self.daemons = {}
        self.started_in = self.stopped_in = None
        self.manifests = {}  # Pod name -> its file in staticPodPath
        self._pods_lock = threading.Lock()
        self._pods = (0.0, [])
        self._applied = set()
        self.removed = set()  # UIDs of Pods taken away, which /pods may still list a moment

    # Life cycle

    def start(self, programs):
        self.why_not = self._cannot_start(programs)
        if self.why_not:
            return self
        began = processes.now()
        self.box = sandbox.Sandbox("node")
        self.box.start()
        self.box.on_close(self.stop)
        try:
            self._lay_out()
            self.why_not = self._start_containerd() or self._import_images(programs) or self._start_kubelet()
        except BaseException:
            self.close()
            raise
        self.started_in = processes.now() - began
        return self

    def _cannot_start(self, programs):
        if os.geteuid() != 0:
            return f"the node needs root, and this runs as user {os.geteuid()}"
        lacking = processes.missing(TOOLS)
        if lacking:
            return f"{lacking} is not installed (Debian: runc util-linux iproute2)"
        if not os.access(CNI_LOOPBACK, os.X_OK):
            return f"{CNI_LOOPBACK} is missing (Debian: containernetworking-plugins)"
        for name in RUNTIME:
            if not os.access(PROGRAMS / name, os.X_OK):
                return f"{PROGRAMS / name} is missing: tools/build-kubernetes builds it"
        for key, variable in (("watchdog", "CONN_WATCHDOG_PROGRAM"), ("service", "CONN_WATCHDOG_SERVICE"),
                              ("worker", "CONN_WATCHDOG_WORKER"), ("pause", "CONN_WATCHDOG_PAUSE")):
            if not programs.get(key) or not os.access(programs[key], os.X_OK):
                return f"{variable} names no program ({programs.get(key)}): ctest --preset kubelet sets it"
        return None

    def _lay_out(self):
        box = self.box
        self.state = state = Path(box.folder, "node")
        for sub in ("kubelet", "containerd", "pod-logs", "manifests", "removed", "volume-plugins",
                    "cni/bin", "cni/net.d", "images"):
            (state / sub).mkdir(parents=True)
        (state / "cni/bin/loopback").symlink_to(CNI_LOOPBACK)
        shutil.copy(TOP / "tests/cni-deadend", state / "cni/bin/cni-deadend")
        (state / "cni/net.d/10-deadend.conflist").write_text(json.dumps(CNI_CONFLIST) + "\n")
        (state / "containerd.toml").write_text(CONTAINERD_TOML.format(pause=PAUSE_IMAGE, state=state))
        # The kubelet's cgroups go below the sandbox's own, the root of its
        # cgroup namespace.
        self.cgroup = Path(box.cgroup("pids"))
        (state / "kubelet.yaml").write_text(kubelet_configuration(state))
        # The daemons' fixed paths, bound to the state folder; kernel settings
        # as the kubelet wants to see them, read-only, in this namespace only.
        lines = ["set -e",
                 "mkdir -p /var/lib/kubelet /var/lib/containerd /var/log/pods /run/containerd"]
        for source, target in (("kubelet", "/var/lib/kubelet"), ("containerd", "/var/lib/containerd"),
                               ("pod-logs", "/var/log/pods")):
            lines.append(f"mount --bind {state / source} {target}")
        lines += kernel_defaults(state / "sysctl")
        result = box.run(["sh", "-c", "\n".join(lines)], 30)
        assert result.ok, f"the node's mounts: {result}"

    def _daemon(self, name, argv, env=None):
        log = self.state / f"{name}.log"
        self.daemons[name] = (self.box.popen(argv, log=log, env=env), log)

    def daemon_pid(self, name):
        """The host's process ID of a daemon: the child of the nsenter that started it."""
        if name not in self.daemons:
            return None
        started, _ = self.daemons[name]
        children = [p for p in processes.children_of(started.pid) if processes.comm(p) == name]
        return children[0] if children else None

    def log_of(self, name, lines=20):
        return processes.tail(processes.read_text(self.daemons[name][1]), lines) if name in self.daemons else ""

    def _start_containerd(self):
        self._daemon("containerd", [CONTAINERD, "--config", self.state / "containerd.toml"], env=RUNTIME_ENV)
        if not processes.wait_until(lambda: self.ctr("version", timeout=5).ok, 10, 0.1):
            return f"containerd did not start: {self.log_of('containerd')}"
        # Every task's start and exit, to the nanosecond, for the timelines.
        self._daemon("ctr", [CTR, "-n", "k8s.io", "events"], env={"TZ": "UTC"})
        return None

    def ctr(self, *args, timeout=60):
        return self.box.run([CTR, "-n", "k8s.io", *args], timeout)

    def _start_kubelet(self):
        self._daemon("kubelet", [KUBELET, f"--config={self.state / 'kubelet.yaml'}", f"--hostname-override={NAME}",
                                 "--v=2"], env={**KUBELET_ENV, **RUNTIME_ENV})
        self.status = Status(self.box.netns())
        healthy = processes.wait_until(lambda: self.status.get(10248, "/healthz", 2) == (200, "ok"), 60, 0.2)
        if not healthy:
            return f"the kubelet did not become healthy: {self.log_of('kubelet')}"
        return None

    def stop(self):
        """Runs while the daemons are still there: the Pods first, then the
        kubelet, what is left of the containers, and containerd."""
        began = processes.now()
        for name in list(self.manifests):
            self.remove(name, wait=False)
        if "containerd" in self.daemons:
            # Not the grace period of a process 1 that ignores SIGTERM.
            if not processes.wait_until(lambda: not self.tasks(), 5, 0.2):
                self.kill_pod_processes()
                processes.wait_until(lambda: not self.tasks(), 10, 0.2)
        for name in ("kubelet", "ctr", "containerd"):
            if name == "containerd":
                for task in self.tasks():
                    self.ctr("tasks", "kill", "--signal", "SIGKILL", task, timeout=10)
                    self.ctr("tasks", "delete", "--force", task, timeout=10)
                containers = self.ctr("containers", "list", "--quiet", timeout=10).out.split()
                if containers:
                    self.ctr("containers", "delete", *containers, timeout=30)
            pid = self.daemon_pid(name)
            if pid:
                os.kill(pid, signal.SIGTERM)
                if not processes.ended_within(pid, 15):
                    os.kill(pid, signal.SIGKILL)
        if self.status:
            self.status.close()
            self.status = None
        self.stopped_in = processes.now() - began

    def close(self):
        """Ends the node; what is left behind (empty: nothing)."""
        left = self.box.close() if self.box else []
        self.box = None
        if self.status:  # its thread holds the node's network namespace
            self.status.close()
            self.status = None
        return left

    def tasks(self):
        result = self.ctr("tasks", "list", "--quiet", timeout=10)
        return result.out.split() if result.ok else []

    # Images

    def import_image(self, path):
        result = self.ctr("images", "import", path, timeout=300)
        assert result.ok, f"importing {path}: {result}"

    def images(self):
        return set(self.ctr("images", "list", "--quiet", timeout=30).out.split())

    def _import_images(self, programs):
        problem = engines.static_problem(programs["pause"])
        if problem:
            return problem
        folder = self.state / "images"
        pause = layer(folder / "pause.tar", {"pause": Path(programs["pause"])})
        self.import_image(docker_archive(folder / "kube-pause.tar", PAUSE_IMAGE, [pause],
                                         {"Entrypoint": ["/pause"]}))
        return None

    # Pods

    def apply(self, manifest):
        """Runs a Pod manifest's text as a static Pod: what `kubectl apply -f`
        does on a node with an API server. Every image it names must be here
        already, so that nothing can be pulled."""
        # Container images, and those mounted as volumes.
        pod = yaml.safe_load(manifest)
        named = {c["image"] for c in pod["spec"].get("initContainers", []) + pod["spec"]["containers"]}
        named |= {v["image"]["reference"] for v in pod["spec"].get("volumes", []) if "image" in v}
        have = self.images()
        lacking = sorted(i for i in named if reference(i) not in have)
        assert not lacking, f"the node lacks the images {lacking}; it has {sorted(have)}"
        name = pod["metadata"]["name"]
        # The kubelet makes a static Pod's UID from its text alone, and
        # takes the same text again for the Pod it ran before, finished or
        # not: a text applied before runs under a name of its own.
        if manifest in self._applied or name in self.manifests:
            name = f"{name}-{len(self._applied) + 1}"
            manifest = edited(manifest, lambda p: p["metadata"].update(name=name))
        assert name not in self.manifests, f"a Pod named {name} runs already"
        self._applied.add(manifest)
        path = self.state / "manifests" / f"{name}.yaml"
        path.write_text(manifest)
        self.manifests[name] = path
        return Pod(self, name)

    def remove(self, name, wait=True, patience=5):
        """Takes a Pod's manifest away: the kubelet stops it. Processes that
        would sit out their grace period are killed after patience seconds."""
        path = self.manifests.pop(name, None)
        if not path:
            return True
        uid = Pod(self, name).uid()
        path.rename(self.state / "removed" / f"{name}.{time.monotonic_ns()}.yaml")
        if uid:
            self.removed.add(uid)
        if not wait or not uid:
            return True
        # Gone from /pods: the kubelet has seen the removal, and a Pod of the
        # same name may come next.
        processes.wait_until(lambda: uid not in [i["metadata"]["uid"] for i in self.pods()], 10, 0.1)
        gone = processes.wait_until(lambda: not self.pod_processes(uid), patience, 0.1)
        if not gone:
            self.kill_pod_processes(uid)
            gone = processes.wait_until(lambda: not self.pod_processes(uid), 10, 0.1)
        return bool(gone)

    def pods(self, fresh=0.1):
        """The items of the kubelet's /pods, fetched at most fresh seconds ago."""
        with self._pods_lock:
            fetched, items = self._pods
            if processes.now() - fetched > fresh:
                status, body = self.status.get(10255, "/pods") if self.status else (None, "")
                items = (json.loads(body).get("items") or []) if status == 200 else []
                self._pods = (processes.now(), items)
            return items

    def task_events(self, container_id):
        return task_events(self.daemons["ctr"][1], container_id)

    def cgroup_folders(self, uid=None):
        """The cgroup folders of the node's Pods (or of one Pod), in one
        hierarchy; they come and go while this looks."""
        root = self.cgroup / "kubepods"
        found = []
        for parent in (root, root / "besteffort", root / "burstable"):
            found += [parent / n for n in listing(parent) if n == f"pod{uid}" or (not uid and n.startswith("pod"))]
        return found

    def pod_processes(self, uid=None):
        found = []
        for folder in self.cgroup_folders(uid):
            for sub in [folder] + [folder / n for n in listing(folder) if CONTAINER_FOLDER.match(n)]:
                found += [int(p) for p in processes.read_text(sub / "cgroup.procs").split()]
        return found

    def kill_pod_processes(self, uid=None):
        """SIGKILL to every process in the node's Pods' cgroups (of one Pod)."""
        for pid in self.pod_processes(uid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def container_folder(self, container_id):
        for folder in self.cgroup_folders():
            path = folder / container_id
            if path.is_dir():
                return path
        return None

    def container_pid(self, container_id):
        """The host's process ID of a container's first process: the one in its
        cgroup whose parent is not (the shim's child)."""
        folder = self.container_folder(container_id)
        if not folder:
            return None
        inside = [int(p) for p in processes.read_text(folder / "cgroup.procs").split()]
        first = [p for p in inside if processes.parent_of(p) not in inside]
        return first[0] if len(first) == 1 else None

    def pod_log(self, uid, container, instance=None):
        """What a Pod's container wrote, as the kubelet keeps it (the message
        of each CRI log line): one instance's (its restart count), or every
        instance's, oldest first. The kubelet removes the logs of older
        instances with their containers."""
        text = []
        for folder in Path(self.state, "pod-logs").glob(f"*_{uid}/{container}"):
            logs = [folder / f"{instance}.log"] if instance is not None else folder.glob("*.log")
            for log in sorted(logs, key=lambda p: int(p.stem) if p.stem.isdigit() else -1):
                for line in processes.read_text(log).splitlines():
                    parts = line.split(" ", 3)
                    text.append(parts[3] if len(parts) == 4 else line)
        return "\n".join(text)


def statuses(item):
    """The statuses of a Pod's containers, its init containers' (native
    sidecars among them) first."""
    status = item.get("status", {})
    return (status.get("initContainerStatuses") or []) + (status.get("containerStatuses") or [])


class Pod:
    """One static Pod as the kubelet reports it. Every look at its status
    notes the container instances it names, in order: history[container]."""

    def __init__(self, node, name):
        self.node, self.name = node, name
        self.full_name = f"{name}-{NAME}"
        self.known_uid = None
        self.history = {}

    def item(self):
        for item in self.node.pods():
            metadata = item.get("metadata", {})
            if metadata.get("name") != self.full_name or metadata.get("uid") in self.node.removed:
                continue
            self.known_uid = self.known_uid or item["metadata"]["uid"]
            for status in statuses(item):
                seen = self.history.setdefault(status["name"], [])
                before = status.get("lastState", {}).get("terminated", {}).get("containerID", "")
                for found in (CONTAINER_ID.match(before), CONTAINER_ID.match(status.get("containerID", ""))):
                    if found and found.group(1) not in seen:
                        seen.append(found.group(1))
            return item
        return None

    def after(self, container, instance):
        """The instances of a container noted after instance, oldest first."""
        seen = self.history.get(container, [])
        return seen[seen.index(instance) + 1:] if instance in seen else []

    def uid(self):
        return self.known_uid or (self.item() or {}).get("metadata", {}).get("uid")

    def phase(self):
        item = self.item()
        return item.get("status", {}).get("phase") if item else None

    def containers(self):
        """Container name -> its status (restartCount, state, lastState, containerID)."""
        return {c["name"]: c for c in statuses(self.item() or {})}

    def container(self, name):
        """A container's status, an init container's too."""
        return self.containers().get(name, {})

    def container_id(self, name):
        found = CONTAINER_ID.match(self.container(name).get("containerID", ""))
        return found.group(1) if found else None

    def pid(self, name):
        """The host's process ID of a container's process 1, once it runs."""
        status = self.container(name)
        if "running" not in status.get("state", {}):
            return None
        found = self.container_id(name)
        return self.node.container_pid(found) if found else None

    def exit_code(self, name):
        """The exit status of the container's last instance that ended, or None."""
        status = self.container(name)
        for key in ("state", "lastState"):
            ended = status.get(key, {}).get("terminated")
            if ended:
                return ended.get("exitCode")
        return None

    def state(self, name):
        """"running", "terminated" or "waiting", with its reason if it has one."""
        state = self.container(name).get("state", {})
        for key, value in state.items():
            return f"{key} {value.get('reason', '')}".strip() if key != "running" else key
        return None

    def log(self, container, instance=None):
        return self.node.pod_log(self.uid(), container, instance) if self.uid() else ""

    def wait(self, predicate, patience):
        """The first true predicate(self) within patience seconds, else None;
        the Pod's status is looked at before each try. Ends at once, with an
        error, when the node is gone."""
        def attempt():
            if not self.node.box:
                raise RuntimeError(f"the node is gone: no more waiting for {self.name}")
            self.item()
            return predicate(self)
        return processes.wait_until(attempt, patience, 0.2)

    def log_shows(self, container, text, patience=30, times=1):
        return processes.wait_until(lambda: (lambda log: log if log.count(text) >= times else None)(
            self.log(container)), patience, 0.1)

    def remove(self):
        return self.node.remove(self.name)


def start(programs):
    return Node().start(programs)

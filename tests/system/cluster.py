"""A Kubernetes cluster of the tests' own: a control plane and two worker nodes.

Each part is a sandbox of its own (sandbox.py): new PID, mount, cgroup and
network namespaces, a read-only host, a guard in its network namespace.

  control plane   etcd, kube-apiserver, kube-controller-manager and
                  kube-scheduler; a bridge, cw0, 198.18.0.1/24: the nodes'
                  network, which the apiserver advertises itself on
  node-a, node-b  containerd, the kubelet and kube-proxy; eth0 (198.18.0.11
                  and .12), the other end of a veth pair whose first end is
                  on cw0; Pods on a bridge of the node's own (Debian's CNI
                  plugins bridge and host-local), 198.18.16.0/24 on node-a
                  and 198.18.17.0/24 on node-b, reached across nodes by
                  static routes
  Services        198.19.0.0/24, kube-proxy's rules in each node's namespace

Every address is from 198.18.0.0/15, the range reserved for testing, and
exists only inside these namespaces. No namespace has a default route, so
nothing can be routed to the host's interfaces: a program that asks for
another address gets "network unreachable" and sends nothing, and each
guard counts what would have left anyway. The Pods' own namespaces are
containerd's, made by the CNI plugins; their one way out is the node's
bridge, through the node's namespace and its guard. The cluster's DNS is
CoreDNS, as kubeadm sets it up (a Deployment in kube-system behind the
Service kube-dns at 198.19.0.10), but one replica, on node-a, which no
ending takes away, and with nothing to forward to: every name outside
cluster.local is one nobody knows.

The programs are the ones tools/build-kubernetes links as
.tools/kubernetes/NAME; their version is what they say it is. kubectl runs
in the control plane's sandbox with a kubeconfig of the tests' own in its
home folder, and first on its PATH, so that a command line runs as a user
types it.

The settings that keep the host unchanged, beside node.py's for the kubelet
(among them AWS_EC2_METADATA_DISABLED in its environment):
  --flex-volume-plugin-dir   the controller-manager's, in its state folder
                             instead of /usr/libexec/kubernetes
  --conntrack-max-per-core=0, --conntrack-tcp-timeout-established=0,
  --conntrack-tcp-timeout-close-wait=0, --oom-score-adj=0
                             kube-proxy leaves the kernel's connection
                             tracking, which is the host's, and its own
                             OOM score alone
"""

import json
import os
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import yaml

import images
import node as kube
import cgroups
import guard
import processes
import sandbox
from suite import TOP

PROGRAMS = TOP / ".tools/kubernetes"
NAMES = ("kube-apiserver", "kube-controller-manager", "kube-scheduler", "kube-proxy", "kubectl", "kubelet", "etcd",
         "coredns", *kube.RUNTIME)
TOOLS = ["openssl", "runc", "nsenter", "unshare", "ip", "iptables", "iptables-save"]
CNI_PLUGINS = ("bridge", "host-local", "loopback")
CNI_DIR = Path("/usr/lib/cni")



def versions():
    """Kubernetes and its runtime (node.py), etcd and CoreDNS, as each says."""
    return {**kube.versions(), "etcd": kube.version_of([PROGRAMS / "etcd", "--version"], r"etcd Version: (\S+)"),
            "CoreDNS": kube.version_of([PROGRAMS / "coredns", "-version"], r"CoreDNS-(\S+)")}


CONTROL_PLANE_IP = "198.18.0.1"
NODE_NETWORK = 24  # the prefix length of 198.18.0.0/24
NODES = {"node-a": ("198.18.0.11", "198.18.16.0/24", "198.18.16.1"),
         "node-b": ("198.18.0.12", "198.18.17.0/24", "198.18.17.1")}
PODS = "198.18.16.0/20"
SERVICES = "198.19.0.0/24"
API_SERVICE_IP = "198.19.0.1"  # the first address of the range: the "kubernetes" Service
DNS_SERVICE_IP = "198.19.0.10"  # the cluster's DNS, as kubeadm places it
# The SYN retries a worker may lower in its own network namespace, so that
# a connect to a Pod that has gone fails in seconds.
UNSAFE_SYSCTLS = ("net.ipv4.tcp_syn_retries",)
API_PORT = 6443
BRIDGE = "cw0"

# Who is who, for the API server's authorizers (Node and RBAC): each
# component as Kubernetes names it, the nodes in system:nodes, the tests'
# own user in system:masters.
CLIENTS = {"admin": "/O=system:masters/CN=cw-admin",
           "apiserver-kubelet-client": "/O=system:masters/CN=kube-apiserver-kubelet-client",
           "controller-manager": "/CN=system:kube-controller-manager",
           "scheduler": "/CN=system:kube-scheduler",
           "proxy": "/CN=system:kube-proxy",
           **{name: f"/O=system:nodes/CN=system:node:{name}" for name in NODES}}


def program(name):
    return PROGRAMS / name


DNS_IMAGE = "localhost/coredns:1"
DNS_NODE = "node-a"
# kubeadm's Corefile, but that there is no upstream to forward to: a name
# outside the cluster's gets "no such name", as an upstream would answer.
COREFILE = """\
cluster.local:53 in-addr.arpa:53 ip6.arpa:53 {
    errors
    health :8080
    ready :8181
    kubernetes cluster.local in-addr.arpa ip6.arpa {
        pods insecure
        fallthrough in-addr.arpa ip6.arpa
        ttl 30
    }
    cache 30
}
.:53 {
    errors
    template ANY ANY {
        rcode NXDOMAIN
    }
}
"""
DNS_CACHE = 30  # seconds CoreDNS keeps an answer: the Corefile's cache
assert f"cache {DNS_CACHE}\n" in COREFILE


def dns_image(folder):
    """CoreDNS as an image of its own: the static program alone."""
    binary = images.layer(Path(folder, "coredns-layer.tar"), {"coredns": Path(program("coredns"))})
    return images.docker_archive(Path(folder, "coredns.tar"), DNS_IMAGE, [binary], {"Entrypoint": ["/coredns"]})


def dns_manifest():
    """What kubeadm applies for CoreDNS, less its second replica."""
    labels = {"k8s-app": "kube-dns"}
    meta = {"name": "coredns", "namespace": "kube-system"}
    return json.dumps({"apiVersion": "v1", "kind": "List", "items": [
        {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": meta},
        {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole", "metadata": {"name": "system:coredns"},
         "rules": [{"apiGroups": [""], "resources": ["endpoints", "services", "pods", "namespaces"],
                    "verbs": ["list", "watch"]},
                   {"apiGroups": ["discovery.k8s.io"], "resources": ["endpointslices"], "verbs": ["list", "watch"]}]},
        {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRoleBinding",
         "metadata": {"name": "system:coredns"},
         "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole", "name": "system:coredns"},
         "subjects": [{"kind": "ServiceAccount", "name": "coredns", "namespace": "kube-system"}]},
        {"apiVersion": "v1", "kind": "ConfigMap", "metadata": meta, "data": {"Corefile": COREFILE}},
        {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {**meta, "labels": labels},
         "spec": {"replicas": 1, "selector": {"matchLabels": labels}, "template": {
             "metadata": {"labels": labels},
             "spec": {"serviceAccountName": "coredns", "dnsPolicy": "Default",
                      "nodeSelector": {"kubernetes.io/hostname": DNS_NODE},
                      "containers": [{
                          "name": "coredns", "image": DNS_IMAGE, "imagePullPolicy": "Never",
                          "args": ["-conf", "/etc/coredns/Corefile"],
                          "volumeMounts": [{"name": "config", "mountPath": "/etc/coredns", "readOnly": True}],
                          "ports": [{"containerPort": 53, "protocol": "UDP", "name": "dns"},
                                    {"containerPort": 53, "protocol": "TCP", "name": "dns-tcp"}],
                          "readinessProbe": {"httpGet": {"path": "/ready", "port": 8181}, "periodSeconds": 1},
                          "livenessProbe": {"httpGet": {"path": "/health", "port": 8080}}}],
                      "volumes": [{"name": "config", "configMap": {"name": "coredns"}}]}}}},
        {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "kube-dns", "namespace": "kube-system",
                                                             "labels": labels},
         "spec": {"selector": labels, "clusterIP": DNS_SERVICE_IP,
                  "ports": [{"name": "dns", "port": 53, "protocol": "UDP"},
                            {"name": "dns-tcp", "port": 53, "protocol": "TCP"}]}}]})


def why_not():
    """Why a cluster cannot run here, or None."""
    if os.geteuid() != 0:
        return f"the cluster needs root, and this runs as user {os.geteuid()}"
    lacking = processes.missing(TOOLS)
    if lacking:
        return f"{lacking} is not installed (Debian: openssl runc iptables iproute2)"
    for plugin in CNI_PLUGINS:
        if not os.access(CNI_DIR / plugin, os.X_OK):
            return f"{CNI_DIR / plugin} is missing (Debian: containernetworking-plugins)"
    for name in NAMES:
        if not os.access(program(name), os.X_OK):
            return f"{program(name)} is missing: tools/build-kubernetes builds it"
    return None


def in_netns(box, line, timeout=30):
    """A shell line in a sandbox's network namespace only, from the host:
    links between sandboxes are made where both ends can be named."""
    result = processes.run(["nsenter", f"--net={box.netns()}", "--", "sh", "-c", line], timeout)
    assert result.ok, f"in the {box.name} network namespace: {result}"
    return result.out


def kubeconfig(path, pki, user):
    """A kubeconfig for one of the cluster's users, its files in folder pki."""
    Path(path).write_text(json.dumps({
        "apiVersion": "v1", "kind": "Config", "current-context": "cw",
        "clusters": [{"name": "cw", "cluster": {"server": f"https://{CONTROL_PLANE_IP}:{API_PORT}",
                                                "certificate-authority": f"{pki}/ca.crt"}}],
        "users": [{"name": user, "user": {"client-certificate": f"{pki}/{user}.crt",
                                          "client-key": f"{pki}/{user}.key"}}],
        "contexts": [{"name": "cw", "context": {"cluster": "cw", "user": user}}]}, indent=1) + "\n")


class Authority:
    """The cluster's own certificate authority, made with openssl in a folder
    only root may read, which goes with the sandbox; every key is made
    afresh for each cluster and never leaves it."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(mode=0o700)
        self.key("ca")
        self.openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=cw-cluster-ca", "-days", "2",
                     "-out", "ca.crt")

    def openssl(self, *args):
        result = processes.run(["openssl", *args], 30, cwd=self.folder)
        assert result.ok, f"openssl: {result}"

    def key(self, name):
        self.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key")

    def certificate(self, name, subject, names=(), usage="clientAuth"):
        self.key(name)
        lines = ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyEncipherment",
                 f"extendedKeyUsage={usage}"] + (["subjectAltName=" + ",".join(names)] if names else [])
        (self.folder / f"{name}.ext").write_text("\n".join(lines) + "\n")
        self.openssl("req", "-new", "-key", f"{name}.key", "-subj", subject, "-out", f"{name}.csr")
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")

    def hand_over(self, folder, names):
        """Copies the authority's certificate and the named keys and
        certificates into another sandbox's folder."""
        folder = Path(folder)
        folder.mkdir(mode=0o700)
        for name in ["ca.crt"] + [f"{n}.{kind}" for n in names for kind in ("crt", "key")]:
            (folder / name).write_bytes((self.folder / name).read_bytes())
            os.chmod(folder / name, 0o600)
        return folder


class Part:
    """One sandbox of the cluster and the daemons the tests started there."""

    def __init__(self, cluster, name):
        self.cluster, self.name = cluster, name
        self.box = sandbox.Sandbox(f"{cluster}-{name}")
        self.box.start()
        self.state = Path(self.box.folder, "state")
        self.state.mkdir()
        self.daemons = {}

    def daemon(self, name, argv, env=None):
        log = self.state / f"{name}.log"
        self.daemons[name] = (self.box.popen([str(a) for a in argv], log=log, env=env), log)

    def daemon_pid(self, name):
        """The host's process ID of a daemon: the child of the nsenter that started it."""
        if name not in self.daemons:
            return None
        started, _ = self.daemons[name]
        children = [p for p in processes.descendants_of(started.pid) if processes.comm(p) == name[:15]]
        return children[0] if children else None

    def stop(self, name, patience=15):
        """Ends a daemon with SIGTERM, and SIGKILL after patience seconds."""
        pid = self.daemon_pid(name)
        if pid:
            os.kill(pid, signal.SIGTERM)
            if not processes.ended_within(pid, patience):
                os.kill(pid, signal.SIGKILL)
                processes.ended_within(pid, 5)
        self.daemons.pop(name, None)

    def log_of(self, name, lines=20):
        return processes.tail(processes.read_text(self.state / f"{name}.log"), lines)

    def cpu_seconds(self, name=None):
        """CPU time so far: of one daemon (user and system), or of everything
        in the sandbox's cgroups (the daemons, the shims, the containers)."""
        if name is None:
            hierarchy = next(h.name for h in cgroups.hierarchies() if "cpuacct" in h.options.split(","))
            return int(processes.read_text(Path(self.box.cgroup(hierarchy), "cpuacct.usage")) or 0) / 1e9
        pid = self.daemon_pid(name)
        stat = processes.read_text(f"/proc/{pid}/stat") if pid else ""
        fields = stat[stat.rfind(")") + 2:].split() if stat else []
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK") if fields else None

    def close(self):
        return self.box.close()


class ControlPlane(Part):
    def __init__(self, cluster):
        super().__init__(cluster, "cp")
        self.authority = Authority(self.state / "pki")
        pki = self.authority
        pki.certificate("apiserver", "/CN=kube-apiserver",
                        [f"IP:{CONTROL_PLANE_IP}", f"IP:{API_SERVICE_IP}", "DNS:kubernetes", "DNS:kubernetes.default",
                         "DNS:kubernetes.default.svc", "DNS:kubernetes.default.svc.cluster.local"], "serverAuth")
        for user, subject in CLIENTS.items():
            pki.certificate(user, subject)
        pki.key("service-account")
        pki.openssl("pkey", "-in", "service-account.key", "-pubout", "-out", "service-account.pub")
        for user in ("controller-manager", "scheduler"):
            kubeconfig(self.state / f"{user}.kubeconfig", pki.folder, user)
        # kubectl's own: where a user keeps it, in the home folder.
        home = Path(self.box.folder, "home", ".kube")
        home.mkdir(parents=True)
        kubeconfig(home / "config", pki.folder, "admin")
        # `kubectl` on the PATH is this build's: not whatever the host has.
        self.bin = Path(self.box.folder, "bin")
        self.bin.mkdir()
        (self.bin / "kubectl").symlink_to(program("kubectl"))
        self.env = {"PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}

    def network(self):
        in_netns(self.box, f"ip link add {BRIDGE} type bridge && "
                           f"ip addr add {CONTROL_PLANE_IP}/{NODE_NETWORK} dev {BRIDGE} && ip link set {BRIDGE} up")

    def start(self):
        typed = self.shell("command -v kubectl").out.strip()
        assert typed == str(self.bin / "kubectl"), f"`kubectl` as typed would run {typed or 'nothing'}"
        pki = self.authority.folder
        self.daemon("etcd", [program("etcd"), "--name=cw", "--data-dir=/var/lib/etcd",
                             "--listen-client-urls=http://127.0.0.1:2379",
                             "--advertise-client-urls=http://127.0.0.1:2379",
                             "--listen-peer-urls=http://127.0.0.1:2380",
                             "--initial-advertise-peer-urls=http://127.0.0.1:2380",
                             "--initial-cluster=cw=http://127.0.0.1:2380", "--log-level=warn"])
        # No insecure port, and a service account issuer; without a default
        # route it needs its address given.
        self.daemon("kube-apiserver", [
            program("kube-apiserver"), f"--advertise-address={CONTROL_PLANE_IP}",
            f"--bind-address={CONTROL_PLANE_IP}", f"--secure-port={API_PORT}",
            "--etcd-servers=http://127.0.0.1:2379", f"--client-ca-file={pki}/ca.crt",
            f"--tls-cert-file={pki}/apiserver.crt", f"--tls-private-key-file={pki}/apiserver.key",
            f"--kubelet-client-certificate={pki}/apiserver-kubelet-client.crt",
            f"--kubelet-client-key={pki}/apiserver-kubelet-client.key",
            # The nodes by their address: their names resolve nowhere here.
            "--kubelet-preferred-address-types=InternalIP",
            "--service-account-issuer=https://kubernetes.default.svc",
            f"--service-account-signing-key-file={pki}/service-account.key",
            f"--service-account-key-file={pki}/service-account.pub",
            f"--service-cluster-ip-range={SERVICES}", "--authorization-mode=Node,RBAC",
            "--enable-admission-plugins=NodeRestriction", "--profiling=false",
            f"--cert-dir={self.state}/apiserver", "--v=1"])
        ready = processes.wait_until(lambda: self.kubectl("get", "--raw=/readyz", timeout=10).ok, 60, 0.2)
        assert ready, (f"the apiserver did not become ready: {self.log_of('kube-apiserver')}\n"
                       f"etcd: {self.log_of('etcd', 5)}")
        self.start_controller_manager()
        # Neither serves anything: its health shows in what it does.
        self.daemon("kube-scheduler", [program("kube-scheduler"), f"--kubeconfig={self.state}/scheduler.kubeconfig",
                                       "--leader-elect=false", "--secure-port=0", "--v=1"])

    def start_controller_manager(self):
        pki = self.authority.folder
        (self.state / "flex-volume").mkdir(exist_ok=True)
        self.daemon("kube-controller-manager", [
            program("kube-controller-manager"), f"--kubeconfig={self.state}/controller-manager.kubeconfig",
            f"--service-account-private-key-file={pki}/service-account.key", f"--root-ca-file={pki}/ca.crt",
            "--use-service-account-credentials=true", f"--service-cluster-ip-range={SERVICES}",
            f"--flex-volume-plugin-dir={self.state}/flex-volume",
            "--leader-elect=false", "--secure-port=0", "--v=1"])

    def kubectl(self, *args, timeout=60, input=None):
        return self.box.run([program("kubectl"), *args], timeout, env=self.env, input=input)

    def shell(self, line, timeout=120, cwd=None):
        """A command line as a user types it, with this cluster's kubectl."""
        return self.box.run(["sh", "-c", line], timeout, env=self.env, cwd=cwd)


class WorkerNode(Part):
    """containerd, the kubelet and kube-proxy of one node."""

    def __init__(self, cluster, name, authority):
        super().__init__(cluster, name)
        self.ip, self.subnet, self.gateway = NODES[name]
        self.pki = authority.hand_over(self.state / "pki", [name, "proxy"])
        kubeconfig(self.state / "kubelet.kubeconfig", self.pki, name)
        kubeconfig(self.state / "proxy.kubeconfig", self.pki, "proxy")
        self._labels = {}  # container ID -> its labels, as containerd keeps them
        self._lay_out()

    def _lay_out(self):
        state = self.state
        for sub in ("volume-plugins", "cni/bin", "cni/net.d", "cni/ipam"):
            (state / sub).mkdir(parents=True)
        for plugin in CNI_PLUGINS:
            (state / "cni/bin" / plugin).symlink_to(CNI_DIR / plugin)
        # The Pods' network: a bridge with the node's Pod subnet, routes to
        # the tests' range only, and no masquerading.
        (state / "cni/net.d/10-pods.conflist").write_text(json.dumps({
            "cniVersion": "0.4.0", "name": "cw-pods", "plugins": [{
                "type": "bridge", "bridge": "cni0", "isGateway": True, "ipMasq": False, "hairpinMode": True,
                "ipam": {"type": "host-local", "ranges": [[{"subnet": self.subnet, "gateway": self.gateway}]],
                         "routes": [{"dst": guard.RANGE}], "dataDir": f"{state}/cni/ipam"}}]}) + "\n")
        (state / "containerd.toml").write_text(kube.CONTAINERD_TOML.format(pause=kube.PAUSE_IMAGE, state=state))
        # A cluster node's: its address for the apiserver's calls (logs,
        # exec), which only client certificates of the cluster's own
        # authority may make.
        config = yaml.safe_load(kube.kubelet_configuration(state, (self.ip, self.pki / "ca.crt", DNS_SERVICE_IP)))
        # Not among the sysctls v1.37 counts safe: a Pod may set it only
        # where its node's kubelet allows it.
        config["allowedUnsafeSysctls"] = list(UNSAFE_SYSCTLS)
        (state / "kubelet.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
        result = self.box.run(["sh", "-c", "\n".join(["set -e"] + kube.kernel_defaults(state / "sysctl"))], 30)
        assert result.ok, f"the {self.name} mounts: {result}"

    def link(self, control_plane, others):
        """eth0 on the nodes' network, the end of a veth pair whose other end
        is on the control plane's bridge; routes to the other nodes' Pods,
        and to the Services, whose addresses kube-proxy's rules rewrite."""
        end = self.end
        in_netns(control_plane.box,
                 f"ip link add {end} type veth peer name eth0 && ip link set eth0 netns {self.box.pid1} && "
                 f"ip link set {end} master {BRIDGE} && ip link set {end} up && "
                 f"ip route add {self.subnet} via {self.ip}")
        routes = "".join(f" && ip route add {other.subnet} via {other.ip}" for other in others)
        in_netns(self.box, f"ip addr add {self.ip}/{NODE_NETWORK} dev eth0 && ip link set eth0 up{routes} && "
                           f"ip route add {SERVICES} dev eth0 && echo 1 >/proc/sys/net/ipv4/ip_forward")

    @property
    def end(self):
        """The name of the link's end on the control plane's bridge."""
        return "cw-" + self.name

    def start(self, images):
        self.start_runtime()
        for image in images:
            self.import_image(image)
        self.start_kubelet()
        self.daemon("kube-proxy", [program("kube-proxy"), f"--kubeconfig={self.state}/proxy.kubeconfig",
                                   f"--hostname-override={self.name}", f"--cluster-cidr={PODS}",
                                   "--proxy-mode=iptables", "--conntrack-max-per-core=0",
                                   "--conntrack-tcp-timeout-established=0", "--conntrack-tcp-timeout-close-wait=0",
                                   "--oom-score-adj=0", "--metrics-bind-address=127.0.0.1:10249",
                                   "--healthz-bind-address=127.0.0.1:10256", "--v=1"])

    def start_runtime(self):
        self.daemon("containerd", [kube.CONTAINERD, "--config", self.state / "containerd.toml"], env=kube.RUNTIME_ENV)
        up = processes.wait_until(lambda: self.ctr("version", timeout=5).ok, 15, 0.1)
        assert up, f"containerd did not start on {self.name}: {self.log_of('containerd')}"
        # Every task's start and exit, to the nanosecond, for the timelines.
        self.daemon("ctr", [kube.CTR, "-n", "k8s.io", "events"], env={"TZ": "UTC"})

    def start_kubelet(self):
        self.daemon("kubelet", [program("kubelet"), f"--config={self.state}/kubelet.yaml",
                                f"--kubeconfig={self.state}/kubelet.kubeconfig", f"--hostname-override={self.name}",
                                f"--node-ip={self.ip}", "--v=1"], env={**kube.KUBELET_ENV, **kube.RUNTIME_ENV})

    def stop_kubelet_and_runtime(self):
        """The kubelet and containerd end; the containers' shims, and so the
        containers, run on, as they do when a node's agents crash."""
        for name in ("kubelet", "ctr", "containerd"):
            self.stop(name)

    def start_kubelet_and_runtime(self):
        self.start_runtime()
        self.start_kubelet()

    def ctr(self, *args, timeout=60):
        return self.box.run([kube.CTR, "-n", "k8s.io", *args], timeout)

    def import_image(self, path):
        """An image from a docker-archive tar, or (an OCI archive, what ctr is
        told of it), read from the host through standard input: nothing is
        ever pulled."""
        path, told = path if isinstance(path, tuple) else (path, ())
        with open(path, "rb") as tar:
            process = subprocess.run(self.box.command([kube.CTR, "-n", "k8s.io", "images", "import", *told, "-"]),
                                     stdin=tar, capture_output=True, env=self.box.environment(), timeout=300)
        assert process.returncode == 0, f"importing {path} on {self.name}: {process.stderr.decode()[-500:]}"

    def task_events(self, container_id):
        return kube.task_events(self.state / "ctr.log", container_id)

    def containers_of(self, pod_uid, name):
        """The IDs of every container of that name that ran in the Pod, from
        containerd's events and the labels the kubelet gives them."""
        found = []
        for line in processes.read_text(self.state / "ctr.log").splitlines():
            event = kube.EVENT.match(line)
            if not event or event.group(3) != "/containers/create":
                continue
            cid = json.loads(event.group(4)).get("id")
            if cid not in self._labels:
                info = self.ctr("containers", "info", cid, timeout=30)
                if info.ok:
                    self._labels[cid] = json.loads(info.out).get("Labels", {})
                elif "not found" in info.err:
                    self._labels[cid] = {}  # gone already: not one of those asked for
                else:
                    continue  # a busy containerd: asked again next time
            labels = self._labels[cid]
            if labels.get("io.kubernetes.pod.uid") == pod_uid and labels.get("io.kubernetes.container.name") == name:
                found.append(cid)
        return found

    def container_processes(self, container_id):
        """The host's process IDs in a container's cgroup."""
        top = Path(self.box.cgroup("pids"), "kubepods")
        for folder, subs, _ in os.walk(top):
            if container_id in subs:
                return [int(p) for p in processes.read_text(Path(folder, container_id, "cgroup.procs")).split()]
        return []

    def guard(self):
        return self.box.guard()


@dataclass(frozen=True)
class Started:
    """How long the cluster took to start: seconds from the first sandbox
    to the apiserver's readiness, to every node Ready, and to its DNS ready."""
    control_plane: float
    nodes_ready: float
    dns_ready: float


class Cluster:
    """A control plane and two worker nodes; start() says why not in why_not."""

    def __init__(self, name, images=()):
        self.name, self.images = name, list(images)
        self.cp = None
        self.nodes = {}
        self.why_not = None
        self.started = None

    def start(self):
        self.why_not = why_not()
        if self.why_not:
            return self
        began = processes.now()
        try:
            self.cp = ControlPlane(self.name)
            self.nodes = {name: WorkerNode(self.name, name, self.cp.authority) for name in NODES}
            self.cp.network()
            for name, node in self.nodes.items():
                node.link(self.cp, [other for other in self.nodes.values() if other is not node])
            self.cp.start()
            up = processes.now() - began
            images = self.images + [dns_image(self.cp.state)]
            with ThreadPoolExecutor(len(self.nodes)) as pool:
                for started in [pool.submit(node.start, images) for node in self.nodes.values()]:
                    started.result()
            ready = self.wait_ready(list(self.nodes), 120)
            assert ready, f"the nodes did not become Ready: {self.kubectl('get', 'nodes').out}"
            nodes_ready = processes.now() - began
            result = self.kubectl("apply", "-f", "-", input=dns_manifest())
            assert result.ok, f"the cluster's DNS: {result}"
            assert self.dns_ready(120), f"CoreDNS did not become ready: {self.kubectl('get', 'pods', '-A').out}"
            self.started = Started(up, nodes_ready, processes.now() - began)
            # Pods are admitted once the namespace's service account exists.
            account = processes.wait_until(lambda: self.kubectl("get", "serviceaccount", "default", timeout=10).ok,
                                         60, 0.2)
            assert account, "no default service account"
        except BaseException:
            self.close()
            raise
        return self

    def kubectl(self, *args, timeout=60, input=None):
        return self.cp.kubectl(*args, timeout=timeout, input=input)

    def dns_ready(self, patience):
        """True once the cluster's DNS answers: its Service has a ready address."""
        def ready():
            found = self.get("endpointslices", "-n", "kube-system", "-l", "kubernetes.io/service-name=kube-dns")
            return any(e.get("conditions", {}).get("ready") for item in (found or {}).get("items", [])
                       for e in item.get("endpoints") or [])
        return bool(processes.wait_until(ready, patience, 0.5))

    def get(self, *args):
        """The JSON of `kubectl get ... -o json`, or None."""
        result = self.kubectl("get", *args, "-o", "json", timeout=30)
        return json.loads(result.out) if result.ok else None

    def ready_nodes(self):
        items = (self.get("nodes") or {}).get("items", [])
        return {i["metadata"]["name"] for i in items
                if any(c["type"] == "Ready" and c["status"] == "True" for c in i["status"].get("conditions", []))}

    def wait_ready(self, names, patience):
        return processes.wait_until(lambda: set(names) <= self.ready_nodes(), patience, 0.5)

    def taints(self, name):
        node = self.get("node", name) or {}
        return [f"{t['key']}:{t['effect']}" for t in node.get("spec", {}).get("taints") or []]

    def cut(self, name):
        """The node's link goes down where it meets the others' network: its
        cable pulled at the switch. The node keeps its address and routes."""
        in_netns(self.cp.box, f"ip link set {self.nodes[name].end} down")

    def heal(self, name):
        in_netns(self.cp.box, f"ip link set {self.nodes[name].end} up")

    def guards(self):
        """Each sandbox's guard: {part: Guard}."""
        parts = [self.cp] + list(self.nodes.values()) if self.cp else []
        return {part.name: part.box.guard() for part in parts}

    def close(self):
        """Ends the cluster; what is left behind (empty: nothing)."""
        left = []
        self.last_guards = self.guards() if self.cp and self.cp.box.alive() else {}
        for node in self.nodes.values():
            left += [f"{node.name}: {line}" for line in node.close()]
        if self.cp:
            left += [f"control plane: {line}" for line in self.cp.close()]
        self.cp, self.nodes = None, {}
        return left

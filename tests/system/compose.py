"""Compose tools on the engines they come with, each engine in a box of its own.

Today's engines, dockerd 26 and podman 5 with compose v2 and podman-compose
1.3, run from the Debian 13 root that tools/debian-root makes; Debian 12's,
dockerd 20.10 and podman 4.3 with docker-compose 1.29 and podman-compose
1.0.3, from the host's own root. Each engine has private state in its box's
folder, its networks inside the box's network namespace with addresses
from 198.18.0.0/15 only (Docker's bip and default-address-pools, podman's
default subnet and pools), no published ports, the images the README
names, as stand-ins of the tests' own, and the untouched application image
(images.APP_IMAGE), which the suite tags my-static-app:1 as the README names it.

A user's machine has a name server that answers, and says at once that a
name such as `cache` does not exist once the engine's own resolver no
longer knows it (its container is down); the sandbox's name server is an
address where nobody answers, and a resolver that asks there waits for its
time-out and says "Try again". So each box has a name server of its own at
that address, which knows no names and says so at once.
"""

import json
import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import docs
import engines
import images
import processes
import sandbox
from suite import STAND_INS, TOP
from watcher import ESTABLISHED, LISTEN, tcp_sockets



@dataclass(frozen=True)
class Tool:
    """A compose tool and the engine it drives; `typed` is how the tool's
    name replaces `docker compose` in a command line of the README."""
    typed: str
    engine: str  # the engine's own command: docker or podman
    debian: int  # which Debian's packages: 13 from tools/debian-root, 12 the host's
    packages: str  # what to install where it is missing
    cases: tuple = ()  # the cases it runs; empty: all
    health_checks: bool = True  # the engine runs them by itself
    repeats: tuple = ()  # (case, runs): cases whose outcome differs from run to run, run that often


TOOLS = {
    "compose-v2": Tool("docker compose", "docker", 13, "tools/debian-root"),
    "docker-compose-1.29": Tool("docker-compose", "docker", 12, "Debian 12: docker-compose docker.io",
                                repeats=(("shared-restart", 5),)),
    "podman-compose-1.3": Tool("podman-compose", "podman", 13, "tools/debian-root", health_checks=False),
    # Debian 12's: what it cannot do, once.
    "podman-compose-1.0.3": Tool("podman-compose", "podman", 12, "Debian 12: podman-compose podman",
                                 ("network-closes", "shared-closes", "untouched-closes"), health_checks=False),
}


def mark_of(tool):
    """A tool's pytest mark: its name as an identifier."""
    return re.sub(r"[^a-z0-9]", "_", tool)


MARKS = {mark_of(name): f"{tool.typed} on {tool.engine}, Debian {tool.debian}" for name, tool in TOOLS.items()}


class Engine(engines.Engine):
    """An engine in its sandbox; calling it runs the engine's command there."""

    def __init__(self, tool_name, tool):
        super().__init__(tool_name, tool.engine)
        self.tool_name, self.tool = tool_name, tool
        self.versions = {}

    def background(self, line, cwd, log):
        """shell() in the background."""
        return self.box.popen(["sh", "-c", line], env=self.env, log=log, cwd=cwd)

    def typed_compose(self, line, cwd, timeout=120, where=""):
        """A compose command of the README as this tool's user types it,
        written down as run; the result, whatever it is."""
        run = as_typed(line, self.tool)
        result = self.shell(run, timeout=timeout, cwd=cwd)
        docs.ran(line, result.status if result.status is not None else -1, run,
                 "; ".join(filter(None, [f"on {self.tool_name}, in a sandbox", where])))
        return result

    def compose(self, cwd, *args, timeout=120):
        return self.shell(f"{self.tool.typed} {' '.join(args)}", timeout=timeout, cwd=cwd)

    def exits(self, container, since, until):
        """The exit statuses of a container's runs that ended between two
        times (seconds since the epoch), oldest first, from the engine's events."""
        died, code = ("died", "{{.ContainerExitCode}}") if self.podman else ("die", '{{index .Actor.Attributes "exitCode"}}')
        found = self("events", "--since", f"{since:.3f}", "--until", f"{until:.3f}", "--filter", f"container={container}",
                     "--filter", f"event={died}", "--format", code, timeout=30)
        return [line.strip() for line in found.out.splitlines() if line.strip()] if found.ok else [f"({found})"]

    def project_container(self, project, service):
        """The ID of a service's container in a project, or ""."""
        found = self("ps", "--all", "--quiet", "--filter", f"label=com.docker.compose.project={project}",
                     "--filter", f"label=com.docker.compose.service={service}")
        return found.out.split()[0] if found.ok and found.out.split() else ""


def as_typed(line, tool):
    """docker compose in a README line becomes the tool's own name."""
    return re.sub(r"^docker compose\b", tool.typed, line)


def versions(engine):
    """What the tool, the engine and its runtime report about themselves."""
    tool = engine.shell(f"{engine.tool.typed} version", timeout=30)
    # podman-compose names podman's version too: its own comes first.
    match = re.search(r"(?:compose|Compose|composer) version\s+v?(\d+\.\d+\.\d+)", tool.out + tool.err)
    return {engine.tool.typed: match.group(1) if match else "?", **engines.versions(engine)}


def start(tool_name, programs):
    """Starts the tool's engine in a box, with the test image; why_not says why not."""
    tool = TOOLS[tool_name]
    engine = Engine(tool_name, tool)
    if os.geteuid() != 0:
        engine.why_not = f"the engines need root, and this runs as user {os.geteuid()}"
        return engine
    if tool.debian == 13:
        root, engine.why_not = engines.debian13_root()
        if engine.why_not:
            return engine
    else:
        root = None
        program = "docker-compose" if tool.engine == "docker" else "podman-compose"
        lacking = processes.missing([program, tool.engine, "skopeo", "runc"])
        if lacking:
            engine.why_not = f"{lacking} is not installed ({tool.packages})"
            return engine
    engine.box = engines.sandbox_for(tool_name, root, programs)
    try:
        engine.why_not = start_name_server(engine.box) or (start_podman if engine.podman else start_docker)(engine)
        if not engine.why_not:
            tar, engine.why_not = engines.image_tar(engine.box.folder, programs)
            if tar:
                result = engine("import", tar, engines.IMAGE, timeout=120)
                if not result.ok:
                    engine.why_not = f"{tool.engine} cannot import the test image: {result}"
        if not engine.why_not:
            result = engine("load", "-i", images.app_image(engine.box.folder, programs["worker"]), timeout=120)
            if not result.ok:
                engine.why_not = f"{tool.engine} cannot load the application image: {result}"
        if not engine.why_not:
            engine.versions = versions(engine)
    except BaseException:
        engine.box.close()
        raise
    return engine


# Every question gets "no such name" (NXDOMAIN), as a network's resolver
# answers for a name of one label; it prints "ready" once it listens.
NAME_SERVER = r"""
import socket, sys
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    query, peer = server.recvfrom(4096)
    if len(query) < 12 or query[2] & 0x80:
        continue
    questions = int.from_bytes(query[4:6], "big")
    end = 12
    for _ in range(questions):
        while end < len(query) and query[end]:
            end += 1 + query[end]
        end += 5
    if questions != 1 or end > len(query):
        continue
    # The question back, with QR, RA, the query's RD and the answer 3: no such name.
    flags = bytes([0x80 | (query[2] & 0x01), 0x83])
    server.sendto(query[:2] + flags + query[4:6] + bytes(6) + query[12:end], peer)
"""


def start_name_server(box):
    """The box's name server at the address its resolv.conf names; why not, or None."""
    address = box.run(["ip", "address", "add", f"{sandbox.NAME_SERVER}/32", "dev", "lo"], 10)
    if not address.ok:
        return f"cannot give loopback the name server's address: {address}"
    script, log = Path(box.folder, "name-server.py"), Path(box.folder, "name-server.log")
    script.write_text(NAME_SERVER)
    box.popen(["python3", str(script), sandbox.NAME_SERVER], log=str(log))
    if not processes.wait_until(lambda: "ready" in processes.read_text(log), 30, 0.1):
        return f"the name server did not start: {processes.tail(processes.read_text(log), 5)}"
    return None


def start_docker(engine):
    box = engine.box
    state = os.path.join(box.folder, "docker")
    os.mkdir(state)
    # Networks inside the box only, from the range no real network uses,
    # and no address translation towards anywhere.
    Path(state, "daemon.json").write_text(json.dumps({
        "bip": "198.18.0.1/24", "default-address-pools": [{"base": "198.18.64.0/18", "size": 24}],
        "ip6tables": False, "ip-masq": False, "default-ulimits": {"nofile": {"Name": "nofile", "Soft": 1024, "Hard": 1024},
                                               "nproc": {"Name": "nproc", "Soft": 1024, "Hard": 1024}}}))
    engine.env = {"DOCKER_HOST": f"unix://{state}/sock"}
    install_podman_config(box)  # skopeo's policy
    # skopeo's docker-daemon: transport takes the default socket, private in the box.
    box.popen(["dockerd", f"--data-root={state}/root", f"--exec-root={state}/exec",
               f"--pidfile={state}/pid", f"--config-file={state}/daemon.json",
               f"--host=unix://{state}/sock", "--host=unix:///run/docker.sock",
               "--storage-driver=overlay2"], log=f"{state}/log")
    ready = processes.wait_until(lambda: engine("version", "--format", "{{.Server.Version}}", timeout=10).ok, 60, 0.2)
    box.on_close(lambda: engines.stop_docker(engine))
    return None if ready else f"dockerd does not work here: {processes.tail(processes.read_text(f'{state}/log'), 10)}"


def install_podman_config(box):
    """The project's private podman configuration, with networks from
    198.19.0.0/16 and netavark's firewall through nftables; podman 5 runs
    with its default runtime, crun."""
    state = os.path.join(box.folder, "p")
    config = subprocess.run([TOP / "packaging/private-podman", "--config", state], check=True,
                            capture_output=True, text=True).stdout
    conf = Path(state, "containers.conf")
    text = conf.read_text().replace('[network]\n', '[network]\ndefault_subnet = "198.19.0.0/24"\n'
                                    'default_subnet_pools = [{"base" = "198.19.128.0/17", "size" = 24}]\n')
    text = text.replace('driver = "vfs"', 'driver = "overlay"')
    conf.write_text(text)
    storage = Path(state, "storage.conf")
    storage.write_text(storage.read_text().replace('driver = "vfs"', 'driver = "overlay"'))
    for name in ("containers.conf", "storage.conf", "registries.conf", "policy.json"):
        box.run(["install", "-D", "-m", "0644", f"{state}/{name}", f"/etc/containers/{name}"], 10)
    env = dict(line.split("=", 1) for line in config.splitlines())
    env["PODMAN_IGNORE_CGROUPSV1_WARNING"] = "1"
    return env


def start_podman(engine):
    engine.env = install_podman_config(engine.box)
    if engine.tool.debian == 13:
        # podman 5's own default is crun; Debian 12's podman 4.3 needs runc here.
        conf = Path(engine.box.folder, "p/containers.conf")
        conf.write_text(conf.read_text().replace('runtime = "runc"\n', ""))
        engine.box.run(["install", "-m", "0644", conf, "/etc/containers/containers.conf"], 10)
    engine.box.on_close(lambda: engines.stop_podman(engine))
    result = engine("info", "--format", "{{.Host.OCIRuntime.Name}}", timeout=60)
    return None if result.ok else f"podman does not work here: {result}"


# --- Stand-ins for the images the README names ------------------------------------------

REDIS_CLI = """#!/bin/sh
# redis-cli ping, as the stand-in answers it: PONG once the port takes connections.
nc 127.0.0.1 6379 </dev/null && echo PONG
"""

# The cache holds every connection open, silent, as Redis does, on every
# address of its container, and ends with status 0 on SIGTERM, as Redis
# does; LISTEN_AFTER seconds (0 unless set) make it slow to start.
REDIS = f"""FROM {engines.IMAGE}
COPY redis-cli /usr/local/bin/
ENTRYPOINT ["tini", "-e", "143", "--"]
CMD ["sh", "-c", "sleep ${{LISTEN_AFTER:-0}}; exec nc -ll -p 6379 -e cat"]
"""


def stand_ins(engine, folder):
    """redis:7, my-app:1 and the release image (by the README's own load
    line, run by the caller) in the engine; my-app-watched:1 is built by
    the README's line."""
    Path(folder, "redis-cli").write_text(REDIS_CLI)
    os.chmod(Path(folder, "redis-cli"), 0o755)
    engine.build("redis:7", REDIS, [Path(folder, "redis-cli")])
    assert engine("tag", engines.IMAGE, "my-app:1").ok


def postgres_stand_in(engine, rootfs):
    """postgres:15: PostgreSQL 15 from Debian 12's packages, with the
    official image's entry point and command names and its stop signal."""
    engine.build("postgres:15", f"FROM {engine.debian(rootfs)}\n"
                 "COPY postgres-entrypoint.sh /usr/local/bin/docker-entrypoint.sh\n"
                 'STOPSIGNAL SIGINT\nENTRYPOINT ["docker-entrypoint.sh"]\nCMD ["postgres"]\n',
                 [STAND_INS / "postgres-entrypoint.sh"])


# --- Inside the running containers ---------------------------------------------------------

def sockets(pid):
    """(local port, state) of every TCP socket of pid's network namespace,
    IPv4 and IPv6: the cache stand-in listens on both."""
    return [(s.port, s.state) for s in tcp_sockets(pid, ("tcp", "tcp6"))]


def listening(pid, port):
    return bool(pid) and (port, LISTEN) in sockets(pid)


def connections(pid, port):
    """Connections to port up in the network namespace of pid."""
    return sum(1 for entry in sockets(pid) if entry == (port, ESTABLISHED)) if pid else 0


def processes_named(pid, name):
    return [p for p in [pid, *processes.descendants_of(pid)] if processes.comm(p) == name]


def same_pid_namespace(one, other):
    """Whether two processes are in one PID namespace."""
    try:
        return os.readlink(f"/proc/{one}/ns/pid") == os.readlink(f"/proc/{other}/ns/pid")
    except OSError:
        return False

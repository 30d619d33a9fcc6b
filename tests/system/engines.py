"""podman and the Docker engine of the tests' own, each in a sandbox.

Debian 12's (podman 4.3 with runc, Docker 20.10) run from the host; Debian
13's (podman 5 with crun, Docker 26) from the root that tools/debian-root
makes, as the sandbox's root. Each engine gets private state in its
sandbox's folder, a network namespace with loopback only, no bridge and no
firewall rules, lower resource limits than its defaults (root here may not
raise them), the test image: the programs under test plus busybox and
tini, all static, imported from a tar, and the untouched application image
(images.APP_IMAGE): the worker alone, with no shell and no init.

ENGINES names every engine the suites know, with the pytest mark that
selects it; a suite's tests are parametrized over them.
"""

import os
import shutil
import subprocess
import tarfile
import threading
from pathlib import Path

import pytest

import docs
import images
import processes
import sandbox
from suite import TOP, release_image

IMAGE = "localhost/cw-test:1"
DEBIAN = "localhost/cw-debian:12"


def static_problem(path):
    """Why path cannot go into an image that holds nothing else, or None."""
    result = processes.run(["cmake", f"-DPROGRAM={path}", "-P", TOP / "cmake/check-static.cmake"], 30)
    return None if result.ok else f"{path} is not a static executable: {processes.tail(result.out + result.err, 5)}"


def image_tar(folder, programs):
    """The test image as a tar of a root folder: busybox, tini and the
    programs, each named as the tests call it."""
    files = {"bin/busybox": "/bin/busybox", "usr/bin/tini-static": "/usr/bin/tini-static",
             "usr/local/bin/conn-watchdog": programs["watchdog"],
             "usr/local/bin/container-service": programs["service"],
             "usr/local/bin/worker": programs["worker"]}
    for source in files.values():
        if not os.access(source, os.X_OK):
            return None, f"{source} is missing (Debian: busybox-static, tini)"
        problem = static_problem(source)
        if problem:
            return None, problem
    root = Path(folder, "image")
    for name, source in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source, root / name)
        os.chmod(root / name, 0o755)
    applets = subprocess.run(["/bin/busybox", "--list"], capture_output=True, text=True).stdout.split()
    for applet in applets:
        if applet != "busybox" and not (root / "bin" / applet).exists():
            os.symlink("busybox", root / "bin" / applet)
    os.symlink("tini-static", root / "usr/bin/tini")  # as Debian's tini package has it
    (root / "etc").mkdir()
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\nnogroup:x:65534:\n")
    (root / "tmp").mkdir(mode=0o1777)
    os.chmod(root / "tmp", 0o1777)
    path = Path(folder, "image.tar")
    with tarfile.open(path, "w") as tar:
        def owned_by_root(info):
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            return info
        for entry in sorted(root.iterdir()):
            tar.add(entry, arcname=entry.name, filter=owned_by_root)
    return path, None


class Engine:
    """One engine in its sandbox; calling it runs an engine command there."""

    def __init__(self, name, command):
        self.name = name  # as the marks and the tables name it
        self.command = command  # "podman" or "docker"
        self.box = None
        self.why_not = None
        self.env = {}
        self.fixed_names = threading.Lock()  # for cases whose containers have the README's names
        self._once = {}
        self._once_lock = threading.Lock()

    @property
    def podman(self):
        return self.command == "podman"

    def __call__(self, *args, timeout=180, cwd=None):
        return self.box.run([self.command, *args], timeout, env=self.env, cwd=cwd)

    def shell(self, line, timeout=300, cwd=None):
        """A command line as a user types it, in the engine's sandbox."""
        return self.box.run(["sh", "-c", line], timeout, env=self.env, cwd=cwd)

    def typed(self, line, cwd):
        """A command of the README, as a user types it, written down as run;
        podman takes Docker's with its own name."""
        run = line
        if line.startswith("docker ") and self.podman:
            run = "podman " + line[len("docker "):]
        result = self.shell(run, cwd=str(cwd))
        docs.ran(line, result.status if result.status is not None else -1, run, f"on {self.name}, in a sandbox")
        print(f"{self.name}$ {run}")
        assert result.ok, f"{self.name}: {run}\n{result}"
        return result

    def once(self, key, make):
        """make() the first time key is asked for, on this engine; its value after."""
        with self._once_lock:
            lock = self._once.setdefault(key, (threading.Lock(), []))
        with lock[0]:
            if not lock[1]:
                lock[1].append(make())
            return lock[1][0]

    def popen(self, *args, log=None):
        return self.box.popen([self.command, *args], log=log, env=self.env)

    def inspect(self, container, template):
        result = self("inspect", "--format", template, container)
        return result.out.splitlines()[0] if result.ok and result.out else ""

    def pid1(self, container):
        """The host's process ID of a container's process 1, or None."""
        pid = self.inspect(container, "{{.State.Pid}}")
        return self.box.host_pid(int(pid)) if pid.isdigit() and int(pid) > 0 else None

    def build(self, tag, dockerfile, files=()):
        """Builds tag from a Dockerfile's text, with the given files (paths)
        in its context; never pulls anything."""
        context = Path(self.box.folder, "tmp", f"build-{tag.replace('/', '-').replace(':', '-')}")
        context.mkdir(exist_ok=True)
        (context / "Dockerfile").write_text(dockerfile)
        for file in files:
            shutil.copy(file, context / Path(file).name)
        pull = ["--pull=never"] if self.podman else []
        result = self("build", *pull, "-t", tag, context, timeout=300)
        assert result.ok, f"building {tag}: {result}"

    def debian(self, rootfs):
        """The Debian root file system with PostgreSQL 15, as a base image."""
        if not self.inspect(DEBIAN, "{{.Id}}"):
            result = self("import", rootfs, DEBIAN, timeout=300)
            assert result.ok, f"importing {rootfs}: {result}"
        return DEBIAN

    def close(self):
        return self.box.close() if self.box else []


def versions(engine):
    """What the engine and its runtime report about themselves, by name."""
    seen = {}
    if engine.podman:
        seen["podman"] = engine("version", "--format", "{{.Client.Version}}").out.strip()
        runtime = engine("info", "--format", "{{.Host.OCIRuntime.Name}}").out.strip()
        seen["network"] = engine("info", "--format", "{{.Host.NetworkBackend}}").out.strip()
    else:
        seen["docker"] = engine("version", "--format", "{{.Server.Version}}").out.strip()
        seen["containerd"] = engine.box.run(["containerd", "--version"]).out.split()[2].lstrip("v")
        runtime = "runc"
    words = engine.box.run([runtime, "--version"]).out.split()
    seen[runtime] = words[2] if len(words) > 2 else "?"
    return seen


def debian13_root():
    """The Debian 13 root folder that tools/debian-root makes, or (None, why not)."""
    root = os.environ.get("CONN_WATCHDOG_DEBIAN13_ROOT")
    if not root:
        found = processes.run([TOP / "tools/debian-root", "--path"], 10)
        root = found.out.strip() if found.ok else ""
    if root and os.path.exists(os.path.join(root, ".complete")):
        return root, None
    return None, f"the Debian 13 root {root or '(none)'} is missing: tools/debian-root makes it"


def sandbox_for(name, root, programs):
    """A started sandbox for an engine: the host's root, or root with the
    files the images are made from bound in at their own paths."""
    binds = [(path, path, True) for path in (programs.get("archive"), programs.get("debian_rootfs"))
             if root and path and os.path.exists(path)]
    box = sandbox.Sandbox(name, root=root, binds=binds)
    box.start()
    return box


def start(name, programs):
    """Starts an engine of ENGINES, with the test image; why_not says why not."""
    kind = ENGINES[name]
    engine = Engine(name, kind.command)
    if os.geteuid() != 0:
        engine.why_not = f"the engines need root, and this runs as user {os.geteuid()}"
        return engine
    root = None
    if kind.debian == 13:
        root, engine.why_not = debian13_root()
        if engine.why_not:
            return engine
    lacking = kind.lacking(root)
    if lacking:
        engine.why_not = f"{lacking} is missing (Debian {kind.debian}: {kind.packages})"
        return engine
    box = sandbox_for(name, root, programs)
    engine.box = box
    try:
        engine.why_not = kind.start(engine)
        if not engine.why_not:
            tar, engine.why_not = image_tar(box.folder, programs)
            if tar:
                result = engine("import", tar, IMAGE, timeout=120)
                if not result.ok:
                    engine.why_not = f"{name} cannot import the test image: {result}"
            if not engine.why_not:
                result = engine("load", "-i", images.app_image(box.folder, programs["worker"]), timeout=120)
                if not result.ok:
                    engine.why_not = f"{name} cannot load the application image: {result}"
    except BaseException:
        box.close()
        raise
    return engine


def start_podman(engine):
    box = engine.box
    # podman refuses a run-time folder of more than 50 characters.
    state = os.path.join(box.folder, "p")
    engine.env = install_podman_config(box, state)
    box.on_close(lambda: stop_podman(engine))
    result = engine("info", "--format", "{{.Host.OCIRuntime.Name}}", timeout=60)
    return None if result.ok else f"podman does not work here: {result}"


def start_podman5(engine):
    """podman 5 with its own default runtime, crun, which works in the
    sandbox's cgroup namespace on this hybrid layout; it warns on every
    command that cgroups v1 are deprecated, which the variable silences."""
    box = engine.box
    state = os.path.join(box.folder, "p")
    engine.env = install_podman_config(box, state)
    engine.env["PODMAN_IGNORE_CGROUPSV1_WARNING"] = "1"
    conf = Path(state, "containers.conf")
    conf.write_text(conf.read_text().replace('runtime = "runc"\n', ""))
    box.run(["install", "-m", "0644", conf, "/etc/containers/containers.conf"], 10)
    box.on_close(lambda: stop_podman(engine))
    result = engine("info", "--format", "{{.Host.OCIRuntime.Name}}", timeout=60)
    return None if result.ok else f"podman does not work here: {result}"


def install_podman_config(box, state):
    """Writes the private configuration, and puts it where podman's own
    clean-up after a container's end and its restarts look (they do not get
    the environment), and where skopeo looks for its policy."""
    config = subprocess.run([TOP / "packaging/private-podman", "--config", state], check=True,
                            capture_output=True, text=True).stdout
    for name in ("containers.conf", "storage.conf", "registries.conf", "policy.json"):
        box.run(["install", "-D", "-m", "0644", f"{state}/{name}", f"/etc/containers/{name}"], 10)
    return dict(line.split("=", 1) for line in config.splitlines())


def start_docker(engine):
    box = engine.box
    state = os.path.join(box.folder, "docker")
    os.mkdir(state)
    install_podman_config(box, os.path.join(box.folder, "p"))  # skopeo's
    Path(state, "daemon.json").write_text("{}\n")
    engine.env = {"DOCKER_HOST": f"unix://{state}/sock"}
    box.popen(["dockerd", f"--data-root={state}/root", f"--exec-root={state}/exec",
               f"--pidfile={state}/pid", f"--config-file={state}/daemon.json",
               f"--host=unix://{state}/sock", "--host=unix:///run/docker.sock",
               "--iptables=false", "--ip6tables=false", "--bridge=none", "--storage-driver=vfs",
               "--default-ulimit=nofile=1024:1024", "--default-ulimit=nproc=1024:1024"], log=f"{state}/log")
    ready = processes.wait_until(lambda: engine("version", "--format", "{{.Server.Version}}", timeout=10).ok, 60, 0.2)
    box.on_close(lambda: stop_docker(engine))
    return None if ready else f"dockerd does not work here: {processes.tail(processes.read_text(f'{state}/log'), 10)}"


def stop_docker(engine):
    """Containers first, then dockerd itself, so that its own clean-up runs."""
    ids = engine("ps", "--all", "--quiet").out.split()
    if ids:
        engine("rm", "--force", *ids, timeout=60)
    engine.box.run(["sh", "-c", 'p=$(cat "$1") && kill -TERM "$p" && while kill -0 "$p" 2>/dev/null; do sleep 0.1; done',
                    "-", f"{engine.box.folder}/docker/pid"], 30)


def stop_podman(engine):
    engine("pod", "rm", "--all", "--force", "--time", "0", timeout=60)
    engine("rm", "--all", "--force", "--time", "0", timeout=60)


class Kind:
    """How to start one engine, and what it needs."""

    def __init__(self, command, start, tools, packages, files=(), what="", load_line="", debian=12):
        self.command, self.start, self.tools, self.packages, self.files = command, start, tools, packages, files
        self.what = what
        self.load_line = load_line  # how the README's Install brings the release image into it
        self.debian = debian  # 12: the host's packages; 13: from the root of tools/debian-root

    def lacking(self, root):
        """The first tool or file it needs that is missing (in root, if given), or None."""
        if not root:
            return processes.missing(self.tools) or next((f for f in self.files if not os.path.exists(f)), None)
        for tool in self.tools:
            if not any(os.path.exists(f"{root}/{folder}/{tool}") for folder in ("usr/bin", "usr/sbin", "bin", "sbin")):
                return tool
        return next((f for f in self.files if not os.path.exists(root + f)), None)


PODMAN_TOOLS = ["podman", "conmon", "nsenter", "unshare", "setpriv"]
DOCKER_TOOLS = ["dockerd", "containerd", "containerd-shim-runc-v2", "docker", "docker-init", "runc", "nsenter",
                "unshare", "setpriv"]
# How the README's "Get it" brings the release image into each kind of engine.
LOAD_PODMAN = f"skopeo copy oci-archive:{docs.ARCHIVE} containers-storage:"
LOAD_DOCKER = f"skopeo copy oci-archive:{docs.ARCHIVE} docker-daemon:"
LOAD = {"podman": LOAD_PODMAN, "docker": LOAD_DOCKER}


def load_release_image(engine, programs, folder):
    """The README's own load command for the engine, as typed, in folder,
    with the archive there under the name the README gives it."""
    archive = release_image(programs)
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / docs.ARCHIVE).symlink_to(archive)
    for line in docs.GET_IT.commands(LOAD[engine.command]):
        engine.typed(line, folder)
ENGINES = {
    "podman": Kind("podman", start_podman, PODMAN_TOOLS + ["runc"], "podman runc catatonit",
                   ["/usr/libexec/podman/catatonit"], "podman 4.3 with runc, Debian 12", LOAD_PODMAN),
    "docker": Kind("docker", start_docker, DOCKER_TOOLS, "docker.io", (), "the Docker engine 20.10, Debian 12",
                   LOAD_DOCKER),
    "podman5": Kind("podman", start_podman5, PODMAN_TOOLS + ["crun"], "tools/debian-root",
                    ["/usr/libexec/podman/catatonit"], "podman 5 with crun, Debian 13", LOAD_PODMAN, debian=13),
    "docker26": Kind("docker", start_docker, DOCKER_TOOLS, "tools/debian-root", (),
                     "the Docker engine 26, Debian 13", LOAD_DOCKER, debian=13),
}


def param(name, *values, marks=()):
    """A pytest parameter for an engine (with more values), marked with its name."""
    return pytest.param(name, *values, marks=[getattr(pytest.mark, name), *marks],
                        id="-".join([name, *map(str, values)]))

"""podman (with runc) and a Docker engine of the tests' own, each in a sandbox.

Each engine gets private state in its sandbox's folder, a network namespace
with loopback only, no bridge and no firewall rules, lower resource limits
than its defaults (root here may not raise them), and the test image: the
programs under test plus busybox and tini, all static, imported from a tar.
"""

import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import sandbox
from suite import TOP

IMAGE = "localhost/cw-test:1"
DEBIAN = "localhost/cw-debian:12"


def static_problem(path):
    """Why path cannot go into an image that holds nothing else, or None."""
    result = sandbox.run(["cmake", f"-DPROGRAM={path}", "-P", TOP / "cmake/check-static.cmake"], 30)
    return None if result.ok else f"{path} is not a static executable: {sandbox.tail(result.out + result.err, 5)}"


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

    def __init__(self, name):
        self.name = name
        self.box = None
        self.why_not = None
        self.env = {}

    @property
    def podman(self):
        return self.name == "podman"

    def __call__(self, *args, timeout=60, cwd=None):
        return self.box.run([self.name, *args], timeout, env=self.env, cwd=cwd)

    def shell(self, line, timeout=120, cwd=None):
        """A command line as a user types it, in the engine's sandbox."""
        return self.box.run(["sh", "-c", line], timeout, env=self.env, cwd=cwd)

    def popen(self, *args):
        return self.box.popen([self.name, *args], env=self.env)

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


def start(name, programs):
    """Starts podman or docker, with the test image; why_not says why not."""
    engine = Engine(name)
    if os.geteuid() != 0:
        engine.why_not = f"the engines need root, and this runs as user {os.geteuid()}"
        return engine
    tools = {"podman": ["podman", "runc", "conmon", "nsenter", "unshare", "setpriv"],
             "docker": ["dockerd", "containerd", "containerd-shim-runc-v2", "docker", "docker-init", "runc",
                        "nsenter", "unshare", "setpriv"]}[name]
    lacking = sandbox.missing(tools)
    if lacking:
        engine.why_not = f"{lacking} is not installed (Debian: podman runc docker.io util-linux)"
        return engine
    if name == "podman" and not os.path.exists("/usr/libexec/podman/catatonit"):
        engine.why_not = "podman's init /usr/libexec/podman/catatonit is missing (Debian: catatonit)"
        return engine
    box = sandbox.Sandbox(name)
    box.start()
    engine.box = box
    try:
        engine.why_not = (start_podman if name == "podman" else start_docker)(engine)
        if not engine.why_not:
            tar, engine.why_not = image_tar(box.folder, programs)
            if tar:
                result = engine("import", tar, IMAGE, timeout=120)
                if not result.ok:
                    engine.why_not = f"{name} cannot import the test image: {result}"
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
    ready = sandbox.wait_until(lambda: engine("version", "--format", "{{.Server.Version}}", timeout=10).ok, 60, 0.2)
    box.on_close(lambda: stop_docker(engine))
    return None if ready else f"dockerd does not work here: {sandbox.tail(sandbox.read_text(f'{state}/log'), 10)}"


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

"""A sandbox whose root is another system's root folder.

Process 1 of new PID, mount, network and cgroup namespaces, like
sandbox.Sandbox, but its mount namespace has a root of its own: the given
folder (the Debian 13 root of tools/debian-root, or "/" for the host's own
programs) under an overlay whose upper layer is a tmpfs, so nothing is ever
written to the folder itself; fresh /proc and /sys; the cgroup hierarchies
mounted from inside its cgroup namespace, rooted at a cgroup of its own
named after its folder, so that every cgroup an engine makes lands below
it; and its folder at the same path as on the host. It stands in for
Sandbox(root=..., binds=...) and keeps its interface (folder, pid1, run, popen,
command, members, host_pid, netns, cgroup, on_close, close).

Run as a script, this file is that process 1 (see init_main).
"""

import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import sandbox

CGROUP_ROOT = Path("/sys/fs/cgroup")


def hierarchies():
    """Every cgroup hierarchy of the host: (folder name, mount options)."""
    found = []
    for line in sandbox.read_text("/proc/self/mountinfo").splitlines():
        before, _, after = line.partition(" - ")
        point = before.split()[4]
        kind, _, options = after.split()[:3]
        if os.path.dirname(point) == str(CGROUP_ROOT) and kind in ("cgroup", "cgroup2"):
            wanted = [o for o in options.split(",") if o not in ("rw", "ro")]
            if all(o.startswith("name=") for o in wanted):
                wanted.insert(0, "none")
            found.append((os.path.basename(point), kind, ",".join(wanted)))
    return sorted(found)


class RootBox:
    def __init__(self, name, root, network=True, binds=()):
        self.name, self.root, self.network = name, str(root), network
        self.binds = [(str(source), str(target), bool(read_only)) for source, target, read_only in binds]
        self.folder = None
        self.pid1 = None
        self.pid1_start = None
        self.swept = []
        self._lock = None
        self._keeper = None
        self._hooks = []
        self._cgroups = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *failure):
        left = self.close()
        if left and failure[0] is None:
            raise AssertionError("left behind:\n  " + "\n  ".join(left))

    def cgroup(self, hierarchy):
        return str(CGROUP_ROOT / hierarchy / os.path.basename(self.folder))

    def start(self, patience=30):
        self.swept = sandbox.sweep()
        self.folder = tempfile.mkdtemp(prefix=f"{sandbox.PREFIX}{self.name}.")
        os.chmod(self.folder, 0o755)
        self._lock = open(os.path.join(self.folder, "lock"), "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        base = os.path.basename(self.folder)
        # What sandbox.sweep() needs to remove this box's cgroups after a killed run.
        Path(self.folder, "before.json").write_text(json.dumps({"cgroup_names": [base], "cgroups": []}))
        for sub in ("home", "tmp"):
            os.mkdir(os.path.join(self.folder, sub), 0o755)
        os.chmod(os.path.join(self.folder, "tmp"), 0o1777)
        for hierarchy, _, _ in hierarchies():
            path = self.cgroup(hierarchy)
            os.mkdir(path)
            self._cgroups.append(path)
            for key in ("cpuset.cpus", "cpuset.mems"):  # an empty cpuset takes no process
                if os.path.exists(os.path.join(path, key)):
                    Path(path, key).write_text(sandbox.read_text(CGROUP_ROOT / hierarchy / key))
        init = [sys.executable, os.path.abspath(__file__), "init", self.root, self.folder,
                json.dumps(hierarchies()), "net" if self.network else "host-net", json.dumps(self.binds)]
        argv, procs = self._joined(["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--pid", "--fork",
                             "--kill-child=SIGKILL", "--mount", "--propagation", "private", "--cgroup",
                             *(["--net"] if self.network else []), "--", *init])
        with open(os.path.join(self.folder, "init.log"), "w") as log:
            self._keeper = sandbox.spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                         start_new_session=True, text=True,
                                         env={**os.environ, "CW_PROCS": " ".join(procs)})
        ready = select.select([self._keeper.stdout], [], [], patience)[0]
        line = self._keeper.stdout.readline().strip() if ready else ""
        if line != "ready":
            log = sandbox.read_text(os.path.join(self.folder, "init.log"))
            self.close()
            raise RuntimeError(f"the {self.name} box did not start: {line or 'no answer'}; {log}")
        # The shell became setpriv, and setpriv unshare: process 1 is its child.
        self.pid1 = sandbox.wait_until(lambda: (sandbox.children_of(self._keeper.pid) or [None])[0], 5)
        self.pid1_start = sandbox.start_time(self.pid1)

    def _joined(self, argv):
        """argv, started from a shell that first moves itself into the box's cgroups."""
        procs = [os.path.join(path, "cgroup.procs") for path in self._cgroups]
        return ["sh", "-c", 'for p in $CW_PROCS; do echo $$ >"$p" || exit 125; done; exec "$@"', "-",
                *map(str, argv)], procs

    def alive(self):
        return self.pid1 is not None and sandbox.start_time(self.pid1) == self.pid1_start

    def on_close(self, hook):
        self._hooks.append(hook)

    def environment(self, extra=None, procs=None):
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": f"{self.folder}/home", "TMPDIR": f"{self.folder}/tmp", "LC_ALL": "C"}
        env.update(extra or {})
        if procs is not None:
            env["CW_PROCS"] = " ".join(procs)
        return env

    def command(self, argv, cwd=None):
        """argv as run inside, for Popen (with environment(..., procs) as its environment)."""
        cwd = cwd or self.folder
        enter = ["nsenter", f"--target={self.pid1}", "--mount", "--pid", "--cgroup"]
        if self.network:
            enter.append("--net")
        # nsenter's --wd would resolve on the host: env -C changes folder inside.
        return self._joined(enter + ["--", "env", "-C", str(cwd), f"PWD={cwd}", *map(str, argv)])

    def run(self, argv, timeout=60, env=None, cwd=None, input=None):
        if not self.alive():
            return sandbox.Result(list(map(str, argv)), -1, "", f"the {self.name} box is gone", 0)
        command, procs = self.command(argv, cwd)
        return sandbox.run(command, timeout, self.environment(env, procs), input=input)

    def popen(self, argv, log=None, env=None, cwd=None):
        command, procs = self.command(argv, cwd)
        output = open(log, "a") if log else subprocess.DEVNULL
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT if log else subprocess.DEVNULL,
                                env=self.environment(env, procs), start_new_session=True)

    def members(self):
        if not self.alive():
            return []
        mine = sandbox.namespace(self.pid1, "pid")
        found = {pid for pid in sandbox.pids() if sandbox.namespace(pid, "pid") == mine} | {self.pid1}
        for pid in list(found):
            found.update(sandbox.descendants_of(pid))
        return [self.pid1] + sorted(found - {self.pid1})

    def host_pid(self, ns_pid):
        started = sandbox.start_time(f"{self.pid1}/root/proc/{ns_pid}")
        for pid in sandbox.pids():
            ids = sandbox.status_field(pid, "NSpid")
            if len(ids) >= 2 and int(ids[1]) == ns_pid and started and sandbox.start_time(pid) == started:
                return pid
        return None

    def netns(self):
        return f"/proc/{self.pid1}/ns/net"

    def _in_cgroups(self):
        found = set()
        for top in self._cgroups:
            for folder, _, _ in os.walk(top):
                found.update(int(p) for p in sandbox.read_text(os.path.join(folder, "cgroup.procs")).split())
        return found

    def close(self):
        """Ends everything and returns what is left (empty: nothing)."""
        left = []
        if self.alive():
            for hook in reversed(self._hooks):
                try:
                    hook()
                except Exception as error:  # the rest of the teardown must still run
                    left.append(f"stop hook {getattr(hook, '__name__', hook)} failed: {error}")
            os.kill(self.pid1, signal.SIGKILL)
            sandbox.pidfd_wait(self.pid1, 10)
        # Whatever is still in its cgroups (nothing should be) goes too.
        if self._cgroups and not sandbox.wait_until(lambda: not self._in_cgroups(), 15):
            for pid in self._in_cgroups():
                left.append(f"process {pid} ({sandbox.comm(pid)}) in its cgroups")
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self._keeper:
            try:
                self._keeper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                sandbox.kill_group(self._keeper.pid)
                left.append("unshare did not end")
            self._keeper.stdout.close()
            self._keeper = None
        dirs = [os.path.join(d, s) for top in self._cgroups for d, subs, _ in os.walk(top) for s in subs]
        left += sandbox.remove_cgroups(dirs + self._cgroups)
        self._cgroups = []
        if self.folder:
            for pid in sandbox.pids():
                if self.folder in sandbox.read_text(f"/proc/{pid}/cmdline").replace("\0", " "):
                    left.append(f"process {pid} names the folder: {sandbox.comm(pid)}")
            for point in sandbox.mounts_under(self.folder):
                left.append(f"mount {point}")
            if not sandbox.remove_tree(self.folder):
                left.append(f"folder {self.folder}")
            self._lock.close()
            self.folder = None
        return left


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def init_main(root, folder, cgroups, network, binds):
    """Makes the root and its mounts, says "ready" and reaps orphans until
    it is killed; its end ends every process of the namespaces."""
    if os.getpid() != 1:
        print("error: not process 1", flush=True)
        return 1
    layers, new = os.path.join(folder, ".layers"), os.path.join(folder, ".root")
    os.mkdir(layers)
    os.mkdir(new)
    mount("-t", "tmpfs", "-o", "mode=0755", "layers", layers)
    for sub in ("upper", "work"):
        os.mkdir(os.path.join(layers, sub))
    mount("-t", "overlay", "-o", f"lowerdir={root},upperdir={layers}/upper,workdir={layers}/work", "root", new)
    mount("-t", "proc", "proc", f"{new}/proc")
    mount("-t", "sysfs", "sysfs", f"{new}/sys")
    mount("-t", "tmpfs", "-o", "mode=0755", "cgroup", f"{new}/sys/fs/cgroup")
    for name, kind, options in json.loads(cgroups):
        os.mkdir(f"{new}/sys/fs/cgroup/{name}")
        if kind == "cgroup2":
            mount("-t", "cgroup2", "cgroup2", f"{new}/sys/fs/cgroup/{name}")
        else:
            mount("-t", "cgroup", "-o", options, "cgroup", f"{new}/sys/fs/cgroup/{name}")
    mount("--rbind", "/dev", f"{new}/dev")
    for private in ("/tmp", "/run", "/dev/shm"):
        mount("-t", "tmpfs", "-o", "mode=1777" if private != "/run" else "mode=0755", "private", new + private)
    os.makedirs(new + folder, exist_ok=True)
    mount("--bind", folder, new + folder)
    for source, target, read_only in json.loads(binds):
        if os.path.isdir(source):
            os.makedirs(new + target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(new + target), exist_ok=True)
            open(new + target, "a").close()
        mount("--bind", source, new + target)
        if read_only:
            mount("-o", "remount,bind,ro", new + target)
    if network == "net":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.chdir(new)
    os.makedirs(".old", exist_ok=True)
    subprocess.run(["pivot_root", ".", ".old"], check=True)
    os.chdir("/")
    subprocess.run(["umount", "--lazy", "/.old"], check=True)
    os.rmdir("/.old")
    wanted = {signal.SIGCHLD, signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, wanted)
    print("ready", flush=True)
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        info = signal.sigtimedwait(wanted, 1.0)
        if info and info.si_signo in (signal.SIGTERM, signal.SIGINT):
            return 0


if __name__ == "__main__" and sys.argv[1:2] == ["init"]:
    sys.exit(init_main(*sys.argv[2:7]))

"""Daemons of the tests' own, in namespaces of their own.

A Sandbox is process 1 of new PID, mount and cgroup namespaces, and of a
network namespace with loopback only. It owns exactly three things on the
host, all named after its temporary folder: the folder, a cgroup in every
hierarchy, and the processes in that cgroup. Everything else is out of its
reach or none of its business:

- Its cgroup namespace is rooted at its own cgroup, and /sys/fs/cgroup is
  mounted afresh inside, so every cgroup a daemon makes, whatever fixed
  name it uses, lands below the sandbox's own on the host. Every command run
  inside joins that cgroup first.
- Every host mount is read-only inside, but for the folder, private tmpfs
  over the places daemons keep state by default, and the binds a suite
  asks for: a daemon cannot write to the host at all, and one that tries
  fails at once instead of leaving something behind. The checkout and the
  machine's cache of the project stay visible, read-only, at their paths,
  wherever they are: below a folder that a tmpfs hides, or outside the
  root file system a sandbox runs. /proc/sys is read-only
  too, but for the network settings of its own namespace, and /sys is the
  namespace's own, read-only.
- A guard in its network namespace drops and counts every packet that is
  not for loopback or for the tests' own range, 198.18.0.0/15.

Every process started in it dies with its process 1, and process 1 dies
with the test process that made it, even a killed one. Closing removes the
cgroups and the folder and reports what it could not remove or what went
wrong: processes still in its cgroups, mounts under its folder, processes
that name its folder, packets the guard stopped.

Run as a script, this file is that process 1 (see init_main). The
processes, the cgroups and the guard it uses are modules of their own.
"""

import concurrent.futures
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from cgroups import CGROUP_ROOT, cgroup_processes, hierarchies, orphan_cgroups, own_cgroup, remove_cgroup_trees
from guard import Guard, guard_rules, read_guard
from processes import (Result, children_of, comm, ended_within, kill_group, pids, read_text, run, start_time,
                       status_field, wait_until)

PREFIX = "cw-box."
TOP = Path(__file__).resolve().parents[2]  # the checkout
NAME_SERVER = "198.18.255.254"  # in that range, and nobody answers there

# Host folders where daemons keep state by default: a tmpfs of their own in
# every sandbox, where they exist on the host.
PRIVATE_DIRS = {"/run": "0755", "/tmp": "1777", "/var/lib": "0755", "/var/log": "0755", "/var/tmp": "1777",
                "/var/cache": "0755", "/dev/shm": "1777", "/opt": "0755", "/etc/containers": "0755", "/etc/docker": "0755",
                "/etc/cni": "0755", "/etc/containerd": "0755", "/etc/kubernetes": "0755"}

# File systems whose mounts stay writable inside: the kernel's own views,
# each of the namespaces of the sandbox, and the pseudo-terminals.
KERNEL_FILE_SYSTEMS = {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "bpf", "tracefs",
                       "debugfs", "securityfs", "fusectl", "binfmt_misc", "configfs", "pstore", "hugetlbfs"}


def kept():
    """The host's folders that every sandbox keeps at their paths: the
    checkout, and the machine's cache that tools/setup fills (its Python,
    Zig and Kubernetes programs, root file systems), both wherever a user
    keeps them."""
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache", "conn-watchdog")
    return [str(path) for path in (TOP, cache) if path.is_dir()]


def mounts_under(folder):
    found = []
    for line in read_text("/proc/self/mountinfo").splitlines():
        point = line.split()[4]
        if point == folder or point.startswith(folder + "/"):
            found.append(point)
    return found


def remove_tree(folder):
    """rm -rf that never crosses into a mount: what is mounted below is detached first."""
    for point in sorted(mounts_under(folder), reverse=True):
        subprocess.run(["umount", "--lazy", point], capture_output=True)
    if not os.path.lexists(folder):
        return True
    for parent, subs, files in os.walk(folder, topdown=False):
        for name in files:
            try:
                os.unlink(os.path.join(parent, name))
            except OSError:
                pass
        for name in subs:
            path = os.path.join(parent, name)
            try:
                os.unlink(path) if os.path.islink(path) else os.rmdir(path)
            except OSError:
                pass
    try:
        os.rmdir(folder)
    except OSError:
        pass
    return not os.path.lexists(folder)


# --- The sandbox -----------------------------------------------------------------------

_spawner = None
_spawner_lock = threading.Lock()


def spawn(*args, **kwargs):
    """subprocess.Popen, from one thread that lives as long as this process.

    The parent-death signal that ties a sandbox to the test process fires
    when the thread that started it ends, not the process: a sandbox started
    from a short-lived worker thread would die with that thread."""
    global _spawner
    with _spawner_lock:
        if _spawner is None:
            _spawner = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="sandbox-spawner")
    return _spawner.submit(subprocess.Popen, *args, **kwargs).result()


# Joins the cgroups named before "--" (their cgroup.procs files), then runs
# what follows.
JOIN_CGROUPS = 'for f; do shift; [ "$f" = -- ] && break; echo $$ >"$f" || exit 125; done; exec "$@"'


class Sandbox:
    """Private namespaces, state and cgroups for daemons; a context manager.

    name     a word for the folder name and the messages
    network  True: a network namespace of its own, loopback only, guarded
    binds    (source, target, read_only) bind mounts inside
    root     a root file system (a folder) to run in instead of the host's:
             read-only below an overlay whose changes stay in the folder,
             with the folder and the binds at the same paths as outside
    keep     host folders seen inside at their own paths, read-only
             (kept(): the checkout and the project's cache)
    """

    def __init__(self, name, network=True, binds=(), root=None, keep=None):
        self.name, self.network, self.binds, self.root = name, network, list(binds), root
        self.keep = kept() if keep is None else [str(path) for path in keep]
        self.folder = None
        self.pid1 = None
        self.pid1_start = None
        self.swept = []
        self._lock = None
        self._keeper = None
        self._cgroups = {}  # hierarchy name -> host path of the sandbox's cgroup
        self._stop_hooks = []
        self._guard = None

    # Life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *failure):
        left = self.close()
        if left and failure[0] is None:
            raise AssertionError("left behind:\n  " + "\n  ".join(left))

    def start(self, patience=30):
        self.swept = sweep()
        self.folder = tempfile.mkdtemp(prefix=f"{PREFIX}{self.name}.")
        os.chmod(self.folder, 0o755)
        self._lock = open(os.path.join(self.folder, "lock"), "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        for sub in ("home", "tmp"):
            os.mkdir(os.path.join(self.folder, sub), 0o755)
        os.chmod(os.path.join(self.folder, "tmp"), 0o1777)
        try:
            self._make_cgroups()
            self._start_init(patience)
        except BaseException:
            self.close()
            raise

    def _make_cgroups(self):
        """A cgroup named after the folder, below the test process's own, in
        every hierarchy."""
        base = os.path.basename(self.folder)
        for hierarchy in hierarchies():
            parent = hierarchy.point + own_cgroup(hierarchy).rstrip("/")
            path = os.path.join(parent, base)
            os.mkdir(path)
            self._cgroups[hierarchy.name] = path
            if "cpuset" in hierarchy.options.split(","):
                for name in ("cpuset.cpus", "cpuset.mems"):
                    Path(path, name).write_text(read_text(os.path.join(parent, name)).strip() or "\n")

    def _procs_files(self):
        return [os.path.join(path, "cgroup.procs") for path in self._cgroups.values()]

    def _start_init(self, patience):
        init = [sys.executable, os.path.abspath(__file__), "init", "--folder", self.folder]
        for target, mode in PRIVATE_DIRS.items():
            init += ["--tmpfs", f"{target}:{mode}"]
        for source, target, read_only in self.binds:
            init += ["--bind", f"{source}:{target}:{'ro' if read_only else 'rw'}"]
        for path in self.keep:
            init += ["--keep", path]
        if self.network:
            init.append("--network")
        if self.root:
            init += ["--root", str(self.root)]
        # The parent-death signal ends unshare with the test process, and
        # --kill-child then ends process 1, and with it the namespaces. unshare
        # joins the sandbox's cgroups first, so that the new cgroup namespace
        # is rooted there.
        argv = ["sh", "-c", JOIN_CGROUPS, "sh", *self._procs_files(), "--",
                "setpriv", "--pdeathsig", "KILL", "--", "unshare", "--pid", "--fork", "--kill-child=SIGKILL",
                "--mount", "--propagation", "private", "--mount-proc", "--cgroup"]
        if self.network:
            argv.append("--net")
        argv += ["--"] + init
        with open(os.path.join(self.folder, "init.log"), "w") as log:
            self._keeper = spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                 start_new_session=True, text=True)
        ready = select.select([self._keeper.stdout], [], [], patience)[0]
        line = self._keeper.stdout.readline().strip() if ready else ""
        if not line.startswith("ready"):
            raise RuntimeError(f"the {self.name} sandbox did not start: {line or 'no answer'}; "
                               f"{read_text(os.path.join(self.folder, 'init.log'))}")
        self.pid1 = self._find_pid1()
        self.pid1_start = start_time(self.pid1)

    def _find_pid1(self):
        unshare = self._keeper.pid
        found = wait_until(lambda: children_of(unshare), 5)
        if not found:
            raise RuntimeError("process 1 of the sandbox is missing")
        return found[0]

    def on_close(self, hook):
        """hook() runs first on closing, while the daemons are still there:
        to let them remove what they made."""
        self._stop_hooks.append(hook)

    def alive(self):
        return self.pid1 is not None and start_time(self.pid1) == self.pid1_start

    def close(self):
        """Ends everything and returns what is left or went wrong (empty: nothing)."""
        left = []
        if self.alive():
            for hook in reversed(self._stop_hooks):
                try:
                    hook()
                except Exception as error:  # the rest of the teardown must still run
                    left.append(f"stop hook {getattr(hook, '__name__', hook)} failed: {error}")
            if self.network:
                self._guard = self.guard()
                if self._guard.strays:
                    left.append(f"the guard dropped packets that were not the tests' own: {self._guard}")
            os.kill(self.pid1, signal.SIGKILL)
            ended_within(self.pid1, 10)
        if self._keeper:
            try:
                self._keeper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                kill_group(self._keeper.pid)
                left.append("unshare did not end")
            self._keeper.stdout.close()
            self._keeper = None
        if self.folder:
            left += self._remove_remains()
        return left

    def _remove_remains(self):
        left = []
        # What outlives process 1 in the sandbox's cgroups came from outside
        # its PID namespace: the commands that entered it end with it.
        stayed = wait_until(lambda: not self.members(), 5)
        if not stayed:
            left += [f"process {p} ({comm(p)}) was still in the sandbox's cgroups" for p in self.members()]
        left += remove_cgroup_trees(self._cgroups.values())
        for pid in pids():
            if self.folder in read_text(f"/proc/{pid}/cmdline").replace("\0", " "):
                left.append(f"process {pid} names the folder: {comm(pid)}")
        for point in mounts_under(self.folder):
            left.append(f"mount {point}")
        if not remove_tree(self.folder):
            left.append(f"folder {self.folder}")
        self._lock.close()
        self.folder = None
        return left

    # Its parts, seen from the host

    def cgroup(self, hierarchy="pids"):
        """The host's path of the sandbox's own cgroup in a hierarchy."""
        return self._cgroups[hierarchy]

    def members(self):
        """The host's process IDs of every process in the sandbox's cgroups."""
        return sorted(set(cgroup_processes(self._cgroups["pids"]))) if "pids" in self._cgroups else []

    def host_pid(self, ns_pid):
        """The host's process ID of the process that the sandbox sees as ns_pid, or None."""
        # The sandbox's own /proc tells the start time, which the host's
        # candidates must share: other sandboxes have their own process ns_pid.
        started = start_time(f"{self.pid1}/root/proc/{ns_pid}")
        for pid in self.members():
            ids = status_field(pid, "NSpid")
            if len(ids) >= 2 and int(ids[1]) == ns_pid and started and start_time(pid) == started:
                return pid
        return None

    def netns(self):
        """The sandbox's network namespace, for programs started from the host."""
        return f"/proc/{self.pid1}/ns/net"

    def guard(self):
        """What the guard has dropped so far (after closing: at the end)."""
        if not self.alive():
            return self._guard or Guard()
        # The host's tools, in the sandbox's network namespace only: they are
        # there whatever root file system it runs.
        saved = "".join(run(["nsenter", f"--net={self.netns()}", "--", tool, "-c", "-t", "raw"], 20).out
                        for tool in ("iptables-save", "ip6tables-save"))
        return read_guard(saved)

    # Commands inside

    def environment(self, extra=None):
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": f"{self.folder}/home", "TMPDIR": f"{self.folder}/tmp", "LC_ALL": "C"}
        env.update(extra or {})
        return env

    def command(self, argv, cwd=None):
        """argv as run inside the namespaces and cgroups, for Popen."""
        cwd = cwd or self.folder
        enter = ["nsenter", f"--target={self.pid1}", "--mount", "--pid", "--cgroup"]
        if self.network:
            enter.append("--net")
        # The working folder is changed to inside, where its name leads to
        # it whatever the root (nsenter's --wd would take the host's), and
        # PWD names it: some tools trust it.
        return ["sh", "-c", JOIN_CGROUPS, "sh", *self._procs_files(), "--", *enter, "--", "env", "-C", cwd,
                f"PWD={cwd}", *[str(a) for a in argv]]

    def run(self, argv, timeout=60, env=None, cwd=None, input=None):
        if not self.alive():
            return Result(list(map(str, argv)), -1, "", f"the {self.name} sandbox is gone", 0)
        return run(self.command(argv, cwd), timeout, self.environment(env), input=input)

    def popen(self, argv, log=None, env=None, cwd=None):
        """argv started inside in the background; it ends with the sandbox at the latest."""
        output = open(log, "a") if log else subprocess.DEVNULL
        return subprocess.Popen(self.command(argv, cwd), stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT if log else subprocess.DEVNULL,
                                env=self.environment(env), start_new_session=True)


def sweep():
    """Removes what sandboxes of runs that died left: their folders and their
    cgroups, both named after the folder, once nobody holds the folder's lock."""
    done = []
    for folder in sorted(Path(tempfile.gettempdir()).glob(PREFIX + "*")):
        # A young folder may be one that another sandbox is making right now:
        # it takes its lock a moment after making the folder.
        try:
            if time.time() - folder.stat().st_mtime < 60:
                continue
        except OSError:
            continue
        lock_path = folder / "lock"
        lock = open(lock_path) if lock_path.exists() else None
        try:
            if lock:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue  # its owner is alive
            remove_cgroup_trees(orphan_cgroups(folder.name))
            remove_tree(str(folder))
            done.append(f"removed what a run that died left: {folder}")
        finally:
            if lock:
                lock.close()
    return done


def sh(*argv):
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def mount_points():
    """(point, file system type) of every mount of this mount namespace, in order."""
    found = []
    for line in read_text("/proc/self/mountinfo").splitlines():
        fields = line.split()
        found.append((fields[4].replace("\\040", " "), fields[fields.index("-") + 1]))
    return found


def read_only(points):
    """Remounts each listed mount but the kernel's views read-only. One
    that is gone since the list was read is passed over: another run's,
    whose folder was removed, which takes its mount from every namespace."""
    for point, kind in points:
        if kind in KERNEL_FILE_SYSTEMS:
            continue
        try:
            sh("mount", "-o", "remount,bind,ro", point)
        except subprocess.CalledProcessError:
            if point in (still for still, _ in mount_points()):
                raise


def kernel_views(top, host):
    """/proc/sys, /sys and the cgroup mounts below top ("" or a new root)."""
    sh("mount", "--bind", f"{top}/proc/sys", f"{top}/proc/sys")
    sh("mount", "-o", "remount,bind,ro", f"{top}/proc/sys")
    sh("mount", "--bind", f"{top}/proc/sys/net", f"{top}/proc/sys/net")
    sh("mount", "-o", "remount,bind,rw", f"{top}/proc/sys/net")
    # A /sys of the sandbox's own network namespace, and cgroup mounts of its
    # own cgroup namespace, rooted at its cgroup.
    sh("mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", f"{top}/sys")
    sh("mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev,noexec", "cgroup", f"{top}{CGROUP_ROOT}")
    for hierarchy in host:
        point = f"{top}{hierarchy.point}"
        os.makedirs(point, exist_ok=True)
        if hierarchy.kind == "cgroup2":
            sh("mount", "-t", "cgroup2", "-o", "nosuid,nodev,noexec", "cgroup2", point)
        else:
            sh("mount", "-t", "cgroup", "-o", f"nosuid,nodev,noexec,{hierarchy.options}", "cgroup", point)


def bind(source, target, how, fd):
    if not os.path.exists(target):
        if os.path.isdir(f"/proc/{os.getpid()}/fd/{fd}"):
            os.makedirs(target)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "a").close()
    # As a path, the descriptor's name would lead to the folder the tmpfs hides.
    sh("mount", "--no-canonicalize", "--bind", f"/proc/{os.getpid()}/fd/{fd}", target)
    sh("mount", "-o", f"remount,bind,{how}", target)


def enter_root(folder, root):
    """The new root: the given one below an overlay that keeps its changes in
    the folder, with the kernel's views, /dev, and the folder at its path."""
    top = os.path.join(folder, "root")
    for sub in ("root", "root.upper", "root.work"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    sh("mount", "-t", "overlay", "-o",
       f"lowerdir={root},upperdir={folder}/root.upper,workdir={folder}/root.work", "overlay", top)
    sh("mount", "-t", "proc", "-o", "nosuid,nodev,noexec", "proc", f"{top}/proc")
    sh("mount", "--rbind", "/dev", f"{top}/dev")
    sh("mount", "-o", "remount,bind,ro", f"{top}/dev")
    return top


def pivot(top):
    """Makes top the root of this mount namespace and drops the old one."""
    import ctypes
    os.makedirs(f"{top}/.old-root", exist_ok=True)
    sh("pivot_root", top, f"{top}/.old-root")
    os.chdir("/")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.umount2(b"/.old-root", 2) != 0:  # MNT_DETACH
        raise OSError(ctypes.get_errno(), "umount /.old-root")
    os.rmdir("/.old-root")


def init_main(arguments):
    """Makes the mounts, the guard, says "ready" and then reaps orphans until
    it is killed; its end ends every process of the namespace."""
    folder, root, tmpfs, binds, keep, network = None, None, [], [], [], False
    it = iter(arguments)
    for argument in it:
        if argument == "--folder":
            folder = next(it)
        elif argument == "--keep":
            keep.append(next(it))
        elif argument == "--root":
            root = next(it)
        elif argument == "--tmpfs":
            tmpfs.append(next(it).rsplit(":", 1))
        elif argument == "--bind":
            binds.append(next(it).rsplit(":", 2))
        elif argument == "--network":
            network = True
    if os.getpid() != 1:
        print("error: not process 1", flush=True)
        return 1
    try:
        host = hierarchies()
        # The folder and what is bound in may lie below a folder that a tmpfs
        # is about to hide (the folder is below /tmp): held open, they can be
        # bound from the descriptor.
        held = {path: os.open(path, os.O_PATH) for path in [folder, *keep] + [source for source, _, _ in binds]}
        if root:
            top = enter_root(folder, root)
        else:
            # The host, read-only: every mount there was before, but the
            # kernel's own views.
            top = ""
            read_only(mount_points())
        kernel_views(top, host)
        for target, mode in tmpfs:
            if os.path.isdir(f"{top}{target}"):
                sh("mount", "-t", "tmpfs", "-o", f"mode={mode},nosuid,nodev", "tmpfs", f"{top}{target}")
        # Outermost first, and before the folder, which may lie below one.
        for path in sorted(keep, key=len):
            bind(path, f"{top}{path}", "ro", held[path])
        bind(folder, f"{top}{folder}", "rw", held[folder])
        # A name server in the tests' range, where nothing answers: a name
        # nobody knows fails inside, instead of asking the host's.
        if os.path.isfile(f"{top}/etc/resolv.conf"):
            resolver = os.path.join(folder, "resolv.conf")
            Path(resolver).write_text(f"nameserver {NAME_SERVER}\n")
            sh("mount", "--bind", resolver, f"{top}/etc/resolv.conf")
            sh("mount", "-o", "remount,bind,ro", f"{top}/etc/resolv.conf")
        for source, target, how in binds:
            bind(source, f"{top}{target}", how, held[source])
        if network:
            sh("ip", "link", "set", "lo", "up")
            for command in guard_rules():
                sh(*command)
        if root:
            pivot(top)
    except (subprocess.CalledProcessError, OSError) as error:
        said = error.stderr.decode(errors="replace").strip() if isinstance(error, subprocess.CalledProcessError) \
            else str(error)
        print(f"error: {' '.join(getattr(error, 'cmd', []) or [])}: {said}", flush=True)
        return 1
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
    sys.exit(init_main(sys.argv[2:]))

"""Daemons of the tests' own, in namespaces of their own.

A Sandbox is process 1 of new PID and mount namespaces, and of a network
namespace that has only loopback when asked. Its state lives in a temporary
folder, and tmpfs mounts over the host folders that daemons write to by
default keep everything else they write inside the namespace. Every process
started in it dies with its process 1, and process 1 dies with the test
process that made it, even a killed one. What the kernel leaves behind (the
cgroups the daemons made, the folder) is removed on closing, and closing
reports anything at all that is still left: processes, mounts, cgroups,
folders, new or changed host files, sysctl values, firewall rules.

Run as a script, this file is that process 1 (see init_main).
"""

import concurrent.futures
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PREFIX = "cw-box."
CGROUP_ROOT = Path("/sys/fs/cgroup")

# Host folders where daemons keep state by default: private in every sandbox.
PRIVATE_DIRS = {"/run": "0755", "/var/lib": "0755", "/var/log": "0755", "/var/tmp": "1777",
                "/dev/shm": "1777", "/etc/containers": "0755", "/etc/docker": "0755",
                "/etc/cni": "0755", "/etc/containerd": "0755", "/opt": "0755"}

# Host trees compared before and after: where the daemons of these tests would
# write if a private mount were missing.
WATCHED_TREES = ("/var/lib", "/var/log", "/etc/containers", "/etc/docker", "/etc/cni",
                 "/etc/containerd", "/etc/kubernetes", "/opt", "/usr/libexec/kubernetes",
                 "/var/tmp", "/dev/shm")
# Trees that the host itself changes all the time: only entries coming or
# going count there, not their sizes and times.
BUSY_TREES = ("/var/lib/apt", "/var/lib/dpkg", "/var/lib/systemd", "/var/log", "/var/lib/PackageKit",
              "/var/lib/python")


def now():
    return time.monotonic()


def wait_until(predicate, timeout, interval=0.05):
    """The first true value of predicate() within timeout seconds, else None."""
    deadline = now() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if now() >= deadline:
            return None
        time.sleep(interval)


class Result:
    """A finished command: status (None when killed at its deadline), output, seconds."""

    def __init__(self, argv, status, out, err, seconds):
        self.argv, self.status, self.out, self.err, self.seconds = argv, status, out, err, seconds

    @property
    def ok(self):
        return self.status == 0

    @property
    def timed_out(self):
        return self.status is None

    def __str__(self):
        said = "timed out" if self.timed_out else f"exit status {self.status}"
        text = f"$ {' '.join(self.argv)}\n{said} after {self.seconds:.1f} s\n"
        for name, value in (("stdout", self.out), ("stderr", self.err)):
            if value.strip():
                text += f"{name}: {tail(value)}\n"
        return text


def missing(tools):
    """The first of tools that is not installed, or None; the system
    folders count even where PATH leaves them out."""
    for tool in tools:
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return tool
    return None


def tail(text, lines=20):
    return "\n".join(text.strip().splitlines()[-lines:])


def run(argv, timeout, env=None, cwd=None, input=None):
    """Runs argv in a process group of its own, killed at the deadline.

    Output goes to files, not pipes, so that a daemon the command leaves
    behind cannot hold the result back."""
    argv = [str(a) for a in argv]
    began = now()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                   stdout=out, stderr=err, env=env, cwd=cwd, text=True,
                                   start_new_session=True)
        try:
            if input is not None:
                process.stdin.write(input)
                process.stdin.close()
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(process.pid)
            process.wait()
            status = None
        out.seek(0)
        err.seek(0)
        return Result(argv, status, out.read(), err.read(), now() - began)


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# --- Processes, seen from the host ---------------------------------------------------


def read_text(path, default=""):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return default


def pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def start_time(pid):
    """Field 22 of /proc/PID/stat: tells a process from a later one with its ID."""
    stat = read_text(f"/proc/{pid}/stat")
    return int(stat[stat.rfind(")") + 2:].split()[19]) if stat else 0


def status_field(pid, key):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith(key + ":"):
            return line.split(":", 1)[1].split()
    return []


def parent_of(pid):
    field = status_field(pid, "PPid")
    return int(field[0]) if field else 0


def comm(pid):
    return read_text(f"/proc/{pid}/comm").strip()


def children_of(pid):
    return [int(c) for c in read_text(f"/proc/{pid}/task/{pid}/children").split()]


def descendants_of(pid):
    found, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def namespace(pid, kind):
    try:
        return os.readlink(f"/proc/{pid}/ns/{kind}")
    except OSError:
        return ""


class Watch:
    """A process watched through a pidfd, so that its end is seen at once and
    a later process with its ID is never mistaken for it."""

    def __init__(self, pid):
        try:
            self.fd = os.pidfd_open(pid)
        except (ProcessLookupError, TypeError):
            self.fd = None

    def ended(self, timeout):
        """True once the process has ended, within timeout seconds."""
        return self.fd is None or bool(select.select([self.fd], [], [], timeout)[0])

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def pidfd_wait(pid, timeout):
    """True once pid has ended, within timeout seconds (or if it was gone already)."""
    with Watch(pid) as watch:
        return watch.ended(timeout)


# --- Host state compared before and after --------------------------------------------


def mounts_under(folder):
    found = []
    for line in read_text("/proc/self/mountinfo").splitlines():
        point = line.split()[4]
        if point == folder or point.startswith(folder + "/"):
            found.append(point)
    return found


def cgroup_hierarchies():
    return sorted(str(p) for p in CGROUP_ROOT.iterdir() if p.is_dir() and os.path.ismount(p))


def cgroup_tree(names):
    """Every cgroup at or below the named top-level ones, in every hierarchy."""
    found = []
    for root in cgroup_hierarchies():
        for name in names:
            top = os.path.join(root, name)
            if os.path.isdir(top):
                found.append(top)
                found.extend(os.path.join(d, s) for d, subs, _ in os.walk(top) for s in subs)
    return found


def cgroup_tops():
    return sorted(os.path.join(root, name) for root in cgroup_hierarchies()
                  for name in os.listdir(root) if os.path.isdir(os.path.join(root, name)))


def remove_cgroups(dirs, patience=10):
    """Removes empty cgroups, deepest first; a cgroup goes only once its last
    process is reaped, which may take a moment after a kill."""
    left = []
    deadline = now() + patience
    for path in sorted(dirs, key=lambda p: p.count("/"), reverse=True):
        while os.path.isdir(path):
            try:
                os.rmdir(path)
            except OSError:
                if now() > deadline:
                    left.append(f"cgroup {path}")
                    break
                time.sleep(0.05)
    return left


def host_footprint(trees=WATCHED_TREES):
    """The entries of the watched host trees, with size and time outside the busy ones."""
    entries = {}
    for tree in trees:
        if not os.path.lexists(tree):
            continue
        busy = any(tree == b or tree.startswith(b + "/") for b in BUSY_TREES)
        for folder, subs, files in os.walk(tree):
            if not busy and any(folder == b or folder.startswith(b + "/") for b in BUSY_TREES):
                continue
            for name in subs + files:
                path = os.path.join(folder, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                quiet = busy or any(path.startswith(b + "/") for b in BUSY_TREES)
                entries[path] = "" if quiet or os.path.isdir(path) else f"{st.st_size} {st.st_mtime_ns}"
    return entries


def sysctls(keys):
    return {key: read_text("/proc/sys/" + key.replace(".", "/")).strip() for key in keys}


def firewall():
    rules = {}
    for tool in ("iptables-save", "ip6tables-save"):
        if any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":")):
            result = run([tool], 20)
            rules[tool] = "\n".join(line for line in result.out.splitlines() if not line.startswith("#"))
    return rules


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


# --- The sandbox ---------------------------------------------------------------------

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


class Sandbox:
    """Private namespaces and state for daemons; a context manager.

    name      a word for the folder name and the messages
    network   True: a network namespace of its own with loopback only
    cgroups   top-level cgroup names the daemons may create below; "{folder}"
              stands for the folder's own name. New cgroups there are removed on
              closing; any other new top-level cgroup is reported
    binds     (source, target, read_only) bind mounts inside, after the tmpfs
    sysctl    keys whose values must be the same after closing
    trees     host trees whose files must be the same after closing
    host      which host-wide states must be the same after closing: "cgroups"
              (no new top-level cgroup but its own) and "firewall". Daemons
              that touch neither may leave them out, where other suites on
              the same host change both at any time
    """

    def __init__(self, name, network=True, cgroups=(), binds=(), sysctl=(), trees=WATCHED_TREES,
                 host=("cgroups", "firewall")):
        self.name, self.network = name, network
        self.cgroup_names, self.binds, self.sysctl_keys, self.trees = list(cgroups), list(binds), list(sysctl), trees
        self.host_checks = set(host)
        self.folder = None
        self.pid1 = None
        self.swept = []
        self._lock = None
        self._keeper = None
        self._before = None
        self._stop_hooks = []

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
        base = os.path.basename(self.folder)
        self.cgroup_names = [n.replace("{folder}", base) for n in self.cgroup_names]
        self._before = {
            "cgroup_names": self.cgroup_names,
            "cgroups": cgroup_tree(self.cgroup_names),
            "cgroup_tops": cgroup_tops() if "cgroups" in self.host_checks else None,
            "footprint": host_footprint(self.trees),
            "sysctl": sysctls(self.sysctl_keys),
            "firewall": firewall() if "firewall" in self.host_checks else None,
        }
        Path(self.folder, "before.json").write_text(json.dumps(self._before))
        for sub in ("home", "tmp"):
            os.mkdir(os.path.join(self.folder, sub), 0o755)
        os.chmod(os.path.join(self.folder, "tmp"), 0o1777)

        init = [sys.executable, os.path.abspath(__file__), "init"]
        for target, mode in PRIVATE_DIRS.items():
            init += ["--tmpfs", f"{target}:{mode}"]
        for source, target, read_only in self.binds:
            init += ["--bind", f"{source}:{target}:{'ro' if read_only else 'rw'}"]
        if self.network:
            init.append("--loopback")
        # The parent-death signal ends unshare with the test process, and
        # --kill-child then ends process 1, and with it the namespace.
        argv = ["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--pid", "--fork",
                "--kill-child=SIGKILL", "--mount", "--propagation", "private", "--mount-proc"]
        if self.network:
            argv.append("--net")
        argv += ["--"] + init
        with open(os.path.join(self.folder, "init.log"), "w") as log:
            self._keeper = spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                 start_new_session=True, text=True)
        ready = select.select([self._keeper.stdout], [], [], patience)[0]
        line = self._keeper.stdout.readline().strip() if ready else ""
        if not line.startswith("ready"):
            self.close()
            raise RuntimeError(f"the {self.name} sandbox did not start: {line or 'no answer'}; "
                               f"{read_text(os.path.join(self.folder, 'init.log')) if self.folder else ''}")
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
        """Ends everything and returns what is left (empty: nothing)."""
        left = []
        if self.alive():
            for hook in reversed(self._stop_hooks):
                try:
                    hook()
                except Exception as error:  # the rest of the teardown must still run
                    left.append(f"stop hook {getattr(hook, '__name__', hook)} failed: {error}")
            members = [(p, start_time(p)) for p in self.members()]
            os.kill(self.pid1, signal.SIGKILL)
            pidfd_wait(self.pid1, 10)
            gone = wait_until(lambda: all(start_time(p) != t for p, t in members), 15)
            if not gone:
                left += [f"process {p} ({comm(p)})" for p, t in members if start_time(p) == t]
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
        before = self._before or {}
        left = remove_cgroups(set(cgroup_tree(self.cgroup_names)) - set(before.get("cgroups", [])))
        for path in cgroup_tops() if before.get("cgroup_tops") is not None else ():
            if path not in before["cgroup_tops"] and os.path.basename(path) not in self.cgroup_names \
                    and not os.path.basename(path).startswith(PREFIX):
                left.append(f"new cgroup {path}")
        for pid in pids():
            if self.folder in read_text(f"/proc/{pid}/cmdline").replace("\0", " "):
                left.append(f"process {pid} names the folder: {comm(pid)}")
        for point in mounts_under(self.folder):
            left.append(f"mount {point}")
        if not remove_tree(self.folder):
            left.append(f"folder {self.folder}")
        footprint = host_footprint(self.trees)
        was = before.get("footprint", {})
        for path in sorted(set(footprint) | set(was)):
            if path not in was:
                left.append(f"new on the host: {path}")
            elif path not in footprint:
                left.append(f"gone from the host: {path}")
            elif footprint[path] != was[path]:
                left.append(f"changed on the host: {path}")
        for key, value in sysctls(self.sysctl_keys).items():
            if value != before["sysctl"].get(key):
                left.append(f"sysctl {key} is {value}, was {before['sysctl'].get(key)}")
        if before.get("firewall") is not None and firewall() != before["firewall"]:
            left.append("the firewall rules changed")
        self._lock.close()
        self.folder = None
        return left

    # Commands inside

    def environment(self, extra=None):
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": f"{self.folder}/home", "TMPDIR": f"{self.folder}/tmp", "LC_ALL": "C"}
        env.update(extra or {})
        return env

    def command(self, argv, cwd=None):
        """argv as run inside the namespaces, for Popen."""
        cwd = cwd or self.folder
        enter = ["nsenter", f"--target={self.pid1}", "--mount", "--pid", f"--wd={cwd}"]
        if self.network:
            enter.append("--net")
        # PWD must name the working folder: some tools trust it.
        return enter + ["--", "env", f"PWD={cwd}"] + [str(a) for a in argv]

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

    def members(self):
        """The host's process IDs of every process in the sandbox's PID
        namespace and below, process 1 first. Those started through nsenter
        are no descendants of process 1: their parent is outside."""
        if not self.alive():
            return []
        mine = namespace(self.pid1, "pid")
        found = {pid for pid in pids() if namespace(pid, "pid") == mine} | {self.pid1}
        for pid in list(found):
            found.update(descendants_of(pid))  # nested PID namespaces too
        return [self.pid1] + sorted(found - {self.pid1})

    def host_pid(self, ns_pid):
        """The host's process ID of the process that the sandbox sees as ns_pid, or None."""
        # The sandbox's own /proc tells the start time, which the host's
        # candidates must share: other sandboxes have their own process ns_pid.
        started = start_time(f"{self.pid1}/root/proc/{ns_pid}")
        for pid in pids():
            ids = status_field(pid, "NSpid")
            if len(ids) >= 2 and int(ids[1]) == ns_pid and started and start_time(pid) == started:
                return pid
        return None

    def netns(self):
        """The sandbox's network namespace, for programs started from the host."""
        return f"/proc/{self.pid1}/ns/net"


def sweep():
    """Removes what sandboxes of runs that died left: their folders and cgroups."""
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
        if not lock_path.exists():
            remove_tree(str(folder))
            done.append(f"removed {folder}")
            continue
        with open(lock_path) as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # its owner is alive
            try:
                before = json.loads((folder / "before.json").read_text())
            except (OSError, ValueError):
                before = {}
            names = before.get("cgroup_names", [])
            remove_cgroups(set(cgroup_tree(names)) - set(before.get("cgroups", [])))
            remove_tree(str(folder))
            done.append(f"removed what a run that died left: {folder}")
    return done


# --- Process 1 of the namespaces -----------------------------------------------------


def init_main(arguments):
    """Makes the private mounts, says "ready" and then reaps orphans until it
    is killed; its end ends every process of the namespace."""
    tmpfs, binds, loopback = [], [], False
    it = iter(arguments)
    for argument in it:
        if argument == "--tmpfs":
            tmpfs.append(next(it).rsplit(":", 1))
        elif argument == "--bind":
            binds.append(next(it).rsplit(":", 2))
        elif argument == "--loopback":
            loopback = True
    if os.getpid() != 1:
        print("error: not process 1", flush=True)
        return 1
    for target, mode in tmpfs:
        if os.path.isdir(target):
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode},nosuid,nodev", "tmpfs", target],
                           check=True)
    for source, target, how in binds:
        subprocess.run(["mount", "--bind", source, target], check=True)
        if how == "ro":
            subprocess.run(["mount", "-o", "remount,bind,ro", target], check=True)
    if loopback:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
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

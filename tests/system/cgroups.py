"""The host's cgroup hierarchies, and the trees a sandbox owns in them."""

import os
import signal
import time
from dataclasses import dataclass

from processes import now, read_text

CGROUP_ROOT = "/sys/fs/cgroup"


@dataclass(frozen=True)
class Hierarchy:
    """One cgroup hierarchy as the host mounts it."""
    point: str  # /sys/fs/cgroup/NAME
    kind: str  # cgroup or cgroup2
    options: str  # its controllers, e.g. "cpu" or "none,name=systemd"; "" for cgroup2

    @property
    def name(self):
        return os.path.basename(self.point)


def hierarchies(mountinfo="/proc/self/mountinfo"):
    """The cgroup hierarchies mounted below /sys/fs/cgroup."""
    found = []
    for line in read_text(mountinfo).splitlines():
        fields = line.split()
        dash = fields.index("-")
        kind, point, options = fields[dash + 1], fields[4], fields[dash + 3]
        if kind not in ("cgroup", "cgroup2") or not point.startswith(CGROUP_ROOT + "/"):
            continue
        controllers = [o for o in options.split(",") if o not in ("rw", "ro") and "=" not in o or
                       o.startswith("name=")]
        if kind == "cgroup" and all(c.startswith("name=") for c in controllers):
            controllers.insert(0, "none")
        found.append(Hierarchy(point, kind, ",".join(controllers) if kind == "cgroup" else ""))
    return found


def own_cgroup(hierarchy, pid="self"):
    """The cgroup of a process in a hierarchy, as a path below its mount."""
    for line in read_text(f"/proc/{pid}/cgroup").splitlines():
        number, controllers, path = line.split(":", 2)
        names = controllers.split(",") if controllers else []
        if hierarchy.kind == "cgroup2" and number == "0" and not controllers:
            return path
        if hierarchy.kind == "cgroup" and set(names) == set(hierarchy.options.split(",")) - {"none"}:
            return path
    return "/"


def cgroup_tree(top):
    """top and every cgroup below it, deepest first."""
    found = [top] + [os.path.join(d, s) for d, subs, _ in os.walk(top) for s in subs]
    return sorted(found, key=lambda p: p.count("/"), reverse=True)


def cgroup_processes(top):
    found = []
    for path in cgroup_tree(top) if os.path.isdir(top) else []:
        found += [int(p) for p in read_text(os.path.join(path, "cgroup.procs")).split()]
    return found


def remove_cgroup_trees(tops, patience=10):
    """Removes each top and everything below it, deepest first, killing what
    still runs there; returns what could not go. A cgroup goes only once
    its last process is reaped, which may take a moment after a kill."""
    left = []
    deadline = now() + patience
    for top in tops:
        if not os.path.isdir(top):
            continue
        for pid in cgroup_processes(top):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for path in cgroup_tree(top):
            while os.path.isdir(path):
                try:
                    os.rmdir(path)
                except OSError:
                    if now() > deadline:
                        left.append(f"cgroup {path}")
                        break
                    time.sleep(0.05)
    return left


def orphan_cgroups(base):
    """The cgroups named base, wherever they are in each hierarchy."""
    found = []
    for hierarchy in hierarchies():
        for parent, subs, _ in os.walk(hierarchy.point):
            if base in subs:
                found.append(os.path.join(parent, base))
            subs[:] = [s for s in subs if s != base]
    return found


# --- Process 1 of the namespaces -------------------------------------------------------

"""Processes and commands, as the suites see them from the host.

Commands run in process groups of their own, bounded by a deadline; a
process's end is seen through a pidfd; the process tree is psutil's
reading of /proc.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import psutil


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
    return psutil.pids()


def start_time(pid):
    """When a process started, in clock ticks since boot (from /proc/PID/stat):
    tells it from a later one with its ID; 0 for one that is gone. PID may be
    a path under /proc, such as another PID namespace's view of a process."""
    stat = read_text(f"/proc/{pid}/stat")
    # The command's name is in parentheses and may hold spaces or ')'.
    fields = stat[stat.rfind(")") + 2:].split()
    return int(fields[19]) if len(fields) > 19 else 0


def status_field(pid, key):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith(key + ":"):
            return line.split(":", 1)[1].split()
    return []


def parent_of(pid):
    try:
        return psutil.Process(pid).ppid()
    except psutil.Error:
        return 0


def comm(pid):
    """A process's name, as /proc/PID/comm gives it; "" for one that is gone."""
    try:
        return psutil.Process(pid).name()
    except psutil.Error:
        return ""


def children_of(pid):
    try:
        return [child.pid for child in psutil.Process(pid).children()]
    except psutil.Error:
        return []


def descendants_of(pid):
    try:
        return [child.pid for child in psutil.Process(pid).children(recursive=True)]
    except psutil.Error:
        return []


def namespace(pid, kind):
    try:
        return os.readlink(f"/proc/{pid}/ns/{kind}")
    except OSError:
        return ""


class ProcessEnd:
    """The end of one process, seen through a pidfd: at once, and never
    mistaken for the end of a later process with the same ID. A process
    that is not there to be watched raises ProcessLookupError: one that was
    never found has not ended."""

    def __init__(self, pid):
        if not isinstance(pid, int) or pid <= 0:
            raise ProcessLookupError(f"no process to watch: {pid!r}")
        self.pid = pid
        try:
            self.fd = os.pidfd_open(pid)
        except FileNotFoundError as error:
            # What this kernel answered once for a process that was ending
            # as it was asked (a gone one is ESRCH).
            raise ProcessLookupError(f"process {pid} is ending: {error}") from error

    def ended(self, timeout):
        """True once the process has ended, within timeout seconds."""
        return bool(select.select([self.fd], [], [], max(0.0, timeout))[0])

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ended_within(pid, timeout):
    """True once pid has ended, within timeout seconds; True as well if it
    had ended already, which only a caller that saw it running may ask."""
    try:
        with ProcessEnd(pid) as end:
            return end.ended(timeout)
    except ProcessLookupError:
        return True

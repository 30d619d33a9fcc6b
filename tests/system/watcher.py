"""The watchdog under fake-init, started from the host.

fake-init makes a PID namespace of its own and is process 1 there, so the
watchdog's SIGTERM reaches nobody but it; with --netns it first joins a
sandbox's network namespace, where the watched server listens on loopback.
Its event lines arrive on a pipe and are kept with the time they came.
"""

import os
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import processes

LISTEN, ESTABLISHED = "0A", "01"  # TCP states as /proc/net/tcp writes them


@dataclass(frozen=True)
class TcpSocket:
    """One line of /proc/net/tcp (or tcp6)."""
    address: str  # the local address, as the table writes it: 0100007F is 127.0.0.1
    port: int  # the local port
    remote_port: int
    state: str  # LISTEN, ESTABLISHED, ...
    inode: str


def tcp_sockets(pid, families=("tcp",)):
    """Every TCP socket of pid's network namespace, IPv4 and, if asked,
    IPv6: the suites' one reading of the kernel's tables."""
    found = []
    for family in families:
        for line in processes.read_text(f"/proc/{pid}/net/{family}").splitlines()[1:]:
            fields = line.split()
            address, port = fields[1].rsplit(":", 1)
            found.append(TcpSocket(address, int(port, 16), int(fields[2].rsplit(":", 1)[1], 16), fields[3], fields[9]))
    return found


def established(pid, port):
    """How many connections to port are up in the network namespace of pid."""
    return sum(1 for s in tcp_sockets(pid) if s.port == port and s.state == ESTABLISHED)


def socket_inodes(pid):
    """The inodes of the sockets that pid holds."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


class WatchdogRun:
    """One run of `fake-init --events FD --kills [--netns PATH] -- watchdog ADDRESS PORT`.

    Times are time.monotonic(), which is CLOCK_MONOTONIC, the clock of
    fake-init's sigterm lines."""

    def __init__(self, fake_init, watchdog, address, port, netns=None):
        # --kills: each kill call the watchdog makes, reported as it is made,
        # so that two SIGTERMs sent at once do not pass for one.
        self.argv = [fake_init, "--events", None, "--kills"]
        if netns:
            self.argv += ["--netns", netns]
        self.argv += ["--", watchdog, address, str(port)]
        self.process = None
        self.events = []  # (words, arrival time)
        self._done = threading.Event()
        self._reader = None
        self._stderr = None
        self._said = ""

    def start(self):
        read_end, write_end = os.pipe()
        argv = [str(a) for a in self.argv]
        argv[2] = str(write_end)
        self._stderr = tempfile.TemporaryFile("w+")
        try:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=self._stderr, pass_fds=(write_end,), start_new_session=True)
        except BaseException:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        self._reader = threading.Thread(target=self._read, args=(read_end,), daemon=True)
        self._reader.start()
        return self

    def _read(self, fd):
        with os.fdopen(fd) as events:
            for line in events:
                self.events.append((line.split(), time.monotonic()))
                if line.split()[:1] in (["exited"], ["killed"]):
                    self._done.set()
        self._done.set()  # fake-init is gone, whatever it said

    # What fake-init said

    def _words(self, kind):
        return [words for words, _ in self.events if words[:1] == [kind]]

    @property
    def sigterms(self):
        """(sender's process ID in the namespace, CLOCK_MONOTONIC seconds) per SIGTERM."""
        return [(int(w[1]), int(w[2]) / 1e9) for w in self._words("sigterm")]

    @property
    def kills(self):
        """(caller's process ID in the namespace, target, signal) per kill call of the watchdog."""
        return [(int(w[1]), int(w[2]), int(w[3])) for w in self._words("kill")]

    @property
    def status(self):
        """The watchdog's exit status; None while it runs or if it was killed."""
        found = self._words("exited")
        return int(found[0][1]) if found else None

    @property
    def stderr(self):
        if self._stderr is not None:
            self._stderr.seek(0)
            self._said = self._stderr.read()
        return self._said

    def ended(self, timeout=0):
        """True once the watchdog has ended, within timeout seconds."""
        return self._done.wait(timeout)

    # The watchdog as a process

    def pid(self):
        """The host's process ID of the watchdog: fake-init's grandchild."""
        if not self.process:
            return None
        for init in processes.children_of(self.process.pid):
            for child in processes.children_of(init):
                return child
        return None

    def connected(self):
        """True while the watchdog holds an established TCP connection."""
        pid = self.pid()
        if not pid:
            return False
        mine = socket_inodes(pid)
        # Its own /proc shows the sockets of the network namespace it is in.
        return any(s.state == ESTABLISHED and s.inode in mine for s in tcp_sockets(pid))

    def wait_connected(self, timeout):
        """The time the connection was first seen, or None if the watchdog
        ended or never connected within timeout seconds."""
        seen = processes.wait_until(lambda: self.connected() or self.ended(), timeout, 0.01)
        return time.monotonic() if seen and not self.ended() else None

    def close(self):
        """Kills what is still running: fake-init's end ends its namespace."""
        if self.process:
            if self.process.poll() is None:
                processes.kill_group(self.process.pid)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self._reader:
            self._reader.join(timeout=5)
        if self._stderr:
            self.stderr  # kept for the messages
            self._stderr.close()
            self._stderr = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def __str__(self):
        said = "; ".join(" ".join(w) for w, _ in self.events) or "nothing"
        err = self.stderr.strip()
        return f"fake-init said: {said}" + (f"; stderr: {err}" if err else "")

#!/usr/bin/env python3
"""Compares conn-watchdog with the shell lines people use for the same job.

Each contestant runs under fake-init in a fresh PID namespace and watches one
connection to a service on 127.0.0.1. Measured, in one run, alternating the
contestants round by round:

  reaction   time from the service's close to SIGTERM arriving at process 1
  memory     resident memory of the whole process tree while watching
  switches   context switches of that tree while the connection idles 1 s
  size       size of the executable, and with its shared libraries
  work       instructions from start to exit, close-at-once, under callgrind

Usage: bench.py --program PATH --fake-init PATH [--runs N]
"""

import argparse
import glob
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SHELL_LINES = {
    "socat": "socat -u TCP:127.0.0.1:{port} /dev/null; kill -TERM 1",
    "nc": "nc -d 127.0.0.1 {port} >/dev/null; kill -TERM 1",
}


class Contestant:
    def __init__(self, name, command, executable):
        self.name = name
        self.command = command  # port -> argument list
        self.executable = executable
        self.reactions = []
        self.memory = []
        self.switches = []


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def tree_below_init(outer):
    """Processes under fake-init's process 1, not counting fake-init itself."""
    found = []
    todo = [c for init in children(outer) for c in children(init)]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children(pid))
    return found


def status_fields(pid, names):
    values = dict.fromkeys(names, 0)
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in values:
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def tree_sum(pids, names):
    total = dict.fromkeys(names, 0)
    for pid in pids:
        for key, value in status_fields(pid, names).items():
            total[key] += value
    return total


def pin():
    """Runs the service and the contestant on different CPUs where there are two."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return None
    os.sched_setaffinity(0, {available[0]})
    return str(available[1])


class Run:
    """One contestant under fake-init, with its events read as they come."""

    def __init__(self, fake_init, contestant, port, cpu, prefix=()):
        read_end, write_end = os.pipe()
        command = [fake_init, "--events", str(write_end), "--"]
        command += list(prefix) + contestant.command(port)
        if cpu is not None:
            command = ["taskset", "-c", cpu] + command
        self.process = subprocess.Popen(
            command, pass_fds=[write_end], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(write_end)
        self.events = os.fdopen(read_end)

    def wait_for(self, kind, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.events.readline()
            if not line:
                break
            if line.startswith(kind):
                return line.split()
        raise RuntimeError(f"no '{kind}' event; fake-init said: {self.process.stderr.read()}")

    def finish(self):
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.events.close()
        self.process.stderr.close()


def measure_watch(args, contestant, server, cpu):
    port = server.getsockname()[1]
    run = Run(args.fake_init, contestant, port, cpu)
    run.wait_for("pid1")
    server.settimeout(20)
    peer, _ = server.accept()
    time.sleep(0.2)  # let it settle into its read
    pids = tree_below_init(run.process.pid)
    contestant.memory.append(tree_sum(pids, ["VmRSS"])["VmRSS"])
    names = ["voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"]
    before = sum(tree_sum(pids, names).values())
    time.sleep(1.0)
    contestant.switches.append(sum(tree_sum(pids, names).values()) - before)
    closed = time.monotonic_ns()
    peer.close()
    signal = run.wait_for("sigterm")
    contestant.reactions.append((int(signal[2]) - closed) / 1000.0)
    run.finish()


def measure_work(args, contestant, server):
    out = tempfile.mkdtemp(prefix="conn-watchdog-callgrind.")
    try:
        prefix = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                  f"--callgrind-out-file={out}/cg.%p", "--log-file=/dev/null"]
        run = Run(args.fake_init, contestant, server.getsockname()[1], None, prefix)
        run.wait_for("pid1")
        server.settimeout(60)
        peer, _ = server.accept()
        peer.close()
        run.wait_for("sigterm", timeout=60)
        run.finish()
        total = 0
        for name in glob.glob(f"{out}/cg.*"):
            with open(name) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        total += int(line.split()[1])
                        break
        return total
    finally:
        shutil.rmtree(out, ignore_errors=True)


def shared_libraries(path):
    try:
        listing = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    except OSError:
        return []
    return [w for line in listing.splitlines() for w in line.split() if w.startswith("/")]


def sizes(path):
    own = os.path.getsize(path)
    libraries = {os.path.realpath(lib) for lib in shared_libraries(path)}
    libraries.discard(os.path.realpath(path))
    return own, own + sum(os.path.getsize(lib) for lib in libraries)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the conn-watchdog executable")
    parser.add_argument("--fake-init", required=True, help="the fake-init executable")
    parser.add_argument("--runs", type=int, default=50, help="watches per contestant")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction count")
    args = parser.parse_args()

    contestants = [Contestant("conn-watchdog",
                              lambda port: [args.program, "127.0.0.1", str(port)],
                              args.program)]
    for tool, line in SHELL_LINES.items():
        executable = shutil.which(tool)
        if executable is None:
            print(f"{tool} is not installed; left out", file=sys.stderr)
            continue
        contestants.append(Contestant(f"sh + {tool}",
                                      lambda port, line=line: ["sh", "-c", line.format(port=port)],
                                      executable))

    cpu = pin()
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        for round_number in range(args.runs):
            shift = round_number % len(contestants)
            for contestant in contestants[shift:] + contestants[:shift]:
                measure_watch(args, contestant, server, cpu)
        work = {}
        if not args.no_callgrind and shutil.which("valgrind"):
            for contestant in contestants:
                work[contestant.name] = measure_work(args, contestant, server)

    rows = []
    for c in contestants:
        own, with_libraries = sizes(c.executable)
        rows.append((c.name, min(c.reactions), statistics.median(c.reactions),
                     percentile(c.reactions, 0.9), statistics.median(c.memory),
                     statistics.median(c.switches), own, with_libraries, work.get(c.name)))

    print(f"\n{args.runs} watches per contestant; "
          f"service and contestant on {'different CPUs' if cpu else 'any CPU'}\n")
    print("| contestant | reaction min / median / p90 (µs) | memory (KiB) | switches idle 1 s "
          "| executable (KiB) | with shared libraries (KiB) | instructions |")
    print("|---|---|---|---|---|---|---|")
    for name, low, mid, p90, rss, sw, own, total, instr in rows:
        print(f"| {name} | {low:.0f} / {mid:.0f} / {p90:.0f} | {rss:.0f} | {sw:.0f} "
              f"| {own / 1024:.0f} | {total / 1024:.0f} | {instr if instr else '-'} |")

    base = rows[0]
    for row in rows[1:]:
        parts = [f"median reaction x{row[2] / base[2]:.2f}", f"memory x{row[4] / base[4]:.2f}",
                 f"size with libraries x{row[7] / base[7]:.2f}"]
        if row[8] and base[8]:
            parts.append(f"instructions x{row[8] / base[8]:.1f}")
        print(f"{row[0]} against conn-watchdog: " + ", ".join(parts))


if __name__ == "__main__":
    main()

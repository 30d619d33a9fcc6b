#!/usr/bin/env python3
"""Compares conn-watchdog with a plain C floor and the shell lines people use.

Each contestant runs under fake-init in a fresh PID namespace and watches one
connection to a service on 127.0.0.1. The floor (bench/floor.c) is the same
job in plain C, a reference for the least the job can cost: it is never
shipped. Measured, in one run, alternating the contestants round by round:

  reaction   time from the service's close to SIGTERM arriving at process 1
  memory     resident memory of the whole process tree while watching
  switches   context switches of that tree while the connection idles 1 s
  size       size of the executable, and with its shared libraries
  work       instructions from start to exit, close-at-once, under callgrind
  fleet      N watchdogs at once, each under its own fake-init, all watching
             one service that then closes every connection: proportional set
             size (PSS) of the watchdogs while they wait, and the time from
             the close to the last SIGTERM

Usage: bench.py --program PATH --floor PATH --fake-init PATH [--runs N]
                [--fleet N,N,...|none] [--fleet-rounds N] [--plot PATH]
                [--no-callgrind]
"""

import argparse
import glob
import os
import resource
import select
import selectors
import shutil
import signal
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
WATCHDOG = "conn-watchdog"
FLOOR = "floor"
FLOOR_NOTE = ("floor: bench/floor.c, the same calls in plain C, built like the release; "
              "a reference for the benchmark, never shipped")

# Targets for conn-watchdog as a multiple of the floor, in one run.
TARGETS = {"instructions": 1.25, "memory": 3.0, "reaction": 1.10,
           "fleet pss": 1.3, "fleet last": 1.5}
TARGET_FLEET = 1000


class Contestant:
    def __init__(self, name, label, command, executable, processes):
        self.name = name
        self.label = label  # as the main table and the plot show it
        self.command = command  # port -> argument list
        self.executable = executable
        self.processes = processes  # how many processes watch, below fake-init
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


SWITCHES = ["voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"]


def rollup(pid):
    """Pss and anonymous memory of one process, in KiB. Anonymous rather than
    private dirty: a freshly written executable's page cache counts as dirty."""
    values = {"Pss": 0, "Anonymous": 0}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in values:
                values[key] = int(rest.split()[0])
    return values


def sleeping(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The state follows the command name, which may hold blanks.
            return f.read().rpartition(")")[2].split()[0] == "S"
    except OSError:
        return False


def pin():
    """Keeps the service on one CPU and the contestant on another, where there
    are two: returns the contestant's CPU, and the CPUs for a fleet's
    fake-inits (the rest, or the contestant's if there is no rest)."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return None, None
    os.sched_setaffinity(0, {available[0]})
    rest = available[2:] or available[1:2]
    return str(available[1]), ",".join(map(str, rest))


def init_command(fake_init, events, contestant, port, cpu, prefix=(), contestant_cpu=None):
    command = [fake_init, "--events", str(events), "--"]
    if contestant_cpu is not None:
        command += ["taskset", "-c", contestant_cpu]
    command += list(prefix) + contestant.command(port)
    if cpu is not None:
        command = ["taskset", "-c", cpu] + command
    return command


class Run:
    """One contestant under fake-init, with its events read as they come."""

    def __init__(self, fake_init, contestant, port, cpu, prefix=()):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            init_command(fake_init, write_end, contestant, port, cpu, prefix),
            pass_fds=[write_end], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(write_end)
        self.events = read_end
        self.unread = ""
        self.said = []

    def wait_for(self, kind, timeout=20):
        """The fields of the next event of this kind. Fails on an error, on
        fake-init's end and at the deadline, which bounds each wait."""
        deadline = time.monotonic() + timeout
        while True:
            while "\n" not in self.unread:
                left = deadline - time.monotonic()
                ready = left > 0 and select.select([self.events], [], [], left)[0]
                data = os.read(self.events, 4096) if ready else b""
                if not data:
                    said = "; ".join(self.said) or "nothing"
                    why = "fake-init ended" if ready else f"nothing within {timeout} s"
                    raise RuntimeError(f"no '{kind}' event ({why}); fake-init said: {said}")
                self.unread += data.decode()
            line, self.unread = self.unread.split("\n", 1)
            self.said.append(line)
            fields = line.split()
            if fields and fields[0] == "error":
                raise RuntimeError(f"fake-init: {line}")
            if fields and fields[0] == kind:
                return fields

    def abort(self):
        # Process 1 of the namespace dies with fake-init, and takes the
        # contestant with it.
        self.process.kill()
        self.finish()

    def finish(self):
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.events)
        self.process.stderr.close()


def measure_watch(args, contestant, server, cpu):
    port = server.getsockname()[1]
    run = Run(args.fake_init, contestant, port, cpu)
    try:
        run.wait_for("pid1")
        server.settimeout(20)
        peer, _ = server.accept()
        time.sleep(0.2)  # let it settle into its read
        pids = tree_below_init(run.process.pid)
        contestant.memory.append(tree_sum(pids, ["VmRSS"])["VmRSS"])
        before = sum(tree_sum(pids, SWITCHES).values())
        time.sleep(1.0)
        contestant.switches.append(sum(tree_sum(pids, SWITCHES).values()) - before)
        closed = time.monotonic_ns()
        peer.close()
        signal_event = run.wait_for("sigterm")
    except BaseException:
        run.abort()
        raise
    contestant.reactions.append((int(signal_event[2]) - closed) / 1000.0)
    run.finish()


def measure_work(args, contestant, server):
    out = tempfile.mkdtemp(prefix="conn-watchdog-callgrind.")
    try:
        prefix = ["valgrind", "--tool=callgrind", "--trace-children=yes",
                  f"--callgrind-out-file={out}/cg.%p", "--log-file=/dev/null"]
        run = Run(args.fake_init, contestant, server.getsockname()[1], None, prefix)
        try:
            run.wait_for("pid1")
            server.settimeout(60)
            peer, _ = server.accept()
            peer.close()
            run.wait_for("sigterm", timeout=60)
        except BaseException:
            run.abort()
            raise
        run.finish()
        total = 0
        for name in glob.glob(f"{out}/cg.*"):
            with open(name) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        total += int(line.split()[1])
                        break
        if total == 0:
            raise RuntimeError(f"callgrind counted no instructions of {contestant.name}")
        return total
    finally:
        shutil.rmtree(out, ignore_errors=True)


class Fleet:
    """Many copies of one contestant, each under its own fake-init, all
    watching one service. Whatever it starts, it ends on leaving, however
    it leaves: each fake-init leads a process group of its own, and its
    process 1 takes the namespace down with it."""

    def __init__(self, args, contestant, count, cpus, log):
        self.args, self.contestant, self.count, self.log = args, contestant, count, log
        # The watchdogs share one CPU, so the time to the last SIGTERM adds up
        # their own work; their fake-inits, whose exits cost more than a
        # watchdog's, keep out of its way where there are CPUs to spare.
        self.cpu, self.init_cpus = cpus
        self.inits = []
        self.events = {}  # read end -> [fleet index, unread text]
        self.seen = []  # per fake-init: event kind -> fields
        self.peers = []
        self.selector = selectors.DefaultSelector()
        self.server = socket.socket()

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        for process in self.inits:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for process in self.inits:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                print(f"fake-init {process.pid} did not end", file=sys.stderr)
        for fd in self.events:
            os.close(fd)
        for peer in self.peers:
            peer.close()
        self.selector.close()
        self.server.close()

    def pump(self, timeout):
        for key, _ in self.selector.select(timeout):
            if key.fileobj is self.server:
                self.accept()
                continue
            entry = self.events[key.fd]
            data = os.read(key.fd, 65536)
            if not data:
                self.selector.unregister(key.fd)
                continue
            entry[1] += data.decode()
            *lines, entry[1] = entry[1].split("\n")
            for line in lines:
                fields = line.split()
                if fields:
                    self.seen[entry[0]].setdefault(fields[0], fields)
                if fields and fields[0] == "error":
                    raise RuntimeError(f"fake-init: {line}")

    def accept(self):
        while True:
            try:
                peer, _ = self.server.accept()
            except BlockingIOError:
                return
            self.peers.append(peer)

    def until(self, done, what, timeout):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                self.log.seek(0)
                said = self.log.read()[-2000:]
                raise RuntimeError(f"{self.contestant.name} x{self.count}: {what} "
                                   f"did not happen within {timeout} s; they said: {said}")
            self.pump(0.05)

    def count_of(self, kind):
        return sum(kind in seen for seen in self.seen)

    def watchers(self):
        return [pid for process in self.inits for pid in tree_below_init(process.pid)]

    def settled(self):
        """All watching processes there and asleep, and none switched since the last look."""
        pids = self.watchers()
        if len(pids) != self.count * self.contestant.processes or \
                not all(sleeping(pid) for pid in pids):
            self._switches = None
            return False
        switches = sum(tree_sum(pids, SWITCHES).values())
        quiet = switches == self._switches
        self._switches = switches
        return quiet

    def measure(self):
        self.server.bind(("127.0.0.1", 0))
        # Every watchdog connects at once: the backlog holds them all
        # (within the kernel's cap) and they are accepted as they come.
        self.server.listen(self.count + 64)
        self.server.setblocking(False)
        self.selector.register(self.server, selectors.EVENT_READ)
        port = self.server.getsockname()[1]
        for index in range(self.count):
            read_end, write_end = os.pipe()
            self.events[read_end] = [index, ""]
            self.seen.append({})
            try:
                self.inits.append(subprocess.Popen(
                    init_command(self.args.fake_init, write_end, self.contestant, port,
                                 self.init_cpus, contestant_cpu=self.cpu),
                    pass_fds=[write_end], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=self.log, process_group=0))
            finally:
                os.close(write_end)
            self.selector.register(read_end, selectors.EVENT_READ)
            self.pump(0)
        limit = 30 + self.count / 20
        self.until(lambda: self.count_of("pid1") == self.count and
                   len(self.peers) == self.count, "all connected", limit)
        self._switches = None
        deadline = time.monotonic() + limit
        while not self.settled():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.contestant.name} x{self.count}: did not settle")
            time.sleep(0.1)
        pss = anonymous = 0
        for pid in self.watchers():
            values = rollup(pid)
            pss += values["Pss"]
            anonymous += values["Anonymous"]

        # Close every connection as fast as we can: the descriptors are
        # taken first so the loop is nothing but close calls.
        fds = [peer.detach() for peer in self.peers]
        self.peers = []
        closed = time.monotonic_ns()
        for fd in fds:
            os.close(fd)
        loop = time.monotonic_ns() - closed
        self.until(lambda: self.count_of("sigterm") == self.count, "every SIGTERM", limit)
        last = max(int(seen["sigterm"][2]) for seen in self.seen) - closed
        self.until(lambda: self.count_of("exited") + self.count_of("killed") == self.count,
                   "every exit", limit)
        for process in self.inits:
            process.wait(timeout=limit)
        return {"pss": pss, "anonymous": anonymous, "last": last / 1e6, "loop": loop / 1e6}


def raise_descriptor_limit(fleet_sizes):
    # Per watchdog: the end of its event pipe and the accepted connection.
    needed = 2 * max(fleet_sizes, default=0) + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if needed <= soft:
        return
    if hard != resource.RLIM_INFINITY and needed > hard:
        sys.exit(f"a fleet of {max(fleet_sizes)} needs {needed} descriptors; "
                 f"the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def measure_fleets(args, contestants, cpus):
    results = {}  # (size, name) -> list of measurements
    raise_descriptor_limit(args.fleet)
    with tempfile.TemporaryFile("w+") as log:
        for size in args.fleet:
            for round_number in range(args.fleet_rounds):
                shift = round_number % len(contestants)
                for contestant in contestants[shift:] + contestants[:shift]:
                    log.seek(0)
                    log.truncate()
                    with Fleet(args, contestant, size, cpus, log) as fleet:
                        results.setdefault((size, contestant.name), []).append(fleet.measure())
    return results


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


def ratio(a, b):
    if not a or not b:
        return "-"
    r = a / b
    if r >= 100:
        return f"{r:.0f}"
    return f"{r:.1f}" if r >= 10 else f"{r:.2f}" if r >= 0.1 else f"{r:.2g}"


def summarize(contestants, work):
    rows = {}
    for c in contestants:
        own, with_libraries = sizes(c.executable)
        rows[c.name] = {
            "min": min(c.reactions), "median": statistics.median(c.reactions),
            "p90": percentile(c.reactions, 0.9), "memory": statistics.median(c.memory),
            "switches": statistics.median(c.switches), "size": own,
            "with libraries": with_libraries, "instructions": work.get(c.name)}
    return rows


def print_watch_tables(args, contestants, rows, cpu):
    print(f"\n{args.runs} watches per contestant; "
          f"service and contestant on {'different CPUs' if cpu else 'any CPU'}.\n{FLOOR_NOTE}.\n")
    print("| contestant | reaction min / median / p90 (µs) | memory (KiB) | switches idle 1 s "
          "| executable (KiB) | with shared libraries (KiB) | instructions |")
    print("|---|---|---|---|---|---|---|")
    for c in contestants:
        r = rows[c.name]
        instructions = f"{r['instructions']:,}" if r["instructions"] else "-"
        print(f"| {c.label} | {r['min']:.0f} / {r['median']:.0f} / {r['p90']:.0f} "
              f"| {r['memory']:.0f} | {r['switches']:.0f} | {r['size'] / 1024:.0f} "
              f"| {r['with libraries'] / 1024:.0f} | {instructions} |")

    print("\nRatios (the first contestant's figure divided by the second's):\n")
    print("| ratio | reaction min / median / p90 | memory | instructions "
          "| executable | with shared libraries |")
    print("|---|---|---|---|---|---|")
    names = [c.name for c in contestants]
    pairs = [(n, FLOOR) for n in names if n != FLOOR]
    pairs += [(WATCHDOG, n) for n in names if n not in (WATCHDOG, FLOOR)]
    for a, b in pairs:
        ra, rb = rows[a], rows[b]
        reaction = " / ".join(ratio(ra[k], rb[k]) for k in ("min", "median", "p90"))
        print(f"| {a} / {b} | {reaction} | {ratio(ra['memory'], rb['memory'])} "
              f"| {ratio(ra['instructions'], rb['instructions'])} "
              f"| {ratio(ra['size'], rb['size'])} "
              f"| {ratio(ra['with libraries'], rb['with libraries'])} |")


def fleet_summary(results):
    summary = {}
    for (size, name), runs in results.items():
        summary[(size, name)] = {key: statistics.median(run[key] for run in runs)
                                 for key in runs[0]}
        summary[(size, name)]["last range"] = (min(run["last"] for run in runs),
                                               max(run["last"] for run in runs))
    return summary


def print_fleet_tables(args, contestants, fleet, cpu, init_cpus):
    if cpu is None:
        placement = "everything on any CPU"
    elif init_cpus == cpu:
        placement = "the service on one CPU, the watchdogs and their fake-inits on another"
    else:
        placement = (f"the service on one CPU, all the watchdogs on another, their fake-inits "
                     f"on the other {len(init_cpus.split(','))}")
    print(f"\nFleet: N watchdogs at once, each under its own fake-init, all watching one "
          f"service on 127.0.0.1 that then closes every connection in one loop; medians of "
          f"{args.fleet_rounds} rounds; {placement}. PSS counts the watching processes "
          f"(for a shell line the shell and the tool), not fake-init.\n")
    print("| N | contestant | PSS total (KiB) | PSS per watchdog (KiB) "
          "| anonymous per watchdog (KiB) | close to last SIGTERM (ms), median (range) "
          "| closing loop (ms) |")
    print("|---|---|---|---|---|---|---|")
    for size in args.fleet:
        for c in contestants:
            f = fleet[(size, c.name)]
            low, high = f["last range"]
            print(f"| {size:,} | {c.name} | {f['pss']:,.0f} | {f['pss'] / size:.0f} "
                  f"| {f['anonymous'] / size:.0f} | {f['last']:.1f} ({low:.1f}–{high:.1f}) "
                  f"| {f['loop']:.1f} |")

    print("\nconn-watchdog's fleet figures divided by the others':\n")
    others = [c.name for c in contestants if c.name != WATCHDOG]
    print("| N | " + " | ".join(f"PSS per watchdog / {n}" for n in others) + " | "
          + " | ".join(f"last SIGTERM / {n}" for n in others) + " |")
    print("|---|" + "---|" * (2 * len(others)))
    for size in args.fleet:
        own = fleet[(size, WATCHDOG)]
        cells = [ratio(own["pss"], fleet[(size, n)]["pss"]) for n in others]
        cells += [ratio(own["last"], fleet[(size, n)]["last"]) for n in others]
        print(f"| {size:,} | " + " | ".join(cells) + " |")


def print_targets(rows, fleet):
    own, floor = rows[WATCHDOG], rows[FLOOR]
    checks = [("instructions, start to exit", "instructions", own["instructions"],
               floor["instructions"], "{:,}"),
              ("resident memory (KiB)", "memory", own["memory"], floor["memory"], "{:.0f}"),
              ("reaction median (µs)", "reaction", own["median"], floor["median"], "{:.0f}")]
    if (TARGET_FLEET, WATCHDOG) in fleet:
        a, b = fleet[(TARGET_FLEET, WATCHDOG)], fleet[(TARGET_FLEET, FLOOR)]
        checks += [(f"PSS per watchdog at N = {TARGET_FLEET:,} (KiB)", "fleet pss",
                    a["pss"] / TARGET_FLEET, b["pss"] / TARGET_FLEET, "{:.0f}"),
                   (f"last SIGTERM at N = {TARGET_FLEET:,} (ms)", "fleet last",
                    a["last"], b["last"], "{:.1f}")]
    print("\nTargets for conn-watchdog against the floor, in this run:\n")
    print("| figure | conn-watchdog | floor | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    for title, key, a, b, form in checks:
        if not a or not b:
            print(f"| {title} | - | - | - | ≤ {TARGETS[key]:.2f} | not measured |")
            continue
        met = "yes" if a / b <= TARGETS[key] else "no"
        print(f"| {title} | {form.format(a)} | {form.format(b)} | {a / b:.2f} "
              f"| ≤ {TARGETS[key]:.2f} | {met} |")


def plot(path, contestants, fleet, fleet_sizes):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator
    plt.style.use("default")
    plt.rcParams.update({"font.size": 10})
    colors = dict(zip([c.name for c in contestants],
                      ["tab:blue", "tab:gray", "tab:orange", "tab:green"]))

    figure = plt.figure(figsize=(10, 7.5), dpi=100, layout="constrained")
    grid = figure.add_gridspec(2, 2) if fleet else figure.add_gridspec(1, 1)
    axis = figure.add_subplot(grid[0, :])
    for c in contestants:
        ordered = sorted(c.reactions)
        shares = [100 * (i + 1) / len(ordered) for i in range(len(ordered))]
        axis.step(ordered, shares, where="post", color=colors[c.name], label=c.label)
    axis.set_xscale("log")
    # Plain numbers on the log axis: 200, 500, 1,000 rather than powers of ten.
    axis.xaxis.set_major_locator(LogLocator(subs=(1, 2, 5)))
    axis.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:,.0f}"))
    axis.xaxis.set_minor_formatter(FuncFormatter(lambda x, _: ""))
    axis.set_title("Reaction: service close to SIGTERM at process 1 "
                   f"({len(contestants[0].reactions)} watches each)")
    axis.set_xlabel("reaction time (µs, log scale)")
    axis.set_ylabel("watches that reacted within (%)")
    axis.set_ylim(0, 100)
    axis.grid(True, which="both", alpha=0.3)
    axis.legend(loc="lower right")

    if fleet:
        panels = [("Memory per watchdog while waiting", "PSS per watchdog (KiB, log scale)",
                   lambda f, n: f["pss"] / n),
                  ("Close of all connections to the last SIGTERM",
                   "time to the last SIGTERM (ms, log scale)", lambda f, n: f["last"])]
        for column, (title, label, value) in enumerate(panels):
            axis = figure.add_subplot(grid[1, column])
            for c in contestants:
                axis.plot(fleet_sizes, [value(fleet[(n, c.name)], n) for n in fleet_sizes],
                          marker="o", color=colors[c.name], label=c.name)
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.set_xticks(fleet_sizes, [f"{n:,}" for n in fleet_sizes])
            axis.xaxis.set_minor_formatter(FuncFormatter(lambda x, _: ""))
            axis.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:,g}"))
            axis.set_title(title)
            axis.set_xlabel("watchdogs at once, N (log scale)")
            axis.set_ylabel(label)
            axis.grid(True, which="both", alpha=0.3)
            axis.legend(fontsize=9)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # No software or date stamp, so the same figures give the same bytes.
    figure.savefig(path, metadata={"Software": None})
    plt.close(figure)


def fleet_sizes(text):
    if text == "none":
        return []
    sizes_ = [int(n) for n in text.split(",")]
    if any(n < 1 or n > 5000 for n in sizes_):
        raise argparse.ArgumentTypeError("fleet sizes go from 1 to 5000")
    return sizes_


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the conn-watchdog executable")
    parser.add_argument("--floor", required=True, help="the floor executable (bench/floor.c)")
    parser.add_argument("--fake-init", required=True, help="the fake-init executable")
    parser.add_argument("--runs", type=int, default=50, help="watches per contestant")
    parser.add_argument("--fleet", type=fleet_sizes, default=[1, 10, 100, 1000],
                        help="fleet sizes, comma-separated, or none")
    parser.add_argument("--fleet-rounds", type=int, default=5, help="rounds per fleet size")
    parser.add_argument("--plot", help="write the plots to this PNG file")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction count")
    args = parser.parse_args()
    if args.plot:
        import matplotlib  # noqa: F401  fail now rather than after the run

    contestants = [
        Contestant(WATCHDOG, WATCHDOG, lambda port: [args.program, "127.0.0.1", str(port)],
                   args.program, 1),
        Contestant(FLOOR, "floor (C reference, never shipped)",
                   lambda port: [args.floor, "127.0.0.1", str(port)], args.floor, 1)]
    for tool, line in SHELL_LINES.items():
        executable = shutil.which(tool)
        if executable is None:
            print(f"{tool} is not installed; left out", file=sys.stderr)
            continue
        contestants.append(Contestant(f"sh + {tool}", f"sh + {tool}",
                                      lambda port, line=line: ["sh", "-c", line.format(port=port)],
                                      executable, 2))

    started = time.monotonic()
    load_before = os.getloadavg()[0]
    cpu, init_cpus = pin()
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
    load_after_watches = os.getloadavg()[0]
    fleet = {}
    if args.fleet:
        fleet = fleet_summary(measure_fleets(args, contestants, (cpu, init_cpus)))

    rows = summarize(contestants, work)
    print_watch_tables(args, contestants, rows, cpu)
    if fleet:
        print_fleet_tables(args, contestants, fleet, cpu, init_cpus)
    print_targets(rows, fleet)
    if args.plot:
        plot(args.plot, contestants, fleet, args.fleet)
        print(f"\nPlots: {args.plot}")
    # Other work on the machine spoils every figure here; say how busy it was
    # (not after the fleets, whose own bursts of runnable processes count).
    print(f"Benchmark time: {time.monotonic() - started:.0f} s; load average over a minute: "
          f"{load_before:.1f} at the start, {load_after_watches:.1f} after the single watches")


if __name__ == "__main__":
    main()

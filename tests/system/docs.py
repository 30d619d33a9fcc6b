"""The code that the README and docs/ show, and the record of what a run ran.

One extractor for the suites and tools/check-docs. A fenced block whose
first line (after a #! line) is `# NAME: what it is` is the file NAME;
every other `sh` block holds commands, one a line, where a line that ends
in a backslash goes on in the next, and a `#` that starts a line or follows
a blank starts a comment, which is dropped. Blocks of other kinds are
output, or files without a name, and hold no commands.

The record: every command a page shows is run by a test or by tools/check
as the page shows it, and each is written down by the process that ran it,
once it has run: its exit status, the command as the page shows it and as
it was executed, which differ only by the rewritings RUN_AS allows (podman
for Docker's command, a compose tool's name for `docker compose`, a local
folder for the registry a page names), where it ran (a throwaway root, a
copy of the release), and where it was shown: the page, section and block,
and the walk, one reading of the section whose commands a runner types in
the block's order, in one process or several. The folder named by
CONN_WATCHDOG_RECORD holds one file per process, a line per command: time,
status, command, executed, where, page, heading, block, walk, separated by
tabs.

A block's commands are steps, in order: each command counts as run only in
a walk that ran the ones before it in its block first. Alternatives (a line
for podman, another for Docker) go in blocks of their own.
"""

import os
import re
import subprocess
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
README = TOP / "README.md"
FILE_NAME = re.compile(r"^# ([A-Za-z][\w.-]*): ")
RECORD = "CONN_WATCHDOG_RECORD"
NAME = "conn-watchdog"


def release_version():
    """The release's version, where it is written once: CMakeLists.txt's project() line."""
    found = re.search(r"^project\(conn-watchdog VERSION (\S+)", (TOP / "CMakeLists.txt").read_text(), re.M)
    assert found, "CMakeLists.txt has no project(conn-watchdog VERSION ...) line"
    return found.group(1)


VERSION = release_version()
ARCHIVE = f"{NAME}-{VERSION}.oci.tar"  # the release image, as tools/release names it


def platforms():
    """The platform table as cmake/platforms.cmake prints it: (name, OCI
    platform, Debian architecture) of each release platform, in its order."""
    listed = subprocess.run(["cmake", "-P", str(TOP / "cmake/platforms.cmake")], capture_output=True, text=True,
                            check=True).stdout
    return [tuple(line.split()) for line in listed.splitlines() if line.strip()]


def documents():
    """The README and every page of docs/, as paths."""
    return [README] + sorted((TOP / "docs").glob("*.md"))


def name_of(path):
    path = Path(path).resolve()
    return str(path.relative_to(TOP)) if path.is_relative_to(TOP) else str(path)


def command_lines(block):
    """The commands of a block of shell, continuations joined, comments dropped."""
    joined = re.sub(r"\\\n[ \t]*", " ", block)
    found = []
    for line in joined.splitlines():
        line = re.sub(r"(^|\s)#.*$", "", line).strip()
        if line:
            found.append(" ".join(line.split()))
    return found


@dataclass(frozen=True)
class Block:
    document: str  # its page, relative to the top of the tree
    heading: str  # the heading of the section that holds it
    kind: str  # the fence's language: sh, yaml, dockerfile, or ""
    text: str
    number: int = 0  # its place among the page's blocks that hold commands, from 0

    @property
    def file(self):
        """The name of the file the block is, or None."""
        lines = self.text.splitlines()
        header = lines[1] if lines and lines[0].startswith("#!") and len(lines) > 1 else (lines or [""])[0]
        found = FILE_NAME.match(header)
        return found.group(1) if found else None

    @property
    def commands(self):
        return command_lines(self.text) if self.kind == "sh" and not self.file else []


def blocks(path=README):
    """The fenced blocks of a page, in order, each with its section's heading
    (the nearest heading above it, of any level)."""
    found, heading, fence, body, numbered = [], "", None, [], 0
    for line in Path(path).read_text().splitlines():
        if fence is None and line.startswith("```"):
            fence, body = line[3:].strip(), []
        elif fence is not None and line.startswith("```"):
            block = Block(name_of(path), heading, fence, "".join(f"{b}\n" for b in body), numbered)
            numbered += 1 if block.commands else 0
            found.append(block)
            fence = None
        elif fence is not None:
            body.append(line)
        elif re.match(r"^#{1,6} ", line):
            heading = line.lstrip("#").strip()
    return found


class Shown(str):
    """A command as a page shows it, and where: its page, section and block,
    its place in the block, and the walk of the reading that found it."""

    def __new__(cls, text, block, position, walk):
        shown = super().__new__(cls, text)
        shown.page, shown.heading, shown.block, shown.position, shown.walk = \
            block.document, block.heading, block.number, position, walk
        return shown


def new_walk():
    return uuid.uuid4().hex[:16]


@dataclass(frozen=True)
class Section:
    heading: str
    files: dict  # name -> text
    commands: list  # in order, each a Shown of this reading's walk


def section(prefix, path=README):
    """The files and commands of the sections (and their subsections' own
    blocks are not included) whose heading starts with prefix; exactly one
    section must match. Each call is a walk of its own: the commands it
    returns are written down as run for it."""
    chosen = [b for b in blocks(path) if b.heading.startswith(prefix)]
    headings = sorted({b.heading for b in chosen})
    assert len(headings) == 1, f"{name_of(path)}: sections starting with {prefix!r}: {headings}"
    files = {b.file: b.text for b in chosen if b.file}
    walk = new_walk()
    return Section(headings[0], files, [Shown(c, b, i, walk) for b in chosen for i, c in enumerate(b.commands)])


PLACE_MARK = re.compile(r"^<!-- place: (\w+) -->$")


@dataclass(frozen=True)
class Place:
    """A section of a page that the suites run as typed, by the name its
    page gives it in a line `<!-- place: NAME -->` right under its heading:
    a heading is written on its page alone."""
    name: str
    page: str  # from the top of the tree

    @property
    def path(self):
        return TOP / self.page

    @property
    def heading(self):
        """The heading above the page's mark of this place."""
        lines = self.path.read_text().splitlines()
        marks = [i for i, line in enumerate(lines) if (m := PLACE_MARK.match(line)) and m.group(1) == self.name]
        assert len(marks) == 1, f"{self.page} marks the place {self.name} {len(marks)} times, not once"
        above = [line for line in lines[:marks[0]] if line.strip()]
        assert above and re.match(r"^#{1,6} ", above[-1]), \
            f"{self.page}: the mark of {self.name} is not right under a heading"
        return above[-1].lstrip("#").strip()

    def read(self):
        """Its files and commands, as a walk of its own (section())."""
        return section(self.heading, self.path)

    def commands(self, start=""):
        """Its commands that begin with start, as a walk of their own."""
        return [c for c in self.read().commands if c.startswith(start)]

    def files(self):
        return self.read().files

    def __str__(self):
        return f"{self.page}, {self.heading!r}"


# Every section a suite or tools/check runs, by what it holds, and the page
# that marks it.
GET_IT = Place("GET_IT", "README.md")  # the release image, loaded and pushed
CONTAINER = Place("CONTAINER", "README.md")  # the image, its entry point, docker run
CONTAINER_UNTOUCHED = Place("CONTAINER_UNTOUCHED", "README.md")  # its own container, beside an image without a shell
COMPOSE = Place("COMPOSE", "README.md")
COMPOSE_UNTOUCHED = Place("COMPOSE_UNTOUCHED", "README.md")  # the release image beside an untouched one
KUBERNETES = Place("KUBERNETES", "README.md")  # pod.yaml, kubectl apply
UNTOUCHED_IMAGE = Place("UNTOUCHED_IMAGE", "README.md")  # pod-untouched.yaml, kubectl apply
BUILD_AND_TEST = Place("BUILD_AND_TEST", "README.md")  # tools/demo, tools/check
LIFELINE = Place("LIFELINE", "docs/servers.md")
IMAGE_MOUNT = Place("IMAGE_MOUNT", "docs/containers.md")
COMPOSE_PAGE = "docs/compose.md"  # its files and commands, all of them
SIDECAR = Place("SIDECAR", "docs/kubernetes.md")  # job.yaml
POD_PLAYED = Place("POD_PLAYED", "docs/kubernetes.md")  # podman kube play
NATIVE_SIDECAR = Place("NATIVE_SIDECAR", "docs/kubernetes.md")
IMAGE_VOLUME = Place("IMAGE_VOLUME", "docs/kubernetes.md")
RESTART_RULES = Place("RESTART_RULES", "docs/kubernetes.md")
ACROSS_NODES = Place("ACROSS_NODES", "docs/kubernetes.md")
UNTOUCHED_ACROSS_NODES = Place("UNTOUCHED_ACROSS_NODES", "docs/kubernetes.md")
JOB = Place("JOB", "docs/kubernetes.md")
BUILDING = Place("BUILDING", "docs/building.md")
RELEASE_FILES = Place("RELEASE_FILES", "docs/release.md")
VERIFY = Place("VERIFY", "docs/release.md")
APT = Place("APT", "docs/release.md")
RESIGN = Place("RESIGN", "docs/release.md")  # the apt repository past its Valid-Until, signed again
PUBLISH = Place("PUBLISH", "docs/release.md")  # tools/publish to a registry
VERIFY_IMAGE = Place("VERIFY_IMAGE", "docs/release.md")  # cosign verify, provenance.rego
OWN_SUITES = Place("OWN_SUITES", "docs/testing.md")
DAEMON_SUITES = Place("DAEMON_SUITES", "docs/testing.md")
BENCHMARK = Place("BENCHMARK", "docs/benchmark.md")
PLACES = {name: value for name, value in list(globals().items()) if isinstance(value, Place)}


def files_of(folder, *places, extra=None):
    """A folder with the files of these places (later ones win), as the
    commands find them: a script executable, as a user makes it."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for place in places:
        for file, text in place.files().items():
            (folder / file).write_text(text)
            if text.startswith("#!"):
                os.chmod(folder / file, 0o755)
    for file, text in (extra or {}).items():
        (folder / file).write_text(text)
    return folder


def lookup(command, paths=None):
    """The one place the pages show command, as a walk of its own."""
    found = [(b, i) for path in paths or documents() for b in blocks(path) for i, c in enumerate(b.commands)
             if c == command]
    assert len(found) == 1, f"`{command}` is shown {len(found)} times, not once: " \
                            f"{[(b.document, b.heading) for b, _ in found]}"
    return Shown(command, found[0][0], found[0][1], new_walk())


def shown(paths=None):
    """Every (document, heading, command) that the pages show, in order."""
    return [(b.document, b.heading, c) for path in paths or documents() for b in blocks(path) for c in b.commands]


def files(paths=None):
    """Every file the pages show, as (document, heading, name, text)."""
    return [(b.document, b.heading, b.file, b.text) for path in paths or documents() for b in blocks(path) if b.file]


# --- The record ----------------------------------------------------------------------


def _registry_as_folder(shown):
    found = re.search(r"docker://\S+", shown)
    return found and re.escape(shown[:found.start()]) + r"oci:/\S+" + re.escape(shown[found.end():])


# How a command shown may be executed and still count as the one shown:
# each rewriting of the shown line, as a pattern of the executed one.
RUN_AS = {
    "podman for docker": lambda shown: re.escape(re.sub(r"^docker ", "podman ", shown)),
    "a compose tool's own name for docker compose": lambda shown: shown.startswith("docker compose ") and (
        r"(docker-compose|podman-compose|docker compose) " + re.escape(shown[len("docker compose "):])),
    "a local folder for the registry": _registry_as_folder,
}


def runs_as(shown, executed):
    """Whether the executed line is the shown one, as RUN_AS allows."""
    if " ".join(executed.split()) == " ".join(shown.split()):
        return True
    patterns = [rewrite(" ".join(shown.split())) for rewrite in RUN_AS.values()]
    return any(p and re.fullmatch(p, " ".join(executed.split())) for p in patterns)


def ran(command, status, executed=None, where=""):
    """Writes down that a command of the pages ran, once it has: command is
    a Shown, which says where it was shown and for which walk, executed the
    line as it was run (the shown one, unless RUN_AS rewrote it), and where
    says where it ran, if not as a user would."""
    if not isinstance(command, Shown):
        raise TypeError(f"`{command}` was not read from a page (docs.section or docs.lookup): "
                        "the record must say where it is shown")
    folder = os.environ.get(RECORD)
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    fields = [f"{time.time():.6f}", str(status), " ".join(command.split()), " ".join((executed or command).split()),
              where, command.page, command.heading, str(command.block), command.walk]
    with open(os.path.join(folder, f"{os.getpid()}.tsv"), "a") as record:
        record.write("\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields) + "\n")


@dataclass(frozen=True)
class Entry:
    time: float
    status: int
    command: str
    executed: str
    where: str
    page: str  # where the command is shown: page, heading, block (None: the one block of its section that shows it)
    heading: str
    block: object
    walk: str
    typist: str  # who ran it: one process, one file of the record


def entries(folder, pid=None):
    """Everything a run wrote down (one process's alone), oldest first; a
    line that is not a record's raises."""
    found = []
    pattern = f"{pid}.tsv" if pid else "*.tsv"
    for path in sorted(Path(folder).glob(pattern)) if folder and os.path.isdir(folder) else []:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            fields = line.split("\t")
            if len(fields) != 9:
                raise ValueError(f"{path}, line {number}: {len(fields)} fields, not 9: {line!r}")
            block = int(fields[7]) if fields[7] else None
            found.append(Entry(float(fields[0]), int(fields[1]), fields[2], fields[3], fields[4], fields[5],
                               fields[6], block, fields[8], path.stem))
    return sorted(found, key=lambda e: e.time)


def _in_order(positions):
    """Whether positions run 0, 1, 2, ... in that order, as a subsequence."""
    wanted = 0
    for position in positions:
        if position == wanted:
            wanted += 1
    return wanted


def problems(folder, paths=None, running=()):
    """What the record says against the pages: each command written down
    for a place that does not show it; each command shown that never ran
    with status 0 for its block, or ran only in walks that had not run the
    commands before it in its block first; and each walk that ran a block's
    commands out of its order, whichever processes ran them. The commands
    of running are the one whose run this is: they need no record."""
    record = entries(folder)
    pages = paths or documents()
    shown_blocks = {}  # (page, heading, block) -> its commands
    for path in pages:
        for b in blocks(path):
            if b.commands:
                shown_blocks[(b.document, b.heading, b.number)] = b.commands
    names = {name_of(p) for p in pages}
    found, placed = [], []
    for e in record:
        if e.page not in names:
            continue
        block = e.block
        if block is None:  # named by section only: the one block there that shows it
            candidates = [n for (p, h, n), cs in shown_blocks.items() if p == e.page and h == e.heading and
                          e.command in cs]
            block = candidates[0] if len(candidates) == 1 else None
        commands = shown_blocks.get((e.page, e.heading, block))
        if commands is None or e.command not in commands:
            found.append(f"{e.page}, {e.heading!r}: `{e.command}` was written down as run there, "
                         f"where the page does not show it ({e.typist})")
            continue
        if not runs_as(e.command, e.executed):
            found.append(f"{e.page}, {e.heading!r}: `{e.command}` was written down as run, but what ran was "
                         f"`{e.executed}` ({e.typist})")
            continue
        placed.append((e, block))
    good = [(e, n) for e, n in placed if e.status == 0]
    for (page, heading, number), commands in shown_blocks.items():
        mine = [(e, n) for e, n in placed if e.page == page and e.heading == heading and n == number]
        for position, command in enumerate(commands):
            if command in running:
                continue
            said = [e for e, _ in mine if e.command == command]
            ok = [e for e in said if e.status == 0]
            if not ok:
                how = f"it failed with status {said[-1].status}" if said else "nothing ran it"
                found.append(f"{page}, {heading!r}: `{command}`: {how}")
                continue
            # A walk that ran every command before it in the block, in order, first.
            complete = False
            for e in ok:
                before = [w.command for w, n in good if w.walk == e.walk and n == number and w.page == page
                          and w.heading == heading and w.time <= e.time]
                steps = [commands.index(c) for c in before if c in commands[:position + 1]]
                if _in_order(steps) > position:
                    complete = True
                    break
            if not complete:
                found.append(f"{page}, {heading!r}: `{command}` ran only in walks that had not run "
                             f"`{commands[position - 1]}` before it, as its block shows")
    # Each walk keeps each block's order, whoever ran its commands.
    walks = sorted({(e.walk, e.page, e.heading, n) for e, n in good})
    for walk, page, heading, number in walks:
        commands = shown_blocks[(page, heading, number)]
        ran = [e for e, n in good if e.walk == walk and e.page == page and e.heading == heading and n == number]
        last = -1
        for e in ran:
            places = [i for i, c in enumerate(commands) if c == e.command]
            later = [i for i in places if i >= last]
            if not later:
                typists = ", ".join(sorted({r.typist for r in ran}))
                found.append(f"{page}, {heading!r}: `{e.command}` ran after `{commands[last]}`, which its block "
                             f"shows after it (walk {walk}, run by {typists})")
                break
            last = later[0]
    return found

"""The code that the README and docs/ show, and the record of what a run ran.

One extractor for the suites and tools/check-docs. A fenced block whose
first line (after a #! line) is `# NAME: what it is` is the file NAME;
every other `sh` block holds commands, one a line, where a line that ends
in a backslash goes on in the next, and a `#` that starts a line or follows
a blank starts a comment, which is dropped. Blocks of other kinds are
output, or files without a name, and hold no commands.

The record: every command a page shows is run by a test or by tools/check
as the page shows it, and each is written down as it runs, with its exit
status and any substitution the run had to make (a registry named in the
page replaced by a local one, podman for Docker's command). The folder named
by CONN_WATCHDOG_RECORD holds one file per process, a line per command:
time, status, command, substitution, separated by tabs.
"""

import os
import re
import time
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
README = TOP / "README.md"
FILE_NAME = re.compile(r"^# ([A-Za-z][\w.-]*): ")
RECORD = "CONN_WATCHDOG_RECORD"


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
    found, heading, fence, body = [], "", None, []
    for line in Path(path).read_text().splitlines():
        if fence is None and line.startswith("```"):
            fence, body = line[3:].strip(), []
        elif fence is not None and line.startswith("```"):
            found.append(Block(name_of(path), heading, fence, "".join(f"{b}\n" for b in body)))
            fence = None
        elif fence is not None:
            body.append(line)
        elif re.match(r"^#{1,6} ", line):
            heading = line.lstrip("#").strip()
    return found


@dataclass(frozen=True)
class Section:
    heading: str
    files: dict  # name -> text
    commands: list  # in order


def section(prefix, path=README):
    """The files and commands of the sections (and their subsections' own
    blocks are not included) whose heading starts with prefix; exactly one
    section must match."""
    chosen = [b for b in blocks(path) if b.heading.startswith(prefix)]
    headings = sorted({b.heading for b in chosen})
    assert len(headings) == 1, f"{name_of(path)}: sections starting with {prefix!r}: {headings}"
    files = {b.file: b.text for b in chosen if b.file}
    return Section(headings[0], files, [c for b in chosen for c in b.commands])


def shown(paths=None):
    """Every (document, heading, command) that the pages show, in order."""
    return [(b.document, b.heading, c) for path in paths or documents() for b in blocks(path) for c in b.commands]


def files(paths=None):
    """Every file the pages show, as (document, heading, name, text)."""
    return [(b.document, b.heading, b.file, b.text) for path in paths or documents() for b in blocks(path) if b.file]


# --- The record ----------------------------------------------------------------------


def ran(command, status, substitution=""):
    """Writes down that a command of the pages ran, as the pages show it."""
    folder = os.environ.get(RECORD)
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    line = "\t".join([f"{time.time():.6f}", str(status), " ".join(command.split()), substitution]) + "\n"
    with open(os.path.join(folder, f"{os.getpid()}.tsv"), "a") as record:
        record.write(line)


@dataclass(frozen=True)
class Entry:
    time: float
    status: int
    command: str
    substitution: str
    typist: str  # who ran it: one process, one file of the record


def entries(folder, pid=None):
    """Everything a run wrote down (one process's alone), oldest first."""
    found = []
    pattern = f"{pid}.tsv" if pid else "*.tsv"
    for path in sorted(Path(folder).glob(pattern)) if folder and os.path.isdir(folder) else []:
        for line in path.read_text().splitlines():
            fields = line.split("\t")
            if len(fields) == 4:
                found.append(Entry(float(fields[0]), int(fields[1]), fields[2], fields[3], path.stem))
    return sorted(found, key=lambda e: e.time)


def problems(folder, paths=None):
    """What the record says against the pages: each command shown that
    never ran with status 0, and each section whose commands someone ran
    out of the order it shows them. Each typist (a process of the run)
    follows a section's order in what it ran of it: a section may show
    alternatives, such as a line for podman and one for Docker, that
    different typists run side by side."""
    record = entries(folder)
    good = [e for e in record if e.status == 0]
    found = []
    for path in paths or documents():
        page = [(b.heading, c) for b in blocks(path) for c in b.commands]
        for heading, command in page:
            if not any(e.command == command for e in good):
                said = [e for e in record if e.command == command]
                how = f"it failed with status {said[-1].status}" if said else "nothing ran it"
                found.append(f"{name_of(path)}, {heading!r}: `{command}`: {how}")
        # Each section in order, for each typist: a chain of its runs, each
        # after the one before, for the section's commands it ran.
        for typist in sorted({e.typist for e in good}):
            mine = [e for e in good if e.typist == typist]
            after, previous, before = 0.0, None, None
            for heading, command in page:
                if heading != previous:
                    after, previous, before = 0.0, heading, None
                times = [e.time for e in mine if e.command == command]
                if not times:
                    continue
                later = [t for t in times if t >= after]
                if not later:
                    found.append(f"{name_of(path)}, {heading!r}: `{command}` ran only before `{before}`, "
                                 f"which the section shows ahead of it ({typist})")
                    continue
                after, before = min(later), command
    return found

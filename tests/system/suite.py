"""The one shape of the suites that drive daemons.

A suite declares its cases as a table: case id -> a frozen dataclass of
what the case needs. One session fixture runs the cases of the table
(side by side where they are independent) and returns their results as a
read-only mapping, case id -> a frozen row of what was seen (a tuple of
rows for a case that runs several times). The tests take that mapping and
assert on one row each, so a failure names the case and says what was seen.
The tables a suite prints at the end go through report(), into pytest's
stash, and conftest's terminal summary prints them. A table with a key is
also a table of a page of docs/: the page shows it after a line
`<!-- measured: KEY -->`. The session writes this run's table to
build/measured/KEY.md, and fails when the page's table has other rows than
the run's: a page that says what the suites no longer measure, or leaves
out what they do.

`pytest --case ID` (repeatable) runs only those cases of every table; the
tests of the others are skipped.
"""

import concurrent.futures
import os
import re
import statistics
import traceback
from dataclasses import dataclass, make_dataclass
from pathlib import Path
from types import MappingProxyType

import pytest

CI = os.environ.get("CI") == "true"
TOP = Path(__file__).resolve().parents[2]
STAND_INS = Path(__file__).resolve().parent / "stand-ins"  # files of the stand-in images
REFUSED = "Failed to connect to server: Connection refused"  # the watchdog's words for a try nothing listened to
REPORTS = pytest.StashKey()  # [(title, text)] for the end of the run
SELECTED = pytest.StashKey()  # the case ids of --case, or None for all


def skip_if(reason):
    """Skips the test when reason is not None (a failure under CI)."""
    if reason:
        pytest.skip(reason)


def report(config, title, text, key=None):
    """A table for the end of the run, and with a key, for its page of docs/."""
    if text:
        config.stash.setdefault(REPORTS, []).append((title, text, key))


MEASURED = TOP / "build/measured"


def page_table(key):
    """(page, the rows of its table for key) or (None, None) where no page shows it."""
    for page in sorted((TOP / "docs").glob("*.md")):
        lines = page.read_text().splitlines()
        if f"<!-- measured: {key} -->" in lines:
            at = lines.index(f"<!-- measured: {key} -->") + 1
            table = []
            for line in lines[at:]:
                if not line.startswith("|"):
                    if table:
                        break
                    continue
                table.append(line)
            return page, table
    return None, None


def cells_of(table_lines):
    """The rows of a Markdown table (header first, the rule left out), each a list of cells."""
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in table_lines]
    return rows[:1] + rows[2:]


# A number on its own: not part of a word, a name, a version or an option
# (ipv6, watch-10, 1m20s, v1.20.2 and kill -9 are words).
_N = r"(?<![\w.\-/:])\d+(?:\.\d+)?(?![\w.\-/])"
FIGURE = re.compile(rf"(?P<m>{_N}) \((?P<lo>{_N}) to (?P<hi>{_N})\)"
                    rf"|(?P<a>{_N}) to (?P<b>{_N})"
                    rf"|(?P<op>under|below|at most|over|above|at least) (?P<v>{_N})"
                    rf"|(?P<n>{_N})")
INFINITY = float("inf")


@dataclass(frozen=True)
class Figure:
    """A number of a table, as the interval it stands for: a plain number
    is exact; a range, a median with its range, or a bound states a
    tolerance."""
    low: float
    high: float
    low_open: bool = False
    high_open: bool = False
    text: str = ""

    def holds(self, other):
        """Whether every value of other lies in this interval."""
        above = other.low > self.low or (other.low == self.low and not (self.low_open and not other.low_open))
        below = other.high < self.high or (other.high == self.high and not (self.high_open and not other.high_open))
        return above and below


def figure(found):
    if found.group("m"):
        return Figure(float(found.group("lo")), float(found.group("hi")), text=found.group(0))
    if found.group("a"):
        return Figure(float(found.group("a")), float(found.group("b")), text=found.group(0))
    if found.group("op"):
        value, op = float(found.group("v")), found.group("op")
        if op in ("under", "below"):
            return Figure(-INFINITY, value, high_open=True, text=found.group(0))
        if op == "at most":
            return Figure(-INFINITY, value, text=found.group(0))
        if op in ("over", "above"):
            return Figure(value, INFINITY, low_open=True, text=found.group(0))
        return Figure(value, INFINITY, text=found.group(0))
    return Figure(float(found.group("n")), float(found.group("n")), text=found.group(0))


def shape(cell):
    """A cell's words with each figure as •, and its figures in order; code
    (between backquotes) is words only."""
    words, figures, at = [], [], 0
    for part in re.split(r"(`[^`]*`)", cell):
        if part.startswith("`"):
            words.append(part)
            continue
        for found in FIGURE.finditer(part):
            figures.append(figure(found))
        words.append(FIGURE.sub("•", part))
    return "".join(words), figures


def cell_problem(said, seen):
    """Why a page's cell does not hold what a run measured, or None: its
    words must be the run's, each plain number equal, and each number the
    run measured within the range or bound the page gives in its place. A
    page's "either A or B" holds what either holds: an outcome that differs
    from run to run, as the page says."""
    if said.startswith("either "):
        choices = said[len("either "):].split(" or ")
        problems = [cell_problem(choice, seen) for choice in choices]
        return None if None in problems else f"neither {' nor '.join(repr(c) for c in choices)}"
    said_shape, said_figures = shape(said)
    seen_shape, seen_figures = shape(seen)
    if said_shape != seen_shape:
        return "other words"
    for page, run in zip(said_figures, seen_figures):
        # A plain number on the page is a point: only itself lies there.
        if not page.holds(run):
            return f"{run.text} is outside {page.text}"
    return None


def table_problems(shown, measured):
    """What a page's table (its lines) says against a run's: other columns,
    other rows, or a cell that does not hold what the run measured."""
    said, seen = cells_of(shown), cells_of(measured)
    if not said or said[0] != seen[0]:
        return [f"its columns are {said[0] if said else []}, this run's {seen[0]}"]
    if [r[0] for r in said[1:]] != [r[0] for r in seen[1:]]:
        return [f"its rows are {[r[0] for r in said[1:]]}, this run measured {[r[0] for r in seen[1:]]}"]
    problems = []
    for page_row, run_row in zip(said[1:], seen[1:]):
        if len(page_row) != len(run_row):
            problems.append(f"row {page_row[0]!r} has {len(page_row)} cells, this run's {len(run_row)}")
            continue
        for column, page_cell, run_cell in zip(seen[0][1:], page_row[1:], run_row[1:]):
            why = cell_problem(page_cell, run_cell)
            if why:
                problems.append(f"row {page_row[0]!r}, column {column!r}: the page says {page_cell!r}, "
                                f"this run measured {run_cell!r} ({why})")
    return problems


def compare_page(key, text):
    """Writes this run's table for key; what the page that shows it says against it."""
    MEASURED.mkdir(parents=True, exist_ok=True)
    (MEASURED / f"{key}.md").write_text(text + "\n")
    page, table = page_table(key)
    if page is None:
        return f"no page of docs/ shows the table {key} (a line <!-- measured: {key} --> before it)"
    problems = table_problems(table, text.splitlines())
    if problems:
        return (f"{page.relative_to(TOP)}: its table {key} does not hold what this run measured (this run's "
                f"table is in {MEASURED.relative_to(TOP)}/{key}.md):\n  " + "\n  ".join(problems))
    return None


@dataclass(frozen=True)
class Broken:
    """The row of a case whose run raised: what it raised, where."""
    error: str


def run_table(config, cases, run_one, workers=1):
    """run_one(case id, case) for every selected case, at most workers at a
    time; case id -> its row, or Broken with the error it raised."""
    chosen = config.stash.get(SELECTED, None)
    ids = [cid for cid in cases if chosen is None or cid in chosen]

    def attempt(cid):
        try:
            return run_one(cid, cases[cid])
        except Exception:  # the case's own test reports it
            return Broken(traceback.format_exc(limit=-8))

    if workers <= 1 or len(ids) <= 1:
        rows = {cid: attempt(cid) for cid in ids}
    else:
        with concurrent.futures.ThreadPoolExecutor(min(workers, len(ids)), thread_name_prefix="case") as pool:
            futures = {cid: pool.submit(attempt, cid) for cid in ids}
            rows = {cid: future.result() for cid, future in futures.items()}
    return MappingProxyType(rows)


def row(results, case):
    """The row of one case: the test fails with the error of a case that
    broke, and is skipped for a case that --case left out."""
    if case not in results:
        pytest.skip(f"{case} was not run (--case)")
    found = results[case]
    if isinstance(found, Broken):
        pytest.fail(f"the run of {case} broke:\n{found.error}", pytrace=False)
    return found


def seconds(value):
    return "-" if value is None else f"{value:.3f}"


def spread(values):
    """A set of times as a table shows it: one value, or the median and range."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return seconds(values[0])
    return f"{statistics.median(values):.3f} ({min(values):.3f} to {max(values):.3f})"


def markdown(header, lines):
    """A Markdown table."""
    text = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    text += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(text)


def freeze(namespace, name="Seen"):
    """A frozen row with the fields of a namespace that a scenario filled in."""
    fields = vars(namespace)
    kind = make_dataclass(name, list(fields), frozen=True)
    return kind(**fields)

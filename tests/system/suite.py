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
import statistics
import traceback
from dataclasses import dataclass, make_dataclass
from pathlib import Path
from types import MappingProxyType

import pytest

CI = os.environ.get("CI") == "true"
TOP = Path(__file__).resolve().parents[2]
STAND_INS = Path(__file__).resolve().parent / "stand-ins"  # files of the stand-in images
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


def first_column(table_lines):
    return [line.strip("|").split("|")[0].strip() for line in table_lines[2:]]


def compare_page(key, text):
    """Writes this run's table for key; what the page that shows it says against it."""
    MEASURED.mkdir(parents=True, exist_ok=True)
    (MEASURED / f"{key}.md").write_text(text + "\n")
    page, table = page_table(key)
    if page is None:
        return f"no page of docs/ shows the table {key} (a line <!-- measured: {key} --> before it)"
    shown, measured = first_column(table), first_column(text.splitlines())
    if shown != measured:
        return (f"{page.relative_to(TOP)}: its table {key} has the rows {shown}, this run measured {measured}; "
                f"this run's table is in {MEASURED.relative_to(TOP)}/{key}.md")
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

"""The one shape of the suites that drive daemons.

A suite declares its cases as a table: case id -> a frozen dataclass of
what the case needs. One session fixture runs the cases of the table
(side by side where they are independent) and returns their results as a
read-only mapping, case id -> a frozen row of what was seen (a tuple of
rows for a case that runs several times). The tests take that mapping and
assert on one row each, so a failure names the case and says what was seen.
The tables a suite prints at the end go through report(), into pytest's
stash, and conftest's terminal summary prints them. A measured table
(measured.py) is also written down as this run's record, and the session
fails where the run does not keep the promise of the reference its page
shows.

`pytest --case ID` (repeatable) runs only those cases of every table; the
tests of the others are skipped.
"""

import concurrent.futures
import os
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


def release_image(programs):
    """The release image archive the suites load, which tools/release writes
    into dist/: its path, or a failure that says so."""
    archive = programs["archive"]
    assert archive and os.path.exists(archive), \
        f"the release image {archive} is missing: tools/release writes it into dist/"
    return archive


def skip_if(reason):
    """Skips the test when reason is not None (a failure under CI)."""
    if reason:
        pytest.skip(reason)


def report(config, title, table):
    """A table for the end of the run: a measured.Table, which the session
    also writes down and holds to its reference (measured.py), or text."""
    if table and (isinstance(table, str) or table.rows):
        config.stash.setdefault(REPORTS, []).append((title, table))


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


def freeze(namespace, name="Seen"):
    """A frozen row with the fields of a namespace that a scenario filled in."""
    fields = vars(namespace)
    kind = make_dataclass(name, list(fields), frozen=True)
    return kind(**fields)

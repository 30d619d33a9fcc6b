"""Measured tables: what a run saw, the reference a page shows, and the
promise every run keeps.

A suite's table is data, not text. Each row holds, for each column after
its label, a cell: the values its case's repetitions gave, one each. A
value is a number of seconds (a figure), or words (an outcome: "yes",
"143", "never"), or None where the column does not apply ("-").

A run writes its tables to MEASURED/KEY.json, its record. A page shows a
table between the lines `<!-- measured: KEY -->` and `<!-- end: KEY -->`,
rendered from the table's reference, docs/measured/KEY.json, which
tools/measure writes from the records of reference runs and nothing else
writes: each figure the median of its repetitions and their range, each
outcome counted ("3 of 3 back"), and under the table when and where the
reference ran. A reference holds one run alone on an idle machine, and, as a
reference of its own, runs on two CPUs beside other runs; the page shows the
second where the first's promise does not hold it, and every run is held to
the second then, but one that asks for the first.

The promise (RULE): every run holds each held cell to the reference of its
condition: the same outcome, and each figure under the larger of FACTOR
times the slowest repetition of the reference's cell and the column's
margin. A cell whose outcome differs from run to run (the reference's
repetitions differ, or the suite says so) is shown and not held.
"""

import json
import math
import os
import re
import statistics
import time
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
PAGES = TOP / "docs"
REFERENCES = TOP / "docs/measured"
FACTOR = 5
UNHELD = "†"  # marks a shown cell that no run is held to
IDLE, LOADED = "idle", "loaded"
MEASURING = "CONN_WATCHDOG_MEASURING"  # "1" while tools/measure runs the suites for a new reference


def measured_folder():
    """Where this run writes its records."""
    return Path(os.environ.get("CONN_WATCHDOG_MEASURED") or TOP / "build/measured")


def cpus():
    return len(os.sched_getaffinity(0))


# --- Tables -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Timing:
    """How a figure is timed, and its margin: the smallest difference that
    way of timing tells apart on a busy machine (docs/testing.md), in unit."""
    margin: float
    said: str
    unit: str = "s"


# Each figure is timed one of these ways; the margins are the largest
# differences seen, on two loaded CPUs, between figures that time the same
# moment the same way (two workers ended by one close, say), rounded up.
SIGNAL = Timing(0.5, "a process's end, seen through a pidfd, after a signal or a close")
COMMAND = Timing(1, "a command of an engine or a compose tool, or a poll of one")
KUBELET = Timing(5, "the kubelet's own doing")
CLUSTER = Timing(5, "a command through the cluster's API, and containerd's events")
API_SECONDS = Timing(2, "the Kubernetes API's whole seconds, one at each end")
TIME_OUT = Timing(1, "a server's own time-out")
COUNT = Timing(0, "a count that follows the machine's speed")


@dataclass(frozen=True)
class Column:
    """A column after the label: figures, timed one way (timing), or words
    (timing None); held=False shows it and holds none of it."""
    name: str
    timing: Timing = None
    held: bool = True

    @property
    def figures(self):
        return self.timing is not None

    @property
    def margin(self):
        return self.timing.margin if self.timing else None

    @property
    def unit(self):
        return self.timing.unit if self.timing else ""


def values_of(cell):
    """A cell as the list of its repetitions' values."""
    if isinstance(cell, (list, tuple)):
        return [clean(v) for v in cell]
    return [clean(cell)]


def clean(value):
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return round(value, 6)
    return value


class Table:
    """A table a suite measured: columns, and rows added in order."""

    def __init__(self, key, label, columns, versions=None):
        self.key, self.label, self.columns = key, label, list(columns)
        self.versions = dict(versions or {})
        self.rows = []

    def add(self, label, *cells, unheld=(), timed=None):
        """A row: one cell a column; unheld names the columns whose outcome
        here differs from run to run by nature, and timed says how this
        row's figures are timed where not as their columns'."""
        assert len(cells) == len(self.columns), f"{self.key}, {label}: {len(cells)} cells, " \
                                                f"{len(self.columns)} columns"
        names = {c.name for c in self.columns}
        assert set(unheld) <= names, f"{self.key}, {label}: no such columns {set(unheld) - names}"
        row = {"label": label, "cells": [values_of(c) for c in cells], "unheld": sorted(unheld)}
        if timed:
            row["timed"] = {"margin": timed.margin, "said": timed.said, "unit": timed.unit}
        self.rows.append(row)

    def record(self):
        return {"key": self.key, "label": self.label,
                "columns": [{"name": c.name, "timing": c.timing and vars(c.timing), "held": c.held}
                            for c in self.columns],
                "run": {"date": time.strftime("%Y-%m-%d", time.gmtime()), "cpus": cpus(),
                        "machine": os.cpu_count(), "versions": self.versions},
                "rows": self.rows}


def columns_of(record):
    return [Column(c["name"], Timing(**c["timing"]) if c["timing"] else None, c["held"]) for c in record["columns"]]


def margin_of(column, row):
    """A cell's margin: its column's, or its row's where that row is timed
    in a way that adds more noise."""
    return max(column.margin, row["timed"]["margin"]) if column.figures and "timed" in row else column.margin


def write_record(table, folder=None):
    folder = Path(folder or measured_folder())
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{table.key}.json"
    path.write_text(json.dumps(table.record(), indent=1) + "\n")
    return path


# --- Figures and outcomes as a page shows them ----------------------------------------------


def figure(value):
    """Two significant digits, but never fewer than a whole number's."""
    if value == 0:
        return "0"
    size = abs(value)
    if size >= 10:
        return f"{value:.0f}"
    return f"{value:.{max(0, 1 - math.floor(math.log10(size)))}f}"


def numbers(values):
    return [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]


def words(value):
    return "-" if value is None else str(value)


def spread(values):
    """Figures as a page shows them: one, or the median and the range."""
    if figure(min(values)) == figure(max(values)):
        return figure(statistics.median(values))
    return f"{figure(statistics.median(values))} ({figure(min(values))} to {figure(max(values))})"


def cell_text(values, column):
    """A cell's repetitions as a page shows them: figures as their median
    and range, outcomes counted where there are several, and both where a
    cell has both; in a column of words, numbers are words too."""
    if all(v is None for v in values):
        return "-"
    found = numbers(values) if column.figures else []
    others = [v for v in values if v not in found]
    if not others:
        return spread(found)
    counted = {}
    for v in others:
        counted[words(v)] = counted.get(words(v), 0) + 1
    if not found and len(counted) == 1 and len(values) == 1:
        return words(others[0])
    parts = [f"{spread(found)} in {len(found)} of {len(values)}"] if found else []
    # A number among words (an exit status) after its count would read as one more.
    parts += [f"{text} in {n} of {len(values)}" if re.fullmatch(r"-?\d+", text) else f"{n} of {len(values)} {text}"
              for text, n in counted.items()]
    return ", ".join(parts)


# --- The promise ------------------------------------------------------------------------------

RULE = (f"each figure under {FACTOR} times the slowest repetition of its reference, "
        "or under its column's margin where that is larger; each outcome the same")


def uniform(column, values):
    """Whether a cell's repetitions give one outcome: in a column of
    figures all figures, or all the same words; elsewhere all the same."""
    if column.figures and len(numbers(values)) == len(values):
        return True
    return len({words(v) for v in values}) == 1 and not (column.figures and numbers(values))


def held(column, reference_row, index):
    """Whether a run is held to this cell of the reference."""
    return column.held and column.name not in reference_row["unheld"] and \
        uniform(column, reference_row["cells"][index])


def bound(margin, values):
    """The figure every run stays under, for a reference cell's figures."""
    return max(FACTOR * max(values), margin or 0)


def cell_problem(column, said, seen, margin=None):
    """Why a run's cell does not keep the promise of the reference's, or None."""
    if column.figures and numbers(said):
        if len(numbers(seen)) != len(seen):
            return f"{cell_text(seen, column)}, where the reference has figures"
        limit = bound(column.margin if margin is None else margin, said)
        over = [v for v in seen if v >= limit]
        if over:
            return f"{figure(max(over))} is not under {figure(limit)}"
        return None
    if not uniform(column, seen) or words(seen[0]) != words(said[0]):
        return f"{cell_text(seen, column)}, where the reference has {words(said[0])}"
    return None


def problems(reference, run):
    """What a run's record says against its reference (both as dicts)."""
    columns = columns_of(reference)
    if [c["name"] for c in run["columns"]] != [c.name for c in columns]:
        return [f"its columns are {[c['name'] for c in run['columns']]}, the reference's {[c.name for c in columns]}"]
    said = {r["label"]: r for r in reference["rows"]}
    seen = {r["label"]: r for r in run["rows"]}
    if list(said) != list(seen):
        return [f"its rows are {list(seen)}, the reference's {list(said)}"]
    found = []
    for label, row in said.items():
        mine = seen[label]
        for index, column in enumerate(columns):
            if sorted(mine["unheld"]) != sorted(row["unheld"]):
                found.append(f"row {label!r}: the suite holds other cells ({mine['unheld']}) than the reference "
                             f"({row['unheld']})")
                break
            if not held(column, row, index):
                continue
            why = cell_problem(column, row["cells"][index], mine["cells"][index], margin_of(column, row))
            if why:
                found.append(f"row {label!r}, column {column.name!r}: {why} "
                             f"(the reference: {cell_text(row['cells'][index], column)})")
    return found


def differs(idle, loaded):
    """Whether the idle reference's promise does not hold the loaded one."""
    return bool(problems(idle, loaded)) or any(
        held(c, r, i) != held(c, s, i) for r, s in zip(idle["rows"], loaded["rows"])
        for i, c in enumerate(columns_of(idle)))


# --- References -------------------------------------------------------------------------------


def reference_path(key):
    return REFERENCES / f"{key}.json"


def read_reference(key):
    """The committed reference of a table: {condition: record}, or None."""
    path = reference_path(key)
    return json.loads(path.read_text()) if path.exists() else None


def shows_loaded(references):
    """Whether a page shows the loaded reference: where the idle one's
    promise does not hold it."""
    return LOADED in references and (IDLE not in references or differs(references[IDLE], references[LOADED]))


def condition_for(references):
    """The reference a run is held to: the loaded one where the page shows
    it, unless the run asks for the idle one (CONN_WATCHDOG_REFERENCE=idle,
    on a machine that is as idle as that run's was); else the idle one."""
    if os.environ.get("CONN_WATCHDOG_REFERENCE") == IDLE and IDLE in references:
        return IDLE
    # A single idle run that held the loaded ones holds no tail they did
    # not show; the loaded runs' slowest is what a busy machine may see.
    return LOADED if LOADED in references else IDLE


def hold(table):
    """Writes this run's record of a table; what it says against the
    reference its condition holds it to, or None."""
    path = write_record(table)
    references = read_reference(table.key)
    where = f"(this run's record: {path})"
    if not references:
        return f"{table.key}: no reference in {reference_path(table.key).relative_to(TOP)}: tools/measure makes one {where}"
    condition = condition_for(references)
    found = problems(references[condition], json.loads(path.read_text()))
    if found:
        return (f"{table.key}: this run does not keep the promise of its {condition} reference "
                f"({reference_path(table.key).relative_to(TOP)}; {RULE}) {where}:\n  " + "\n  ".join(found))
    return None


def merge(records, condition, beside=0):
    """One reference of several runs' records of a table: every repetition
    of each cell, in the order of the runs."""
    first = records[0]
    for other in records[1:]:
        assert [r["label"] for r in other["rows"]] == [r["label"] for r in first["rows"]], \
            f"{first['key']}: the runs measured other rows"
        assert other["run"]["versions"] == first["run"]["versions"], \
            f"{first['key']}: the runs had other versions: {other['run']['versions']}, {first['run']['versions']}"
    rows = []
    for number, row in enumerate(first["rows"]):
        cells = [sum((r["rows"][number]["cells"][i] for r in records), []) for i in range(len(row["cells"]))]
        rows.append({**row, "cells": cells})
    dates = sorted({r["run"]["date"] for r in records})
    run = {"dates": dates, "cpus": min(r["run"]["cpus"] for r in records), "machine": first["run"]["machine"],
           "runs": len(records), "beside": beside, "condition": condition, "versions": first["run"]["versions"]}
    return {"key": first["key"], "label": first["label"], "columns": first["columns"], "run": run, "rows": rows}


def joined(reference, more):
    """A reference with more runs of its condition: every repetition of both."""
    assert [r["label"] for r in reference["rows"]] == [r["label"] for r in more["rows"]], \
        f"{reference['key']}: the runs measured other rows"
    assert reference["run"]["versions"] == more["run"]["versions"], f"{reference['key']}: other versions"
    rows = [{**row, "cells": [a + b for a, b in zip(row["cells"], other["cells"])]}
            for row, other in zip(reference["rows"], more["rows"])]
    run = {**reference["run"], "dates": sorted(set(reference["run"]["dates"]) | set(more["run"]["dates"])),
           "cpus": min(reference["run"]["cpus"], more["run"]["cpus"]),
           "runs": reference["run"]["runs"] + more["run"]["runs"]}
    return {**reference, "run": run, "rows": rows}


# --- Rendering --------------------------------------------------------------------------------


def markdown(header, lines):
    text = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    text += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(text)


def table_text(reference):
    columns = columns_of(reference)
    lines = []
    for row in reference["rows"]:
        cells = [cell_text(values, c) for values, c in zip(row["cells"], columns)]
        marked = [text + (UNHELD if c.held and not held(c, row, i) else "")
                  for i, (c, text) in enumerate(zip(columns, cells))]
        lines.append([row["label"], *marked])
    return markdown([reference["label"], *(c.name for c in columns)], lines)


def where_text(run):
    """When and where a reference ran, and what."""
    when = run["dates"][0] if len(run["dates"]) == 1 else f"{run['dates'][0]} to {run['dates'][-1]}"
    runs = "one run" if run["runs"] == 1 else f"{run['runs']} runs"
    if run["beside"]:
        how = f"{runs}, each on {run['cpus']} CPUs of its own beside {run['beside']} other runs"
    else:
        how = f"{runs} alone on {run['cpus']} CPUs"
    versions = ", ".join(f"{name} {version}" for name, version in run["versions"].items())
    return f"{when}, {how}" + (f"; {versions}" if versions else "")


def margins_text(reference):
    """Each margin of a table's held figures, with how they are timed and
    where: its columns, and the rows that are timed otherwise."""
    found = {}  # (margin, unit, said) -> [columns], [rows]
    for c in columns_of(reference):
        if c.figures and c.held:
            found.setdefault((c.margin, c.unit, c.timing.said), ([], []))[0].append(c.name)
    for row in reference["rows"]:
        if "timed" in row:
            timed = row["timed"]
            found.setdefault((timed["margin"], timed["unit"], timed["said"]), ([], []))[1].append(row["label"])
    parts = []
    for (margin, unit, said), (columns, rows) in found.items():
        where = "; ".join(filter(None, [", ".join(columns), rows and "the rows " + ", ".join(rows)]))
        parts.append(f"{figure(margin)} {unit} for {said} ({where})")
    return "; ".join(parts)


def promise_text(reference, who="Every run is"):
    columns = columns_of(reference)
    if not any(c.held for c in columns):
        return "Shown, not held by the rule."
    margins = margins_text(reference)
    text = (f"{who} held to these figures (the rule: docs/testing.md): each under five times the slowest of "
            f"its cell, or its margin where that is more: {margins}; each outcome as shown."
            if margins else f"{who} held to these outcomes, each as shown (docs/testing.md).")
    if any(not held(c, r, i) and c.held for r in reference["rows"] for i, c in enumerate(columns)):
        text += f" {UNHELD} Differs from run to run: shown, not held."
    unheld = [c.name for c in columns if not c.held]
    if unheld:
        text += f" Shown, not held: {', '.join(unheld)}."
    return text


def render(key, references=None):
    """The block a page shows for a table: the idle reference, and the
    loaded one where the idle's promise does not hold it."""
    references = references or read_reference(key)
    assert references, f"no reference for {key}"
    first = references.get(IDLE) or references[LOADED]
    loaded = references.get(LOADED)
    both = IDLE in references and loaded is not None
    who = "A run that asks for it (CONN_WATCHDOG_REFERENCE=idle) is" if both else "Every run is"
    parts = [table_text(first), "", f"Measured {where_text(first['run'])}. {promise_text(first, who)}"]
    if both:
        said = "On two CPUs beside other runs"
        if not any(c.held for c in columns_of(loaded)):
            said += ":"
        elif shows_loaded(references):
            said += ", the figures above do not hold; every other run is held to these:"
        else:
            said += ", the figures above held; every other run is held to these, their slowest included:"
        parts += ["", said, "", table_text(loaded), "", f"Measured {where_text(loaded['run'])}. "
                                                        f"{promise_text(loaded)}"]
    return "\n".join(parts)


def blocks(text):
    """Each measured block of a page: key -> (start, end) of its text between the markers."""
    found = {}
    for start in re.finditer(r"^<!-- measured: ([\w.-]+) -->\n", text, re.M):
        key = start.group(1)
        end = re.compile(rf"^<!-- end: {re.escape(key)} -->$", re.M).search(text, start.end())
        assert end, f"<!-- measured: {key} --> has no <!-- end: {key} -->"
        found[key] = (start.end(), end.start())
    return found


def pages():
    return [TOP / "README.md"] + sorted(PAGES.glob("*.md"))


def shown_keys():
    """key -> the page that shows it."""
    found = {}
    for page in pages():
        for key in blocks(page.read_text()):
            assert key not in found, f"{key} is shown on {found[key].name} and {page.name}"
            found[key] = page
    return found


def page_block(key):
    page = shown_keys().get(key)
    if page is None:
        return None, None
    text = page.read_text()
    start, end = blocks(text)[key]
    return page, text[start:end]


def rendered_block(key, references=None):
    return "\n" + render(key, references) + "\n\n"


def write_page_block(key, references=None):
    page, _ = page_block(key)
    assert page, f"no page shows {key}: put <!-- measured: {key} --> and <!-- end: {key} --> on one"
    text = page.read_text()
    start, end = blocks(text)[key]
    page.write_text(text[:start] + rendered_block(key, references) + text[end:])
    return page

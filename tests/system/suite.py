"""What the suites' test modules share with their fixtures."""

import os
import statistics
from collections import defaultdict
from pathlib import Path

import pytest

CI = os.environ.get("CI") == "true"
TOP = Path(__file__).resolve().parents[2]
STAND_INS = Path(__file__).resolve().parent / "stand-ins"  # files of the stand-in images
REPORTS = []  # functions that return text for the end of the run, such as a Markdown table


def require(why_not):
    """Skips the test when why_not names a reason (a failure under CI)."""
    if why_not:
        pytest.skip(why_not)


class Timings:
    """Seconds from an ending to the end of what it must end, per scenario and
    column; the suite prints the medians."""

    def __init__(self):
        self.rows = defaultdict(lambda: defaultdict(list))

    def record(self, column, scenario, *seconds):
        self.rows[scenario][column].append(seconds)

    def table(self, title, columns, units="s"):
        if not self.rows:
            return ""
        width = max(len(s) for s in self.rows) + 2
        lines = [title, "", f"{'scenario':<{width}}" + "".join(f"{c:<26}" for c in columns)]
        for scenario in sorted(self.rows):
            cells = []
            for column in columns:
                runs = self.rows[scenario].get(column)
                if not runs:
                    cells.append("-")
                    continue
                medians = [statistics.median(r[i] for r in runs) for i in range(len(runs[0]))]
                shown = " / ".join("-" if m is None or m < 0 else f"{m:.3f}" for m in medians)
                cells.append(f"{shown} ({len(runs)})")
            lines.append(f"{scenario:<{width}}" + "".join(f"{c:<26}" for c in cells))
        return "\n".join(lines)

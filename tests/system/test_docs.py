"""The one extractor of the README's and docs/'s code, the record check, and
the check of the pages' tables.

The suites run what the pages show through docs.py, tools/check-docs
holds a run's record against the pages, and a suite holds the tables of
the pages against what it measured (suite.py): each is only as good as the
reading of a page and the comparison, tried here on small pages and tables
of the tests' own. The manual page's examples must be the README's, word
for word, and every test of the suites is chosen by some run of CTest.
"""

import json
import re
import subprocess
import sys
import textwrap

import pytest

import docs
import suite

PAGE = textwrap.dedent("""\
    # Title

    ```sh
    make thing --with \\
        a-long-option   # a comment after a blank
    # a comment line
    run it#not-a-comment
    ```

    ## Files

    ```sh
    #!/bin/sh
    # start.sh: a file, not commands
    exec worker
    ```

    ```
    output, not commands
    ```

    ### Later

    ```yaml
    # pod.yaml: another file
    kind: Pod
    ```

    ```sh
    check it
    ```
    """)


def page(tmp_path, text=PAGE):
    path = tmp_path / "page.md"
    path.write_text(text)
    return path


def test_blocks_files_and_commands(tmp_path):
    found = docs.blocks(page(tmp_path))
    assert [(b.heading, b.kind, b.file) for b in found] == [
        ("Title", "sh", None), ("Files", "sh", "start.sh"), ("Files", "", None),
        ("Later", "yaml", "pod.yaml"), ("Later", "sh", None)]
    assert found[0].commands == ["make thing --with a-long-option", "run it#not-a-comment"]
    assert found[1].commands == [] and found[2].commands == []
    assert docs.shown([page(tmp_path)])[-1] == (str(tmp_path / "page.md"), "Later", "check it")


STEPS = textwrap.dedent("""\
    # Steps

    ```sh
    one
    two
    three
    ```

    ## Again

    ```sh
    one
    ```

    Or:

    ```sh
    other
    ```
    """)


def record(tmp_path, *lines, typist="1"):
    """A record of runs: (time, status, command, heading, walk) each, for
    the page of STEPS."""
    folder = tmp_path / "record"
    folder.mkdir(exist_ok=True)
    page = str(tmp_path / "page.md")
    with open(folder / f"{typist}.tsv", "a") as out:
        for when, status, command, heading, walk in lines:
            out.write(f"{when}\t{status}\t{command}\t\t{page}\t{heading}\t\t{walk}\n")
    return folder


IN_ORDER = [(1, 0, "one", "Steps", "w"), (2, 0, "two", "Steps", "w"), (3, 0, "three", "Steps", "w"),
            (4, 0, "one", "Again", "x"), (5, 0, "other", "Again", "y")]


@pytest.mark.parametrize("lines, wanted", [
    (IN_ORDER, []),
    # Not run, or only with a failure.
    ([e for e in IN_ORDER if e[2] != "three"], ["'Steps': `three`: nothing ran it"]),
    ([e if e[2] != "three" else (3, 2, "three", "Steps", "w") for e in IN_ORDER],
     ["'Steps': `three`: it failed with status 2"]),
    # A command counts for the section it was run for: `one` of Steps ran
    # only for Again.
    ([(1, 0, "one", "Again", "w"), *IN_ORDER[1:]], ["'Steps': `one`: nothing ran it",
                                                    "'Steps': `two` ran only in walks that had not run `one`",
                                                    "'Steps': `three` ran only in walks that had not run `two`"]),
    # Out of order within a walk.
    ([(2, 0, "one", "Steps", "w"), (1, 0, "two", "Steps", "w"), *IN_ORDER[2:]],
     ["'Steps': `two` ran only in walks that had not run `one`",
      "'Steps': `three` ran only in walks that had not run `two`", "'Steps': `one` ran after `two`"]),
    # Each step in a walk of its own: none of them after the ones before.
    ([(1, 0, "one", "Steps", "a"), (2, 0, "two", "Steps", "b"), (3, 0, "three", "Steps", "c"), *IN_ORDER[3:]],
     ["'Steps': `two` ran only in walks that had not run `one`",
      "'Steps': `three` ran only in walks that had not run `two`"]),
    # Written down for a place that does not show it.
    ([*IN_ORDER, (6, 0, "other", "Steps", "z")], ["'Steps': `other` was written down as run there"]),
])
def test_record_holds_each_block_to_its_order(tmp_path, lines, wanted):
    """Each command shown must have run for its own section, with status 0,
    in a walk that ran the ones before it in its block first; the blocks of
    a section's alternatives stand alone."""
    found = docs.problems(record(tmp_path, *lines), [page(tmp_path, STEPS)])
    assert len(found) == len(wanted), found
    for problem, expected in zip(sorted(found), sorted(wanted)):
        assert expected in problem, (expected, found)


def test_record_holds_a_walk_to_its_order_across_processes(tmp_path):
    """A walk run backwards by three processes is out of order, and a
    walk's order is the record's times, whichever process wrote them."""
    backwards = [(3, 0, "one", "Steps", "w"), (2, 0, "two", "Steps", "w"), (1, 0, "three", "Steps", "w")]
    for typist, line in zip("123", backwards):
        folder = record(tmp_path, line, typist=typist)
    record(tmp_path, *IN_ORDER[3:], typist="4")
    found = docs.problems(folder, [page(tmp_path, STEPS)])
    assert any("`two` ran after `three`" in p for p in found), found
    forwards = tmp_path / "forwards"
    forwards.mkdir()
    for typist, line in zip("123", IN_ORDER[:3]):
        folder = record(forwards, line, typist=typist)
    record(forwards, *IN_ORDER[3:], typist="4")
    assert docs.problems(folder, [page(forwards, STEPS)]) == []


def test_record_keeps_where_a_command_was_shown(tmp_path, monkeypatch):
    """What a suite writes down says where the command is shown, and for
    which reading of its section: a command that was not read from a page
    cannot be written down."""
    monkeypatch.setenv(docs.RECORD, str(tmp_path / "record"))
    path = page(tmp_path, STEPS)
    walk = docs.section("Steps", path)
    for command in walk.commands:
        docs.ran(command, 0)
    docs.ran(docs.lookup("other", [path]), 0)
    with pytest.raises(TypeError):
        docs.ran("one", 0)
    found = docs.entries(tmp_path / "record")
    assert [(e.heading, e.block, e.command) for e in found] == [
        ("Steps", 0, "one"), ("Steps", 0, "two"), ("Steps", 0, "three"), ("Again", 2, "other")]
    assert len({e.walk for e in found[:3]}) == 1 and found[3].walk != found[0].walk
    left = docs.problems(tmp_path / "record", [path])
    assert len(left) == 1 and left[0].endswith("'Again': `one`: nothing ran it"), left


# The tables of the pages against a run's: (the page's cell, the run's, whether it holds).
CELLS = [
    ("SIGTERM", "SIGTERM", True),
    ("SIGTERM", "SIGKILL", False),
    ("never", "0.1", False),
    ("143", "143", True),
    ("143", "0", False),
    ("3", "3", True),
    ("under 1 s", "0.074 s", True),
    ("under 1 s", "99.999 s", False),
    ("0.2 s", "40 s", False),
    ("0.05 to 0.5", "0.119 (0.066 to 0.316)", True),
    ("0.05 to 0.5", "0.119 (0.066 to 0.616)", False),
    ("0.1 to 0.5", "0.5", True),
    ("under 0.5", "0.5", False),
    ("at most 0.5", "0.5", True),
    ("over 10", "10.5", True),
    ("at least 11", "10.5", False),
    ("ended under 1 s, watched 1 to 5 s", "ended 0.20 s, watched 1.4 s", True),
    ("ended under 1 s, watched 1 to 5 s", "ended 0.20 s, did not watch again", False),
    ("0.3 to 2 (1 restarts)", "0.65 (1 restarts)", True),
    ("0.3 to 2 (1 restarts)", "0.65 (2 restarts)", False),
    ("`kubectl delete pod` of the cache", "`kubectl delete pod` of the cache", True),
    ("`kill -9` of 1", "`kill -9` of 2", False),
    ("watch-10, ipv6", "watch-10, ipv6", True),
    ("either never (1 restarts) or under 2 (0 restarts)", "never (1 restarts)", True),
    ("either never (1 restarts) or under 2 (0 restarts)", "0.78 (0 restarts)", True),
    ("either never (1 restarts) or under 2 (0 restarts)", "0.78 (1 restarts)", False),
]


@pytest.mark.parametrize("said, seen, holds", CELLS)
def test_a_page_cell_holds_what_a_run_measured(said, seen, holds):
    """Words, exit statuses and counts exactly; a number within the range
    or bound the page gives in its place."""
    assert (suite.cell_problem(said, seen) is None) == holds, suite.cell_problem(said, seen)


def test_a_page_table_is_held_cell_by_cell():
    """Its columns, its rows, and every cell; each problem is named."""
    page = ["| case | after | outcome |", "|---|---|---|", "| a | under 1 | ended |", "| b | 1 to 3 | 143 |"]
    assert suite.table_problems(page, ["| case | after | outcome |", "|---|---|---|", "| a | 0.2 | ended |",
                                       "| b | 2.5 | 143 |"]) == []
    wrong = suite.table_problems(page, ["| case | after | outcome |", "|---|---|---|", "| a | 40 | ended |",
                                        "| b | 2.5 | 137 |"])
    assert len(wrong) == 2 and "'a', column 'after'" in wrong[0] and "'b', column 'outcome'" in wrong[1], wrong
    assert "rows" in suite.table_problems(page, page[:3])[0]
    assert "columns" in suite.table_problems(page, ["| case | outcome |", "|---|---|", "| a | ended |"])[0]


def test_man_page_shows_the_readme_examples():
    """The manual page's examples are the README's, word for word."""
    text = (docs.TOP / "man/conn-watchdog.1").read_text()
    start = text.index(".SH EXAMPLES\n")
    examples = text[start:text.find("\n.SH ", start + 1)]
    blocks = [block.replace("\\-", "-") for block in re.findall(r"\.EX\n(.*?)\.EE\n", examples, re.S)]
    assert blocks
    readme = docs.blocks(docs.README)
    files = [b.text for b in readme if b.file]
    commands = [c for b in readme for c in b.commands]
    for block in blocks:
        if docs.FILE_NAME.match(block.splitlines()[1 if block.startswith("#!") else 0]):
            assert block in files, f"the README does not show this file:\n{block}"
            continue
        for line in block.splitlines():
            assert line in commands, f"the README does not show: {line}"


def test_platforms_shown_are_the_release_table():
    """The platforms the README names and the table of docs/building.md are
    copies of the platform table: the same platforms in the same order, each
    row with its Debian architecture and the size of the executable that the
    release holds."""
    listed = subprocess.run(["cmake", "-P", docs.TOP / "cmake/platforms.cmake"], capture_output=True, text=True,
                            check=True).stdout.split("\n")
    table = [line.split() for line in listed if line]
    readme = docs.README.read_text()
    section = readme[readme.index("## Platforms"):readme.index("\n## ", readme.index("## Platforms") + 1)]
    assert re.findall(r"linux/[\w/]+", section) == [oci for _, oci, _ in table], section
    page = (docs.TOP / "docs/building.md").read_text()
    rows = [[c.strip() for c in line.strip("|").split("|")] for line in page.splitlines()
            if line.startswith("| linux/")]
    assert [(r[0], r[1]) for r in rows] == [(oci, "(none)" if deb == "-" else deb) for _, oci, deb in table]
    dist = docs.TOP / "dist"
    if not dist.is_dir():
        pytest.skip("dist/ is missing: tools/release writes it")
    for (name, _, _), cells in zip(table, rows):
        size = (dist / f"conn-watchdog-linux-{name}").stat().st_size
        assert cells[3] == f"{size:,}", f"{cells[0]}: docs/building.md says {cells[3]} bytes, the release has {size:,}"


def system_labels():
    """The labels of the daemon suites, as the system test preset chooses them."""
    presets = json.loads((docs.TOP / "CMakePresets.json").read_text())["testPresets"]
    return next(p for p in presets if p["name"] == "system")["filter"]["include"]["label"]


def collected(path, *selection):
    """The node ids pytest collects from a suite's file, with a selection such as `-m podman`."""
    found = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
                            path, *selection], capture_output=True, text=True, cwd=docs.TOP / "tests/system")
    assert found.returncode in (0, 5), found.stdout + found.stderr  # 5: nothing chosen
    return {line.strip() for line in found.stdout.splitlines() if "::" in line}


def test_every_test_is_chosen_by_some_run_of_ctest():
    """The suites run as CTest tests, each with a selection of marks; a test
    that none of them chooses (a mark misspelt, or one that no run names)
    would never run at all."""
    build = docs.TOP / "build/dev"
    if not (build / "CTestTestfile.cmake").exists():
        pytest.skip(f"{build} is not configured: cmake --preset dev makes it")
    listing = subprocess.run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1", "-L", system_labels()],
                             capture_output=True, text=True, check=True).stdout
    runs = {}
    for test in json.loads(listing)["tests"]:
        command = test["command"]
        files = [word for word in command if word.endswith(".py")]
        assert len(files) == 1, command
        after = command[command.index(files[0]) + 1:]
        runs.setdefault(files[0], []).append(after)
    assert len(runs) >= 8, sorted(runs)
    for path, selections in runs.items():
        everything = collected(path)
        assert everything, f"{path}: no tests"
        chosen = set().union(*(collected(path, *selection) for selection in selections))
        assert everything == chosen, f"{path}: no run of CTest chooses {sorted(everything - chosen)}"

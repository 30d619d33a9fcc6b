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
import os
import re
import subprocess
import sys
import textwrap

import pytest

import docs
import measured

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
    the page of STEPS, each executed as shown, or (..., executed) as that."""
    folder = tmp_path / "record"
    folder.mkdir(exist_ok=True)
    page = str(tmp_path / "page.md")
    with open(folder / f"{typist}.tsv", "a") as out:
        for when, status, command, heading, walk, *executed in lines:
            ran = executed[0] if executed else command
            out.write(f"{when}\t{status}\t{command}\t{ran}\t\t{page}\t{heading}\t\t{walk}\n")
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
    # Written down as run, where something else ran.
    ([e if e[2] != "two" else (2, 0, "two", "Steps", "w", "true") for e in IN_ORDER],
     ["'Steps': `two` was written down as run, but what ran was `true`", "'Steps': `two`: nothing ran it",
      "'Steps': `three` ran only in walks that had not run `two`"]),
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


def test_a_place_is_its_marked_section_whatever_its_heading(tmp_path):
    """A place is found by the mark under its heading: a renamed heading
    changes its page alone; a mark that is missing, doubled or not under a
    heading is an error."""
    path = page(tmp_path, "# Run it\n<!-- place: RUN -->\n\n```sh\nrun it\n```\n")
    place = docs.Place("RUN", str(path))
    assert (place.heading, place.commands()) == ("Run it", ["run it"])
    path.write_text(path.read_text().replace("# Run it", "## Running it, renamed"))
    assert (place.heading, place.commands()) == ("Running it, renamed", ["run it"])
    for text in ("# Run it\n\n```sh\nrun it\n```\n", "# A\n<!-- place: RUN -->\n# B\n<!-- place: RUN -->\n",
                 "Text\n<!-- place: RUN -->\n"):
        path.write_text(text)
        with pytest.raises(AssertionError):
            place.heading


def test_every_place_a_suite_runs_is_marked_once():
    for name, place in docs.PLACES.items():
        assert place.name == name and place.heading, place


VERSIONED = re.compile(r"conn-watchdog(?:[-_]|:)(\d+\.\d+\.\d+)\b")


def test_the_pages_name_the_release_by_its_version():
    """The version is written once, in CMakeLists.txt's project() line, and
    the test tree reads it from there; a page that shows an archive, a
    package or an image must name the release by that version."""
    stale = [f"{docs.name_of(p)}: {m.group(0)}" for p in docs.documents()
             for m in VERSIONED.finditer(p.read_text()) if m.group(1) != docs.VERSION]
    assert not stale, f"the release is {docs.VERSION}; these say otherwise: {stale}"


# Each command shown, and what may run in its place (RUN_AS), or not.
RUN_AS = [
    ("docker build -t my-app:1 .", "docker build -t my-app:1 .", True),
    ("docker build -t my-app:1 .", "podman build -t my-app:1 .", True),
    ("docker build -t my-app:1 .", "podman build -t my-app:2 .", False),
    ("docker compose up -d", "podman-compose up -d", True),
    ("docker compose -f a.yaml up -d", "docker-compose -f a.yaml up -d", True),
    ("docker compose -f a.yaml up -d", "docker-compose -f b.yaml up -d", False),
    ("skopeo copy --all oci-archive:x.tar docker://registry.example.com/x:1", "skopeo copy --all oci-archive:x.tar "
                                                                           "oci:/tmp/run/pushed:1", True),
    ("skopeo copy --all oci-archive:x.tar docker://registry.example.com/x:1", "skopeo copy oci-archive:x.tar "
                                                                           "oci:/tmp/run/pushed:1", False),
    ("kubectl apply -f pod.yaml", "kubectl  apply -f pod.yaml", True),
    ("kubectl apply -f pod.yaml", "true", False),
    ("tools/check", "podman tools/check", False),
]


@pytest.mark.parametrize("shown, executed, counts", RUN_AS)
def test_a_command_counts_only_as_it_ran(shown, executed, counts):
    assert docs.runs_as(shown, executed) == counts


# --- Measured tables --------------------------------------------------------------------

SECONDS = measured.Column("after", measured.Timing(0.1, "a test's own clock"))
WORDS = measured.Column("outcome")

# (column, the reference's cell, a run's cell, the problem, or None where it holds)
CELLS = [
    (SECONDS, [0.2, 0.3], [1.4], None),
    (SECONDS, [0.2, 0.3], [1.5], "1.5 is not under 1.5"),
    (SECONDS, [0.2, 0.3], [0.1, 0.2, 9.0], "9.0 is not under 1.5"),
    (SECONDS, [0.001], [0.09], None),  # the margin: under 0.1 s, however small the reference
    (SECONDS, [0.001], [0.1], "0.10 is not under 0.10"),
    (SECONDS, [2.0], ["never"], "never, where the reference has figures"),
    (SECONDS, [2.0], [1.0, "never"], "1.0 in 1 of 2, 1 of 2 never, where the reference has figures"),
    (SECONDS, ["never"], ["never"], None),
    (SECONDS, ["never"], [0.5], "0.50, where the reference has never"),
    (WORDS, ["143", "143"], ["143"], None),
    (WORDS, ["143"], ["137"], "137, where the reference has 143"),
    (WORDS, ["yes"], ["yes", "no"], "1 of 2 yes, 1 of 2 no, where the reference has yes"),
    (WORDS, [7], [7], None),
    (WORDS, [7], [8], "8, where the reference has 7"),
]


@pytest.mark.parametrize("column, said, seen, problem", CELLS)
def test_a_run_keeps_the_promise_of_its_reference(column, said, seen, problem):
    """Each figure under five times the reference's slowest, or the column's
    margin; every outcome the same, counted the same."""
    assert measured.cell_problem(column, [measured.clean(v) for v in said], [measured.clean(v) for v in seen]) \
        == problem


def table(rows, unheld=()):
    made = measured.Table("t", "case", [SECONDS, WORDS, measured.Column("restarts", held=False)])
    for label, after, outcome, restarts in rows:
        made.add(label, after, outcome, restarts, unheld=unheld if label == "b" else (),
                 timed=measured.Timing(1, "a slower clock") if label == "c" else None)
    return made.record()


def test_a_run_is_held_cell_by_cell():
    """Its columns, its rows, and every held cell, each problem named; a
    column or a cell that is not held, or whose reference differs from
    run to run, holds nothing."""
    reference = table([("a", [0.2, 0.4], "ended", [1, 3]), ("b", [0.5], ["ended", "never"], 1)])
    assert measured.problems(reference, table([("a", 1.9, "ended", 9), ("b", 2.4, "anything", 0)])) == []
    wrong = measured.problems(reference, table([("a", 2.0, "ended", 1), ("b", 0.5, "ended", 1)]))
    assert wrong == ["row 'a', column 'after': 2.0 is not under 2.0 (the reference: 0.30 (0.20 to 0.40))"], wrong
    assert "rows" in measured.problems(reference, table([("a", 0.2, "ended", 1)]))[0]
    # A row timed a noisier way has the larger margin.
    slower = table([("a", 0.2, "ended", 1), ("c", 0.01, "ended", 1)])
    assert measured.problems(slower, table([("a", 0.2, "ended", 1), ("c", 0.9, "ended", 1)])) == []
    assert "1.0 is not under 1.0" in measured.problems(slower, table([("a", 0.2, "ended", 1),
                                                                     ("c", 1.0, "ended", 1)]))[0]
    merged = measured.merge([slower, slower], "loaded")
    assert "1.0 is not under 1.0" in measured.problems(merged, table([("a", 0.2, "ended", 1), ("c", 1.0, "ended", 1)]))[0]
    unheld = table([("a", [0.2, 0.4], "ended", [1, 3]), ("b", [0.5], "ended", 1)], unheld=("after",))
    assert "holds other cells" in measured.problems(unheld, reference)[0]
    assert measured.problems(unheld, table([("a", 0.2, "ended", 1), ("b", 99.0, "ended", 1)],
                                           unheld=("after",))) == []


@pytest.mark.parametrize("values, text", [
    ([0.0123], "0.012"), ([1.234], "1.2"), ([12.5], "12"), ([661.0], "661"), ([0.0004], "0.00040"),
    ([0.06, 0.05, 0.09], "0.060 (0.050 to 0.090)"), ([5.01, 4.99, 5.02], "5.0"),
    (["back", "back", "back"], "3 of 3 back"), (["back"], "back"), ([None, None], "-"), (["0", "0"], "0 in 2 of 2"),
    ([1.5, "never", 2.5], "2.0 (1.5 to 2.5) in 2 of 3, 1 of 3 never"),
])
def test_a_cell_shows_its_figures_and_counts(values, text):
    assert measured.cell_text([measured.clean(v) for v in values], SECONDS) == text


def test_every_page_table_is_its_reference_rendered():
    """The tables of the README and docs/ are their references' rendering,
    byte for byte, and every reference is shown: no figure is typed by hand."""
    if os.environ.get(measured.MEASURING) == "1":
        pytest.skip("tools/measure is making the references")
    shown = measured.shown_keys()
    assert shown, "no page shows a measured table"
    references = {p.stem for p in measured.REFERENCES.glob("*.json")}
    assert references == set(shown), f"shown but with no reference: {sorted(set(shown) - references)}; " \
                                     f"with a reference but not shown: {sorted(references - set(shown))}"
    for key, page in shown.items():
        _, block = measured.page_block(key)
        assert block == measured.rendered_block(key), \
            f"{page.name}: the table {key} is not its reference's rendering (tools/measure --render makes it so)"


def test_runs_are_held_to_the_loaded_reference(monkeypatch):
    """Where a loaded reference is, runs are held to it, whether or not the
    idle one's promise held it (a single idle run has no tail), but one that
    asks for the idle one; the page says which of the two cases it is."""
    idle = {**table([("a", 0.2, "ended", 1), ("b", 0.5, "ended", 1)]), "run": {"cpus": 8}}
    slow = {**table([("a", 3.0, "ended", 1), ("b", 0.5, "ended", 1)]), "run": {"cpus": 2}}
    like = {**table([("a", 0.3, "ended", 1), ("b", 0.5, "ended", 1)]), "run": {"cpus": 2}}
    monkeypatch.delenv("CONN_WATCHDOG_REFERENCE", raising=False)
    assert measured.condition_for({"idle": idle, "loaded": slow}) == "loaded"
    assert measured.condition_for({"idle": idle, "loaded": like}) == "loaded"
    assert measured.condition_for({"idle": idle}) == "idle"
    assert measured.shows_loaded({"idle": idle, "loaded": slow})
    assert not measured.shows_loaded({"idle": idle, "loaded": like})
    monkeypatch.setenv("CONN_WATCHDOG_REFERENCE", "idle")
    assert measured.condition_for({"idle": idle, "loaded": slow}) == "idle"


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
    table = docs.platforms()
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

"""The one extractor of the README's and docs/'s code, and the record check.

The suites run what the pages show through docs.py, and tools/check-docs
holds a run's record against the pages: both are only as good as the
reading of a page and the comparison, tried here on small pages of the
tests' own. The manual page's examples must be the README's, word for word.
"""

import re
import subprocess
import textwrap

import pytest

import docs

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


def record(tmp_path, *lines):
    folder = tmp_path / "record"
    folder.mkdir(exist_ok=True)
    (folder / "1.tsv").write_text("".join(f"{t}\t{s}\t{c}\t\n" for t, s, c in lines))
    return folder


def test_record_finds_commands_not_run_failed_or_out_of_order(tmp_path):
    path = page(tmp_path)
    everything = [(1, 0, "make thing --with a-long-option"), (2, 0, "run it#not-a-comment"), (3, 0, "check it")]
    assert docs.problems(record(tmp_path, *everything), [path]) == []
    missing = docs.problems(record(tmp_path, *everything[:2]), [path])
    assert len(missing) == 1 and "`check it`: nothing ran it" in missing[0], missing
    failed = docs.problems(record(tmp_path, *everything[:2], (3, 2, "check it")), [path])
    assert len(failed) == 1 and "failed with status 2" in failed[0], failed
    swapped = docs.problems(record(tmp_path, (2, 0, "make thing --with a-long-option"),
                                   (1, 0, "run it#not-a-comment"), (3, 0, "check it")), [path])
    assert len(swapped) == 1 and "`make thing --with a-long-option`" in swapped[0], swapped


def test_record_lets_typists_run_alternatives_side_by_side(tmp_path):
    """Two processes, each running one line of a section, in either order:
    as a line for podman and one for Docker are."""
    folder = record(tmp_path, (1, 0, "check it"))
    (folder / "2.tsv").write_text("0.5\t0\trun it#not-a-comment\t\n")
    (folder / "3.tsv").write_text("0.7\t0\tmake thing --with a-long-option\t\n")
    assert docs.problems(folder, [page(tmp_path)]) == []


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

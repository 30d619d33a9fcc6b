"""The README's code, as the suites run it: its files and command lines, by section."""

import re

from suite import TOP

README = TOP / "README.md"
MAN_PAGE = TOP / "man/conn-watchdog.1"
FILE_NAME = re.compile(r"^# ([A-Za-z][\w.-]*): ")


def readme_sections():
    """The README's sections (## and ###) that hold code: for each, its files
    (a block whose first comment line names it, "# NAME: what it is") and
    its command lines, in order."""
    sections = {}
    for heading, body in re.findall(r"^#{2,3} (.+)\n((?:(?!^#{2,3} ).*\n?)*)", README.read_text(), re.M):
        files, commands = {}, []
        for kind, block in re.findall(r"^```([a-z]*)\n(.*?)^```", body, re.S | re.M):
            lines = block.splitlines()
            header = lines[1] if lines and lines[0].startswith("#!") and len(lines) > 1 else (lines or [""])[0]
            named = FILE_NAME.match(header)
            if named and kind in ("sh", "dockerfile", "yaml"):
                files[named.group(1)] = block
            elif kind == "sh":
                commands += [line for line in lines if line and not line.startswith("#")]
        if files or commands:
            sections[heading] = {"files": files, "commands": commands}
    return sections


def section(name):
    sections = readme_sections()
    found = [s for heading, s in sections.items() if heading.startswith(name)]
    assert found, f"the README has no section {name!r}: {sorted(sections)}"
    return found[0]


def flow_of(line):
    """Which test runs a command of the README."""
    flows = [("skopeo copy ", " containers-storage:", "podman-load"),
             ("skopeo copy ", " docker-daemon:", "docker-load"),
             ("skopeo copy ", " docker://", "push"),
             ("docker ", "", "engine"),
             ("podman kube play ", "", "kube"),
             ("kubectl apply ", "", "kubelet"),
             ("tools/", "", "tools")]
    for start, inside, flow in flows:
        if line.startswith(start) and inside in line:
            return flow
    return None


def commands(name, flow):
    return [line for line in section(name)["commands"] if flow_of(line) == flow]
